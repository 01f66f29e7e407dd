/*
 * Turns the application's "updater" and "velmoraUpdater" plugin texts into a Policy and checks
 * update offers, download addresses and redirects against it. from_config reads both blocks, then
 * requires one fixed, strict shape: one secure endpoint, a parsable key, no dangerous flags, a
 * channel matching the identifier, secure bases and at most four redirect origins; any mismatch is
 * "incompatible_update_configuration". admits_version and admits_download test a single offer
 * against a Policy, and Redirects holds the origins an updater request may reach, built from the
 * same Policy and its endpoint.
 */
#include "desktop/updates/update_policy.h"

#include <algorithm>
#include <set>

#include "desktop/updates/update_signature.h"
#include "lib/json/json.h"
#include "platform/bundle/bundle.h"

namespace vel::velmora::update_policy {

namespace {

using json::Value;

Error Code(const char* code) {
  return Error(code);
}

// One code for every configuration that does not fit the required shape, so callers cannot tell
// which rule failed.
constexpr const char* kIncompatible = "incompatible_update_configuration";

// "allowDowngrades" -> "allow-downgrades": the updater's reader takes either spelling.
std::string Hyphenated(std::string_view camel) {
  // Only ASCII capitals are changed; each becomes a hyphen and its lowercase letter, so
  // consecutive capitals give one hyphen each.
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The updater's own reading of its block: known keys in either spelling, each of its type; other keys are
// the updater's business and ignored.
std::optional<UpdaterBlock> ReadUpdater(const std::string& text) {
  json::ParseOptions o;
  o.reject_duplicates = true;
  auto v = json::Parse(text, o);
  if (!v || !v->is_object()) return std::nullopt;
  UpdaterBlock b;
  std::set<std::string> seen;
  for (const auto& e : v->entries()) {
    std::string name = e.name();
    const Value& value = e.value();
    auto is = [&](std::string_view key) { return name == key || name == Hyphenated(key); };
    auto flag = [&](bool& out) {
      if (!value.is_bool()) return false;
      out = value.boolean();
      return true;
    };
    std::string canonical;
    bool ok = true;
    if (is("endpoints")) {
      canonical = "endpoints";
      if (!value.is_array()) return std::nullopt;
      for (const auto& item : value.items()) {
        if (!item.is_string()) return std::nullopt;
        b.endpoints.push_back(item.str());
      }
    } else if (is("pubkey")) {
      canonical = "pubkey";
      ok = value.is_string();
      if (ok) b.pubkey = value.str();
    } else if (is("dangerousInsecureTransportProtocol")) {
      canonical = "dangerousInsecureTransportProtocol";
      ok = flag(b.dangerousInsecureTransportProtocol);
    } else if (is("dangerousAcceptInvalidCerts")) {
      canonical = "dangerousAcceptInvalidCerts";
      ok = flag(b.dangerousAcceptInvalidCerts);
    } else if (is("dangerousAcceptInvalidHostnames")) {
      canonical = "dangerousAcceptInvalidHostnames";
      ok = flag(b.dangerousAcceptInvalidHostnames);
    } else if (is("allowDowngrades")) {
      canonical = "allowDowngrades";
      ok = flag(b.allowDowngrades);
    } else if (is("requireSignedVersion")) {
      canonical = "requireSignedVersion";
      ok = flag(b.requireSignedVersion);
    } else {
      continue;
    }
    if (!ok || !seen.insert(canonical).second) return std::nullopt;
  }
  return b;
}

// productionEnabled defaults to false when the block omits it.
struct VelmoraBlock {
  std::string channel, bundleId, artifactBaseUrl;
  std::vector<std::string> redirectOrigins;
  bool productionEnabled = false;
};

// Accepts an object of only known keys, each once, or an array of 3 to 5 items taken positionally
// in kKeys order. For example, ["preview", id, base] fills the three required strings and leaves
// no redirect origins and productionEnabled false.
std::optional<VelmoraBlock> ReadVelmora(const std::string& text) {
  json::ParseOptions o;
  o.reject_duplicates = true;
  auto v = json::Parse(text, o);
  if (!v) return std::nullopt;
  static const std::vector<std::string> kKeys = {"channel", "bundleId", "artifactBaseUrl", "redirectOrigins",
                                                 "productionEnabled"};
  std::vector<std::optional<Value>> values(kKeys.size());
  if (v->is_array()) {
    if (v->size() < 3 || v->size() > 5) return std::nullopt;
    size_t i = 0;
    for (const auto& e : v->items()) values[i++] = e;
  } else if (v->is_object()) {
    for (const auto& e : v->entries()) {
      auto it = std::find(kKeys.begin(), kKeys.end(), e.name());
      if (it == kKeys.end()) return std::nullopt;
      auto& slot = values[static_cast<size_t>(it - kKeys.begin())];
      if (slot) return std::nullopt;
      slot = e.value();
    }
  } else {
    return std::nullopt;
  }
  VelmoraBlock b;
  // The first three slots are required strings in either form; the last two are optional.
  for (size_t i = 0; i < 3; ++i) {
    if (!values[i] || !values[i]->is_string()) return std::nullopt;
  }
  b.channel = values[0]->str();
  b.bundleId = values[1]->str();
  b.artifactBaseUrl = values[2]->str();
  if (values[3]) {
    if (!values[3]->is_array()) return std::nullopt;
    for (const auto& e : values[3]->items()) {
      if (!e.is_string()) return std::nullopt;
      b.redirectOrigins.push_back(e.str());
    }
  }
  if (values[4]) {
    if (!values[4]->is_bool()) return std::nullopt;
    b.productionEnabled = values[4]->boolean();
  }
  return b;
}

// Splits on dots; each label must be non-empty and use only lowercase letters, digits and hyphens,
// and there must be at least three labels. The loop runs to i == size, so "a.b.c." ends with an
// empty label and fails, and an empty text fails at once.
bool IdentifierOk(std::string_view id) {
  int labels = 0;
  size_t i = 0;
  while (i <= id.size()) {
    size_t j = id.find('.', i);
    if (j == std::string_view::npos) j = id.size();
    std::string_view label = id.substr(i, j - i);
    if (label.empty()) return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    ++labels;
    i = j + 1;
  }
  return labels >= 3;
}

}  // namespace

// Requires https, a host, no username, password or fragment, and a normalised text of at most 2048
// characters.
bool secure(const web_url::Url& url) {
  return url.scheme == "https" && !url.host.empty() && url.username.empty() && !url.password &&
         !url.fragment && url.text().size() <= 2048;
}

bool public_key(std::string_view text) {
  return update_signature::parse_public_key(text).has_value();
}

Result<Policy> Policy::from_config(const Config& config) {
  auto updater_text = config.plugins.find("updater");
  // A missing updater block, or one with neither endpoints nor key, means updates are not
  // configured; a missing or unreadable second block is an incompatible configuration.
  if (updater_text == config.plugins.end()) return fail(Code("updates_not_configured"));
  auto updater = ReadUpdater(updater_text->second);
  if (!updater) return fail(Code(kIncompatible));
  if (updater->endpoints.empty() && updater->pubkey.empty()) return fail(Code("updates_not_configured"));
  auto velmora_text = config.plugins.find("velmoraUpdater");
  if (velmora_text == config.plugins.end()) return fail(Code(kIncompatible));
  auto velmora = ReadVelmora(velmora_text->second);
  if (!velmora) return fail(Code(kIncompatible));
  const std::string& id = config.identifier;
  // The channel, identifier and productionEnabled must agree in one of exactly two combinations,
  // and bundleId must repeat the identifier.
  bool production =
      velmora->channel == "production" && id == "co.velmora.desktop" && velmora->productionEnabled;
  bool preview =
      velmora->channel == "preview" && id == "co.velmora.desktop.preview" && !velmora->productionEnabled;
  if ((!production && !preview) || velmora->bundleId != id) return fail(Code(kIncompatible));
  if (!IdentifierOk(id)) return fail(Code(kIncompatible));
  // Exactly one endpoint; the key must be at most 1024 characters and parse as a public key.
  if (updater->endpoints.size() != 1) return fail(Code(kIncompatible));
  if (updater->pubkey.size() > 1024 || !public_key(updater->pubkey)) return fail(Code(kIncompatible));
  // Every dangerous flag must be off and requireSignedVersion on.
  if (updater->dangerousInsecureTransportProtocol || updater->dangerousAcceptInvalidCerts ||
      updater->dangerousAcceptInvalidHostnames || updater->allowDowngrades || !updater->requireSignedVersion)
    return fail(Code(kIncompatible));
  auto endpoint = web_url::parse(updater->endpoints[0]);
  if (!endpoint || !secure(*endpoint) || endpoint->query) return fail(Code(kIncompatible));
  auto base = web_url::parse(velmora->artifactBaseUrl);
  // The base path must end in '/', so the prefix test in admits_download stops at a directory
  // boundary.
  if (!base || !secure(*base) || base->query || !base->path.ends_with('/')) return fail(Code(kIncompatible));
  if (velmora->redirectOrigins.size() > 4) return fail(Code(kIncompatible));
  Policy p;
  for (const auto& text : velmora->redirectOrigins) {
    auto o = web_url::parse(text);
    // Each redirect entry must be a bare secure origin with path "/" and no query.
    if (!o || !secure(*o) || o->path != "/" || o->query) return fail(Code(kIncompatible));
    p.redirectOrigins.push_back(*o);
  }
  p.channel = velmora->channel;
  p.bundleId = velmora->bundleId;
  p.artifactBaseUrl = *base;
  p.productionEnabled = velmora->productionEnabled;
  p.updater = *updater;
  p.endpoint = *endpoint;
  return p;
}

bool configured(const Config& config) {
  return Policy::from_config(config).has_value();
}

// Versions are compared without build metadata, and the newer test runs first: running 1.4.0 with
// offered 1.4.0+5 gives "update_not_newer", while offered 1.5.0+5 gives "incompatible_update". A
// prerelease is refused only on the production channel.
Result<void> admits_version(const Policy& policy, std::string_view running, std::string_view offered) {
  auto candidate = bundle::SemVer::Parse(offered);
  auto current = bundle::SemVer::Parse(running);
  if (!candidate || !current) return fail(Code("incompatible_update"));
  auto a = *candidate, b = *current;
  a.build.clear();
  b.build.clear();
  if (a.compare(b) <= 0) return fail(Code("update_not_newer"));
  if (!candidate->build.empty()) return fail(Code("incompatible_update"));
  if (!candidate->pre.empty() && policy.channel == "production") return fail(Code("incompatible_update"));
  return {};
}

// The address must be secure, have no query, start with the artifact base's text and end in
// ".app.tar.gz".
Result<void> admits_download(const Policy& policy, std::string_view address) {
  auto url = web_url::parse(address);
  if (!url) return fail(Code("incompatible_update"));
  // The prefix test runs on normalised texts, so dot segments can no longer step out of the base.
  if (!secure(*url) || url->query || !url->text().starts_with(policy.artifactBaseUrl.text()) ||
      !url->path.ends_with(".app.tar.gz"))
    return fail(Code("untrusted_update_download"));
  return {};
}

// The allowed origins: the endpoint's, the artifact base's and each configured redirect origin's.
Redirects::Redirects(const Policy& policy, const web_url::Url& endpoint) {
  origins_.push_back(endpoint.origin());
  origins_.push_back(policy.artifactBaseUrl.origin());
  for (const auto& o : policy.redirectOrigins) origins_.push_back(o.origin());
}

// The location is resolved against the previous URL; a visited count above 4, an unparsable or
// insecure target, or an origin not exactly in the list fails with "untrusted_update_redirect".
Result<web_url::Url> Redirects::follow(size_t visited, const web_url::Url& from,
                                       std::string_view location) const {
  auto target = web_url::parse(location, &from);
  if (visited > 4 || !target || !secure(*target)) return fail(Code("untrusted_update_redirect"));
  for (const auto& o : origins_) {
    if (o == target->origin()) return *target;
  }
  return fail(Code("untrusted_update_redirect"));
}

}  // namespace vel::velmora::update_policy
