// A reverse-proxy transport: forwards a request the HTTP server received to an upstream reached through a
// dial function of the caller's, and copies the upstream's reply back as it arrives.
//
//   net::ProxyTransport t([](const Context& ctx, const std::string& address) { return OpenStream(ctx,
//   address); }); net::ProxyRequest out{.address = "mac:3000", .method = r.method, .target = r.target, .host
//   = "localhost:3000",
//                         .headers = r.headers};
//   net::ProxyInfo info;
//   auto ok = t.Forward(r.context(), out, r, w, nullptr, &info);
//   if (!ok && !info.replied) { /* nothing was sent yet: answer with an error page of our own */ }
//
// Connections are pooled per address: at most `max_per_host` exist at once (in use or idle; a request beyond
// that waits in line, and each connection given back wakes the first in line alone), at most
// `max_idle_per_host` wait idle, and an idle one is closed after `idle_timeout`.
// No compressed reply is asked for: Accept-Encoding passes as the client sent it and bodies pass unchanged.
//
// Hop-by-hop headers (Connection and every header it names, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding and Upgrade) are removed in both directions; for a
// protocol upgrade, Upgrade and "Connection: Upgrade" are kept. A 101 reply to an upgrade request hands both
// connections over and copies bytes both ways until either side closes.
//
// Bodies are streamed: the request body is sent as it is read (with its declared length, or chunked), and
// each piece of the reply body is written to the client as soon as it arrives, so an unsized or
// text/event-stream reply reaches the browser without delay.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"
#include "lib/net/http.h"
#include "lib/net/server.h"

namespace vel::net {

// Opens a connection to an upstream named by `address` (whatever the caller's dialler understands).
using ProxyDial =
    std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, const std::string& address)>;

struct ProxyOptions {
  size_t max_per_host = 30;       // connections per address at once, in use or idle
  size_t max_idle_per_host = 30;  // idle connections kept per address
  Duration idle_timeout = std::chrono::seconds(60);
};

// The request to send upstream. `headers` are the client's (the caller rewrites them first); the transport
// removes the hop-by-hop ones and any Host, Content-Length and Transfer-Encoding, and frames the body itself.
struct ProxyRequest {
  std::string address;  // given to the dial function; connections are pooled under it
  std::string method;
  std::string target;  // origin form, sent as it is
  std::string host;    // the Host header sent upstream
  Headers headers;
  // Bytes of the body that the caller has already read from the incoming request; they are sent first.
  std::string body_prefix;
  // The whole body to send in place of the incoming request's (which the caller has read), with its own
  // Content-Length; `body_prefix` is then unused.
  std::optional<std::string> body = std::nullopt;
};

// What became of one forwarded request.
struct ProxyInfo {
  bool connected = false;  // a connection was had (a failed dial leaves this false)
  bool reused = false;     // sent on a pooled connection that had served a request before
  bool replied = false;    // the reply's head went to the client: an error now can only cut the reply short
  int status = 0;          // the upstream's status, once a reply head arrived
};

// Lets the caller change the reply's status line and headers (cookies, Location) before they go out.
using ProxyRewrite = std::function<void(int status, Headers& headers)>;

// Removes the hop-by-hop headers from `h`. With `upgrade`, Upgrade stays and Connection becomes "Upgrade".
void RemoveHopHeaders(Headers& h, bool upgrade);
// True when the headers ask for a protocol upgrade (an Upgrade header and "upgrade" among Connection's
// tokens).
bool WantsUpgrade(const Headers& h);

class ProxyTransport {
 public:
  explicit ProxyTransport(ProxyDial dial, ProxyOptions opts = {});
  // Closes every idle connection. Requests in flight must have ended.
  ~ProxyTransport();
  ProxyTransport(const ProxyTransport&) = delete;
  ProxyTransport& operator=(const ProxyTransport&) = delete;

  // Forwards `out` with the body of `in` and copies the reply to `w`. An error with `info->replied` false
  // means nothing was written to `w`; with it true the reply was cut short (the client's connection is then
  // ended rather than left looking complete). The call ends with `ctx` (pass the request's).
  Result<void> Forward(const Context& ctx, const ProxyRequest& out, ServerRequest& in, ResponseWriter& w,
                       const ProxyRewrite& rewrite, ProxyInfo* info);

  // Closes every idle connection now.
  void CloseIdle();
  // Idle connections kept for `address`, and all connections (in use or idle) counted against its limit.
  size_t idle(const std::string& address) const;
  size_t open(const std::string& address) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vel::net
