// Wake and Broadcast: the two signals tasks wait on.
//
// Wake is a one-place signal: notify() leaves at most one pending wake-up, which one wait() takes.
// Broadcast wakes every waiter of the current generation: waiters remember generation() and wait for a newer
// one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lib/base/context.h"

namespace vel {

class Wake {
 public:
  void notify() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Takes a pending wake-up without waiting. True when there was one.
  bool take() {
    std::lock_guard lk(mu_);
    return std::exchange(pending_, false);
  }
  // Waits for a wake-up, the context's end or `timeout`. True when woken (the wake-up is taken).
  bool wait(const Context& ctx, std::optional<Duration> timeout = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Broadcast {
 public:
  uint64_t generation() const {
    std::lock_guard lk(mu_);
    return gen_;
  }
  void notify_all() {
    {
      std::lock_guard lk(mu_);
      ++gen_;
    }
    cv_.notify_all();
  }
  // Waits until the generation differs from `seen`, the context ends or `timeout` passes.
  // Returns the generation now (equal to `seen` when nothing changed).
  uint64_t wait(const Context& ctx, uint64_t seen, std::optional<Duration> timeout = std::nullopt);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
};

}  // namespace vel
