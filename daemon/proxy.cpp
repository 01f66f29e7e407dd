#include "daemon/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "daemon/actlog/app.h"
#include "daemon/state.h"
#include "lib/base/fd.h"

namespace vel::daemon {

namespace {

constexpr size_t kRelayBuffer = 128 << 10;  // bytes per read while relaying
constexpr int kOutPipe = 1 << 20;           // the pipe to the caller, when standard output is one

// A pipe to the caller (ssh's ProxyCommand) holds 64 KiB by default: a bulk download then stops us and wakes
// the reader every 64 KiB. A larger pipe lets a whole read go out in one write and the reader take it in one
// wake-up. Only the pipe's capacity changes, and only upward; the system's limit applies, and the default
// works too.
void widenPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && now < kOutPipe) (void)::fcntl(fd, F_SETPIPE_SZ, kOutPipe);
}

// Go's strings.TrimSpace: ASCII white space and the other Unicode White_Space runes, at both ends.
std::string trimSpace(std::string_view s) {
  auto spaceAt = [](std::string_view t, bool front) -> size_t {
    static constexpr std::string_view kMulti[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    if (t.empty()) return 0;
    char c = front ? t.front() : t.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto m : kMulti) {
      if (front ? t.starts_with(m) : t.ends_with(m)) return m.size();
    }
    return 0;
  };
  while (size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return std::string(s);
}

Result<void> sendAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      data.remove_prefix(static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto r = ctx.poll(fd, POLLOUT); !r) return fail(Error::Wrap("write: ", r.error()));
      continue;
    }
    return fail(Error::Sys("write", k < 0 ? errno : EPIPE));
  }
  return {};
}

// Writes all of `data` to a descriptor that is not ours to change (standard output may be blocking or not).
Result<void> writeAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k > 0) {
      data.remove_prefix(static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto r = ctx.poll(fd, POLLOUT); !r) return fail(Error::Wrap("write: ", r.error()));
      continue;
    }
    return fail(Error::Sys("write", k < 0 ? errno : EIO));
  }
  return {};
}

// True when `fd` is a pipe: the relay then moves bytes from the socket into it in the kernel (splice),
// without a copy through our memory.
bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Standard input to the socket until input ends or fails, then the socket's write side is shut. Ends early,
// without the shut, when `ctx` ends or the socket refuses the bytes.
void upstream(const Context& ctx, int in, int sock) {
  auto buf = std::make_unique<char[]>(kRelayBuffer);
  for (;;) {
    if (!ctx.poll(in, POLLIN)) return;
    ssize_t k = ::read(in, buf.get(), kRelayBuffer);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) break;
    std::string_view d(buf.get(), static_cast<size_t>(k));
    while (!d.empty()) {
      ssize_t w = ::send(sock, d.data(), d.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      d.remove_prefix(static_cast<size_t>(w));
    }
  }
  ::shutdown(sock, SHUT_WR);
}

}  // namespace

Result<void> Proxy(const Context& ctx, const std::string& stateDir, const std::string& host, int in, int out,
                   const ProxyOptions& opts) {
  std::string path = joinPath(stateDir, kProxySocketFile);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Non-blocking from the start: a daemon whose backlog is full refuses at once instead of holding us.
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return fail(Error::Sys("socket", errno));
  if (path.size() >= sizeof sa.sun_path) return fail(std::string(kProxyNoService));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(std::string(kProxyNoService));
  // Whatever ends the caller's context ends every blocking call on the socket.
  auto shut = ctx.on_done([fd = s.get()] { ::shutdown(fd, SHUT_RDWR); });

  // The exchange: the request, the answer line and the app line, all within one deadline.
  std::string extra;
  {
    auto [ectx, cancel] = WithTimeout(ctx, opts.exchange);
    struct Cancel {
      Canceler c;
      ~Cancel() { c(); }
    } cancelAtEnd{cancel};
    if (auto w = sendAll(ectx, s.get(), "dial " + host + "\n"); !w) return fail(w.error());

    char buf[kProxyAnswerBuffer];
    size_t got = 0;
    size_t nl = std::string_view::npos;
    while (got < sizeof buf) {
      ssize_t k = ::recv(s.get(), buf + got, sizeof buf - got, MSG_DONTWAIT);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!ectx.poll(s.get(), POLLIN)) break;
        continue;
      }
      if (k <= 0) break;
      std::string_view fresh(buf + got, static_cast<size_t>(k));
      size_t i = fresh.find('\n');
      got += static_cast<size_t>(k);
      if (i != std::string_view::npos) {
        nl = got - fresh.size() + i;
        break;
      }
    }
    std::string_view line(buf, nl == std::string_view::npos ? got : nl + 1);
    if (line.size() >= 6 && line.starts_with("error ")) return fail(trimSpace(line.substr(6)));
    if (nl == std::string_view::npos || line != "ok\n") return fail(std::string(kProxyNoAnswer));
    extra.assign(buf + nl + 1, got - nl - 1);

    std::string app = opts.app ? opts.app() : App(static_cast<int>(::getppid()));
    if (auto w = sendAll(ectx, s.get(), PrefaceLine(app)); !w) return fail(w.error());
  }

  // The relay. The socket blocks from here on; the end of `ctx`, or of the relay, shuts it down, which wakes
  // both directions.
  int fl = ::fcntl(s.get(), F_GETFL);
  if (fl >= 0) ::fcntl(s.get(), F_SETFL, fl & ~O_NONBLOCK);
  auto [uctx, stopUp] = WithCancel(ctx);
  std::thread up([uctx = uctx, in, fd = s.get()] { upstream(uctx, in, fd); });
  struct Join {
    Canceler stop;
    int fd;
    std::thread& t;
    ~Join() {
      stop();
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } joinAtEnd{stopUp, s.get(), up};

  widenPipe(out);
  if (auto w = writeAll(ctx, out, extra); !w) return fail(w.error());
  // A splice holds the pipe while it runs, and the program reading the pipe (ssh) waits for it: so it only
  // runs once the socket has data and never waits, for the socket or for room in the pipe.
  bool direct = isPipe(out);
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (direct) {
      pollfd p{s.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(Error::Sys("poll", errno));
      ssize_t k = ::splice(s.get(), nullptr, out, nullptr, kRelayBuffer, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (k > 0) continue;
      if (k == 0) {
        if (ctx.done()) return fail(ContextError(ctx));
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The socket had data, so the pipe is full (or the wake-up was early: the next poll waits).
        if (auto r = ctx.poll(out, POLLOUT); !r) return fail(Error::Wrap("write: ", r.error()));
        continue;
      }
      if (errno != EINVAL && errno != ENOSYS) {
        int e = errno;
        if (ctx.done()) return fail(ContextError(ctx));
        if (e == EPIPE) return {};  // ssh has ended and closed its side: nobody is left to read the rest
        return fail(Error::Sys("read", e));
      }
      direct = false;  // a kernel that cannot: copied through our memory from here on
    }
    if (!buf) buf = std::make_unique<char[]>(kRelayBuffer);
    ssize_t k = ::recv(s.get(), buf.get(), kRelayBuffer, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      if (ctx.done()) return fail(ContextError(ctx));
      return fail(Error::Sys("read", errno));
    }
    if (k == 0) {
      if (ctx.done()) return fail(ContextError(ctx));
      return {};
    }
    if (auto w = writeAll(ctx, out, std::string_view(buf.get(), static_cast<size_t>(k))); !w) {
      if (w.error().sys_errno() == EPIPE) return {};  // as above: the reader has gone
      return fail(w.error());
    }
  }
}

}  // namespace vel::daemon
