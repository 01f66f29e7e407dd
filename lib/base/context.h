// Context: cancellation with a cause, and deadlines, shared by every task and blocking call.
//
// A Context is a cheap handle; copies share one state. Cancelling a parent cancels its children with the
// parent's cause. A deadline cancels with kDeadlineExceeded when it passes. Blocking calls wait through
// `poll`/`wait_for`/`sleep`, which wake when the context ends, or register `on_done` to shut a socket down.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/error.h"

namespace vel {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using TimePoint = Clock::time_point;
// The calendar clock, for times compared with other machines' clocks (record stamps, lease validity); periods
// and deadlines are measured with the steady Clock.
using WallClock = std::chrono::system_clock;

namespace detail {
struct ContextState;
struct WakeTarget;
// Tests only: runs on the cancelling thread in every wake-up of `wake_on_done`, just before it reaches for
// the waiter's mutex (empty: none).
void SetWakeHookForTesting(std::function<void()> hook);

// An event loop that runs fibers on the current thread. While it runs one, Context::poll waits through it, so
// that the fiber gives way to the loop's others instead of putting the thread to sleep.
class FiberHost {
 public:
  virtual ~FiberHost() = default;
  // poll(2) for the running fiber; `timeout_ms` negative waits without limit. `waker` (or -1) is the thread's
  // waker among `fds` (an eventfd that ending contexts signal; the caller drains it), the same for every wait
  // on the thread.
  virtual int Poll(::pollfd* fds, int n, int timeout_ms, int waker) = 0;
  // Moves the running fiber to a thread of its own, where it runs to its end.
  virtual void Leave() = 0;
};
FiberHost* CurrentFiberHost();
void SetFiberHost(FiberHost* host);
}  // namespace detail

// Declares that the caller is about to wait other than through Context::poll (a condition variable, a lock
// held for long, a blocking call): code running on an event loop's fiber is first moved to a thread of its
// own, so that the wait holds up no one else. Elsewhere it does nothing. Call it with no lock held.
void MayBlock();

// A callback registration; deregisters when destroyed.
//
// Destroying (or resetting) a registration made by `on_done` waits for its callback if that callback is
// running on another thread, so that what the callback captured stays valid: such a callback must never block
// on a lock that the thread dropping its OnDone may hold, or the two wait for each other.
//
// A registration made by `wake_on_done` may be dropped with or without the waiter's mutex held, whenever the
// context ends: its wake-up never blocks on that mutex (it takes it only when it is free), and dropping the
// registration stops a pending wake-up without waiting for it, since a waiter that drops it has stopped
// waiting.
class OnDone {
 public:
  OnDone() = default;
  OnDone(std::shared_ptr<detail::ContextState> s, uint64_t id,
         std::shared_ptr<detail::WakeTarget> wake = nullptr)
      : state_(std::move(s)), wake_(std::move(wake)), id_(id) {}
  OnDone(OnDone&& o) noexcept : state_(std::move(o.state_)), wake_(std::move(o.wake_)), id_(o.id_) {
    o.id_ = 0;
  }
  OnDone& operator=(OnDone&& o) noexcept;
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;
  ~OnDone() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::shared_ptr<detail::WakeTarget> wake_;  // set for a `wake_on_done` registration
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool done() const;
  // kCanceled or kDeadlineExceeded once done; nullopt while live.
  std::optional<Error> err() const;
  // The cause given to the cancel call; err() when none was given; nullopt while live.
  std::optional<Error> cause() const;
  std::optional<TimePoint> deadline() const;

  // Waits until the context ends or `d` passes. True when the context ended.
  bool wait_for(Duration d) const;
  // Waits until the context ends.
  void wait() const;
  // Sleeps `d`; the context's error when it ends first.
  Result<void> sleep(Duration d) const;
  // Waits for `events` on fd, or the context's end, or `timeout`. Returns revents (0 on timeout).
  Result<short> poll(int fd, short events, std::optional<Duration> timeout = std::nullopt) const;
  // A descriptor that becomes readable when the context ends, for callers polling several fds.
  int event_fd() const;
  // Runs f once when the context ends (at once, on this thread, when it already has).
  [[nodiscard]] OnDone on_done(std::function<void()> f) const;
  // Notifies cv (under mu) when the context ends, for a waiter whose predicate tests `done()`. The
  // registration may be dropped with `mu` held (see OnDone).
  [[nodiscard]] OnDone wake_on_done(std::mutex& mu, std::condition_variable& cv) const;

  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::ContextState> s_;
  friend std::pair<Context, class Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, class Canceler> WithDeadline(const Context& parent, TimePoint deadline);
};

// Ends a context. Safe to call many times and from any thread; the first call wins.
class Canceler {
 public:
  Canceler() = default;
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<detail::ContextState> s_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout);

// The error to report for a context that has ended: its cause.
Error ContextError(const Context& ctx);

}  // namespace vel
