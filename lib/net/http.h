// HTTP/1.1 client over plain TCP and verified TLS, with a small pool of idle connections.
//
// The client never follows redirects (a 3xx comes back as the response), sends no cookies, uses no proxy and
// has no overall time-out: every call takes its deadline from the caller's Context. A reply body is read up
// to the caller's limit; bytes beyond it are not read (and the connection is then not reused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  size_t max_idle = 10;                                // idle connections kept
  Duration idle_timeout = std::chrono::seconds(90);    // an idle connection is closed after this
  Duration expect_continue = std::chrono::seconds(1);  // wait for "100 Continue" when a request asks for it
  Duration timeout = Duration::zero();  // the overall limit of each call beside its Context; zero: none
  std::string plain_refusal = {};       // when set, an http:// call fails with this text and sends nothing
};

// A request body produced while it is sent: fills some of `buf` and returns the count, 0 at its end. An error
// ends the call (the connection is closed, so the server sees a cut request).
using BodySource = std::function<Result<size_t>(std::span<char> buf)>;

struct StreamRequest {
  std::string method = "GET";
  std::string url = {};
  Headers headers = {};
  BodySource body = {};                 // none: no body
  std::optional<uint64_t> length = {};  // with a body: sent as Content-Length; nullopt: chunked
};

// A reply whose body is read as it arrives. Destroying it ends the exchange; one that is not read to its end
// closes its connection.
class StreamedResponse {
 public:
  int status = 0;
  std::string reason;
  Headers headers;

  // Some bytes of the body into `buf`, 0 at its end. Ends with the Context the call was made under.
  Result<size_t> Read(std::span<char> buf);

  struct State;
  explicit StreamedResponse(std::unique_ptr<State> s);
  ~StreamedResponse();
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

 private:
  friend class Client;
  std::unique_ptr<State> s_;
};

class WebSocket;
struct WebSocketOptions;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client over `tls` (null: verified TLS against the system's roots, TLSConfig::Client).
  static Result<std::shared_ptr<Client>> Make(TransportOptions opts = {},
                                              std::shared_ptr<TLSConfig> tls = nullptr);

  // One request and its reply, the body read up to `body_limit` bytes.
  Result<Response> Do(const Context& ctx, const Request& req, size_t body_limit);

  // One request whose body is produced while it is sent and whose reply is read as it arrives. The body is
  // sent from a thread of its own, so a reply that comes before the body has ended is seen at once; the call
  // returns when the reply's head has arrived, and no sooner than the body's thread has ended when it fails.
  // A request with a body always goes on a new connection (it cannot be sent twice); one without may reuse
  // an idle one. The call and the reading of the reply end with `ctx`. Ending the exchange before the body
  // has been sent waits for a read of the source in progress to return.
  Result<std::unique_ptr<StreamedResponse>> Stream(const Context& ctx, StreamRequest req);

  // Opens a WebSocket (ws:// or wss://) with extra request headers. When the server answers with something
  // other than 101, the error has kind kBadHandshake and `*status` (when given) receives the HTTP status.
  Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, const std::string& url,
                                                   const Headers& headers, const WebSocketOptions& opts,
                                                   int* status = nullptr);

  // Closes every idle connection.
  void CloseIdle();

  const TransportOptions& options() const { return opts_; }

 private:
  friend class StreamedResponse;
  Client(TransportOptions opts, std::shared_ptr<TLSConfig> tls) : opts_(opts), tls_(std::move(tls)) {}
  Result<Response> doOnce(const Context& ctx, const URL& u, const Request& req, size_t body_limit);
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

// Texts of a pinned client's refusals (its caller's words).
struct PinnedTexts {
  std::string wrong_key;  // the server's key is not the pinned one (or the pin is unusable)
  std::string plain;      // an http:// URL was given
};

// An HTTPS client that trusts one public key and nothing else: `pin` is "sha256//" followed by the standard
// base64 (with padding) of the SHA-256 digest of the server's DER SubjectPublicKeyInfo, as curl takes it. No
// certificate authority, host name or date is checked; after each handshake the server must have presented a
// certificate whose key's digest equals the pin, compared in constant time, or the call fails with
// `texts.wrong_key` before anything is sent. A pin without the "sha256//" prefix, or whose base64 is not 32
// bytes, matches no key. http:// URLs fail at once with `texts.plain`. No proxy, HTTP/1.1 only, and each call
// lasts at most `timeout` (zero: no limit beside the caller's Context).
Result<std::shared_ptr<Client>> PinnedClient(std::string_view pin, Duration timeout, PinnedTexts texts);

}  // namespace vel::net
