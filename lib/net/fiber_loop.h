// An event loop on one thread that runs many connections as fibers, each on a small stack of its own.
//
// A fiber runs ordinary blocking code: whenever it would wait for a socket (Context::poll), it gives way and
// the loop runs the next one that is ready, so a thread wakes once for whatever became ready meanwhile rather
// than once per connection and wait. A fiber that must wait for anything else calls MayBlock() first and goes
// on, to its end, on a thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace vel::net::internal {

class FiberLoop {
 public:
  // What a fiber that leaves the loop runs on: the caller keeps the thread and joins it once the fiber's
  // work has ended.
  using Adopt = std::function<void(std::thread)>;

  FiberLoop();
  // Stop must have returned.
  ~FiberLoop();
  FiberLoop(const FiberLoop&) = delete;
  FiberLoop& operator=(const FiberLoop&) = delete;

  // Runs `fn` on a fiber of this loop (from any thread); false when the loop cannot take it (stopped, or out
  // of memory), in which case `fn` is not run.
  bool Spawn(std::function<void()> fn, Adopt adopt);
  // Waits until every fiber on the loop has ended, then ends its thread. Spawn fails from the start of Stop.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// The CPUs this process may run on.
size_t UsableCpus();

}  // namespace vel::net::internal
