// Team session holds against a scripted cloud call: which posts go out, when, and when dials are released.
#include "daemon/holds.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

// The cloud call: records each post; answers `held` (or fails) once the test opens the gate.
struct Cloud {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> posts;  // open (true) or close (false), in order
  bool gate = true;         // posts answer at once while open
  bool held = true;
  bool failing = false;

  Holds::PostFn fn() {
    return [this](const std::string&, bool open) -> Result<bool> {
      std::unique_lock lk(mu);
      posts.push_back(open);
      cv.notify_all();
      cv.wait(lk, [this] { return gate; });
      if (failing) return fail(Error("cloud down"));
      return held;
    };
  }
  void close() {
    std::lock_guard lk(mu);
    gate = false;
  }
  void open() {
    std::lock_guard lk(mu);
    gate = true;
    cv.notify_all();
  }
  std::vector<bool> seen() {
    std::lock_guard lk(mu);
    return posts;
  }
  bool waitPosts(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return posts.size() >= n; });
  }
};

bool readyWithin(const Context& ready, Duration d) {
  return ready.wait_for(d);
}

HoldTimes quick() {
  return HoldTimes{.tick = 20ms, .idle = 300ms, .refresh = 400ms};
}

TEST(Holds, TwoDialsShareOneOpeningPostAndItsSignal) {
  Cloud cloud;
  cloud.close();
  Holds h(cloud.fn(), quick());
  auto [r1, rel1] = h.Dial("dev_t");
  auto [r2, rel2] = h.Dial("dev_t");
  ASSERT_TRUE(cloud.waitPosts(1));
  EXPECT_FALSE(readyWithin(r1, 100ms));
  EXPECT_FALSE(r2.done());
  cloud.open();
  EXPECT_TRUE(readyWithin(r1, 2s));
  EXPECT_TRUE(readyWithin(r2, 2s));
  EXPECT_EQ(cloud.seen(), std::vector<bool>{true});
  // Held: a further dial is ready at once and posts nothing.
  auto [r3, rel3] = h.Dial("dev_t");
  EXPECT_TRUE(r3.done());
  EXPECT_EQ(cloud.seen(), std::vector<bool>{true});
  rel1();
  rel2();
  rel3();
}

TEST(Holds, RefreshWhileOpenThenCloseAfterIdleThenForget) {
  Cloud cloud;
  Holds h(cloud.fn(), quick());
  auto [ctx, stop] = WithCancel(Context::Background());
  std::thread run([&h, ctx = ctx] { h.Run(ctx); });
  auto [ready, release] = h.Dial("dev_t");
  EXPECT_TRUE(readyWithin(ready, 2s));
  ASSERT_TRUE(cloud.waitPosts(2));  // the refresh, 400 ms after the answer
  EXPECT_EQ(cloud.seen(), (std::vector<bool>{true, true}));
  release();
  release();  // acts once
  ASSERT_TRUE(cloud.waitPosts(3));
  auto seen = cloud.seen();
  EXPECT_EQ(seen.back(), false);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(cloud.seen().size(), seen.size());  // forgotten: nothing more
  // A new dial starts over with an opening post.
  auto [again, rel] = h.Dial("dev_t");
  EXPECT_TRUE(readyWithin(again, 2s));
  EXPECT_EQ(cloud.seen().back(), true);
  rel();
  stop();
  run.join();
}

TEST(Holds, ARefusedTargetIsNotPostedAgainUntilChanged) {
  Cloud cloud;
  cloud.held = false;
  Holds h(cloud.fn(), quick());
  auto [r1, rel1] = h.Dial("dev_t");
  EXPECT_TRUE(readyWithin(r1, 2s));
  auto [r2, rel2] = h.Dial("dev_t");
  EXPECT_TRUE(r2.done());  // a refused target does not wait
  h.tick();
  EXPECT_EQ(cloud.seen(), std::vector<bool>{true});
  h.Changed();  // connections are open: posted again at once
  ASSERT_TRUE(cloud.waitPosts(2));
  rel1();
  rel2();
}

TEST(Holds, ADialDuringTheClosingPostWaitsForItAndANewOpeningPost) {
  Cloud cloud;
  Holds h(cloud.fn(), quick());
  {
    auto [r, rel] = h.Dial("dev_t");
    EXPECT_TRUE(readyWithin(r, 2s));
    rel();
  }
  std::this_thread::sleep_for(350ms);
  cloud.close();
  h.tick();  // the closing post, held at the gate
  ASSERT_TRUE(cloud.waitPosts(2));
  auto [r, rel] = h.Dial("dev_t");
  EXPECT_FALSE(readyWithin(r, 100ms));
  cloud.open();
  EXPECT_TRUE(readyWithin(r, 2s));
  EXPECT_EQ(cloud.seen(), (std::vector<bool>{true, false, true}));
  rel();
}

TEST(Holds, AFailedPostIsRetriedAfterTheRefreshPeriod) {
  Cloud cloud;
  cloud.failing = true;
  Holds h(cloud.fn(), quick());
  auto [r, rel] = h.Dial("dev_t");
  EXPECT_TRUE(readyWithin(r, 2s));
  h.tick();
  EXPECT_EQ(cloud.seen().size(), 1u);  // not before 400 ms
  std::this_thread::sleep_for(450ms);
  h.tick();
  ASSERT_TRUE(cloud.waitPosts(2));
  rel();
}

}  // namespace
}  // namespace vel::daemon
