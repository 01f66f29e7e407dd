// Fd: sole owner of a file descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vel {

namespace detail {
// Counts the closes of each descriptor number, so that whoever keeps something about a descriptor (an event
// loop's registration of it) can tell the one it knew from a later one that reuses the number. Numbers past
// the table answer kFdUntracked.
constexpr uint32_t kFdUntracked = ~uint32_t(0);
void FdClosing(int fd) noexcept;
uint32_t FdGeneration(int fd) noexcept;
}  // namespace detail

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      detail::FdClosing(fd_);
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Sets O_NONBLOCK on `fd`, keeping its other status flags.
inline void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace vel
