#include "daemon/ssh/splice.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/base/sigpipe.h"
#include "lib/ssh/channel.h"

namespace vel::daemon {

namespace {

class socketByteStream final : public ByteStream {
 public:
  explicit socketByteStream(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::recv(fd_, buf, n, 0);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      return fail(Error::Sys("read", errno));
    }
  }
  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return fail(Error::Of(kClosed));
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(Error::Sys("write", errno));
      data.remove_prefix(static_cast<size_t>(k));
    }
    return {};
  }
  bool closeWrite() override { return ::shutdown(fd_, SHUT_WR) == 0; }
  void close() override {
    closed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }
  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

class channelByteStream final : public ByteStream {
 public:
  explicit channelByteStream(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {}
  Result<size_t> read(char* buf, size_t n) override { return ch_->read(Context::Background(), buf, n); }
  Result<void> write(std::string_view data) override { return ch_->write(Context::Background(), data); }
  bool closeWrite() override { return bool(ch_->close_write()); }
  void close() override { ch_->close(); }
  bool waitClosed(const Context& ctx) override { return bool(ch_->wait_peer_closed(ctx)); }

 private:
  std::shared_ptr<ssh::Channel> ch_;
};

constexpr size_t kCopyChunk = 256 * 1024;

// Socket to socket through a pipe, so that the bytes never pass through user space. Returns false when the
// kernel cannot splice these sockets before anything moved (the caller copies instead); true once the
// direction has ended.
bool spliceSockets(socketByteStream& from, socketByteStream& to) {
  NoSigPipe noSigPipe;  // splice(2) into a socket has no MSG_NOSIGNAL: a vanished reader must be EPIPE
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ::fcntl(p[1], F_SETPIPE_SZ, int(kCopyChunk));  // a larger pipe when allowed; the default works too
  bool moved = false;
  auto done = [&](bool ok) {
    ::close(p[0]);
    ::close(p[1]);
    return ok;
  };
  for (;;) {
    ssize_t n = ::splice(from.fd(), nullptr, p[1], nullptr, kCopyChunk, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !moved && (errno == EINVAL || errno == ENOSYS)) return done(false);
    if (n <= 0) return done(true);
    moved = true;
    while (n > 0) {
      if (to.closed()) return done(true);
      ssize_t k = ::splice(p[0], nullptr, to.fd(), nullptr, size_t(n), SPLICE_F_MOVE);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return done(true);
      n -= k;
    }
  }
}

void copy(ByteStream& from, ByteStream& to) {
  auto* sf = dynamic_cast<socketByteStream*>(&from);
  auto* st = dynamic_cast<socketByteStream*>(&to);
  if (sf && st && spliceSockets(*sf, *st)) return;
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    auto n = from.read(buf.get(), kCopyChunk);
    if (!n || *n == 0) return;
    if (!to.write(std::string_view(buf.get(), *n))) return;
  }
}

}  // namespace

std::shared_ptr<ByteStream> socketStream(int fd) {
  return std::make_shared<socketByteStream>(fd);
}

std::shared_ptr<ByteStream> channelStream(std::shared_ptr<ssh::Channel> ch) {
  return std::make_shared<channelByteStream>(std::move(ch));
}

bool closeWrite(ByteStream& s) {
  return s.closeWrite();
}

void splice(const Context& ctx, ByteStream& a, ByteStream& b, Duration linger) {
  auto cut = ctx.on_done([&a, &b] {
    a.close();
    b.close();
  });
  auto [upDone, finishUp] = WithCancel(Context::Background());
  auto [allDone, finishAll] = WithCancel(Context::Background());
  // A stream closed for good by its far end (an SSH channel the peer closed) ends the relay: the other
  // direction's source may stay silent for ever, and what it would send has nowhere to go.
  std::thread up([&, finishUp = finishUp, allDone = allDone] {
    copy(a, b);
    if (!closeWrite(b)) b.close();
    finishUp();
    bool cut = a.waitClosed(allDone);
    if (!cut && linger > Duration::zero()) cut = !allDone.wait_for(linger);
    if (cut) {
      a.close();
      b.close();
    }
  });
  copy(b, a);
  if (!closeWrite(a)) a.close();
  if (b.waitClosed(upDone)) {
    a.close();
    b.close();
  }
  upDone.wait();
  finishAll();
  up.join();
  a.close();
  b.close();
}

}  // namespace vel::daemon
