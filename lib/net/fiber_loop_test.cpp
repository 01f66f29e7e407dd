#include "lib/net/fiber_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/fd.h"

namespace vel::net::internal {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Fd a, b;
};

Pair MakePair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {Fd(sv[0]), Fd(sv[1])};
}

// Runs `fn` on a fiber of `loop` and waits for its end, wherever it ends.
void RunOn(FiberLoop& loop, std::function<void()> fn) {
  std::promise<void> done;
  std::vector<std::thread> left;
  std::mutex mu;
  ASSERT_TRUE(loop.Spawn(
      [&] {
        fn();
        done.set_value();
      },
      [&](std::thread t) {
        std::lock_guard lk(mu);
        left.push_back(std::move(t));
      }));
  done.get_future().wait();
  // A fiber that left may end before its loop has handed its thread over: a fiber spawned after it runs only
  // once the loop is done with the first.
  std::promise<void> after;
  ASSERT_TRUE(loop.Spawn([&] { after.set_value(); }, [](std::thread t) { t.join(); }));
  after.get_future().wait();
  std::lock_guard lk(mu);
  for (auto& t : left) t.join();
}

// A socket the loop has watched is closed (on the loop, or on another thread), and a new one gets its number:
// a wait on the new one must still wake when it becomes readable, not trust the old one's registration.
TEST(FiberLoop, ANumberReusedAfterACloseIsWatchedAnew) {
  for (bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "closed on another thread" : "closed on the loop");
    FiberLoop loop;
    auto ctx_and_cancel = WithCancel(Context::Background());
    auto& ctx = ctx_and_cancel.first;
    auto& cancel = ctx_and_cancel.second;
    Pair first = MakePair();
    ASSERT_TRUE(first.a && first.b);
    int number = first.a.get();
    std::atomic<bool> waiting{false};
    Pair second;
    short woke = -1;
    RunOn(loop, [&] {
      ASSERT_EQ(::write(first.b.get(), "x", 1), 1);
      auto r = ctx.poll(first.a.get(), POLLIN, 60s);
      ASSERT_TRUE(r && (*r & POLLIN));
      if (elsewhere) {
        std::thread([&] { first.a.reset(); }).join();
      } else {
        first.a.reset();
      }
      // The new socket under the old number.
      Pair p = MakePair();
      ASSERT_TRUE(p.a && p.b);
      if (p.a.get() == number) {
        second.a = std::move(p.a);
      } else {
        ASSERT_EQ(::dup3(p.a.get(), number, O_CLOEXEC), number);
        second.a = Fd(number);
      }
      second.b = std::move(p.b);
      waiting = true;
      std::thread writer([&] { EXPECT_EQ(::write(second.b.get(), "y", 1), 1); });
      auto w = ctx.poll(second.a.get(), POLLIN, 60s);
      writer.join();
      woke = w ? *w : -2;
    });
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(woke > 0 && (woke & POLLIN)) << "woke with " << woke;
    loop.Stop();
    (void)cancel;
  }
}

// The peer sends some bytes and ends its side in one go: the edge that reports them also reports the end. A
// read takes the bytes and leaves the end unread, and no new edge will come for it; the next wait to read
// must still return at once (and the read after it finds the end), as poll(2) would, rather than sleep until
// its time-out.
TEST(FiberLoop, TheEndOfTheStreamLeftUnreadWakesEveryLaterRead) {
  FiberLoop loop;
  auto ctx_and_cancel = WithCancel(Context::Background());
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  Pair p = MakePair();
  ASSERT_TRUE(p.a && p.b);
  ASSERT_EQ(::write(p.b.get(), "hello", 5), 5);
  ASSERT_EQ(::shutdown(p.b.get(), SHUT_WR), 0);
  std::vector<std::string> seen;
  RunOn(loop, [&] {
    for (int i = 0; i < 3; ++i) {
      auto r = ctx.poll(p.a.get(), POLLIN, 10s);
      if (!r) {
        seen.push_back("error: " + r.error().message());
        return;
      }
      if (!(*r & POLLIN)) {
        seen.push_back("timed out");
        return;
      }
      char buf[64];
      ssize_t n = ::recv(p.a.get(), buf, sizeof buf, 0);
      seen.push_back(n < 0 ? "recv failed" : std::string(buf, size_t(n)));
    }
  });
  // The bytes, then the end, then the end again: a closed side stays readable.
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "", ""}));
  loop.Stop();
  (void)cancel;
}

// Fibers that leave their loop (MayBlock) and end at once, many on each of several loops: the thread a fiber
// leaves for may end it, and free it, before the loop has handed that thread over, so the hand-over must rest
// on nothing of the fiber. Each thread is handed over once, through the very callback given with the fiber
// (its stamp intact: a callback read from freed memory shows a broken one, or AddressSanitizer reports the
// read).
TEST(FiberLoop, AFiberThatLeavesAndEndsAtOnceIsHandedOverWhole) {
  constexpr int kLoops = 4, kEach = 250;
  constexpr uint64_t kStamp = 0x5ca1ab1e0ddba11ull;
  struct Stamp {
    uint64_t a = kStamp, b = kStamp, c = kStamp;  // more than a std::function keeps in place
  };
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0, adopted = 0, broken = 0;
  std::vector<std::thread> threads;
  {
    std::vector<std::unique_ptr<FiberLoop>> loops;
    for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<FiberLoop>());
    for (int i = 0; i < kLoops * kEach; ++i) {
      ASSERT_TRUE(loops[size_t(i % kLoops)]->Spawn(
          [&] {
            MayBlock();
            std::lock_guard lk(mu);
            ++ended;
            cv.notify_all();
          },
          [&, stamp = Stamp()](std::thread t) {
            std::lock_guard lk(mu);
            if (stamp.a != kStamp || stamp.b != kStamp || stamp.c != kStamp) ++broken;
            ++adopted;
            threads.push_back(std::move(t));
            cv.notify_all();
          }));
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended == kLoops * kEach && adopted == kLoops * kEach; });
    lk.unlock();
    for (auto& l : loops) l->Stop();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(threads.size(), size_t(kLoops * kEach));
}

}  // namespace
}  // namespace vel::net::internal
