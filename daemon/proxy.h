// `vel proxy`: the ProxyCommand that OpenSSH runs for a peer's ".vel" name.
//
// It asks the local daemon, on its control socket, to dial the peer's SSH service over the private network
// ("dial <host>\n", answered "ok\n" or "error <message>\n"), names the app behind this ssh client with the
// preface line "VEL-APP <app>\r\n" (sent only after "ok", so the daemon carries it to the peer ahead of the
// SSH stream), then relays bytes between its standard input and output and the socket. The end of standard
// input half-closes the socket, which the daemon passes on to the peer; the end of the socket's stream ends
// the command.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::daemon {

// The control socket's file name in the daemon's state directory.
inline constexpr std::string_view kProxySocketFile = "daemon.sock";
inline constexpr size_t kProxyAnswerBuffer = 4096;  // bytes read for the daemon's answer line

inline constexpr std::string_view kProxyNoService =
    "the Velmora Code service is not running on this computer";
inline constexpr std::string_view kProxyNoAnswer = "the Velmora Code service did not answer";

struct ProxyOptions {
  std::chrono::nanoseconds exchange = std::chrono::seconds(40);  // from connecting until the app line is sent
  // The app that runs this ssh client; none: `App` of this process's parent (the ssh client).
  std::function<std::string()> app;
};

// Runs the proxy for `host` (sent exactly as given) with the daemon of `stateDir`, relaying `in` to the peer
// and the peer to `out`. No error when the peer's stream ends; otherwise the error whose text `vel proxy`
// prints after "vel: ".
Result<void> Proxy(const Context& ctx, const std::string& stateDir, const std::string& host, int in, int out,
                   const ProxyOptions& opts = {});

}  // namespace vel::daemon
