// The release policy: whether the application's update configuration may be used at all, which offered
// versions and download addresses are admitted, and where the updater's requests may be redirected.
//
// It is built on demand from the configuration compiled into the executable (the blocks `updater` and
// `velmoraUpdater`) and never cached: building it is cheap and the configuration cannot change.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/web_url.h"
#include "lib/base/error.h"

namespace vel::velmora::update_policy {

// What the policy reads of the updater's own block.
struct UpdaterBlock {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool dangerousInsecureTransportProtocol = false;
  bool dangerousAcceptInvalidCerts = false;
  bool dangerousAcceptInvalidHostnames = false;
  bool allowDowngrades = false;
  bool requireSignedVersion = false;
};

// The configuration the policy is built from: the plugin blocks (JSON text by name) and the identifier.
struct Config {
  std::map<std::string, std::string> plugins;
  std::string identifier;
};

struct Policy {
  std::string channel;
  std::string bundleId;
  web_url::Url artifactBaseUrl;
  std::vector<web_url::Url> redirectOrigins;
  bool productionEnabled = false;
  UpdaterBlock updater;
  web_url::Url endpoint;  // the one feed endpoint

  // "updates_not_configured" or "incompatible_update_configuration" when the configuration is refused.
  static Result<Policy> from_config(const Config& config);
};

bool configured(const Config& config);
// https, a host, no user name or password, no fragment, at most 2,048 bytes of normalised text.
bool secure(const web_url::Url& url);
bool public_key(std::string_view text);

// "incompatible_update" or "update_not_newer" when `offered` may not replace `running`.
Result<void> admits_version(const Policy& policy, std::string_view running, std::string_view offered);
// "incompatible_update" or "untrusted_update_download" unless an archive may come from `address`.
Result<void> admits_download(const Policy& policy, std::string_view address);

// The redirect rule every request of the updater follows: a request may visit at most 5 addresses (its
// first and 4 redirects), and each redirect target must be secure and have one of the allowed origins
// (the feed endpoint's, the archive base's, then the configured redirect origins).
class Redirects {
 public:
  Redirects(const Policy& policy, const web_url::Url& endpoint);
  // The target to follow, or "untrusted_update_redirect". `visited` counts the addresses so far.
  Result<web_url::Url> follow(size_t visited, const web_url::Url& from, std::string_view location) const;
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

}  // namespace vel::velmora::update_policy
