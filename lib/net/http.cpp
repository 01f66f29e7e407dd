// Beast parses and serialises HTTP/1.1 here over our own Conn, so deadlines and cancellation come from the
// caller's Context and TLS stays full-duplex; nothing of Beast shows in the header.
#include "lib/net/http.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "lib/crypto/crypto.h"
#include "lib/net/conn_stream.h"
#include "lib/net/websocket.h"

namespace vel::net {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

using internal::ConnStream;
using internal::StreamError;

// Header names are ASCII: compared without the C library's locale lookup per character.
char AsciiLower(char c) {
  // Only 'A' to 'Z' are changed, so bytes outside ASCII pass through as they are.
  return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

// Sizes are compared first, so std::equal never reads past the end of b.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Keeps Beast's field order and every repeated field, so HeaderValue later finds the first of
// several values.
template <class Fields>
Headers CopyHeaders(const Fields& f) {
  Headers out;
  for (const auto& h : f) out.push_back({std::string(h.name_string()), std::string(h.value())});
  return out;
}

}  // namespace

// ParseURL always fills port, so the omitted default is decided by scheme and port alone: https
// with "443" gives "host", and https with "8443" gives "host:8443".
std::string URL::authority() const {
  bool dflt = ((scheme == "http" || scheme == "ws") && port == "80") ||
              ((scheme == "https" || scheme == "wss") && port == "443");
  return dflt ? host : host + ":" + port;
}

// Parses only absolute URLs: the scheme, then an authority without user information, then a target
// built from the path and query with any fragment dropped.
Result<URL> ParseURL(std::string_view text) {
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos)
    return fail(Error("parse \"" + std::string(text) + "\": missing scheme", kBadURL));
  for (char c : text.substr(0, sep)) u.scheme += char(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
    return fail(Error("unsupported protocol scheme \"" + u.scheme + "\"", kBadURL));
  }
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (auth.find('@') != std::string_view::npos) return fail(Error("URL carries user information", kBadURL));
  std::string_view host = auth, port;
  // A bracketed IPv6 host keeps its brackets, and only a ':' directly after ']' may start a port,
  // as in "[::1]:8080".
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return fail(Error("missing ']' in host", kBadURL));
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Error("invalid port", kBadURL));
      port = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return fail(Error("missing host", kBadURL));
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) {
      return fail(Error("invalid host", kBadURL));
    }
  }
  if (port.empty()) {
    // The port is filled in here, so every later key and Dial gets a port even when the URL names
    // none.
    port = u.tls() ? "443" : "80";
  } else {
    // The checks short-circuit in order, so std::stoi only ever sees one to five digits and cannot
    // throw or overflow. "0" passes, and "65536" is refused.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535) {
      return fail(Error("invalid port \"" + std::string(port) + "\"", kBadURL));
    }
  }
  for (char c : tail) {
    if (c <= ' ' || c == 0x7f) return fail(Error("invalid character in URL path", kBadURL));
  }
  u.host = std::string(host);
  u.port = std::string(port);
  // The target always starts with '/': a tail of "?q=1" becomes "/?q=1", and an empty tail becomes
  // "/".
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

// Returns on the first match, so an absent header and one sent with an empty value both give "".
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& x : h) {
    if (IEquals(x.name, name)) return x.value;
  }
  return "";
}

std::string Response::status_text() const {
  // Beast returns "Unknown Status" for codes it does not know. Then the server's own phrase is
  // used, so 299 with reason "Fine" gives "299 Fine", while 200 always gives "200 OK".
  auto phrase = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string p = phrase == "Unknown Status" ? reason : std::string(phrase);
  return std::to_string(status) + (p.empty() ? "" : " " + p);
}

// With no TLS config, a verifying client config is built, and a failure to build it is returned
// instead of a client.
Result<std::shared_ptr<Client>> Client::Make(TransportOptions opts, std::shared_ptr<TLSConfig> tls) {
  if (!tls) {
    auto t = TLSConfig::Client();
    if (!t) return fail(t.error());
    tls = std::move(*t);
  }
  // The constructor is private, so std::make_shared cannot reach it and the object is made with
  // new.
  return std::shared_ptr<Client>(new Client(std::move(opts), std::move(tls)));
}

Result<std::shared_ptr<Client>> PinnedClient(std::string_view pin, Duration timeout, PinnedTexts texts) {
  // The decoded pin is used only when the "sha256//" prefix is there. Without it the whole text is
  // decoded, but prefixed stays false, so the check below refuses every key.
  bool prefixed = pin.starts_with("sha256//");
  std::string_view b64 = pin.size() > 7 && prefixed ? pin.substr(8) : pin;
  // An undecodable pin is not refused here: it matches no key, so every call fails on the key.
  std::string want = crypto::Base64Decode(b64).value_or("");
  std::string wrong = texts.wrong_key;
  // The check takes its pin and refusal text by value, so it does not depend on this function's
  // locals once the client has been returned.
  auto tls = TLSConfig::Pinned([prefixed, want, wrong](std::string_view spki) -> Result<void> {
    if (!spki.empty() && prefixed && want.size() == 32 &&
        crypto::ConstantTimeEquals(crypto::Sha256(spki), want)) {
      return {};
    }
    return fail(Error(wrong, kTLSVerify));
  });
  if (!tls) return fail(tls.error());
  TransportOptions opts;
  opts.timeout = timeout;
  opts.plain_refusal = std::move(texts.plain);
  return Client::Make(std::move(opts), std::move(*tls));
}

// One pass under the lock closes out every connection idle for idle_timeout or longer, whatever
// its key, and takes the first fresh one that matches key. The stale connections are closed only
// after the lock is released.
std::unique_ptr<Conn> Client::takeIdle(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_ptr<Conn> out;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= opts_.idle_timeout) {
        stale.push_back(std::move(it->conn));
        it = idle_.erase(it);
      } else if (!out && it->key == key) {
        out = std::move(it->conn);
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : stale) c->Close();
  return out;
}

// Entries are appended in time order, so the front is the oldest. At max_idle the oldest is
// evicted to make room, and a max_idle of 0 keeps nothing.
void Client::putIdle(const std::string& key, std::unique_ptr<Conn> c) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lk(mu_);
    if (opts_.max_idle == 0) {
      drop = std::move(c);
    } else {
      if (idle_.size() >= opts_.max_idle) {
        drop = std::move(idle_.front().conn);
        idle_.erase(idle_.begin());
      }
      idle_.push_back({key, std::move(c), Clock::now()});
    }
  }
  if (drop) drop->Close();
}

// The list is swapped out under the lock so Close, which may block, runs without holding mu_.
void Client::CloseIdle() {
  std::vector<Idle> all;
  {
    std::lock_guard lk(mu_);
    all.swap(idle_);
  }
  for (auto& i : all) i.conn->Close();
}

// Sends req and reads the reply up to limit bytes. reusable is set only when the reply ended
// cleanly with keep-alive, and got_reply tells doOnce whether a retry could repeat a request the
// server already answered.
Result<Response> Client::roundTrip(const Context& ctx, Conn& conn, const URL& u, const Request& req,
                                   size_t limit, bool& reusable, bool& got_reply) {
  reusable = false;
  got_reply = false;
  ConnStream s(conn, ctx);
  bhttp::request<bhttp::string_body> r;
  r.method_string(req.method);
  r.target(u.target);
  r.version(11);
  r.set(bhttp::field::host, u.authority());
  r.set(bhttp::field::user_agent, "vel");
  for (const auto& h : req.headers) r.insert(h.name, h.value);
  r.body() = req.body;
  // Content-Length is set for any body and for POST, PUT and PATCH even when empty, so an empty
  // POST goes out with "Content-Length: 0".
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    r.prepare_payload();
  }
  error_code ec;
  bhttp::write(s, r, ec);
  if (ec) return fail(StreamError(s, ec, "write request"));

  beast::flat_buffer buf;
  // The parser sits in an optional because a parser cannot be reset: each interim reply is
  // discarded by building a new one.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
  for (;;) {
    p.emplace();
    p->header_limit(64 * 1024);
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD announces a length but has no body, so the parser must not wait for one.
    if (req.method == "HEAD") p->skip(true);
    bhttp::read_header(s, buf, *p, ec);
    // got_reply follows the stream's read_any flag, and doOnce resends only while it is false.
    if (s.read_any) got_reply = true;
    if (ec) return fail(StreamError(s, ec, "read response"));
    int code = p->get().result_int();
    // A 101 is not skipped here; it is handed back as the final reply.
    if (code >= 100 && code < 200 && code != 101) continue;  // interim replies carry nothing for us
    break;
  }
  Response out;
  out.status = p->get().result_int();
  out.reason = std::string(p->get().reason());
  out.headers = CopyHeaders(p->get().base());
  char chunk[16384];
  // Reads at most limit bytes, in steps of at most 16384. With limit 20000, the first step asks
  // for 16384 bytes and the second for 3616. A limit of 0 reads no body at all.
  while (!p->is_done() && out.body.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - out.body.size());
    p->get().body().data = chunk;
    p->get().body().size = want;
    bhttp::read(s, buf, *p, ec);
    // need_buffer means only that the caller's chunk is full, which is the normal end of one step.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail(StreamError(s, ec, "read response body"));
    // Beast lowers body().size by what it wrote, so the difference is the count of bytes received
    // in this step.
    out.body.append(chunk, want - p->get().body().size);
  }
  out.truncated = !p->is_done();
  // Bytes left in buf would belong to whatever follows the reply, so a connection with any
  // leftover bytes is never pooled.
  reusable = p->is_done() && p->keep_alive() && buf.size() == 0;
  return out;
}

Result<Response> Client::Do(const Context& ctx, const Request& req, size_t body_limit) {
  auto u = ParseURL(req.url);
  if (!u) return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") return fail(Error("unsupported protocol scheme", kBadURL));
  if (!u->tls() && !opts_.plain_refusal.empty()) return fail(Error(opts_.plain_refusal, kBadURL));
  // With a timeout, the call runs under a child context, and cancel releases it once the call has
  // returned.
  if (opts_.timeout <= Duration::zero()) return doOnce(ctx, *u, req, body_limit);
  auto [tctx, cancel] = WithTimeout(ctx, opts_.timeout);
  auto r = doOnce(tctx, *u, req, body_limit);
  cancel();
  return r;
}

Result<Response> Client::doOnce(const Context& ctx, const URL& url, const Request& req, size_t body_limit) {
  const URL* u = &url;
  // The scheme is part of the key, so http and https connections to the same host and port are
  // never mixed in the pool.
  std::string key = u->scheme + "://" + u->host + ":" + u->port;
  for (int attempt = 0;; ++attempt) {
    if (ctx.done()) return fail(ContextError(ctx));
    // Only the first attempt takes a pooled connection. A retry always dials, so pooled is false
    // on it and there are at most two attempts.
    std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(key) : nullptr;
    bool pooled = conn != nullptr;
    if (!conn) {
      auto c = Dial(ctx, u->host, u->port, u->tls() ? tls_.get() : nullptr, opts_.dial);
      if (!c) return fail(c.error());
      conn = std::move(*c);
    }
    // Cancellation or the deadline shuts the connection down, which wakes any blocked call on it.
    Conn* raw = conn.get();
    auto stop = ctx.on_done([raw] { raw->Close(); });
    bool reusable = false, got_reply = false;
    auto r = roundTrip(ctx, *conn, *u, req, body_limit, reusable, got_reply);
    // The hook is dropped before the connection can be pooled; otherwise a later end of ctx would
    // close a connection that another call is using.
    stop.reset();
    if (!r) {
      conn->Close();
      if (ctx.done()) return fail(ContextError(ctx));
      // A pooled connection the server had already closed: send once more on a fresh one.
      if (pooled && !got_reply) continue;
      return fail(r.error());
    }
    // A context that ended during the exchange may already have closed the connection, so it is
    // not pooled.
    if (reusable && !ctx.done()) {
      putIdle(key, std::move(conn));
    } else {
      conn->Close();
    }
    return r;
  }
}

// *status starts at 0, so a caller can tell "no HTTP reply" from a refusal that carried a status.
Result<std::unique_ptr<WebSocket>> Client::DialWebSocket(const Context& ctx, const std::string& url,
                                                         const Headers& headers,
                                                         const WebSocketOptions& wopts, int* status) {
  if (status) *status = 0;
  auto u = ParseURL(url);
  if (!u) return fail(u.error());
  if (u->scheme != "ws" && u->scheme != "wss") return fail(Error("unsupported protocol scheme", kBadURL));
  auto c = Dial(ctx, u->host, u->port, u->tls() ? tls_.get() : nullptr, opts_.dial);
  if (!c) return fail(c.error());
  std::unique_ptr<Conn> conn = std::move(*c);
  Conn* raw = conn.get();
  auto stop = ctx.on_done([raw] { raw->Close(); });

  // Sec-WebSocket-Key: 16 random bytes in base64, which the server must echo back transformed.
  std::string key = crypto::Base64Encode(crypto::RandomBytes(16));
  ConnStream s(*conn, ctx);
  bhttp::request<bhttp::empty_body> r;
  r.method(bhttp::verb::get);
  r.target(u->target);
  r.version(11);
  r.set(bhttp::field::host, u->authority());
  r.set(bhttp::field::user_agent, "vel");
  r.set(bhttp::field::upgrade, "websocket");
  r.set(bhttp::field::connection, "Upgrade");
  r.set(bhttp::field::sec_websocket_key, key);
  r.set(bhttp::field::sec_websocket_version, "13");
  for (const auto& h : headers) r.insert(h.name, h.value);
  error_code ec;
  bhttp::write(s, r, ec);
  // Every failure closes the connection. When ctx has ended, its error is reported in place of the
  // I/O error that closing caused.
  auto ended = [&](Error e) -> Error {
    conn->Close();
    if (ctx.done()) return ContextError(ctx);
    return e;
  };
  if (ec) return fail(ended(StreamError(s, ec, "websocket handshake")));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> p;
  p.header_limit(64 * 1024);
  // Only the head is read, so bytes after it stay in buf for the WebSocket.
  p.skip(true);  // the body of a refusal is not needed
  bhttp::read_header(s, buf, p, ec);
  if (ec) return fail(ended(StreamError(s, ec, "websocket handshake")));
  int code = p.get().result_int();
  if (status) *status = code;
  if (code != 101) {
    return fail(ended(Error("websocket: bad handshake (HTTP " + std::to_string(code) + ")", kBadHandshake)));
  }
  // The accept value the server must send is the base64 of the SHA-1 of the key with the
  // protocol's fixed suffix appended.
  std::string accept_src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[20];
  unsigned int shalen = 0;
  EVP_Digest(accept_src.data(), accept_src.size(), sha, &shalen, EVP_sha1(), nullptr);
  const auto& f = p.get().base();
  // The Upgrade value is compared without regard to case, and the accept value must match exactly.
  if (!IEquals(std::string(f[bhttp::field::upgrade]), "websocket") ||
      std::string(f[bhttp::field::sec_websocket_accept]) !=
          crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(sha), shalen))) {
    return fail(ended(Error("websocket: bad handshake (invalid upgrade reply)", kBadHandshake)));
  }
  // Frames the server sent right after its reply may already be in buf; they are handed to the
  // WebSocket so none are lost.
  std::string pending(static_cast<const char*>(buf.data().data()), buf.size());
  // The hook is released before ctx is checked again: had ctx ended first, the hook may have
  // closed the connection already.
  stop.reset();
  if (ctx.done()) return fail(ended(ContextError(ctx)));
  return std::make_unique<WebSocket>(std::move(conn), std::move(pending), wopts);
}

// ---- streamed calls ----

struct StreamedResponse::State {
  explicit State(Context c) : ctx(std::move(c)) {}

  std::weak_ptr<Client> client;  // the pool an unspoilt connection goes back to
  std::string key;
  std::unique_ptr<Conn> conn;
  Context ctx;
  Canceler cancel;  // ends ctx when the call had a time-out of its own
  OnDone stop;      // the end of ctx closes the connection
  beast::flat_buffer buf;
  // Rebuilt for each interim reply, and queried by finish and by the destructor, so it is always
  // set once Stream returns.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::thread writer;                // sends the request's body
  std::atomic<bool> written{false};  // the whole request went out
  std::optional<Error> body_err;     // why the writer stopped; read only after it was joined
  bool has_body = false;
  // Makes finish run once, whether it is reached through Read, the destructor or Stream's failure
  // path.
  bool finished = false;

  // Ends the exchange: joins the writer (closing the connection first unless the exchange ended cleanly) and
  // puts a connection that can carry another request back into the pool.
  void finish(bool complete) {
    if (finished) return;
    finished = true;
    // A reply that ended before the body was fully sent leaves the request unfinished on the wire,
    // so it does not count as clean.
    bool clean = complete && (!has_body || written.load());
    // Closing first wakes a writer blocked in Write or cut short by the read, so the join below
    // does not wait on the network.
    if (!clean) conn->Close();
    if (writer.joinable()) writer.join();
    stop.reset();
    // body_err may be read only now, after the join; a body that failed to send, leftover bytes or
    // an ended ctx all keep the connection out of the pool.
    clean = clean && !body_err && parser->keep_alive() && buf.size() == 0 && !ctx.done();
    auto c = client.lock();
    if (clean && c) {
      c->putIdle(key, std::move(conn));
    } else {
      conn->Close();
    }
    cancel();
  }
};

StreamedResponse::StreamedResponse(std::unique_ptr<State> s) : s_(std::move(s)) {}

// A reply read to its end may return its connection to the pool; any other reply closes it.
StreamedResponse::~StreamedResponse() {
  if (s_) s_->finish(s_->parser->is_done());
}

// Returns 0 at the end of the body, after finish, and also for an empty buf, without reading
// anything.
Result<size_t> StreamedResponse::Read(std::span<char> out) {
  State& s = *s_;
  if (s.finished || out.empty()) return size_t(0);
  auto& p = *s.parser;
  ConnStream cs(*s.conn, s.ctx);
  // read_some can consume only framing, such as a chunk header, and yield no body bytes, so the
  // loop goes on until bytes arrive or the body ends.
  while (!p.is_done()) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    error_code ec;
    bhttp::read_some(cs, s.buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = out.size() - p.get().body().size;
    if (ec) {
      s.finish(false);
      if (s.ctx.done()) return fail(ContextError(s.ctx));
      return fail(StreamError(cs, ec, "read response body"));
    }
    // At the body's end the exchange is finished before the last bytes are returned, so the
    // connection is back in the pool before the next Read returns 0.
    if (p.is_done()) s.finish(true);
    if (got > 0) return got;
  }
  s.finish(true);
  return size_t(0);
}

namespace {

// The request line and headers of a streamed call. Header values cannot end a line early.
std::string RequestHead(const StreamRequest& req, const URL& u) {
  // The Host line is always written first; any Host the caller gave is dropped below.
  std::string h = req.method + " " + u.target + " HTTP/1.1\r\nHost: " + u.authority() + "\r\n";
  bool agent = false;
  for (const auto& x : req.headers) {
    // These three are set by this function from the body and URL, so the caller's copies are
    // dropped and never sent twice.
    if (IEquals(x.name, "Host") || IEquals(x.name, "Content-Length") ||
        IEquals(x.name, "Transfer-Encoding")) {
      continue;
    }
    if (IEquals(x.name, "User-Agent")) agent = true;
    h += x.name + ": ";
    // CR and LF become spaces, so "a\r\nX: y" is sent as the single value "a  X: y".
    for (char c : x.value) h += (c == '\r' || c == '\n') ? ' ' : c;
    h += "\r\n";
  }
  if (!agent) h += "User-Agent: vel\r\n";
  // A declared length gives Content-Length, as in "Content-Length: 10"; a body without one is sent
  // chunked.
  if (req.body) {
    h += req.length ? "Content-Length: " + std::to_string(*req.length) + "\r\n"
                    : "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    h += "Content-Length: 0\r\n";
  }
  h += "\r\n";
  return h;
}

// The writer's task: the head, then the body from its source (chunked unless its length was declared).
void SendBody(StreamedResponse::State& s, std::string head, BodySource src, std::optional<uint64_t> length) {
  // A source that fails cuts the request, so the server cannot take it for whole. A write that fails only
  // stops the body: the server may have answered before it stopped reading, and its reply is still read.
  auto cut = [&](Error e) {
    s.body_err = std::move(e);
    s.conn->Close();
  };
  auto stop = [&](Error e) { s.body_err = std::move(e); };
  // A failed head write only stops the writer: the reply is still read, and the error is reported
  // if no reply arrives.
  if (auto w = s.conn->Write(s.ctx, head); !w) return stop(w.error());
  constexpr size_t kChunk = 64 * 1024;
  std::string frame;
  frame.reserve(kChunk + 16);
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    auto n = src(std::span<char>(buf.data(), buf.size()));
    if (!n) return cut(n.error());
    if (*n == 0) break;
    total += *n;
    // The request is cut as soon as the running total exceeds the declared length, so no surplus
    // byte is sent.
    if (length && total > *length)
      return cut(Error("http: request body longer than its declared length", kProtocol));
    frame.clear();
    // A chunk is its size in hex, CRLF, the data and CRLF: 300 bytes go out as "12c\r\n", the
    // data, then "\r\n". Twenty characters hold any 64-bit size in hex.
    if (!length) {
      char hex[20];
      auto r = std::to_chars(hex, hex + sizeof hex, *n, 16);
      frame.append(hex, r.ptr).append("\r\n");
    }
    frame.append(buf.data(), *n);
    if (!length) frame.append("\r\n");
    if (auto w = s.conn->Write(s.ctx, frame); !w) return stop(w.error());
  }
  // A source that ends early would leave the server waiting for bytes, so the request is cut.
  if (length && total != *length)
    return cut(Error("http: request body shorter than its declared length", kProtocol));
  if (!length) {
    if (auto w = s.conn->Write(s.ctx, "0\r\n\r\n"); !w) return stop(w.error());
  }
  // Set only after every byte, including the chunked terminator, has been written; finish reads it
  // to decide whether the request went out whole.
  s.written = true;
}

}  // namespace

Result<std::unique_ptr<StreamedResponse>> Client::Stream(const Context& parent, StreamRequest req) {
  auto u = ParseURL(req.url);
  if (!u) return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") return fail(Error("unsupported protocol scheme", kBadURL));
  if (!u->tls() && !opts_.plain_refusal.empty()) return fail(Error(opts_.plain_refusal, kBadURL));
  Context ctx = parent;
  Canceler cancel;
  // Without a timeout, the caller's context is used as it is.
  if (opts_.timeout > Duration::zero()) std::tie(ctx, cancel) = WithTimeout(parent, opts_.timeout);
  std::string key = u->scheme + "://" + u->host + ":" + u->port;
  std::string head = RequestHead(req, *u);
  // With a body, the pool is never used and no retry happens, since the source cannot be read
  // twice.
  bool has_body = bool(req.body);
  for (int attempt = 0;; ++attempt) {
    if (ctx.done()) {
      cancel();
      return fail(ContextError(ctx));
    }
    std::unique_ptr<Conn> conn = !has_body && attempt == 0 ? takeIdle(key) : nullptr;
    bool pooled = conn != nullptr;
    if (!conn) {
      auto c = Dial(ctx, u->host, u->port, u->tls() ? tls_.get() : nullptr, opts_.dial);
      if (!c) {
        cancel();
        return fail(c.error());
      }
      conn = std::move(*c);
    }
    // State lives on the heap, so moving st into the StreamedResponse later leaves the address the
    // writer thread holds unchanged.
    auto st = std::make_unique<StreamedResponse::State>(ctx);
    st->client = weak_from_this();
    // Beast reads at most the buffer's free room (and no less than 512 bytes): room for whole TLS records
    // keeps a streamed body from arriving in pieces of a few hundred bytes.
    st->buf.reserve(64 * 1024);
    st->key = key;
    st->conn = std::move(conn);
    st->cancel = cancel;
    st->has_body = has_body;
    Conn* raw = st->conn.get();
    st->stop = ctx.on_done([raw] { raw->Close(); });
    // Each new parser gets the same limits; a HEAD reply must not wait for a body.
    auto fresh = [&] {
      st->parser.emplace();
      st->parser->header_limit(64 * 1024);
      st->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (req.method == "HEAD") st->parser->skip(true);
    };
    fresh();

    std::optional<Error> sent;
    if (has_body) {
      // req.body is copied into the thread, and the head is sent by the writer, so the reply can
      // be read here while the body is still going out.
      st->writer = std::thread(SendBody, std::ref(*st), head, req.body, req.length);
    } else if (auto w = st->conn->Write(ctx, head); !w) {
      sent = w.error();
    } else {
      st->written = true;
    }
    ConnStream cs(*st->conn, st->ctx);
    error_code ec;
    if (!sent) {
      for (;;) {
        // Reading starts at once, even while the writer is still sending, so a server that answers
        // early is seen without waiting for the body.
        bhttp::read_header(cs, st->buf, *st->parser, ec);
        if (ec) break;
        int code = st->parser->get().result_int();
        if (code >= 100 && code < 200 && code != 101) {
          fresh();  // an interim reply: the real one follows
          continue;
        }
        break;
      }
    }
    if (sent || ec) {
      st->conn->Close();
      // The thread must be joined before st is destroyed, since destroying a joinable std::thread
      // terminates the program.
      if (st->writer.joinable()) st->writer.join();
      st->stop.reset();
      st->finished = true;
      if (ctx.done()) {
        cancel();
        return fail(ContextError(ctx));
      }
      // A pooled connection the server had already closed: send once more on a fresh one.
      if (pooled && !cs.read_any) continue;
      cancel();
      // A body error explains more than the read error it caused, so it is reported first, then a
      // failed head write, then the read error.
      if (st->body_err) return fail(*st->body_err);
      if (sent) return fail(*sent);
      return fail(StreamError(cs, ec, "read response"));
    }
    // From here the StreamedResponse owns the connection, the writer and cancel, and its
    // destructor ends the exchange.
    auto out = std::make_unique<StreamedResponse>(std::move(st));
    auto& p = out->s_->parser->get();
    out->status = p.result_int();
    out->reason = std::string(p.reason());
    out->headers = CopyHeaders(p.base());
    return out;
  }
}

}  // namespace vel::net
