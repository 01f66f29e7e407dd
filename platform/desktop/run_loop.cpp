/*
 * Runs posted jobs and due timers on the thread that calls run, one at a time, releasing the mutex
 * while each runs so it may post or quit. Once run returns, pending work is cleared and later
 * posts are dropped.
 */
#include "platform/desktop/run_loop.h"

namespace vel::desktop {

OwnRunLoop::OwnRunLoop() : owner_(std::this_thread::get_id()) {}

void OwnRunLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    jobs_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void OwnRunLoop::post_after(Duration delay, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    timers_.emplace(Clock::now() + delay, std::move(fn));
  }
  cv_.notify_one();
}

int OwnRunLoop::run() {
  std::unique_lock lk(mu_);
  owner_ = std::this_thread::get_id();
  for (;;) {
    if (quit_) break;
    auto now = Clock::now();
    // A due timer runs before any queued job; equal times run in insertion order.
    if (!timers_.empty() && timers_.begin()->first <= now) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      lk.unlock();
      fn();
      lk.lock();
      continue;
    }
    if (!jobs_.empty()) {
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
      continue;
    }
    if (timers_.empty()) {
      // Without a predicate any wakeup simply re-examines the state at the loop's top.
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, timers_.begin()->first);
    }
  }
  ended_ = true;
  jobs_.clear();
  timers_.clear();
  return *quit_;
}

void OwnRunLoop::quit(int code) {
  {
    std::lock_guard lk(mu_);
    // The first code wins; quit before run makes run return at once.
    if (!quit_) quit_ = code;
  }
  cv_.notify_one();
}

bool OwnRunLoop::on_loop_thread() const {
  return std::this_thread::get_id() == owner_;
}

}  // namespace vel::desktop
