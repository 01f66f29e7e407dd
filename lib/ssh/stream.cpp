/*
 * Wraps a descriptor as a Stream, using socket calls and falling back to read(2)/write(2) when it
 * is not a socket. shutdown() sets a flag that later writes check, then shuts the socket both ways
 * to wake blocked calls; write_now sends through SendWithoutWaiting, which never blocks.
 */
#include "lib/ssh/stream.h"

#include <errno.h>
#include <sys/socket.h>

#include <atomic>

namespace vel::ssh {

namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::recv(fd_.get(), buf, n, 0);
      if (r >= 0) return size_t(r);
      if (errno == EINTR) continue;
      // recv on a non-socket fails with ENOTSOCK; read(2) takes over, and EINTR from either
      // retries.
      if (errno == ENOTSOCK) {
        r = ::read(fd_.get(), buf, n);
        if (r >= 0) return size_t(r);
        if (errno == EINTR) continue;
      }
      return fail(Error::Sys("read", errno));
    }
  }
  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      if (down_.load()) return fail(Error::Of(kClosed));
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
      ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0 && errno == ENOTSOCK) r = ::write(fd_.get(), data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(Error::Sys("write", errno));
      }
      data.remove_prefix(size_t(r));
    }
    return {};
  }
  Result<size_t> write_now(std::string_view data) override {
    if (down_.load()) return fail(Error::Of(kClosed));
    return SendWithoutWaiting(fd_.get(), data);
  }
  void shutdown() override {
    down_.store(true);
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  Fd fd_;
  std::atomic<bool> down_{false};
};

}  // namespace

Result<size_t> SendWithoutWaiting(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    // Stopping here returns what was sent so far: 10 bytes with 4 taken before EAGAIN give 4, and
    // a non-socket gives 0.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK)) break;
    if (r < 0) return fail(Error::Sys("write", errno));
    done += size_t(r);
  }
  return done;
}

std::unique_ptr<Stream> FdStream(Fd fd) {
  return std::make_unique<SocketStream>(std::move(fd));
}

}  // namespace vel::ssh
