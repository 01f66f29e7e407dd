// HTTP/1.1 server: one thread per connection, blocking I/O, plain TCP or TLS.
//
//   auto l = net::Listen("127.0.0.1:0");                 // one Listener per address
//   net::Server srv([](net::ResponseWriter& w, net::ServerRequest& r) {
//     auto body = r.ReadAll(16384);                      // bounded; kBodyTooLarge beyond
//     w.headers().push_back({"Content-Type", "text/plain"});
//     w.headers().push_back({"Content-Length", "3"});
//     (void)w.Write("ok\n");                             // sent at once
//   });
//   std::thread t([&] { (void)srv.Serve(ctx, **l); }); // accepts until the listener or server closes
//
// Framing is strict because a server in front of other programs must not guess where a request ends: a head
// with Content-Length and Transfer-Encoding, two Content-Length fields, a length that is not plain decimal, a
// Transfer-Encoding other than `chunked`, a folded header line, an HTTP/1.1 request without exactly one Host,
// or any malformed line (a version other than HTTP/1.0 and HTTP/1.1 among them) is answered 400, a head
// longer than `max_head_bytes` 431. The handler never sees such a request and the connection is closed after
// the answer, whose headers and body come from `ServerOptions::refusal`.
//
// Replies are sent as they are written, never held back: each Write goes out in one system call (the head
// with the first one). A reply whose handler set Content-Length is sent with that length; otherwise it is
// chunked (close-delimited for HTTP/1.0), and a handler that writes nothing gets "Content-Length: 0".
//
// Threads: Serve runs on the caller's thread and starts one thread per connection (or, with
// ServerOptions::loops, runs each on an event loop's fiber); every handler may run at the same time as every
// other. At most `max_connections` connections are served at once across all the
// server's listeners; further ones wait, unaccepted, in the listen backlog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"
#include "lib/net/http.h"

namespace vel::net {

inline const ErrorKind kServerClosed{"http: Server closed"};
inline const ErrorKind kBodyTooLarge{"http: request body too large"};
inline const ErrorKind kBodyNotAllowed{"http: request method or response status code does not allow body"};
inline const ErrorKind kContentLength{"http: wrote more than the declared Content-Length"};
inline const ErrorKind kUpgraded{"http: connection has been upgraded"};
// A request body whose framing is broken, the client's fault: a bad chunk size or chunk, a chunk line or
// trailer longer than the server's buffer, the client's end of stream before the body's end, or bytes after
// the body of a request that ends the connection (a body longer than it says). The bytes that break it are
// never handed out, every later read fails the same way, and the connection ends after the reply.
inline const ErrorKind kBadBody{"http: malformed request body"};

// The headers and body of an answer the server gives itself, before any handler runs. The server adds
// Content-Length and "Connection: close" and drops any Content-Length, Transfer-Encoding or Connection here.
struct Refusal {
  Headers headers;
  std::string body;
};

// The server's settings; the defaults are what the daemon's servers use.
struct ServerOptions {
  // Time for a request's head to arrive: from the connection's start for its first request (the TLS handshake
  // included), from the head's first byte for later ones.
  Duration head_timeout = std::chrono::seconds(10);
  // Time a kept-alive connection may wait for the first byte of its next request; zero waits without limit.
  Duration idle_timeout = std::chrono::seconds(60);
  size_t max_head_bytes = 65536;  // request line, header lines and the blank line; beyond it: 431
  // Time a read of a request's body waits for the client's next bytes, for the handler's reads as for the
  // server's own; past it the read fails with kDeadlineExceeded, every later one too, and the connection ends
  // after the reply. Zero waits without limit.
  Duration body_timeout = std::chrono::seconds(10);
  size_t max_connections = 1024;  // served at once over all listeners; the rest wait in the backlog
  // Places by party: `peer` names the party behind a newly accepted connection (from its socket, before a
  // byte of it is read), and no party holds more than `max_per_peer` of the max_connections places, so one
  // that opens connections and sends nothing crowds out only itself. A connection beyond its party's share,
  // or one `peer` cannot name (nullopt), is closed at once. With a thread per connection this is decided on
  // the accepting thread, after the listener's check (see Listener::Admit), before the connection gets a
  // thread, so a burst of refused connections costs no thread; on loops, on the connection's fiber. Null
  // `peer` or zero `max_per_peer`: no shares.
  std::function<std::optional<uint64_t>(int fd)> peer;
  // In place of `peer` when set: names the parties of several connections at once (one answer per socket, in
  // order), where one look serves many (the system's socket tables). The accepting thread passes it every
  // connection that was waiting together.
  std::function<std::vector<std::optional<uint64_t>>(std::span<const int> fds)> peers;
  size_t max_per_peer = 0;
  std::shared_ptr<TLSConfig> tls;  // TLSConfig::Server to serve TLS; null serves plain TCP
  // Plain TCP connections served on this many event-loop threads (kLoopPerCpu: one per CPU the process may
  // use) instead of a thread each: every connection runs as a fiber of a loop, which gives way whenever the
  // connection waits for its socket, so one thread wakes for whatever became ready meanwhile. A handler that
  // waits for anything else calls MayBlock() first and goes on, with its connection, on a thread of its own.
  // Zero (or TLS): a thread per connection.
  size_t loops = 0;
  static constexpr size_t kLoopPerCpu = SIZE_MAX;
  // The answer to a refused request, by status (400 or 431). Null: Content-Type "text/plain;
  // charset=utf-8" and the status line's text ("400 Bad Request").
  std::function<Refusal(int status)> refusal;
};

inline constexpr int kDefaultBacklog = 4096;

class Listener;
// Listens on "host:port" ("127.0.0.1:0" picks a free port; IPv6 hosts in brackets, "[::1]:8080"). An IPv6
// listener takes IPv6 only.
Result<std::unique_ptr<Listener>> Listen(const std::string& address, int backlog = kDefaultBacklog);

// A listening TCP socket. Close it from any thread at any time: accepting stops and the address is free
// again when Close returns; connections already accepted go on.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "127.0.0.1:54321" or "[::1]:11400", and its port.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  void Close();
  // Passes every connection accepted from now on to `check` (with its socket) before a byte of it is read,
  // and closes one it refuses at once: with a thread per connection on the accepting thread, before the
  // connection gets a thread (connections behind it wait meanwhile, so the check is a quick look at the
  // socket); on loops, on the connection's fiber. Null admits every connection.
  void Admit(std::function<bool(int fd)> check);

  struct State;  // the socket and who is accepting on it

 private:
  friend Result<std::unique_ptr<Listener>> Listen(const std::string& address, int backlog);
  friend class Server;
  Listener(std::shared_ptr<State> s, std::string address, uint16_t port);
  std::shared_ptr<State> s_;
  std::string address_;
  uint16_t port_;
};

namespace detail {
class ServerConn;
}

// One request as the handler sees it.
//
// Reads of its body and writes of the reply always end when the connection's Context does (the Context given
// to Serve ending, or the server closing, shuts the socket down). The forms that take a Context end with that
// one too: its end shuts the connection down, since a read or write cut short leaves the stream unusable.
class ServerRequest {
 public:
  std::string method;
  std::string target;                      // the request-target as received
  std::string path;                        // the target up to its '?', undecoded
  std::string query;                       // the text after the '?' (empty when there is none)
  int version = 11;                        // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;                         // as received, in order
  std::string host;                        // the Host header's value; empty when there is none (HTTP/1.0)
  std::optional<uint64_t> content_length;  // the declared length; nullopt for a chunked body
  bool chunked = false;
  std::string remote_address;  // the peer's "ip:port" ("[ip6]:port")
  std::string local_address;   // the address the connection came in on
  bool tls = false;

  // The request's Context: it ends when the server closes or the Context given to Serve ends, when the
  // handler returns, and when the client goes away (its connection's end is noticed once the body has been
  // read to its end; a client that pipelines its next request is not gone).
  const Context& context();

  // Reads body bytes into `buf`: some, or 0 at the end of the body. An HTTP/1.1 client waiting for
  // "100 Continue" is sent it with the first read.
  Result<size_t> Read(std::span<char> buf);
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  // The whole body, at most `limit` bytes; kBodyTooLarge when there are more (the rest is left unread).
  Result<std::string> ReadAll(size_t limit);
  Result<std::string> ReadAll(const Context& ctx, size_t limit);
  // True once the body has been read to its end (at once for a request without a body).
  bool body_done() const;

 private:
  friend class detail::ServerConn;
  detail::ServerConn* c_ = nullptr;
};

// The bytes of a connection after a 101 reply: the stream itself and what the client had sent beyond the
// request's head, to be read first.
struct Upgraded {
  std::unique_ptr<Conn> conn;
  std::string pending;
};

class ResponseWriter {
 public:
  // The reply's headers; they are sent with the head, so later changes have no effect. Transfer-Encoding is
  // the server's own; a Content-Length set here fixes the body's length; "Connection: close" ends the
  // connection after the reply.
  Headers& headers() { return headers_; }
  // Sets the status (200 when never called); only the first call counts.
  void WriteHeader(int status);
  // Sends `data` (after the head, when it is not out yet) before returning. kContentLength when it would go
  // past the declared length (nothing is sent); kBodyNotAllowed for a 204 or 304 reply. For a HEAD request
  // the bytes are counted and dropped.
  Result<void> Write(std::string_view data);
  Result<void> Write(const Context& ctx, std::string_view data);
  // Sends the head now if it has not gone out yet.
  Result<void> Flush();
  // Answers "101 Switching Protocols" with headers() and hands over the connection: the server neither reads
  // nor writes it again, and the returned stream is the caller's, full duplex (one reader and one writer at
  // once). Its calls end with the Context they are given, so pass the request's (which ends when the server
  // closes) or one derived from it. Fails once the head is out.
  Result<Upgraded> Upgrade();
  // Gives the reply up as broken: nothing more is sent, a chunked body gets no last chunk and the connection
  // is closed once the handler returns, so the client sees a cut-short reply, never one that looks complete.
  void Abort();

  bool wrote_header() const;
  int status() const { return status_; }

 private:
  friend class detail::ServerConn;
  detail::ServerConn* c_ = nullptr;
  Headers headers_;
  int status_ = 200;
  bool status_set_ = false;
};

using Handler = std::function<void(ResponseWriter&, ServerRequest&)>;

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  // Closes the server. Every Serve must have returned before the Server is destroyed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `l` until it is closed (kClosed), the server is closed (kServerClosed) or `ctx`
  // ends (its error), and serves each on a thread of its own under a Context derived from `ctx`. Transient
  // accept failures (out of descriptors) are retried after a pause. Connections go on after Serve returns.
  // One Serve at a time per listener.
  Result<void> Serve(const Context& ctx, Listener& l);

  // Stops every Serve, shuts every connection down at once and waits for their threads. Safe from any
  // thread but a handler's, many times.
  void Close();

  // Connections being served now.
  size_t active() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vel::net
