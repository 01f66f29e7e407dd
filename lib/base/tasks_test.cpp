#include "lib/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vel {
namespace {

using namespace std::chrono_literals;

// A context that ends after `d`, for waits that must not hang a failing test.
Context within(Duration d) {
  return WithTimeout(Context::Background(), d).first;
}

TEST(TaskGroup, RoomWaitsForAFreePlaceAndJoinWaitsForEveryTask) {
  TaskGroup g(2);
  std::promise<void> release1, release2;
  auto r1 = release1.get_future().share(), r2 = release2.get_future().share();
  std::atomic<int> ended{0};
  g.start([&, r1] {
    r1.wait();
    ++ended;
  });
  g.start([&, r2] {
    r2.wait();
    ++ended;
  });
  EXPECT_EQ(g.running(), 2u);
  EXPECT_FALSE(g.room(within(100ms)));  // both places taken

  release1.set_value();
  EXPECT_TRUE(g.room(within(10s)));
  EXPECT_EQ(g.running(), 1u);

  release2.set_value();
  g.join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(g.running(), 0u);
}

TEST(TaskGroup, WhatATaskHoldsIsReleasedBeforeItCountsAsEnded) {
  TaskGroup g(1);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  g.start([held = std::move(held)] { EXPECT_EQ(*held, 7); });
  ASSERT_TRUE(g.room(within(10s)));  // the one task has ended
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, ManyShortTasksAreReapedAsTheyEnd) {
  TaskGroup g(4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(g.room(within(10s)));
    g.start([&] { ++ran; });
    EXPECT_LE(g.running(), 4u);
  }
  g.join();
  EXPECT_EQ(ran.load(), 200);
}

TEST(Places, TakenUpToTheLimitAndGivenBackByTheirHolders) {
  Places p(2);
  auto a = p.take(within(10s));
  auto b = p.tryTake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(p.tryTake());
  EXPECT_FALSE(p.take(within(50ms)));  // a wait that ends with its context takes nothing
  EXPECT_EQ(p.held(), 2u);

  // A waiter gets the place a holder on another thread gives back; a moved place is given back once.
  std::promise<void> waiting;
  std::thread giver([&, moved = std::move(a)]() mutable {
    waiting.get_future().wait();
    Places::Place again = std::move(moved);
    again.release();
    again.release();
  });
  waiting.set_value();
  auto c = p.take(within(10s));
  giver.join();
  EXPECT_TRUE(c);
  EXPECT_EQ(p.held(), 2u);
  b = Places::Place();
  c.release();
  EXPECT_EQ(p.held(), 0u);
  EXPECT_TRUE(p.tryTake());  // given back at once by the temporary
  EXPECT_EQ(p.held(), 0u);
}

TEST(Coalescer, RequestsDuringARunMakeExactlyOneMoreRun) {
  std::atomic<int> runs{0};
  std::promise<void> started, release;
  auto released = release.get_future().share();
  Coalescer c(Context::Background(), [&, released] {
    if (++runs == 1) {
      started.set_value();
      released.wait();
    }
  });
  c.request();
  started.get_future().wait();
  for (int i = 0; i < 5; ++i) c.request();
  release.set_value();
  ASSERT_TRUE(c.idle(within(10s)));
  EXPECT_EQ(runs.load(), 2);

  c.request();
  ASSERT_TRUE(c.idle(within(10s)));
  EXPECT_EQ(runs.load(), 3);
}

TEST(Coalescer, RunsNeverOverlapAndTheLastRunSeesTheLastRequest) {
  std::atomic<int> state{0}, inFlight{0}, most{0};
  std::vector<int> seen;  // written by the worker only
  Coalescer c(Context::Background(), [&] {
    int n = ++inFlight;
    most = std::max(most.load(), n);
    int s = state.load();
    std::this_thread::sleep_for(1ms);
    seen.push_back(s);
    --inFlight;
  });
  for (int i = 1; i <= 100; ++i) {
    state = i;
    c.request();
    if (i % 7 == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(c.idle(within(10s)));
  EXPECT_EQ(most.load(), 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_LT(seen.size(), 100u);  // requests during a run were coalesced
}

TEST(Coalescer, EndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  Coalescer c(ctx, [&] { ++runs; });
  c.request();
  ASSERT_TRUE(c.idle(within(10s)));
  cancel();
  c.request();  // ignored: the worker has ended
  EXPECT_FALSE(c.idle(within(10s)));
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace vel
