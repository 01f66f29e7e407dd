#include "lib/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/signal.h"

using namespace std::chrono_literals;

namespace vel {
namespace {

const ErrorKind kGone{"gone"};

TEST(Context, CancelCarriesCauseToChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_FALSE(child.done());
  cancel(Error("identity changed", kGone));
  ASSERT_TRUE(child.done());
  EXPECT_TRUE(is(*child.err(), kCanceled));
  EXPECT_TRUE(is(*child.cause(), kGone));
  EXPECT_EQ(ContextError(child).message(), "identity changed");
  // Only the first cancel counts.
  cancel_child(Error("later"));
  EXPECT_EQ(child.cause()->message(), "identity changed");
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto ctx_and_cancel = WithTimeout(Context::Background(), 50ms);
  auto& ctx = ctx_and_cancel.first;
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.wait_for(5s));
  EXPECT_TRUE(is(*child.err(), kDeadlineExceeded));
  // A child cannot extend its parent's deadline.
  auto [later, c3] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(later.done());
}

TEST(Context, PollWakesOnCancel) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  auto ctx_and_cancel = WithCancel(Context::Background());
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto r = ctx.poll(a.get(), POLLIN);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kCanceled));
  // A timeout with nothing ready answers 0.
  auto [live, c2] = WithCancel(Context::Background());
  auto z = live.poll(a.get(), POLLIN, 10ms);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, 0);
}

// A context that ends just as a wait on it returns must not end the next wait of the same thread, on a
// context that is still live: that wait times out as usual, and a ready descriptor is still reported.
TEST(Context, PollAfterAnEndedContextWaitsOnItsOwn) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  int quiet[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet), 0);
  Fd q(quiet[0]), q2(quiet[1]);
  for (int i = 0; i < 200; ++i) {
    auto ctx_and_cancel = WithCancel(Context::Background());
    auto& ctx = ctx_and_cancel.first;
    auto& cancel = ctx_and_cancel.second;
    // The byte wakes the wait and the context ends right after, mostly before the wait has returned.
    std::thread t([&b, c = cancel] {
      ASSERT_EQ(::write(b.get(), "x", 1), 1);
      c();
    });
    (void)ctx.poll(a.get(), POLLIN);
    t.join();
    char x;
    ASSERT_EQ(::read(a.get(), &x, 1), 1);
    auto [live, c2] = WithCancel(Context::Background());
    auto z = live.poll(q.get(), POLLIN, 2ms);
    ASSERT_TRUE(z.has_value()) << "iteration " << i;
    ASSERT_EQ(*z, 0) << "iteration " << i;
    ASSERT_EQ(::write(q2.get(), "y", 1), 1);
    auto r = live.poll(q.get(), POLLIN);
    ASSERT_TRUE(r.has_value()) << "iteration " << i;
    EXPECT_TRUE(*r & POLLIN);
    ASSERT_EQ(::read(q.get(), &x, 1), 1);
  }
}

TEST(Context, OnDoneRunsOnceAndDeregisters) {
  auto ctx_and_cancel = WithCancel(Context::Background());
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  int ran = 0, dropped = 0;
  auto keep = ctx.on_done([&] { ++ran; });
  {
    auto gone = ctx.on_done([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs at once.
  auto late = ctx.on_done([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

// The usual waiter takes its mutex, registers the wake-up, then waits on a predicate that tests done(): on a
// context that ended before the registration (or ends during the wait) it must return, never lock twice.
TEST(Context, WakeOnDoneWithTheWaitersMutexHeld) {
  for (bool ended_first : {true, false}) {
    auto ctx_and_cancel = WithCancel(Context::Background());
    auto& ctx = ctx_and_cancel.first;
    auto& cancel = ctx_and_cancel.second;
    if (ended_first) cancel();
    std::mutex mu;
    std::condition_variable cv;
    std::thread canceler;
    {
      std::unique_lock lk(mu);
      OnDone wake = ctx.wake_on_done(mu, cv);
      if (!ended_first) canceler = std::thread([c = cancel] { c(); });
      cv.wait(lk, [&] { return ctx.done(); });
    }
    if (canceler.joinable()) canceler.join();
    EXPECT_TRUE(ctx.done());
  }
}

// Signals when the first wake-up of `wake_on_done` is about to reach for the waiter's mutex.
class WakeUpAtTheMutex {
 public:
  WakeUpAtTheMutex() {
    detail::SetWakeHookForTesting([this] { std::call_once(once_, [this] { at_lock_.set_value(); }); });
  }
  ~WakeUpAtTheMutex() { detail::SetWakeHookForTesting(nullptr); }
  void wait() { reached_.wait(); }

 private:
  std::promise<void> at_lock_;
  std::future<void> reached_ = at_lock_.get_future();
  std::once_flag once_;
};

// A watchdog that turns a deadlock into a failure instead of a hang.
void FinishesOrFails(std::future<void>& finished, const char* what) {
  if (finished.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what;
    std::_Exit(1);
  }
}

// The wake-up is held at the waiter's mutex while the waiter, still holding it, has seen the end and drops
// the registration: the drop must not wait for a wake-up that can only run once the waiter lets go. A
// watchdog turns a hang into a failure.
TEST(Context, WakeOnDoneDroppedWhileItsWakeUpWaitsForTheMutex) {
  WakeUpAtTheMutex reached;

  auto ctx_and_cancel = WithCancel(Context::Background());
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  std::mutex mu;
  std::condition_variable cv;
  std::promise<void> finished;
  auto finished_f = finished.get_future();
  std::thread waiter([&, ctx = ctx, cancel = cancel] {
    std::thread canceler;
    {
      std::unique_lock lk(mu);
      OnDone wake = ctx.wake_on_done(mu, cv);
      canceler = std::thread([cancel] { cancel(); });
      reached.wait();  // the wake-up now reaches for `mu`, which this thread holds
      cv.wait(lk, [&] { return ctx.done(); });
    }  // `wake` dropped first, with `mu` still held
    canceler.join();
    finished.set_value();
  });
  FinishesOrFails(finished_f, "dropping the wake-up with the waiter's mutex held deadlocked");
  waiter.join();
  EXPECT_TRUE(ctx.done());
}

// A wake-up that finds the mutex taken by another thread keeps trying, and wakes the waiter once it is free.
TEST(Context, WakeOnDoneWaitsOutAnotherHolderOfTheMutex) {
  WakeUpAtTheMutex reached;

  auto ctx_and_cancel = WithCancel(Context::Background());
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  std::mutex mu;
  std::condition_variable cv;
  std::promise<void> registered;
  auto registered_f = registered.get_future();
  std::promise<void> finished;
  auto finished_f = finished.get_future();
  std::thread waiter([&, ctx = ctx] {
    std::unique_lock lk(mu);
    OnDone wake = ctx.wake_on_done(mu, cv);
    registered.set_value();
    cv.wait(lk, [&] { return ctx.done(); });  // releases `mu` only once it waits
    lk.unlock();
    finished.set_value();
  });
  registered_f.wait();
  std::thread canceler;
  {
    std::lock_guard held(mu);  // taken once the waiter waits
    canceler = std::thread([c = cancel] { c(); });
    reached.wait();  // the wake-up now finds `mu` taken
  }
  FinishesOrFails(finished_f, "the waiter was never woken");
  waiter.join();
  canceler.join();
}

TEST(Context, SleepReturnsContextError) {
  auto ctx_and_cancel = WithTimeout(Context::Background(), 20ms);
  auto& ctx = ctx_and_cancel.first;
  auto r = ctx.sleep(10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded));
  EXPECT_TRUE(Context::Background().sleep(1ms).has_value());
}

TEST(Signals, WakeHoldsOnePendingWakeUp) {
  Wake w;
  w.notify();
  w.notify();
  auto bg = Context::Background();
  EXPECT_TRUE(w.wait(bg, 1s));
  EXPECT_FALSE(w.wait(bg, 10ms));
  auto ctx_and_cancel = WithCancel(bg);
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(w.wait(ctx));
  t.join();
}

TEST(Signals, BroadcastWakesAllWaiters) {
  Broadcast b;
  auto seen = b.generation();
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      if (b.wait(Context::Background(), seen, 5s) != seen) ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  b.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 3);
}

TEST(Errors, WrapKeepsIdentityAndReason) {
  static const ErrorKind kRecovery{"native: recovery is required"};
  Error base = Error::Of(kRecovery);
  Error wrapped = Error::Wrap("native: reading lifetimes: ", base);
  wrapped.with_reason("changed");
  Error outer = Error::Wrap("start: ", wrapped);
  EXPECT_EQ(outer.message(), "start: native: reading lifetimes: native: recovery is required");
  EXPECT_TRUE(is(outer, kRecovery));
  EXPECT_FALSE(is(outer, kCanceled));
  EXPECT_EQ(outer.reason(), "changed");
  EXPECT_EQ(Error("plain").reason(), "error");
  Error sys = Error::Wrap("open: ", Error::Sys("daemon.lock", ENOENT));
  EXPECT_TRUE(is_errno(sys, ENOENT));
  EXPECT_TRUE(is(sys, kSystem));
}

Result<int> half(int v) {
  if (v % 2) return fail("odd");
  return v / 2;
}

TEST(Errors, ResultCarriesValueOrError) {
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd");
}

}  // namespace
}  // namespace vel
