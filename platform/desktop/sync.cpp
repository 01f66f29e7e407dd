/*
 * Implements the blocking primitives declared alongside, each keeping its state under its own
 * mutex and waking waiters through its condition variable. The handles Permit, Token and Guard
 * undo what acquire, enter and lock did when they are released or destroyed. Waits register the
 * context's wake-up before locking, so cancellation ends them. NamedMutex's guard destructor
 * records that a holder left by an exception, and later locks see it. WorkerPool threads pull jobs
 * from one shared queue until stop sets the flag.
 */
#include "platform/desktop/sync.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vel::desktop {

void Gate::Permit::release() {
  // A moved-from or already released permit has no gate, so releasing twice frees the gate only
  // once.
  if (!g_) return;
  {
    std::lock_guard lk(g_->mu_);
    g_->held_ = false;
  }
  // One waiter is enough, because only one can take the permit.
  g_->cv_.notify_one();
  g_ = nullptr;
}

std::optional<Gate::Permit> Gate::try_acquire() {
  std::lock_guard lk(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

Result<Gate::Permit> Gate::acquire(const Context& ctx) {
  OnDone wake = ctx.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || ctx.done(); });
  // Still held here means only the context ended the wait; a free permit is refused below when the
  // context is done too, so a cancelled caller never holds one.
  if (held_) return fail(ContextError(ctx));
  if (ctx.done()) return fail(ContextError(ctx));
  held_ = true;
  return Permit(this);
}

bool Gate::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void InFlight::Token::done() {
  if (!f_) return;
  bool idle;
  {
    std::lock_guard lk(f_->mu_);
    // Only the step to zero, e.g. 1 → 0, wakes the idle waiters, and then all of them.
    idle = --f_->n_ == 0;
  }
  if (idle) f_->cv_.notify_all();
  f_ = nullptr;
}

InFlight::Token InFlight::enter() {
  std::lock_guard lk(mu_);
  ++n_;
  return Token(this);
}

size_t InFlight::count() const {
  std::lock_guard lk(mu_);
  return n_;
}

bool InFlight::wait_idle(const Context& ctx) {
  OnDone wake = ctx.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0 || ctx.done(); });
  // Rechecks the count rather than the context, so reaching zero wins even when the context has
  // also ended.
  return n_ == 0;
}

// Records how many exceptions were in flight when the lock was taken, so the destructor can tell
// an unwinding holder from one destroyed during an unrelated unwind.
NamedMutex::Guard::Guard(NamedMutex* m, std::unique_lock<std::mutex> lk)
    : m_(m), lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}

NamedMutex::Guard::~Guard() {
  if (!m_) return;
  // A higher count than at construction means this guard is being destroyed by unwinding, which
  // breaks the mutex for every later lock.
  if (std::uncaught_exceptions() > exceptions_) {
    std::lock_guard lk(m_->state_mu_);
    m_->broken_ = true;
  }
}

bool NamedMutex::broken() const {
  std::lock_guard lk(state_mu_);
  return broken_;
}

Result<NamedMutex::Guard> NamedMutex::lock() {
  std::unique_lock lk(mu_);
  if (broken()) {
    if (code_) return fail(Error(*code_));
    std::fprintf(stderr, "fatal: lock \"%s\" was broken by a failure of an earlier holder\n", name_.c_str());
    std::abort();
  }
  return Guard(this, std::move(lk));
}

NamedMutex::Guard NamedMutex::lock_or_die() {
  std::unique_lock lk(mu_);
  if (broken()) {
    std::fprintf(stderr, "fatal: lock \"%s\" was broken by a failure of an earlier holder\n", name_.c_str());
    std::abort();
  }
  return Guard(this, std::move(lk));
}

WorkerPool::WorkerPool(std::string name, size_t threads) : name_(std::move(name)) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { loop(); });
    // Linux thread names hold at most 15 characters, so longer pool names are cut.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    // Queued jobs are dropped, not run; a job a worker has already taken runs to its end first.
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    // A worker that calls stop() from its own job cannot join itself; its thread is detached below
    // instead.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
  threads_.clear();
}

size_t WorkerPool::queued() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over queued work, which stop() has already cleared.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace vel::desktop
