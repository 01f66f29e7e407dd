// Test stand-ins for what an Authority needs but a test does not look at, and a thread that runs its session.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "daemon/authority.h"

namespace vel::daemon::testing {

// A device that is always admitted, takes every lease and starts nothing.
class NullDevice : public Device {
 public:
  Result<void> Admission() override { return {}; }
  void Apply(const std::shared_ptr<const Lease>&) override {}
  void Changed() override {}
  std::optional<Refusal> Folders(const Lease&) override { return std::nullopt; }
  bool Move(const std::string&) override { return false; }
  bool Update() override { return false; }
};

// An activity log with nothing to upload; its wait only lets the time pass.
class NullLog : public ActivityLog {
 public:
  Next Frame() override {
    return {std::nullopt, [](const Context& ctx, Duration d) { ctx.wait_for(d); }};
  }
  void Logged(const std::string&, int64_t) override {}
  void Start() override {}
};

// Runs an Authority's cloud session on a thread of its own until `stop` (or the object's end, which must come
// before the Authority's).
class SessionThread {
 public:
  SessionThread() = default;
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;
  ~SessionThread() { stop(); }

  void start(Authority& a) {
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&a, c = c] { a.Run(c); });
  }
  void stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }

 private:
  Canceler cancel_;
  std::thread thread_;
};

}  // namespace vel::daemon::testing
