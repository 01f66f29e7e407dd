// HTTP/1.1 client over plain TCP and verified TLS, with a small pool of idle connections.
//
// The client never follows redirects (a 3xx comes back as the response), sends no cookies, uses no proxy and
// has no overall time-out: every call takes its deadline from the caller's Context. A reply body is read up to
// the caller's limit; bytes beyond it are not read (and the connection is then not reused).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"

namespace vel::net {

inline const ErrorKind kBadURL{"invalid URL"};
inline const ErrorKind kProtocol{"malformed HTTP"};

// An absolute http(s)/ws(s) URL split into its parts. `host` keeps IPv6 brackets; `port` is always set.
struct URL {
  std::string scheme;  // lower case
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // host, or host:port when the port is not the scheme's default (the Host header's value).
  std::string authority() const;
};
Result<URL> ParseURL(std::string_view text);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;
// The first value of a header (names compared without regard to case), or empty.
std::string HeaderValue(const Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;  // the reason phrase as sent
  Headers headers;
  std::string body;        // at most the caller's limit
  bool truncated = false;  // the body went on beyond the limit
  // "200 OK": the code and the standard phrase for it (the sent one when the code is unknown).
  std::string status_text() const;
};

// Transport settings of a client; the defaults are those of the cloud client.
struct TransportOptions {
  DialOptions dial;
  size_t max_idle = 10;                                  // idle connections kept
  Duration idle_timeout = std::chrono::seconds(90);      // an idle connection is closed after this
  Duration expect_continue = std::chrono::seconds(1);    // wait for "100 Continue" when a request asks for it
};

class WebSocket;
struct WebSocketOptions;

class Client {
 public:
  static Result<std::shared_ptr<Client>> Make(TransportOptions opts = {});

  // One request and its reply, the body read up to `body_limit` bytes.
  Result<Response> Do(const Context& ctx, const Request& req, size_t body_limit);

  // Opens a WebSocket (ws:// or wss://) with extra request headers. When the server answers with something other
  // than 101, the error has kind kBadHandshake and `*status` (when given) receives the HTTP status.
  Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, const std::string& url,
                                                   const Headers& headers, const WebSocketOptions& opts,
                                                   int* status = nullptr);

  // Closes every idle connection.
  void CloseIdle();

  const TransportOptions& options() const { return opts_; }

 private:
  Client(TransportOptions opts, std::shared_ptr<TLSConfig> tls) : opts_(opts), tls_(std::move(tls)) {}
  struct Idle {
    std::string key;
    std::unique_ptr<Conn> conn;
    TimePoint since;
  };
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::unique_ptr<Conn> c);
  Result<Response> roundTrip(const Context& ctx, Conn& conn, const URL& u, const Request& req, size_t limit,
                             bool& reusable, bool& wrote_any_reply);

  TransportOptions opts_;
  std::shared_ptr<TLSConfig> tls_;
  std::mutex mu_;
  std::vector<Idle> idle_;
};

}  // namespace vel::net
