// Owned tasks: every thread belongs to an object that joins it, so no task outlives its owner.
//
// TaskGroup runs functions on threads of their own and joins them all in `join` (and in its destructor); with
// a limit it runs at most that many at once, and `room` waits for a free place, so a server accepts a
// connection only when it may serve it (the rest wait in the listen backlog). Tasks end by watching a
// Context: the owner ends the context, then joins.
//
// Places is a count of places up to a limit, each held by a `Place` until it is released or destroyed. Unlike
// TaskGroup's limit, a place is not tied to a thread's life: a server can bound connections by what they are
// doing, and let one that turns into a long-lived kind give its place back and count elsewhere.
//
// Coalescer is one job on one thread, run again whenever it is requested: requests that come while the job
// runs make exactly one more run after it, runs never overlap, and the last run starts after the last
// request. A job that reads the current state when it starts therefore always leaves the latest result, never
// an older one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/base/context.h"

namespace vel {

class TaskGroup {
 public:
  explicit TaskGroup(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit) {}
  ~TaskGroup() { join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on a thread of its own (also beyond the limit: `room` is how callers keep to it).
  void start(std::function<void()> f);
  // Waits until fewer than `limit` tasks run or ctx ends. True when there is room.
  bool room(const Context& ctx);
  // Tasks started and not yet ended.
  size_t running();
  // Waits for every task started so far to end. Never called from one of the group's own tasks.
  void join();

 private:
  struct Task {
    std::thread thread;
    bool ended = false;
  };
  // Takes out the tasks that have ended, to be joined without the lock.
  std::list<Task> endedLocked();

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;  // guarded by mu_
  size_t running_ = 0;     // guarded by mu_
};

class Places {
 public:
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : of_(std::exchange(o.of_, nullptr)) {}
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    explicit operator bool() const { return of_ != nullptr; }
    // Gives the place back (once; later calls do nothing).
    void release();

   private:
    friend class Places;
    explicit Place(Places* of) : of_(of) {}
    Places* of_ = nullptr;
  };

  explicit Places(size_t limit) : limit_(limit) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Waits for a free place and takes it; an empty Place when ctx ends first.
  Place take(const Context& ctx);
  // Takes a free place at once; an empty Place when every place is held.
  Place tryTake();
  size_t held();
  size_t limit() const { return limit_; }

 private:
  void give();

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;  // guarded by mu_
};

class Coalescer {
 public:
  // Starts the thread; it ends with ctx or with this object, which joins it.
  Coalescer(const Context& ctx, std::function<void()> job);
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Sets the dirty flag: the job runs (again) as soon as it is not running. Ignored once the context ended.
  void request();
  // Waits until no run is requested or running, or ctx ends. True when idle.
  bool idle(const Context& ctx);

 private:
  void loop();

  std::function<void()> job_;
  Context ctx_ = Context::Background();
  Canceler stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false;    // guarded by mu_
  bool running_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vel
