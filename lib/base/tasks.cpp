/*
 * TaskGroup keeps each thread in a list, where the task marks itself ended under the lock and a
 * later call joins it outside the lock. Places is a locked count that each Place gives back on
 * release. Coalescer's worker clears a dirty flag, runs the job unlocked and wakes idle waiters
 * after each run.
 */
#include "lib/base/tasks.h"

#include <utility>

namespace vel {

void TaskGroup::start(std::function<void()> f) {
  // Reaps tasks that already ended before adding another, so finished threads do not pile up when
  // callers start tasks without calling room.
  std::list<Task> ended;
  {
    std::lock_guard lk(mu_);
    ended = endedLocked();
  }
  for (auto& t : ended) t.thread.join();

  std::lock_guard lk(mu_);
  // A std::list entry keeps its address while others are spliced out, which the thread's reference
  // to t relies on.
  auto& t = tasks_.emplace_back();
  ++running_;
  // Started under the lock, so that the task's own end (which takes it) finds its entry in place.
  try {
    t.thread = std::thread([this, &t, f = std::move(f)]() mutable {
      f();
      f = nullptr;  // what the task holds goes before it counts as ended
      std::lock_guard lk(mu_);
      t.ended = true;
      --running_;
      cv_.notify_all();
    });
  } catch (...) {
    tasks_.pop_back();
    --running_;
    throw;
  }
}

bool TaskGroup::room(const Context& ctx) {
  std::list<Task> ended;
  bool ok;
  {
    auto reg = ctx.wake_on_done(mu_, cv_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ < limit_ || ctx.done(); });
    // Rechecked after the wait: when ctx ended while the group was full this is false, yet ended
    // tasks are still reaped.
    ok = running_ < limit_;
    ended = endedLocked();
  }
  for (auto& t : ended) t.thread.join();
  return ok;
}

size_t TaskGroup::running() {
  std::lock_guard lk(mu_);
  return running_;
}

void TaskGroup::join() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    all.splice(all.end(), tasks_);
  }
  for (auto& t : all) t.thread.join();
}

std::list<TaskGroup::Task> TaskGroup::endedLocked() {
  std::list<Task> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    // next is taken first because splice moves it into another list, after which it no longer
    // steps through tasks_.
    if (it->ended) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  return ended;
}

Places::Place& Places::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    release();
    of_ = std::exchange(o.of_, nullptr);
  }
  return *this;
}

void Places::Place::release() {
  if (auto* of = std::exchange(of_, nullptr)) of->give();
}

Places::Place Places::take(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return held_ < limit_ || ctx.done(); });
  // ctx is checked first, so an ended context gives an empty Place even when a place has just come
  // free.
  if (ctx.done() || held_ >= limit_) return Place();
  ++held_;
  return Place(this);
}

Places::Place Places::tryTake() {
  std::lock_guard lk(mu_);
  if (held_ >= limit_) return Place();
  ++held_;
  return Place(this);
}

size_t Places::held() {
  std::lock_guard lk(mu_);
  return held_;
}

void Places::give() {
  std::lock_guard lk(mu_);  // notified under the lock: the owner may destroy this once the count drops
  --held_;
  cv_.notify_all();
}

Coalescer::Coalescer(const Context& ctx, std::function<void()> job) : job_(std::move(job)) {
  auto [c, stop] = WithCancel(ctx);
  ctx_ = c;
  stop_ = stop;
  thread_ = std::thread([this] { loop(); });
}

Coalescer::~Coalescer() {
  stop_();
  thread_.join();
}

void Coalescer::request() {
  {
    std::lock_guard lk(mu_);
    dirty_ = true;
  }
  cv_.notify_all();
}

bool Coalescer::idle(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  auto mine = ctx_.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (!dirty_ && !running_) || ctx.done() || ctx_.done(); });
  return !dirty_ && !running_;
}

void Coalescer::loop() {
  auto reg = ctx_.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return dirty_ || ctx_.done(); });
    if (ctx_.done()) return;
    // Cleared before the job runs, so a request during the run sets it again and makes exactly one
    // more run.
    dirty_ = false;
    running_ = true;
    lk.unlock();
    job_();
    lk.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace vel
