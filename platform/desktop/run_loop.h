// The main thread's loop: jobs posted from any thread run there one at a time, in order, as do timers.
// Window and web-view objects are touched only from this thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/context.h"

namespace vel::desktop {

class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Runs `fn` on the loop's thread, after the jobs posted before it. Safe from any thread; dropped once the
  // loop has ended.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the loop's thread once `delay` has passed.
  virtual void post_after(Duration delay, std::function<void()> fn) = 0;
  // Runs jobs on the calling thread until quit(); returns the code given to quit.
  virtual int run() = 0;
  // Ends run() after the job in progress. Safe from any thread.
  virtual void quit(int code) = 0;
  // True on the thread that runs (or will run) the loop.
  virtual bool on_loop_thread() const = 0;
};

// The loop used without a toolkit: a queue and a timer list under one mutex.
class OwnRunLoop : public RunLoop {
 public:
  OwnRunLoop();
  void post(std::function<void()> fn) override;
  void post_after(Duration delay, std::function<void()> fn) override;
  int run() override;
  void quit(int code) override;
  bool on_loop_thread() const override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::multimap<TimePoint, std::function<void()>> timers_;
  std::optional<int> quit_;
  bool ended_ = false;
  std::thread::id owner_;
};

}  // namespace vel::desktop
