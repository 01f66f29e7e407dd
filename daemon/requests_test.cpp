// The person's GitHub requests against a scripted cloud: when reads happen, what the view gets, and
// decisions.
#include "daemon/requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/cloudclient.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

// Records each post and each published view under `mu`, answers requests with a fixed reply and
// decisions with `decideReply`, and pins unixNow at 1000 so that expires_at values are
// predictable.
struct Cloud {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  std::vector<TimePoint> readTimes;
  std::vector<std::string> published;
  bool person = true;
  std::string requestsReply =
      "{\"now\":77,\"requests\":[{\"id\":\"r1\",\"expires_in\":300.9,\"number\":\"A\"},{\"id\":\"r2\"}],"
      "\"notices\":[{\"n\":1}]}";
  Result<std::string> decideReply = std::string("{\"result\":\"approved\"}");

  GitHubRequests::Deps deps() {
    return GitHubRequests::Deps{
        .person = [this] { return person; },
        .publish =
            [this](std::string v) {
              std::lock_guard lk(mu);
              published.push_back(std::move(v));
              // Wakes waitPublished once another view has arrived.
              cv.notify_all();
            },
        .post = [this](std::string_view path, std::string body) -> Result<std::string> {
          std::lock_guard lk(mu);
          posts.emplace_back(std::string(path), body);
          if (path == "github/requests") {
            readTimes.push_back(Clock::now());
            return requestsReply;
          }
          return decideReply;
        },
        .unixNow = [] { return int64_t(1000); }};
  }
  size_t reads() {
    std::lock_guard lk(mu);
    return readTimes.size();
  }
  // True once at least n views have been published, false if `d` passes first.
  bool waitPublished(size_t n, Duration d = 3s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return published.size() >= n; });
  }
};

// The first two calls find no watcher and schedule nothing; later the watcher arrives while
// `person` is false, so even its immediate read stops at the account check.
TEST(GitHubRequests, NothingIsReadWithoutAWatcherOrForATeamAccount) {
  Cloud cloud;
  GitHubRequests r(cloud.deps(), RequestTimes{.every = 200ms});
  r.readRequests(true);
  r.readRequests(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud.reads(), 0u);
  cloud.person = false;
  auto unwatch = r.watching();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud.reads(), 0u);
  unwatch();
}

TEST(GitHubRequests, TheFirstWatcherReadsAtOnceWithoutOldNoticesAndExpiresInBecomesExpiresAt) {
  Cloud cloud;
  GitHubRequests r(cloud.deps(), RequestTimes{.every = 200ms});
  auto unwatch = r.watching();
  ASSERT_TRUE(cloud.waitPublished(1));
  // r1 gets 1000 + 300 = 1300 and r2 gets 1000; notices are empty because this read sent after 0.
  EXPECT_EQ(
      cloud.published[0],
      "{\"notices\":[],\"requests\":[{\"id\":\"r1\",\"number\":\"A\",\"expires_at\":1300},{\"id\":\"r2\","
      "\"expires_at\":1000}]}");
  EXPECT_EQ(cloud.posts[0].second, "{\"v\":1,\"after\":0}");
  // Asked just after the first read, so it is delayed by most of the 200 ms period; it then sends
  // the cursor 77 from the first reply.
  r.readRequests(false);  // 200 ms after the previous read's start
  ASSERT_TRUE(cloud.waitPublished(2));
  EXPECT_EQ(cloud.posts[1].second, "{\"v\":1,\"after\":77}");
  // With a nonzero cursor, the cloud's notices pass through unchanged.
  EXPECT_NE(cloud.published[1].find("\"notices\":[{\"n\":1}]"), std::string::npos) << cloud.published[1];
  unwatch();
}

TEST(GitHubRequests, ChangesCloseTogetherGiveOneReadAPeriodAfterThePreviousOne) {
  Cloud cloud;
  GitHubRequests r(cloud.deps(), RequestTimes{.every = 600ms});
  auto unwatch = r.watching();
  ASSERT_TRUE(cloud.waitPublished(1));
  r.readRequests(false);
  std::this_thread::sleep_for(100ms);
  // The second delayed request finds a pending timer and keeps it, so both requests give one read.
  r.readRequests(false);
  ASSERT_TRUE(cloud.waitPublished(2));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(cloud.reads(), 2u);
  // The delayed read starts about one period after the previous read's start.
  EXPECT_GE(cloud.readTimes[1] - cloud.readTimes[0], 590ms);
  // A decision reads again at once, in place of a pending delayed read.
  r.readRequests(false);
  EXPECT_EQ(r.decide("{\"request\":\"r1\",\"decision\":\"approve\"}"), "{\"result\":\"approved\"}\n");
  ASSERT_TRUE(cloud.waitPublished(3, 300ms));
  std::this_thread::sleep_for(800ms);
  // Three reads in all: the delayed one scheduled at 601 never ran.
  EXPECT_EQ(cloud.reads(), 3u);
  unwatch();
}

TEST(GitHubRequests, DecisionReplies) {
  Cloud cloud;
  GitHubRequests r(cloud.deps());
  const std::string invalid =
      "{\"error\":{\"code\":\"invalid_fields\",\"message\":\"send the request, the decision and the "
      "choice\"}}\n";
  // Each case gives the decision text, the cloud's reply, the body expected to be posted, and the
  // expected reply line.
  struct Case {
    std::string text;
    Result<std::string> reply;
    std::string body;  // what was posted; empty: nothing
    std::string line;
  };
  // A cloud refusal, whose code and message must reach the reply line as they are.
  cloudError refused;
  refused.Status = 404;
  refused.Code = "github_request_unavailable";
  refused.Message = "gone";
  for (const Case& c : std::vector<Case>{
           {"nope", std::string(""), "", invalid},
           {"{\"request\":1}", std::string(""), "", invalid},
           {"{\"request\":\"r1\",\"decision\":\"approve\",\"x\":1}", std::string("{\"result\":\"approved\"}"),
            "{\"v\":1,\"request\":\"r1\",\"decision\":\"approve\"}", "{\"result\":\"approved\"}\n"},
           {"{\"request\":\"r1\",\"decision\":\"pick\",\"choice\":\"b\"}", std::string("{}"),
            "{\"v\":1,\"request\":\"r1\",\"decision\":\"pick\",\"choice\":\"b\"}", "{\"result\":\"\"}\n"},
           {"{\"request\":\"r1\",\"decision\":\"deny\"}", fail(refused.AsError()),
            "{\"v\":1,\"request\":\"r1\",\"decision\":\"deny\"}",
            "{\"error\":{\"code\":\"github_request_unavailable\",\"message\":\"gone\"}}\n"},
           {"{\"request\":\"r1\",\"decision\":\"deny\"}", fail(Error("dial tcp: refused")),
            "{\"v\":1,\"request\":\"r1\",\"decision\":\"deny\"}",
            "{\"error\":{\"code\":\"cloud_unavailable\",\"message\":\"dial tcp: refused\"}}\n"},
       }) {
    cloud.decideReply = c.reply;
    // No watcher exists, so decide's follow-up read posts nothing and only the decision itself can
    // appear in `posts`.
    cloud.posts.clear();
    EXPECT_EQ(r.decide(c.text), c.line) << c.text;
    if (c.body.empty()) {
      EXPECT_TRUE(cloud.posts.empty()) << c.text;
    } else {
      ASSERT_EQ(cloud.posts.size(), 1u) << c.text;
      EXPECT_EQ(cloud.posts[0], std::make_pair(std::string("github/decide"), c.body));
    }
  }
}

}  // namespace
}  // namespace vel::daemon
