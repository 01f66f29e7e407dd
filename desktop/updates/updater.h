// The updater: the feed check and the archive download, over HTTPS only, with every redirect followed by
// hand under the release policy. This machine's entry of the feed is "linux-x86_64".
//
// The feed document: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}},
// "velmora": Pair}; an update is offered when its version is newer than the running one. The feed body is
// read up to 1 MiB and the archive up to 2 GiB (a larger declared length is refused before the body, and the
// transfer is cut once more arrives); the archive's signature is checked before its bytes are handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/updates/update_policy.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::velmora::updater {

inline constexpr const char* kTarget = "linux-x86_64";
inline constexpr size_t kFeedLimit = 1 << 20;
inline constexpr uint64_t kDownloadLimit = 2147483648ull;

struct Found {
  std::string version;
  std::optional<std::string> notes;
  json::Value document;
  std::string url;
  std::string signature;
};

// How a download failed: the transfer, the signature check, or anything else.
enum class Failure { kTransfer, kSignature, kOther };

struct Timeouts {
  Duration feed = std::chrono::seconds(30);
  Duration download = std::chrono::seconds(600);
};

class Updater {
 public:
  Updater(update_policy::Policy policy, std::string running_version, Timeouts timeouts = {});

  // The offered update, none, or an error (any failure of the request or of reading the document).
  Result<std::optional<Found>> check(const Context& ctx) const;
  // The archive's bytes after the signature check. `on_chunk` gets each chunk's length and the announced
  // length (0 when none). The error's payload is a Failure.
  Result<std::string> download(const Context& ctx, const Found& update,
                               const std::function<void(size_t chunk, uint64_t length)>& on_chunk) const;

  const update_policy::Policy& policy() const { return policy_; }

 private:
  update_policy::Policy policy_;
  std::string running_;
  Timeouts timeouts_;
};

Failure failure_of(const Error& e);

// The feed document `body` (as read, at most kFeedLimit bytes): the update it offers over `running_version`,
// none when it offers nothing newer, or an error for a document that cannot be read.
Result<std::optional<Found>> read_feed(std::string_view body, std::string_view running_version);

}  // namespace vel::velmora::updater
