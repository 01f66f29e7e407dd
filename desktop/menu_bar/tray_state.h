// The pure account queries the status menu is drawn from, and its refresh timing.
//
// `Presentation` (presentation.h) is created once when the item is installed and lives until exit. The
// cached account (the last accepted connector account snapshot, its time and the account picture) sits
// behind the mutex "tray account"; the job flags are single-flight guards set by an atomic exchange. The
// queries here are pure: they read a copy of the account taken under that mutex and the wall-clock time the
// caller passes, so "is this account usable now" is decided the same way by every reader.
//
// Lock order: "tray account" is held only for short copies, never across a wait, and never together with
// "code view" (a caller copies the account, releases it, then takes "code view").
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/code/code_view.h"
#include "desktop/menu_bar/presentation.h"
#include "desktop/remote_access/connection_state.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::tray {

inline constexpr size_t kDisplayLimit = 100;  // Unicode scalar values of a displayed name

// A member of an object by its exact name; an absent value (which reads as null) otherwise. `path` may name
// nested members with dots ("account.account").
json::Value member(const json::Value& v, std::string_view path);

// The account object of the cached snapshot when it is usable at `now_ms`: observed, not in the future, not
// signed out locally, selected, device not revoked, account active, with a non-empty text principal.
std::optional<json::Value> profile(const Account& account, uint64_t now_ms);

// A text fit to show: the value when it is a text that is not blank and holds no control character, cut to
// its first 100 scalar values; otherwise the fallback (cut the same way).
std::string display_text(std::string_view text, std::string_view fallback);
// The same for a JSON value: anything but a text gives the fallback.
std::string display_text(const json::Value& value, std::string_view fallback);

// The menu's machine list: the view's machines when the view belongs to this account, else this Mac alone;
// none without a device id. `online` is this Mac's online flag.
std::optional<Machines> machines(const json::Value& snapshot, const json::Value& account,
                                 const code_agent::View* view, bool online);

// The first `limit` Unicode scalar values of a UTF-8 text, and their count.
std::string first_scalars(std::string_view text, size_t limit);
size_t scalar_count(std::string_view text);

inline constexpr uint64_t kAccountIntervalMs = 60000;  // the account is read at most this often

// How long a status in `state` stays good before it is read again.
uint64_t status_interval_ms(connection_state::State state);
// Whether the connection status is due for a read at `now_ms`: no snapshot, forced, stamped in the future,
// or older than its state's interval.
bool status_due(const std::optional<connection_state::Snapshot>& snapshot, uint64_t now_ms, bool force);
// Whether the account may be read again: never read, read "later" than now, or 60,000 ms ago or more.
bool account_due(uint64_t last_ms, uint64_t now_ms);

// Limits of the account-picture download.
struct AvatarOptions {
  Duration overall = std::chrono::seconds(15);    // the whole request
  Duration first_byte = std::chrono::seconds(5);  // until the reply's head has arrived
  size_t limit = kAvatarLimit;
  std::string user_agent = "Velmora-Desktop/0.3.2";
};

// One GET of an account picture over verified HTTPS: no redirects, no retries, at most `limit` bytes (a
// declared larger length fails before the body is read). Error codes: "public_transport_unavailable",
// "public_unavailable", "public_response_limit".
Result<std::string> fetch_avatar(const Context& ctx, const std::string& url,
                                 const AvatarOptions& options = {});

}  // namespace vel::velmora::tray
