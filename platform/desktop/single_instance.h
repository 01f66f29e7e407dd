// One running copy per user and data folder: the first launch takes an exclusive lock on "instance.lock" and
// listens on the owner-only unix socket "instance.sock" beside it; a later launch finds the lock taken, hands
// its arguments and working folder to the first over the socket and ends.
//
// The socket accepts only peers of this user (SO_PEERCRED), reads one message of at most kMaxMessage bytes
// within kReadTimeout, and acknowledges it once the callback has it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::desktop {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  static constexpr size_t kMaxMessage = 64 * 1024;
  static constexpr Duration kReadTimeout = std::chrono::seconds(5);
  static constexpr Duration kConnectPatience = std::chrono::seconds(5);  // the first may still be binding

  struct Delivered {};
  // Primary: the returned object holds the lock and the socket. Secondary: `launch` was handed to the
  // running copy (Delivered). An error when neither worked.
  static Result<std::variant<std::unique_ptr<SingleInstance>, Delivered>> Acquire(const std::string& dir,
                                                                                  const Launch& launch);
  ~SingleInstance();

  // Accepts later launches on a thread of its own until stop(); `cb` runs on that thread.
  void serve(std::function<void(Launch)> cb);
  void stop();
  const std::string& socket_path() const { return sock_path_; }

 private:
  SingleInstance() = default;
  void handle(int fd);
  Fd lock_;
  Fd listen_;
  std::string sock_path_;
  std::function<void(Launch)> cb_;
  std::pair<Context, Canceler> ctx_ = WithCancel(Context::Background());
  std::thread thread_;
};

// Encodes and decodes the one message a later launch sends.
std::string EncodeLaunch(const Launch& l);
Result<Launch> DecodeLaunch(std::string_view text);

}  // namespace vel::desktop
