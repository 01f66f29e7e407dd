/*
 * Keeps one running copy per folder. Acquire takes a non-blocking exclusive flock on the lock
 * file, and the copy that gets it binds and listens on the socket beside it. A copy that finds the
 * lock taken connects, sends one JSON line from EncodeLaunch and waits for "ok". The holder's
 * serve thread accepts connections; handle checks the peer's uid, reads and decodes one line, runs
 * the callback, then acknowledges. stop cancels the shared context so the thread's poll returns
 * and the thread can be joined.
 */
#include "platform/desktop/single_instance.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "lib/json/json.h"
#include "platform/peercred.h"

namespace vel::desktop {

namespace {

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Paths as long as sun_path are refused, so the zeroed buffer always keeps a terminating NUL.
  if (path.size() >= sizeof(a.sun_path)) return fail(Error("socket path too long: " + path));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Writes all of `data` before the context ends.
Result<void> WriteAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT plus the poll
    // below lets the context's deadline bound the wait.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto r = ctx.poll(fd, POLLOUT);
      if (!r) return fail(r.error());
      continue;
    }
    return fail(Error::Sys("send", errno));
  }
  return {};
}

// Reads one line of at most `limit` bytes (without its newline) before the context ends.
Result<std::string> ReadLine(const Context& ctx, int fd, size_t limit) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) return buf.substr(0, nl);
    // The limit is checked only before the next read, so buf may pass it by up to one chunk; bytes
    // after the first newline are dropped.
    if (buf.size() > limit) return fail(Error("message too long"));
    auto r = ctx.poll(fd, POLLIN);
    if (!r) return fail(r.error());
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return fail(Error::Of(kEOF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(Error::Sys("recv", errno));
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::string EncodeLaunch(const Launch& l) {
  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_object();
  w.key("args").begin_array();
  for (const auto& a : l.args) w.value(a);
  w.end_array();
  w.key("cwd").value(l.cwd);
  w.end_object();
  return w.text();
}

Result<Launch> DecodeLaunch(std::string_view text) {
  auto v = json::Parse(text, {.max_size = SingleInstance::kMaxMessage});
  if (!v) return fail(v.error());
  Launch l;
  for (const auto& a : (*v)["args"].items()) {
    if (!a.is_string()) return fail(Error("bad launch message"));
    l.args.push_back(a.str());
  }
  l.cwd = (*v)["cwd"].str();
  return l;
}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Delivered>> SingleInstance::Acquire(
    const std::string& dir, const Launch& launch) {
  std::string lock_path = dir + "/instance.lock";
  std::string sock_path = dir + "/instance.sock";
  auto addr = Address(sock_path);
  if (!addr) return fail(addr.error());
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(Error::Sys("open " + lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    std::unique_ptr<SingleInstance> s(new SingleInstance());
    s->lock_ = std::move(lock);
    s->sock_path_ = sock_path;
    ::unlink(sock_path.c_str());
    // bind fails on an existing file; the unlink above clears one left by an ended holder, which
    // cannot still be bound while this lock is held.
    Fd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l) return fail(Error::Sys("socket", errno));
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      return fail(Error::Sys("bind " + sock_path, errno));
    }
    // The socket is narrowed to the owner before listen lets any peer connect.
    if (::chmod(sock_path.c_str(), 0600) != 0) return fail(Error::Sys("chmod " + sock_path, errno));
    if (::listen(l.get(), 16) != 0) return fail(Error::Sys("listen", errno));
    s->listen_ = std::move(l);
    return s;
  }
  if (errno != EWOULDBLOCK) return fail(Error::Sys("flock " + lock_path, errno));

  // Another copy runs: hand the launch over.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kConnectPatience + kReadTimeout);
  // One deadline of 5 + 5 = 10 seconds covers connecting, writing and reading the reply together.
  Fd c;
  for (;;) {
    c = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c) return fail(Error::Sys("socket", errno));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    int e = errno;
    // ENOENT and ECONNREFUSED mean the holder has the lock but is not listening yet, so connect is
    // retried every 50 ms.
    if (e != ENOENT && e != ECONNREFUSED) return fail(Error::Sys("connect " + sock_path, e));
    if (auto r = ctx.sleep(std::chrono::milliseconds(50)); !r) {
      return fail(Error::Wrap("the running copy does not answer: ", r.error()));
    }
  }
  if (auto r = WriteAll(ctx, c.get(), EncodeLaunch(launch) + "\n"); !r) return fail(r.error());
  auto reply = ReadLine(ctx, c.get(), 16);
  if (!reply) return fail(Error::Wrap("the running copy does not answer: ", reply.error()));
  if (*reply != "ok") return fail(Error("the running copy refused the launch"));
  return Delivered{};
}

SingleInstance::~SingleInstance() {
  stop();
}

void SingleInstance::serve(std::function<void(Launch)> cb) {
  cb_ = std::move(cb);
  thread_ = std::thread([this] {
    const Context& ctx = ctx_.first;
    while (!ctx.done()) {
      auto r = ctx.poll(listen_.get(), POLLIN);
      // poll fails once stop cancels ctx_, which ends the thread.
      if (!r) return;
      Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      handle(c.get());
    }
  });
}

void SingleInstance::handle(int fd) {
  auto cred = platform::PeerCredentials(fd);
  // A peer of another uid, or one whose credentials cannot be read, is closed without a reply.
  if (!cred || cred->uid != ::geteuid()) return;
  auto [ctx, cancel] = WithTimeout(ctx_.first, kReadTimeout);
  auto line = ReadLine(ctx, fd, kMaxMessage);
  if (!line) return;
  auto launch = DecodeLaunch(*line);
  if (!launch) return;
  // The callback runs before "ok" is written, so a sender that sees "ok" knows the callback has
  // returned.
  if (cb_) cb_(std::move(*launch));
  (void)WriteAll(ctx, fd, "ok\n");
}

void SingleInstance::stop() {
  ctx_.second();
  // Cancelling first lets the blocked poll return; otherwise join could wait forever.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vel::desktop
