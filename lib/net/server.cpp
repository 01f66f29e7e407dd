// The HTTP/1.1 server. Beast parses request heads and chunked bodies through a parser of our own (derived
// from basic_parser, so header fields and body bytes go straight into our types, without Beast's containers);
// replies are framed here. Each connection is one thread on a blocking socket: a read or write wakes when the
// connection's Context ends because the socket is then shut down, and the head and idle time-outs are the
// socket's receive time-out, set only when it has to change.
#include "lib/net/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/fd.h"
#include "lib/net/conn_internal.h"
#include "lib/net/fiber_loop.h"
#include "lib/net/ssl.h"

namespace vel::net {
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Body bytes a handler left unread that are read and dropped so that the connection can serve another
// request; with more, the connection is closed instead.
constexpr size_t kMaxDrain = 256 * 1024;
// After a reply that ends the connection, how long the client's last bytes are read and dropped, so that
// closing with unread data (which sends a reset) cannot destroy the reply before the client has read it.
constexpr Duration kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kReadChunk = 16 * 1024;  // the read buffer's first size and least free space for a read

Error NetError(std::string msg, int err = 0) {
  Error e(std::move(msg), kNetwork);
  if (err) e.with_errno(err);
  return e;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 9110 tchar.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Whether a Connection header's comma-separated list holds the token `close`.
bool HasCloseToken(std::string_view v) {
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view t = v.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (IEquals(t, "close")) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

std::string FormatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return "";
}

void AppendNumber(std::string& out, uint64_t v, int base = 10) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, base);
  out.append(tmp, r.ptr);
}

void SetBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// The request parser: the head's parts and fields go into a ServerRequest as Beast finds them, with the
// counts the framing checks need; body bytes go into the buffer the reader gives.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(ServerRequest& r) : req_(r) {}

  int hosts = 0, lengths = 0, encodings = 0;
  bool bad_length = false, bad_encoding = false, expect_continue = false;
  char* dst = nullptr;
  size_t dst_size = 0, dst_len = 0;

 private:
  using bsv = boost::beast::string_view;
  static std::string_view sv(bsv s) { return {s.data(), s.size()}; }

  void on_request_impl(bhttp::verb, bsv method, bsv target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, bsv, int, error_code& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field f, bsv name, bsv value, error_code&) override {
    if (is_header_done()) return;  // fields of a chunked body's trailer are not kept
    switch (f) {
      case bhttp::field::host:
        if (++hosts == 1) req_.host.assign(value.data(), value.size());
        break;
      case bhttp::field::content_length:
        ++lengths;
        if (!AllDigits(sv(value))) bad_length = true;
        break;
      case bhttp::field::transfer_encoding:
        ++encodings;
        if (!IEquals(sv(value), "chunked")) bad_encoding = true;
        break;
      case bhttp::field::expect:
        if (IEquals(sv(value), "100-continue")) expect_continue = true;
        break;
      default:
        break;
    }
    req_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(bsv body, error_code& ec) override { return take(sv(body), ec); }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code& ec) override { return take(sv(body), ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(std::string_view b, error_code& ec) {
    size_t n = std::min(dst_size - dst_len, b.size());
    if (n) std::memcpy(dst + dst_len, b.data(), n);
    dst_len += n;
    if (n < b.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  ServerRequest& req_;
};

// Ends a request's Context when its client goes away: one thread per server waits, with epoll, for the peer's
// end of the connections whose handlers hold a Context. A peer's FIN, reset or error all count; pipelined
// bytes do not.
//
// A connection is added once, at its first request that needs the watch, and stays until it ends; each
// request then only arms and disarms the connection's Slot, without a system call or the watch's lock (which
// every connection shares). The peer's end is for good, so the registration is one-shot and what it saw stays
// in the Slot.
class ClientGoneWatch {
 public:
  // One connection's state. Arm and Disarm are the connection's alone; the watch's thread only marks it gone.
  class Slot {
   public:
    // Ends `cancel`'s Context when the peer's end is seen, at once when it has been seen already.
    void Arm(Canceler cancel) {
      {
        std::lock_guard lk(mu_);
        if (!gone_) {
          armed_ = std::move(cancel);
          return;
        }
      }
      cancel(GoneError());
    }
    void Disarm() {
      std::lock_guard lk(mu_);
      armed_ = Canceler();
    }

   private:
    friend class ClientGoneWatch;
    static Error GoneError() { return Error("http: the client went away", kNetwork); }
    void Gone() {
      Canceler fire;
      {
        std::lock_guard lk(mu_);
        gone_ = true;
        fire = std::exchange(armed_, Canceler());
      }
      fire(GoneError());  // an empty Canceler does nothing
    }
    std::mutex mu_;
    bool gone_ = false;
    Canceler armed_;
  };

  ~ClientGoneWatch() { Stop(); }

  // Watches `fd` until Remove; 0 when it cannot (its requests' Contexts then end only with the connection).
  uint64_t Add(int fd, std::shared_ptr<Slot> slot) {
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return 0;
      if (!thread_.joinable()) {
        ep_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
        wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!ep_ || !wake_) return 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return 0;
        thread_ = std::thread([this] { run(); });
      }
      id = next_++;
      watched_.emplace(id, std::move(slot));
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lk(mu_);
      watched_.erase(id);
      return 0;
    }
    return id;
  }

  // Stops watching `fd`, before it is closed or handed over.
  void Remove(int fd, uint64_t id) {
    if (!id) return;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lk(mu_);
    watched_.erase(id);
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      if (!thread_.joinable()) return;
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
    thread_.join();
  }

 private:
  void run() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep_.get(), evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<std::shared_ptr<Slot>> gone;
      {
        std::lock_guard lk(mu_);
        for (int i = 0; i < n; ++i) {
          // A copy: epoll_event is packed, so its member may be misaligned for a reference.
          uint64_t id = evs[i].data.u64;
          if (id == 0) return;
          auto it = watched_.find(id);
          if (it != watched_.end()) gone.push_back(it->second);
        }
      }
      for (auto& s : gone) s->Gone();
    }
  }

  // Guards what follows; ep_ is set before the first id is handed out and then never changes.
  std::mutex mu_;
  Fd ep_, wake_;
  std::thread thread_;
  bool stopped_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> watched_;
};

}  // namespace

// ---- Listener ----

struct Listener::State {
  Fd fd;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
  Canceler stop;                                             // ends the Serve accepting on it
  std::shared_ptr<const std::function<bool(int fd)>> admit;  // null: every connection
};

Listener::Listener(std::shared_ptr<State> s, std::string address, uint16_t port)
    : s_(std::move(s)), address_(std::move(address)), port_(port) {}

Listener::~Listener() {
  Close();
}

void Listener::Close() {
  std::unique_lock lk(s_->mu);
  if (!s_->closed) {
    s_->closed = true;
    Canceler stop = s_->stop;
    lk.unlock();
    stop(Error::Of(kClosed));
    lk.lock();
  }
  s_->cv.wait(lk, [&] { return !s_->serving; });
  s_->fd.reset();
}

void Listener::Admit(std::function<bool(int fd)> check) {
  std::lock_guard lk(s_->mu);
  s_->admit = std::make_shared<std::function<bool(int)>>(std::move(check));
}

Result<std::unique_ptr<Listener>> Listen(const std::string& address, int backlog) {
  std::string where = "listen tcp " + address + ": ";
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return fail(NetError(where + "missing port in address"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail(NetError(where + "missing port in address"));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(NetError(where + ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
  Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return fail(NetError(where + "socket: " + std::strerror(errno), errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return fail(NetError(where + "bind: " + std::strerror(errno), errno));
  }
  if (::listen(fd.get(), backlog) != 0)
    return fail(NetError(where + "listen: " + std::strerror(errno), errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  auto s = std::make_shared<Listener::State>();
  s->fd = std::move(fd);
  return std::unique_ptr<Listener>(new Listener(std::move(s), FormatAddress(ss), bound));
}

// ---- Server state ----

// Connections accepted at once, while that many wait: a thread-per-connection server admits them together.
constexpr size_t kAcceptBatch = 1024;

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {}

  Handler handler;
  ServerOptions opts;

  // `mu` guards everything below. No other lock is taken while it is held, and no Context is ended under it
  // (ending one runs callbacks that may take `mu`).
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t active = 0;   // connection slots taken: connections running and accepts under way
  size_t serving = 0;  // Serve calls running
  std::map<uint64_t, Canceler> serves;
  struct Running {
    std::thread thread;
    Canceler cancel;
  };
  std::map<uint64_t, Running> conns;
  std::vector<std::thread> finished;  // threads of ended connections, to be joined
  uint64_t next_id = 1;
  std::map<uint64_t, size_t> held;  // places held by each party (ServerOptions::peer), parties holding any

  ClientGoneWatch watch;
  // The event loops (ServerOptions::loops), started with the first Serve and stopped by Close.
  std::vector<std::unique_ptr<internal::FiberLoop>> loops;
  size_t next_loop = 0;

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      done.swap(finished);
    }
    for (auto& t : done) {
      if (t.joinable()) t.join();
    }
  }

  // The thread that a connection's fiber left its loop for, joined like a connection's own.
  void adopt(uint64_t id, std::thread t) {
    std::lock_guard lk(mu);
    if (auto it = conns.find(id); it != conns.end()) {
      it->second.thread = std::move(t);
    } else {
      finished.push_back(std::move(t));  // it has ended already
    }
  }

  using Admit = std::shared_ptr<const std::function<bool(int fd)>>;
  // Whether a newly accepted connection is served: the listener's check, then its party's share, whose place
  // it takes (`party`, to be given back when the connection ends).
  bool admit(int fd, const Admit& check, std::optional<uint64_t>& party);
  // `admit` for a batch of connections, their parties named at once; answers the indexes of those refused.
  std::vector<size_t> admitAll(const std::vector<int>& fds, const Admit& check,
                               std::vector<std::optional<uint64_t>>& parties);
  void release(const std::optional<uint64_t>& party);  // under `mu`
  // Serves a connection whose slot is taken, on a loop's fiber or a thread of its own. `pending`: it is still
  // to be admitted (with `check`), there; otherwise `party` is the place it holds.
  void start(const Context& ctx, Fd fd, const Admit& check, bool pending, std::optional<uint64_t> party);
  void runConn(uint64_t id, Fd fd, Context ctx, TimePoint accepted, const Admit& check, bool pending,
               std::optional<uint64_t> party, bool looped);
};

// ---- One connection ----

namespace detail {

class ServerConn {
 public:
  ServerConn(Server::Impl& srv, Fd fd, Context ctx, TimePoint accepted, bool looped)
      : srv_(srv),
        opts_(srv.opts),
        fd_(std::move(fd)),
        ctx_(std::move(ctx)),
        accepted_(accepted),
        nonblocking_(looped) {
    int raw = fd_.get();
    stop_ = ctx_.on_done([raw] { ::shutdown(raw, SHUT_RDWR); });
    req_.c_ = this;
    w_.c_ = this;
  }

  ~ServerConn() {
    srv_.watch.Remove(fd_.get(), watch_);
    stop_.reset();
    if (ssl_) SSL_free(ssl_);
  }

  void Run();

  const Context& requestContext() {
    if (!rctx_) {
      auto [c, cancel] = WithCancel(ctx_);
      rctx_ = c;
      rcancel_ = cancel;
      if (parser_->is_done()) arm();
    }
    return *rctx_;
  }
  Result<size_t> readBody(std::span<char> out, std::optional<TimePoint> deadline = std::nullopt);
  bool bodyDone() const { return !parser_ || parser_->is_done(); }
  Result<void> write(std::string_view data);
  Result<void> flush() { return write({}); }
  Result<Upgraded> upgrade();
  bool headSent() const { return head_sent_; }
  void abort() {
    if (!broken_) broken_ = Error("http: reply aborted");
    closing_ = true;
  }

  // Runs `op` (a read or write of this connection) so that the end of `ctx` shuts the connection down.
  template <class Op>
  auto under(const Context& ctx, Op op) -> decltype(op()) {
    if (ctx.done()) return fail(ContextError(ctx));
    if (upgraded_) return op();
    int raw = fd_.get();
    auto stop = ctx.on_done([raw] { ::shutdown(raw, SHUT_RDWR); });
    auto r = op();
    stop.reset();
    if (ctx.done()) {
      closing_ = true;
      if (!r) return fail(ContextError(ctx));
    }
    return r;
  }

 private:
  enum class Head { kOK, kGone, kRefuse };
  bool handshake();
  Head readHead(bool first, int& status);
  void serveOne();
  void finish();
  void buildHead(bool finishing);
  void refuse(int status);
  void lingerClose();
  void arm() {
    if (armed_ || upgraded_) return;
    if (!watch_) {
      if (!slot_) slot_ = std::make_shared<ClientGoneWatch::Slot>();
      watch_ = srv_.watch.Add(fd_.get(), slot_);
      if (!watch_) return;
    }
    armed_ = true;
    slot_->Arm(rcancel_);
  }
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    slot_->Disarm();
  }
  Error ioError(std::string_view what, int err) {
    if (ctx_.done()) return ContextError(ctx_);
    return NetError(std::string(what) + ": " + std::strerror(err), err);
  }
  Result<size_t> recvSome(char* p, size_t n, std::optional<TimePoint> deadline);
  Result<void> sendAll(iovec* iov, int count);
  void setReceiveTimeout(Duration d);

  Server::Impl& srv_;
  const ServerOptions& opts_;
  Fd fd_;
  SSL* ssl_ = nullptr;
  Context ctx_;
  TimePoint accepted_;
  // The socket is non-blocking and its reads wait through ctx_.poll (served on an event loop), rather than
  // blocking in the receive under the socket's receive time-out.
  bool nonblocking_;
  bool drained_ = false;  // the last read took all the socket had
  OnDone stop_;           // shuts the socket down when ctx_ ends

  std::vector<char> buf_;  // received bytes; [rpos_, wpos_) not consumed yet
  size_t rpos_ = 0, wpos_ = 0;
  Duration rcvtimeo_{-1};  // the socket's receive time-out as last set; negative: never set

  // The request being served and its reply.
  std::optional<RequestParser> parser_;
  ServerRequest req_;
  ResponseWriter w_;
  std::string out_;  // the reply head being built
  bool keep_alive_ = false;
  bool head_request_ = false;
  bool head_sent_ = false, continue_sent_ = false;
  bool body_allowed_ = true, chunked_ = false, sized_ = false;
  uint64_t declared_ = 0, written_ = 0;
  bool closing_ = false;  // the connection ends after this reply
  std::optional<Error> broken_;
  std::optional<Error> bad_body_;  // the request body's framing broke: every later read fails with it
  bool upgraded_ = false;
  std::optional<Context> rctx_;
  Canceler rcancel_;
  // The client-gone watch: the connection's registration (0: none yet) and whether this request is armed.
  std::shared_ptr<ClientGoneWatch::Slot> slot_;
  uint64_t watch_ = 0;
  bool armed_ = false;
};

void ServerConn::setReceiveTimeout(Duration d) {
  // A time-out a little longer than asked for, or much shorter, is left as it is: the first overshoots the
  // deadline by at most the tolerance and the second only costs a retry; so a kept-alive connection sets it
  // about once, not per request.
  constexpr Duration kTolerance = std::chrono::milliseconds(10);
  if (rcvtimeo_ >= Duration::zero() && rcvtimeo_ <= d + kTolerance && rcvtimeo_ >= d / 2) return;
  auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;
  timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  rcvtimeo_ = std::chrono::microseconds(us);
}

// Some bytes, 0 at the end of the stream; kDeadlineExceeded once `deadline` passes. Without a deadline the
// socket's receive time-out only makes the call retry.
Result<size_t> ServerConn::recvSome(char* p, size_t n, std::optional<TimePoint> deadline) {
  // Waits until the socket is readable or the deadline passes (the loop's next turn then reports it).
  auto waitReadable = [&]() -> Result<void> {
    std::optional<Duration> left;
    if (deadline) left = *deadline - Clock::now();
    if (left && *left <= Duration::zero()) return {};
    auto ready = ctx_.poll(fd_.get(), POLLIN, left);
    if (!ready) return fail(ready.error());
    return {};
  };
  for (;;) {
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) return fail(Error::Of(kDeadlineExceeded));
      if (!nonblocking_) setReceiveTimeout(left);
    }
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_read(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return size_t(r);
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return size_t(0);
      if (ctx_.done()) return fail(ContextError(ctx_));
      return fail(Error("tls: read: " + SSLErrors(), kTLS));
    }
    if (nonblocking_ && drained_) {
      // The last read emptied the socket: the next bytes are the client's next message, likelier not here
      // yet than here, so wait for them rather than try a read that would find nothing.
      drained_ = false;
      if (auto w = waitReadable(); !w) return fail(w.error());
      continue;
    }
    ssize_t r = ::recv(fd_.get(), p, n, 0);
    if (r >= 0) {
      drained_ = r > 0 && size_t(r) < n;
      return size_t(r);
    }
    int e = errno;
    if (nonblocking_ && (e == EAGAIN || e == EWOULDBLOCK)) {
      if (auto w = waitReadable(); !w) return fail(w.error());
      continue;
    }
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
    return fail(ioError("read", e));
  }
}

Result<void> ServerConn::sendAll(iovec* iov, int count) {
  if (ssl_) {
    // One SSL_write for a small reply or a chunk with its framing, so that no piece goes out as a record of
    // its own: gather the pieces first.
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    std::string joined;
    iovec one;
    if (count > 1 && total <= 256 * 1024) {
      joined.reserve(total);
      for (int i = 0; i < count; ++i)
        joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      one = {joined.data(), joined.size()};
      iov = &one;
      count = 1;
    }
    // The records of one call leave in sends of up to 64 KiB, not one send each.
    CorkSocket(ssl_);
    for (int i = 0; i < count; ++i) {
      const char* p = static_cast<const char*>(iov[i].iov_base);
      size_t left = iov[i].iov_len;
      while (left > 0) {
        ERR_clear_error();
        int r = SSL_write(ssl_, p, int(std::min<size_t>(left, 1 << 30)));
        if (r > 0) {
          p += r;
          left -= size_t(r);
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) continue;
        int err = errno;
        (void)UncorkSocket(ssl_);
        if (ctx_.done()) return fail(ContextError(ctx_));
        if (e == SSL_ERROR_SYSCALL && err) return fail(ioError("write", err));
        return fail(Error("tls: write: " + SSLErrors(), kTLS));
      }
    }
    if (!UncorkSocket(ssl_)) {
      int err = errno;
      if (ctx_.done()) return fail(ContextError(ctx_));
      return fail(ioError("write", err));
    }
    return {};
  }
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(count);
    ssize_t n = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto r = ctx_.poll(fd_.get(), POLLOUT);
        if (!r) return fail(r.error());
        continue;
      }
      return fail(ioError("write", errno));
    }
    size_t left = size_t(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

bool ServerConn::handshake() {
  ssl_ = SSL_new(static_cast<SSL_CTX*>(opts_.tls->native()));
  // The socket's BIO sends with MSG_NOSIGNAL: a client that has gone is an error return, never SIGPIPE.
  if (!ssl_ || !AttachSocket(ssl_, fd_.get())) return false;
  SetNonBlocking(fd_.get());
  TimePoint deadline = accepted_ + opts_.head_timeout;
  for (;;) {
    int r, e;
    ERR_clear_error();
    r = SSL_accept(ssl_);
    e = SSL_get_error(ssl_, r);
    if (r == 1) break;
    short ev = SSLWantEvents(e);
    auto left = deadline - Clock::now();
    if (ev == 0 || left <= Duration::zero()) return false;
    auto p = ctx_.poll(fd_.get(), ev, left);
    if (!p || *p == 0) return false;
  }
  ERR_clear_error();
  SetBlocking(fd_.get());
  return true;
}

void ServerConn::Run() {
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (nonblocking_) SetNonBlocking(fd_.get());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    req_.remote_address = FormatAddress(ss);
  len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    req_.local_address = FormatAddress(ss);
  req_.tls = opts_.tls != nullptr;
  if (opts_.tls && !handshake()) return;
  buf_.resize(kReadChunk);
  for (bool first = true;; first = false) {
    int status = 0;
    Head h = readHead(first, status);
    if (h == Head::kGone) return;
    if (h == Head::kRefuse) {
      refuse(status);
      return;
    }
    serveOne();
    if (upgraded_) return;
    if (closing_ || !keep_alive_ || ctx_.done()) {
      if (!broken_ && !ctx_.done()) lingerClose();
      return;
    }
  }
}

ServerConn::Head ServerConn::readHead(bool first, int& status) {
  // Start from a clean request with the buffer's unread bytes (a pipelined request) at its front.
  req_.method.clear();
  req_.target.clear();
  req_.path.clear();
  req_.query.clear();
  req_.headers.clear();
  req_.host.clear();
  req_.content_length.reset();
  req_.chunked = false;
  if (rpos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
    wpos_ -= rpos_;
    rpos_ = 0;
  }
  auto& p = parser_.emplace(req_);
  p.header_limit(std::uint32_t(std::min<size_t>(opts_.max_head_bytes + 1, UINT32_MAX)));
  p.body_limit(std::numeric_limits<std::uint64_t>::max());  // (boost::none compares below every length here)
  p.eager(false);

  // The first request's head is timed from the connection's start; a later one waits up to the idle time-out
  // for its first byte and is then timed from there.
  bool idle = !first && wpos_ == 0;
  std::optional<TimePoint> deadline;
  if (first) {
    deadline = accepted_ + opts_.head_timeout;
  } else if (!idle) {
    deadline = Clock::now() + opts_.head_timeout;
  } else if (opts_.idle_timeout > Duration::zero()) {
    deadline = Clock::now() + opts_.idle_timeout;
  }
  for (;;) {
    if (rpos_ < wpos_) {
      error_code ec;
      size_t used = p.put(boost::asio::const_buffer(buf_.data() + rpos_, wpos_ - rpos_), ec);
      rpos_ += used;
      if (!ec && p.is_header_done()) break;
      if (ec == bhttp::error::header_limit) {
        status = 431;
        return Head::kRefuse;
      }
      if (ec && ec != bhttp::error::need_more) {
        status = 400;
        return Head::kRefuse;
      }
      if (wpos_ > opts_.max_head_bytes) {
        status = 431;
        return Head::kRefuse;
      }
    }
    if (buf_.size() - wpos_ < kReadChunk / 4) buf_.resize(std::max(buf_.size() * 2, wpos_ + kReadChunk));
    auto n = recvSome(buf_.data() + wpos_, buf_.size() - wpos_, deadline);
    if (!n || *n == 0) return Head::kGone;
    if (idle) {
      idle = false;
      deadline = Clock::now() + opts_.head_timeout;
    }
    wpos_ += *n;
  }
  if (rpos_ > opts_.max_head_bytes) {
    status = 431;
    return Head::kRefuse;
  }
  // Obsolete line folding: a line of the head that starts with a space or a tab.
  for (const char* q = buf_.data();
       (q = static_cast<const char*>(std::memchr(q, '\n', buf_.data() + rpos_ - 1 - q))); ++q) {
    if (q[1] == ' ' || q[1] == '\t') {
      status = 400;
      return Head::kRefuse;
    }
  }
  if (p.hosts > 1 || (req_.version >= 11 && p.hosts == 0) || p.lengths > 1 || p.bad_length ||
      p.encodings > 1 || p.bad_encoding || (p.lengths && p.encodings)) {
    status = 400;
    return Head::kRefuse;
  }
  if (p.lengths) {
    req_.content_length = p.content_length().value_or(0);
  }
  req_.chunked = p.encodings == 1;
  auto q = req_.target.find('?');
  if (q == std::string::npos) {
    req_.path = req_.target;
  } else {
    req_.path = req_.target.substr(0, q);
    req_.query = req_.target.substr(q + 1);
  }
  keep_alive_ = p.keep_alive();
  p.eager(true);
  return Head::kOK;
}

void ServerConn::serveOne() {
  w_.headers_.clear();
  w_.status_ = 200;
  w_.status_set_ = false;
  head_request_ = req_.method == "HEAD";
  head_sent_ = continue_sent_ = false;
  body_allowed_ = true;
  chunked_ = sized_ = false;
  declared_ = written_ = 0;
  closing_ = false;
  broken_.reset();
  bad_body_.reset();

  srv_.handler(w_, req_);

  disarm();
  if (rctx_) {
    rcancel_();
    rctx_.reset();
    rcancel_ = Canceler();
  }
  if (upgraded_) return;
  finish();
}

void ServerConn::finish() {
  if (!broken_) {
    if (!head_sent_) {
      buildHead(true);
      iovec iov{out_.data(), out_.size()};
      if (auto r = sendAll(&iov, 1); !r) broken_ = r.error();
      head_sent_ = true;
    } else if (chunked_) {
      static const char kLast[] = "0\r\n\r\n";
      iovec iov{const_cast<char*>(kLast), 5};
      if (auto r = sendAll(&iov, 1); !r) broken_ = r.error();
    }
  }
  if (broken_) closing_ = true;
  if (sized_ && body_allowed_ && !head_request_ && written_ < declared_) closing_ = true;  // a short body
  if (closing_ || parser_->is_done()) return;
  // The handler left body bytes unread: drop a bounded amount so the connection can carry on; a client still
  // waiting for "100 Continue" may never send them, so that connection is closed.
  if (parser_->expect_continue && !continue_sent_) {
    closing_ = true;
    return;
  }
  char scratch[kReadChunk];
  size_t dropped = 0;
  TimePoint deadline = Clock::now() + opts_.head_timeout;
  while (!parser_->is_done() && dropped <= kMaxDrain) {
    auto n = readBody(scratch, deadline);
    if (!n) {
      closing_ = true;
      return;
    }
    dropped += *n;
  }
  if (!parser_->is_done()) closing_ = true;
}

// The head of the reply to the current request into out_, with the body's framing decided. `finishing`: the
// handler has returned without writing, so the body is known to be empty.
void ServerConn::buildHead(bool finishing) {
  int status = w_.status_;
  body_allowed_ = !(status < 200 || status == 204 || status == 304);
  out_.clear();
  out_ += "HTTP/1.1 ";
  AppendNumber(out_, uint64_t(status));
  out_ += ' ';
  auto st = bhttp::int_to_status(unsigned(status));
  if (st != bhttp::status::unknown) {
    auto reason = bhttp::obsolete_reason(st);
    out_.append(reason.data(), reason.size());
  }
  out_ += "\r\n";
  bool has_connection = false;
  for (const auto& h : w_.headers_) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return IsTokenChar(c); })) {
      continue;
    }
    if (IEquals(h.name, "Transfer-Encoding")) continue;
    if (IEquals(h.name, "Content-Length")) {
      if (sized_ || !AllDigits(h.value) || (!body_allowed_ && status != 304)) continue;
      auto r = std::from_chars(h.value.data(), h.value.data() + h.value.size(), declared_);
      if (r.ec != std::errc()) continue;
      sized_ = true;
    } else if (IEquals(h.name, "Connection")) {
      has_connection = true;
      if (HasCloseToken(h.value)) closing_ = true;
    }
    out_ += h.name;
    out_ += ": ";
    size_t at = out_.size();
    out_ += h.value;
    // A value cannot end the line early: line breaks in it become spaces.
    for (size_t i = at; i < out_.size(); ++i) {
      if (out_[i] == '\r' || out_[i] == '\n') out_[i] = ' ';
    }
    out_ += "\r\n";
  }
  if (!body_allowed_ || head_request_) {
    chunked_ = false;
  } else if (sized_) {
  } else if (finishing) {
    out_ += "Content-Length: 0\r\n";
    sized_ = true;
    declared_ = 0;
  } else if (req_.version >= 11) {
    out_ += "Transfer-Encoding: chunked\r\n";
    chunked_ = true;
  } else {
    closing_ = true;  // the body ends with the connection
  }
  if (closing_ || !keep_alive_) {
    closing_ = true;
    if (!has_connection) out_ += "Connection: close\r\n";
  } else if (req_.version == 10 && !has_connection) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

Result<void> ServerConn::write(std::string_view data) {
  if (upgraded_) return fail(Error::Of(kUpgraded));
  if (broken_) return fail(*broken_);
  bool send_head = !head_sent_;
  if (send_head) buildHead(false);
  iovec iov[4];
  int n = 0;
  if (send_head) iov[n++] = {out_.data(), out_.size()};
  std::optional<Error> refused;
  char size_line[24];
  if (!data.empty()) {
    if (!body_allowed_) {
      refused = Error::Of(kBodyNotAllowed);
    } else if (sized_ && written_ + data.size() > declared_) {
      refused = Error::Of(kContentLength);
    } else {
      written_ += data.size();
      if (!head_request_) {
        if (chunked_) {
          auto r = std::to_chars(size_line, size_line + sizeof size_line - 2, data.size(), 16);
          *r.ptr++ = '\r';
          *r.ptr++ = '\n';
          iov[n++] = {size_line, size_t(r.ptr - size_line)};
        }
        iov[n++] = {const_cast<char*>(data.data()), data.size()};
        if (chunked_) iov[n++] = {const_cast<char*>("\r\n"), 2};
      }
    }
  }
  head_sent_ = true;
  if (n > 0) {
    if (auto r = sendAll(iov, n); !r) {
      broken_ = r.error();
      return r;
    }
  }
  if (refused) return fail(*refused);
  return {};
}

Result<Upgraded> ServerConn::upgrade() {
  if (upgraded_) return fail(Error::Of(kUpgraded));
  if (head_sent_) return fail(Error("http: Upgrade after the reply's head was sent"));
  if (broken_) return fail(*broken_);
  out_ = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& h : w_.headers_) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return IsTokenChar(c); }) ||
        IEquals(h.name, "Content-Length") || IEquals(h.name, "Transfer-Encoding")) {
      continue;
    }
    out_ += h.name;
    out_ += ": ";
    for (char c : h.value) out_ += (c == '\r' || c == '\n') ? ' ' : c;
    out_ += "\r\n";
  }
  out_ += "\r\n";
  head_sent_ = true;
  iovec iov{out_.data(), out_.size()};
  if (auto r = sendAll(&iov, 1); !r) {
    broken_ = r.error();
    return fail(r.error());
  }
  // From here the stream is the caller's: the server no longer shuts it down or watches it.
  upgraded_ = true;
  disarm();
  srv_.watch.Remove(fd_.get(), watch_);
  watch_ = 0;
  stop_.reset();
  Upgraded u;
  u.pending.assign(buf_.data() + rpos_, wpos_ - rpos_);
  rpos_ = wpos_ = 0;
  SetNonBlocking(fd_.get());
  if (ssl_) {
    u.conn = internal::TLSStream(std::move(fd_), std::exchange(ssl_, nullptr));
  } else {
    u.conn = internal::TCPStream(std::move(fd_));
  }
  // The stream ends with the connection's Context, as the connection would have.
  if (ctx_.done()) u.conn->Close();
  return u;
}

Result<size_t> ServerConn::readBody(std::span<char> out, std::optional<TimePoint> deadline) {
  if (upgraded_) return fail(Error::Of(kUpgraded));
  if (bad_body_) return fail(*bad_body_);
  if (!parser_ || parser_->is_done() || out.empty()) return size_t(0);
  if (!deadline && opts_.body_timeout > Duration::zero()) deadline = Clock::now() + opts_.body_timeout;
  if (parser_->expect_continue && req_.version >= 11 && !continue_sent_ && !head_sent_ && !broken_) {
    continue_sent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
    if (auto r = sendAll(&iov, 1); !r) {
      broken_ = r.error();
      return fail(r.error());
    }
  }
  auto& p = *parser_;
  p.dst = out.data();
  p.dst_size = out.size();
  p.dst_len = 0;
  bool need_more = rpos_ == wpos_;
  std::optional<Error> err;
  while (p.dst_len == 0 && !p.is_done()) {
    if (need_more) {
      if (rpos_ == wpos_) {
        rpos_ = wpos_ = 0;
      } else if (wpos_ == buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
      }
      if (wpos_ == buf_.size()) {
        err = Error("http: malformed request body: chunk line too long", kBadBody);
        break;
      }
      auto n = recvSome(buf_.data() + wpos_, buf_.size() - wpos_, deadline);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) {
        err = ctx_.done() ? ContextError(ctx_)
                          : Error("http: malformed request body: unexpected EOF", kBadBody);
        break;
      }
      wpos_ += *n;
      need_more = false;
    }
    error_code ec;
    size_t used = p.put(boost::asio::const_buffer(buf_.data() + rpos_, wpos_ - rpos_), ec);
    rpos_ += used;
    if (ec == bhttp::error::need_buffer) break;  // `out` is full
    if (ec && ec != bhttp::error::need_more) {
      err = Error("http: malformed request body: " + ec.message(), kBadBody);
      break;
    }
    if (ec || used == 0 || rpos_ == wpos_) need_more = true;
  }
  // Bytes that came after the body of a request that ends the connection are no next request: the body is
  // longer than its framing says, and its last bytes are withheld so that it never reads as complete.
  if (!err && p.is_done() && !keep_alive_ && rpos_ < wpos_) {
    err = Error("http: malformed request body: longer than its length", kBadBody);
  }
  size_t got = p.dst_len;
  p.dst = nullptr;
  p.dst_size = p.dst_len = 0;
  if (err) {
    closing_ = true;  // the reply can still go out; the connection cannot carry another request
    if (is(*err, kBadBody) || is(*err, kDeadlineExceeded)) bad_body_ = err;
    return fail(*err);
  }
  if (p.is_done() && rctx_) arm();
  return got;
}

// Answers a request the server refuses itself and ends the connection.
void ServerConn::refuse(int status) {
  Refusal r;
  auto st = bhttp::int_to_status(unsigned(status));
  auto reason = bhttp::obsolete_reason(st);
  std::string text = std::to_string(status) + " " + std::string(reason.data(), reason.size());
  if (opts_.refusal) {
    r = opts_.refusal(status);
  } else {
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = text;
  }
  out_ = "HTTP/1.1 " + text + "\r\n";
  for (const auto& h : r.headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return IsTokenChar(c); }) ||
        IEquals(h.name, "Content-Length") || IEquals(h.name, "Transfer-Encoding") ||
        IEquals(h.name, "Connection")) {
      continue;
    }
    out_ += h.name;
    out_ += ": ";
    for (char c : h.value) out_ += (c == '\r' || c == '\n') ? ' ' : c;
    out_ += "\r\n";
  }
  out_ += "Content-Length: ";
  AppendNumber(out_, r.body.size());
  out_ += "\r\nConnection: close\r\n\r\n";
  out_ += r.body;
  iovec iov{out_.data(), out_.size()};
  if (sendAll(&iov, 1)) lingerClose();
}

void ServerConn::lingerClose() {
  if (ssl_) {
    SetNonBlocking(fd_.get());
    ERR_clear_error();
    SSL_shutdown(ssl_);  // close_notify, best effort
    ERR_clear_error();
    if (!nonblocking_) SetBlocking(fd_.get());
  }
  ::shutdown(fd_.get(), SHUT_WR);
  TimePoint deadline = Clock::now() + kLingerTime;
  char scratch[kReadChunk];
  for (size_t dropped = 0; dropped < kMaxDrain;) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) break;
    if (!nonblocking_) setReceiveTimeout(left);
    ssize_t n = ::recv(fd_.get(), scratch, sizeof scratch, 0);
    if (n == 0) break;
    if (n < 0) {
      int e = errno;
      if (nonblocking_ && (e == EAGAIN || e == EWOULDBLOCK)) {
        if (!ctx_.poll(fd_.get(), POLLIN, left)) break;
        continue;
      }
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
      break;
    }
    dropped += size_t(n);
  }
}

}  // namespace detail

// ---- Request and writer ----

const Context& ServerRequest::context() {
  return c_->requestContext();
}
Result<size_t> ServerRequest::Read(std::span<char> buf) {
  return c_->readBody(buf);
}
Result<size_t> ServerRequest::Read(const Context& ctx, std::span<char> buf) {
  return c_->under(ctx, [&] { return c_->readBody(buf); });
}
bool ServerRequest::body_done() const {
  return c_->bodyDone();
}

Result<std::string> ServerRequest::ReadAll(const Context& ctx, size_t limit) {
  return c_->under(ctx, [&] { return ReadAll(limit); });
}

Result<std::string> ServerRequest::ReadAll(size_t limit) {
  std::string out;
  char chunk[kReadChunk];
  for (;;) {
    size_t room = limit - out.size();  // one byte more than the room tells a longer body apart
    size_t want = room >= sizeof chunk ? sizeof chunk : room + 1;
    auto n = Read(std::span<char>(chunk, want));
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return fail(Error::Of(kBodyTooLarge));
    out.append(chunk, *n);
  }
}

void ResponseWriter::WriteHeader(int status) {
  if (status_set_ || c_->headSent()) return;
  status_set_ = true;
  status_ = status < 100 || status > 999 ? 500 : status;
}
Result<void> ResponseWriter::Write(std::string_view data) {
  return c_->write(data);
}
Result<void> ResponseWriter::Write(const Context& ctx, std::string_view data) {
  return c_->under(ctx, [&] { return c_->write(data); });
}
Result<void> ResponseWriter::Flush() {
  return c_->flush();
}
Result<Upgraded> ResponseWriter::Upgrade() {
  return c_->upgrade();
}
void ResponseWriter::Abort() {
  c_->abort();
}
bool ResponseWriter::wrote_header() const {
  return c_->headSent();
}

// ---- Server ----

bool Server::Impl::admit(int fd, const Admit& check, std::optional<uint64_t>& party) {
  std::vector<std::optional<uint64_t>> parties(1);
  bool refused = !admitAll({fd}, check, parties).empty();
  party = parties[0];
  return !refused;
}

std::vector<size_t> Server::Impl::admitAll(const std::vector<int>& fds, const Admit& check,
                                           std::vector<std::optional<uint64_t>>& parties) {
  std::vector<size_t> refused;
  std::vector<size_t> asked;  // passed the listener's check
  for (size_t i = 0; i < fds.size(); ++i) {
    parties[i].reset();
    if (check && *check && !(*check)(fds[i])) {
      refused.push_back(i);
    } else {
      asked.push_back(i);
    }
  }
  if (asked.empty() || (!opts.peer && !opts.peers) || opts.max_per_peer == 0) return refused;
  std::vector<std::optional<uint64_t>> named;
  if (opts.peers) {
    std::vector<int> socks;
    for (size_t i : asked) socks.push_back(fds[i]);
    named = opts.peers(socks);
    named.resize(asked.size());
  } else {
    for (size_t i : asked) named.push_back(opts.peer(fds[i]));
  }
  std::lock_guard lk(mu);
  for (size_t k = 0; k < asked.size(); ++k) {
    size_t i = asked[k];
    if (!named[k] || held[*named[k]] >= opts.max_per_peer) {
      if (named[k] && held[*named[k]] == 0) held.erase(*named[k]);
      refused.push_back(i);
      continue;
    }
    ++held[*named[k]];
    parties[i] = named[k];
  }
  return refused;
}

void Server::Impl::release(const std::optional<uint64_t>& party) {
  if (party && --held[*party] == 0) held.erase(*party);
}

void Server::Impl::start(const Context& ctx, Fd fd, const Admit& check, bool pending,
                         std::optional<uint64_t> party) {
  auto [cctx, ccancel] = WithCancel(ctx);
  bool closed;
  {
    std::lock_guard lk(mu);
    closed = this->closed;
    uint64_t id = next_id++;
    auto& run = conns[id];
    run.cancel = ccancel;
    if (opts.loops > 0 && !opts.tls && loops.empty() && !closed) {
      size_t n = opts.loops == ServerOptions::kLoopPerCpu ? internal::UsableCpus() : opts.loops;
      try {
        for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<internal::FiberLoop>());
      } catch (const std::system_error&) {
        // Those that started serve; without any, every connection has a thread.
      }
    }
    bool spawned = false;
    if (!loops.empty()) {
      // std::function holds copies: the socket goes in a shared holder.
      auto held = std::make_shared<Fd>(std::move(fd));
      spawned = loops[next_loop++ % loops.size()]->Spawn(
          [this, id, held, cctx = cctx, at = Clock::now(), check, pending, party]() {
            runConn(id, std::move(*held), cctx, at, check, pending, party, true);
          },
          [this, id](std::thread t) { adopt(id, std::move(t)); });
      if (!spawned) fd = std::move(*held);
    }
    try {
      if (!spawned) {
        run.thread = std::thread(
            [this, id, fd = std::move(fd), cctx = cctx, at = Clock::now(), check, pending, party]() mutable {
              runConn(id, std::move(fd), std::move(cctx), at, check, pending, party, false);
            });
      }
    } catch (const std::system_error&) {
      conns.erase(id);  // no thread: the connection is dropped
      release(party);
      --active;
      cv.notify_all();
    }
  }
  if (closed) ccancel(Error::Of(kServerClosed));  // Close has passed already: end it at once
}

void Server::Impl::runConn(uint64_t id, Fd fd, Context ctx, TimePoint accepted, const Admit& check,
                           bool pending, std::optional<uint64_t> party, bool looped) {
  if (!pending || admit(fd.get(), check, party)) {
    detail::ServerConn c(*this, std::move(fd), std::move(ctx), accepted, looped);
    c.Run();
  }
  fd.reset();
  Running ended;  // its Canceler goes after `mu` is released: ending a Context may take other locks
  std::lock_guard lk(mu);
  release(party);
  auto it = conns.find(id);
  ended = std::move(it->second);
  conns.erase(it);
  finished.push_back(std::move(ended.thread));
  --active;
  cv.notify_all();
}

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(opts))) {
  if (impl_->opts.max_connections == 0) impl_->opts.max_connections = 1;
}

Server::~Server() {
  Close();
}

size_t Server::active() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

void Server::Close() {
  auto& s = *impl_;
  std::vector<Canceler> cancels;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    for (auto& [id, c] : s.serves) cancels.push_back(c);
    for (auto& [id, c] : s.conns) cancels.push_back(c.cancel);
  }
  for (auto& c : cancels) c(Error::Of(kServerClosed));
  std::vector<std::unique_ptr<internal::FiberLoop>> loops;
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.serving == 0 && s.conns.empty(); });
    loops.swap(s.loops);
  }
  s.reap();
  for (auto& l : loops) l->Stop();  // each waits for its fibers' last steps
  loops.clear();
  s.reap();  // threads that fibers left their loops for as those were stopping
  s.watch.Stop();
}

Result<void> Server::Serve(const Context& ctx, Listener& l) {
  auto& s = *impl_;
  auto& ls = *l.s_;
  // Named members rather than a structured binding: clang 14 cannot capture a binding in a lambda.
  auto cancelable = WithCancel(ctx);
  Context& sctx = cancelable.first;
  auto& scancel = cancelable.second;
  uint64_t sid;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return fail(Error::Of(kServerClosed));
    sid = s.next_id++;
    s.serves.emplace(sid, scancel);
    ++s.serving;
  }
  auto leave = [&] {
    std::lock_guard lk(s.mu);
    s.serves.erase(sid);
    --s.serving;
    s.cv.notify_all();
  };
  {
    std::lock_guard lk(ls.mu);
    if (ls.closed || ls.serving) {
      bool closed = ls.closed;
      leave();
      if (closed) return fail(Error::Of(kClosed));
      return fail(Error("http: the listener is served already"));
    }
    ls.serving = true;
    ls.stop = scancel;
  }
  int lfd = ls.fd.get();
  auto wake = sctx.wake_on_done(s.mu, s.cv);
  std::optional<Error> err;
  Duration pause{0};
  while (!err) {
    s.reap();
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.active < s.opts.max_connections || sctx.done(); });
      if (sctx.done()) break;
      ++s.active;  // the slot is taken before accepting, so that two listeners cannot pass the cap together
    }
    const bool looped = s.opts.loops > 0 && !s.opts.tls;
    std::vector<Fd> batch;
    while (batch.empty() && !err) {
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) {
        batch.emplace_back(cfd);
        break;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (auto p = sctx.poll(lfd, POLLIN); !p) err = p.error();
      } else if (e == EINTR || e == ECONNABORTED || e == EPROTO) {
      } else if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait a little for connections to end, as long as it lasts.
        pause = pause == Duration::zero() ? Duration(std::chrono::milliseconds(5))
                                          : std::min<Duration>(pause * 2, std::chrono::seconds(1));
        if (auto r = sctx.sleep(pause); !r) err = r.error();
      } else {
        err = NetError(std::string("accept: ") + std::strerror(e), e);
      }
    }
    if (batch.empty()) {
      std::lock_guard lk(s.mu);
      --s.active;
      s.cv.notify_all();
      break;
    }
    if (!looped) {
      // With a thread each, the connections waiting behind the first are taken too (as many as there are free
      // slots, up to a batch), to be admitted together.
      size_t more;
      {
        std::lock_guard lk(s.mu);
        more =
            std::min(s.opts.max_connections - std::min(s.active, s.opts.max_connections), kAcceptBatch - 1);
        s.active += more;
      }
      size_t taken = 0;
      while (taken < more) {
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) {
          batch.emplace_back(cfd);
          ++taken;
        } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
          break;  // none waiting, or a failure the next round meets again
        }
      }
      if (taken < more) {
        std::lock_guard lk(s.mu);
        s.active -= more - taken;
        s.cv.notify_all();
      }
    }
    pause = Duration::zero();
    Impl::Admit check;
    {
      std::lock_guard lk(ls.mu);
      check = ls.admit;
    }
    // On a thread each, a connection is admitted here, before its thread starts: a burst of connections
    // that are refused costs a look at their sockets (the parties of a whole batch named at once), never a
    // thread each. A connection on a loop is admitted on its fiber, which costs no thread either.
    std::vector<std::optional<uint64_t>> parties(batch.size());
    if (!looped) {
      std::vector<int> socks;
      for (const Fd& fd : batch) socks.push_back(fd.get());
      auto refused = s.admitAll(socks, check, parties);
      for (size_t i : refused) batch[i].reset();
      if (!refused.empty()) {
        std::lock_guard lk(s.mu);
        s.active -= refused.size();
        s.cv.notify_all();
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i]) s.start(ctx, std::move(batch[i]), check, looped, parties[i]);
    }
  }
  wake.reset();
  {
    std::lock_guard lk(ls.mu);
    ls.serving = false;
    ls.stop = Canceler();
    ls.cv.notify_all();
  }
  leave();
  if (sctx.done()) {
    Error cause = ContextError(sctx);
    if (ctx.done()) return fail(ContextError(ctx));
    return fail(cause);
  }
  return fail(err ? *err : Error::Of(kClosed));
}

}  // namespace vel::net
