// Task primitives of the desktop framework: a one-permit gate, an in-flight counter with an idle signal, a
// wake signal, a watch channel, a mutex that remembers a failure of its holder, and a pool of worker threads.
//
// Every wait takes a Context, so a task that is cancelled stops waiting at once. A wait registers its
// wake-up (`Context::wake_on_done`) before it takes its mutex and drops it after letting go: the callback
// takes that mutex, and dropping the registration waits for a callback already running on the cancelling
// thread. A waiter that dropped it while holding the mutex (its predicate saw the context end before the
// callback got the mutex) would wait for that callback forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"

namespace vel::desktop {

// One permit: long operations that must not overlap take it; callers either try it (and answer "busy") or
// wait for it.
class Gate {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Gate* g) : g_(g) {}
    Permit(Permit&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        g_ = std::exchange(o.g_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    bool held() const { return g_ != nullptr; }
    void release();

   private:
    Gate* g_ = nullptr;
  };

  // The permit when it is free now; none when another holder has it.
  std::optional<Permit> try_acquire();
  // Waits for the permit; the context's error when it ends first.
  Result<Permit> acquire(const Context& ctx);
  bool held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Counts operations in progress; waiters learn when the count drops to zero.
class InFlight {
 public:
  class Token {
   public:
    Token() = default;
    explicit Token(InFlight* f) : f_(f) {}
    Token(Token&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        done();
        f_ = std::exchange(o.f_, nullptr);
      }
      return *this;
    }
    ~Token() { done(); }
    void done();

   private:
    InFlight* f_ = nullptr;
  };
  Token enter();
  size_t count() const;
  // Waits until no operation is in progress. False when the context ended first.
  bool wait_idle(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

// A wake-up with one stored permit: notify() while nobody waits is kept for the next wait().
using WakeSignal = vel::Wake;

// The latest value of something, with a version that changes on every send; receivers wait for a version
// newer than the one they saw.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  void send(T v) {
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
      ++version_;
    }
    cv_.notify_all();
  }
  // The current value and its version.
  std::pair<T, uint64_t> borrow() const {
    std::lock_guard lk(mu_);
    return {value_, version_};
  }
  // Waits for a version other than `seen`; none when the context ended first.
  std::optional<std::pair<T, uint64_t>> changed(const Context& ctx, uint64_t seen) {
    OnDone wake = ctx.wake_on_done(mu_, cv_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return version_ != seen || ctx.done(); });
    if (version_ == seen) return std::nullopt;
    return std::pair<T, uint64_t>{value_, version_};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  T value_;
  uint64_t version_ = 0;
};

// A mutex with a name. A holder that leaves by an exception breaks it: a broken mutex either ends the
// process with a message naming it (the state it guards can no longer be trusted), or, for the mutexes
// created with an error code, makes every later lock fail with that code.
class NamedMutex {
 public:
  explicit NamedMutex(std::string name, std::optional<std::string> broken_code = std::nullopt)
      : name_(std::move(name)), code_(std::move(broken_code)) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : m_(std::exchange(o.m_, nullptr)), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class NamedMutex;
    Guard(NamedMutex* m, std::unique_lock<std::mutex> lk);
    NamedMutex* m_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  // Locks; a broken mutex without a code ends the process, one with a code gives that code as the error.
  Result<Guard> lock();
  // The fatal form: never fails.
  Guard lock_or_die();
  const std::string& name() const { return name_; }
  bool broken() const;

 private:
  std::string name_;
  std::optional<std::string> code_;
  std::mutex mu_;
  mutable std::mutex state_mu_;
  bool broken_ = false;
};

// A fixed set of threads running submitted jobs in order of submission. Stop() lets running jobs finish,
// drops the queued ones and joins the threads.
class WorkerPool {
 public:
  WorkerPool(std::string name, size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // False once the pool has stopped (the job is not run).
  bool submit(std::function<void()> job);
  void stop();
  size_t queued() const;

 private:
  void loop();
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vel::desktop
