#include "lib/net/upstream_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vel::net::internal {
namespace {

using namespace std::chrono_literals;

class FakeConn : public Conn {
 public:
  Result<size_t> Read(const Context&, std::span<char>) override { return fail(Error::Of(kEOF)); }
  Result<void> Write(const Context&, std::string_view) override { return {}; }
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};
};

// Waits (up to ten seconds) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A pool of fake connections whose dials are counted (and the next few made to fail).
struct Fixture {
  explicit Fixture(size_t per_host) : pool(Dialler(), Options(per_host)) {}
  ProxyDial Dialler() {
    return [this](const Context&, const std::string&) -> Result<std::unique_ptr<Conn>> {
      ++dials;
      int n = fail_next.load();
      while (n > 0 && !fail_next.compare_exchange_weak(n, n - 1)) {
      }
      if (n > 0) return fail(Error("refused", kNetwork));
      return std::unique_ptr<Conn>(std::make_unique<FakeConn>());
    };
  }
  static ProxyOptions Options(size_t per_host) {
    ProxyOptions o;
    o.max_per_host = per_host;
    o.max_idle_per_host = per_host;
    return o;
  }
  std::unique_ptr<Conn> Take() {
    bool reused = false;
    auto c = pool.Acquire(Context::Background(), "up", reused);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  std::atomic<int> dials{0};
  std::atomic<int> fail_next{0};  // dials still to fail
  UpstreamPool pool;
};

// Requests waiting in line, each on a thread of its own, started one after the other so the line's order is
// theirs.
struct Line {
  struct Got {
    int who;
    Conn* conn;  // null when the acquire failed
    bool reused;
    std::optional<Error> err;
  };
  Line(Fixture& f, const std::vector<Context>& ctxs) {
    for (size_t i = 0; i < ctxs.size(); ++i) {
      threads.emplace_back([this, &f, ctx = ctxs[i], i] {
        bool reused = false;
        auto c = f.pool.Acquire(ctx, "up", reused);
        std::lock_guard lk(mu);
        if (c) {
          got.push_back({int(i), c->get(), reused, std::nullopt});
          held.push_back(std::move(*c));
        } else {
          got.push_back({int(i), nullptr, false, c.error()});
        }
        cv.notify_all();
      });
      EXPECT_TRUE(Eventually([&] { return f.pool.waiting("up") == i + 1; }));
    }
  }
  ~Line() {
    for (auto& t : threads) t.join();
  }
  // The n-th request to finish (from 1), once it has.
  Got nth(size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return got.size() >= n; }));
    return got.size() >= n ? got[n - 1] : Got{-1, nullptr, false, std::nullopt};
  }
  // What became of request `who`, once it has finished.
  Got of(int who) {
    std::unique_lock lk(mu);
    auto it = got.end();
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] {
      it = std::find_if(got.begin(), got.end(), [&](const Got& g) { return g.who == who; });
      return it != got.end();
    }));
    return it != got.end() ? *it : Got{-1, nullptr, false, std::nullopt};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  std::vector<std::unique_ptr<Conn>> held;
  std::vector<std::thread> threads;
};

TEST(UpstreamPool, EachConnectionGivenBackWakesOneWaiterInTurn) {
  Fixture f(2);
  auto a = f.Take(), b = f.Take();
  Conn* first = a.get();
  ASSERT_EQ(f.dials.load(), 2);
  std::vector<Context> ctxs(6, Context::Background());
  Line line(f, ctxs);
  EXPECT_EQ(f.pool.open("up"), 2u);

  // A connection kept for reuse goes to the first in line, and only to it.
  f.pool.Release("up", std::move(a), true);
  auto g = line.nth(1);
  EXPECT_EQ(g.who, 0);
  EXPECT_EQ(g.conn, first);
  EXPECT_TRUE(g.reused);
  EXPECT_EQ(f.pool.waiting("up"), 5u);
  EXPECT_EQ(f.pool.handoffs(), 1u);
  EXPECT_EQ(f.pool.idle("up"), 0u);

  // One that is closed hands its room on: the next in line dials.
  f.pool.Release("up", std::move(b), false);
  g = line.nth(2);
  EXPECT_EQ(g.who, 1);
  EXPECT_FALSE(g.reused);
  EXPECT_NE(g.conn, nullptr);
  EXPECT_EQ(f.dials.load(), 3);
  EXPECT_EQ(f.pool.waiting("up"), 4u);
  EXPECT_EQ(f.pool.handoffs(), 2u);
  EXPECT_EQ(f.pool.open("up"), 2u);

  // The rest, one at a time and in order.
  for (size_t n = 3; n <= 6; ++n) {
    std::unique_ptr<Conn> back;
    {
      std::lock_guard lk(line.mu);
      back = std::move(line.held.front());
      line.held.erase(line.held.begin());
    }
    f.pool.Release("up", std::move(back), true);
    g = line.nth(n);
    EXPECT_EQ(g.who, int(n - 1));
    EXPECT_EQ(f.pool.waiting("up"), 6 - n);
    EXPECT_EQ(f.pool.handoffs(), n);
  }
  EXPECT_EQ(f.dials.load(), 3);
  EXPECT_EQ(f.pool.open("up"), 2u);
}

TEST(UpstreamPool, AWaiterThatEndsLeavesTheLineAndLosesNothing) {
  Fixture f(1);
  auto a = f.Take();
  auto [ctx0, cancel0] = WithCancel(Context::Background());
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  Line line(f, {ctx0, Context::Background(), ctx2});

  cancel0();  // the first in line gives up
  auto g = line.nth(1);
  EXPECT_EQ(g.who, 0);
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(is(*g.err, kCanceled));
  EXPECT_EQ(f.pool.waiting("up"), 2u);

  // The connection given back goes to the next one still waiting.
  f.pool.Release("up", std::move(a), true);
  g = line.nth(2);
  EXPECT_EQ(g.who, 1);
  EXPECT_TRUE(g.reused);
  EXPECT_EQ(f.pool.waiting("up"), 1u);

  cancel2();
  g = line.nth(3);
  EXPECT_EQ(g.who, 2);
  EXPECT_TRUE(g.err);
  EXPECT_EQ(f.pool.waiting("up"), 0u);
  EXPECT_EQ(f.pool.handoffs(), 1u);
  EXPECT_EQ(f.pool.open("up"), 1u);

  // With nobody waiting, the connection goes idle and is reused.
  std::unique_ptr<Conn> back;
  {
    std::lock_guard lk(line.mu);
    back = std::move(line.held.front());
    line.held.clear();
  }
  f.pool.Release("up", std::move(back), true);
  EXPECT_EQ(f.pool.idle("up"), 1u);
  bool reused = false;
  auto c = f.pool.Acquire(Context::Background(), "up", reused);
  ASSERT_TRUE(c);
  EXPECT_TRUE(reused);
  EXPECT_EQ(f.dials.load(), 1);
}

TEST(UpstreamPool, AFailedDialHandsItsRoomOn) {
  Fixture f(1);
  auto a = f.Take();
  Line line(f, {Context::Background(), Context::Background()});
  f.fail_next = 1;
  f.pool.Release("up", std::move(a), false);  // closed: the first in line dials, and fails
  auto g = line.of(0);
  EXPECT_TRUE(g.err);
  g = line.of(1);  // its room went to the second, which dialled
  EXPECT_NE(g.conn, nullptr);
  EXPECT_EQ(f.dials.load(), 3);
  EXPECT_EQ(f.pool.open("up"), 1u);
}

TEST(UpstreamPool, ClosingIdleConnectionsLetsWaitersDial) {
  Fixture f(1);
  auto a = f.Take();
  f.pool.Release("up", std::move(a), true);
  EXPECT_EQ(f.pool.idle("up"), 1u);
  f.pool.CloseIdle();
  EXPECT_EQ(f.pool.idle("up"), 0u);
  EXPECT_EQ(f.pool.open("up"), 0u);
  auto b = f.Take();
  EXPECT_EQ(f.dials.load(), 2);
}

}  // namespace
}  // namespace vel::net::internal

namespace vel::net::internal {
namespace {

// Stands for an event loop: only its identity matters to the pool.
struct FakeLoop : vel::detail::FiberHost {
  int Poll(::pollfd*, int, int, int) override { return -1; }
  void Leave() override {}
};

// Sets the loop the calling thread runs, for the scope.
struct OnLoop {
  explicit OnLoop(FakeLoop* l) { vel::detail::SetFiberHost(l); }
  ~OnLoop() { vel::detail::SetFiberHost(nullptr); }
};

// An acquire on a loop takes an idle connection its own loop used over a more recent one of another loop;
// with none of its own (or off any loop) it takes the most recently used.
TEST(UpstreamPool, AnAcquireOnALoopPrefersAConnectionItsLoopUsed) {
  Fixture f(8);
  FakeLoop a, b, c;
  auto first = f.Take();
  auto second = f.Take();
  Conn* from_a = first.get();
  Conn* from_b = second.get();
  {
    OnLoop on(&a);
    f.pool.Release("up", std::move(first), true);
  }
  {
    OnLoop on(&b);
    f.pool.Release("up", std::move(second), true);  // the most recent
  }
  {
    OnLoop on(&a);
    auto got = f.Take();
    EXPECT_EQ(got.get(), from_a);
    f.pool.Release("up", std::move(got), true);  // now the most recent
  }
  {
    OnLoop on(&c);
    auto got = f.Take();
    EXPECT_EQ(got.get(), from_a);  // no connection of c's own: the most recent
    f.pool.Release("up", std::move(got), true);
  }
  auto off = f.Take();
  EXPECT_EQ(off.get(), from_a);  // off any loop: the most recent, as before
  auto other = f.Take();
  EXPECT_EQ(other.get(), from_b);
  EXPECT_EQ(f.dials.load(), 2);
}

}  // namespace
}  // namespace vel::net::internal
