// The application's client of the daemon's control socket `daemon.sock`: `status`, `folders` and `github`
// (one connection per exchange, one deadline covering connect, write and read) and the long-lived `watch`
// that keeps the code view current.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/code/code_view.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::velmora::code_agent {

// daemon.sock below the home directory: the daemon's default state directory.
inline constexpr std::string_view kSocketFile = ".local/state/velmora-vel/daemon.sock";

struct ClientLimits {
  std::chrono::milliseconds status{2000};     // the whole status exchange
  std::chrono::milliseconds folders{130000};  // the folder check after connecting
  std::chrono::milliseconds decide{40000};    // the whole decision exchange
  size_t status_reply = 512;                  // status reply bytes read; more is cut
  size_t reply = 65536;                       // folders and decision replies
};

// The socket path for a home directory; "home_unavailable" without one.
Result<std::string> code_socket(const std::optional<std::string>& home);

struct Status {
  bool in_use = true;
  std::optional<std::string> reason;  // why the daemon is not connected; none when it is
};
// Never fails: a failed exchange reads as in use with the reason "code_unavailable".
Status status(const std::string& path, const ClientLimits& limits = {});

// The answer of a folder check: the accepted folders, or a refusal naming one of them by its index.
struct FolderCheck {
  std::optional<std::vector<std::string>> folders;
  std::string code;
  uint64_t index = 0;
  // {"folders":[…]} or {"code":…,"index":…}
  std::string body() const;
};
// `ctx` ending stops the exchange as its time-out would.
Result<FolderCheck> folders(const std::string& path, const std::vector<std::string>& list,
                            const ClientLimits& limits = {}, const Context& ctx = Context::Background());

// The decision line for a request of the view: "github " + {"choice","decision","request"} + "\n", or
// "github_request_unavailable" when the request or the decision does not fit.
Result<std::string> decision(const std::optional<View>& view, const std::set<std::string>& shown,
                             const std::string& request, const std::string& word,
                             const std::optional<std::string>& choice);
// Sends a decision line; the result word ("approved", "denied", "expired", "wrong", "off") or an error code.
Result<std::string> decide(const std::string& path, const std::string& line, const ClientLimits& limits = {},
                           const Context& ctx = Context::Background());

// A text usable as an error code: 1 to 80 characters of 0-9, a-z and "_".
bool code_shape(std::string_view s);

struct WatchLimits {
  std::chrono::milliseconds reconnect{1000};  // after a connection ends or fails
  size_t buffer = 8192;                       // bytes read at a time
  size_t line = 1 << 20;                      // a view line's bytes, its line feed included
};

// Holds a `watch` connection until ctx ends: every view line that parses goes to `on_view`; the end of a
// connection (end of stream, a read error, a line cut by the limit or that does not parse) calls it once with
// none, then a new connection is tried after `reconnect`.
void watch(const Context& ctx, const std::string& path,
           const std::function<void(std::optional<View>)>& on_view, const ViewRules& rules = DefaultRules(),
           const WatchLimits& limits = {});

}  // namespace vel::velmora::code_agent
