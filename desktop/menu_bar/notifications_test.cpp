/*
 * Checks the notification logic through a recording centre. It covers the connection state
 * machine, which shows an offline notice once 60000 ms pass without a connection and a back-online
 * notice only after such an offline one, and the preference gates that hide notices while that
 * machine keeps running. It also covers the composed texts, asking for permission once per launch,
 * the case with no centre, and how GitHub notices from each machine are grouped into summaries
 * inside a 600 s window. Each case builds a fresh Harness so no state carries over, and deliveries
 * are read only after `settle`.
 */
#include "desktop/menu_bar/notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vel::velmora::notifications {

// gtest finds this printer by argument-dependent lookup because it sits in `Shown`'s namespace, so
// failed expectations print identifier, title and body instead of raw bytes.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.identifier << " | " << s.title << " | " << s.body << "}";
}

namespace {

// The arguments of one `observe_connection` call: the principal, whether remote access is on,
// whether the computer is connected, and the time in milliseconds.
struct Tick {
  std::optional<std::string> principal;
  bool enabled;
  bool connected;
  uint64_t now;
};

// The gates lambda captures `this`, so a Harness must stay where it was built: a copy would still
// read the first object's `gates`. Because `gates` is read on each call, a test can change it
// between calls and the change takes effect.
struct Harness {
  std::shared_ptr<RecordingCentre> centre = std::make_shared<RecordingCentre>();
  Gates gates;
  // `centre` and `gates` are declared before `n`, so both exist when `n` is constructed.
  Notifications n{centre, [this] { return gates; }};

  // Settles first so pending posts are delivered, then returns the titles of every notice
  // delivered so far, not only the new ones.
  std::vector<std::string> titles() {
    EXPECT_TRUE(n.settle(Context::Background()));
    std::vector<std::string> out;
    for (const auto& s : centre->delivered()) out.push_back(s.title);
    return out;
  }
};

const std::string kOffline = "This computer is offline";
const std::string kBack = "This computer is back online";

struct ConnectionCase {
  const char* name;
  std::vector<Tick> ticks;
  std::vector<std::string> shown;
};

// Worked timing: connected at 0 and lost at 1000 means 60999 is only 59999 ms offline and shows
// nothing, while 61000 reaches 60000 ms and shows the offline notice. In the short case the loss
// at 1 gives 59999 ms at 60000, so the reconnect at 60001 owes no back-online notice. The second
// loss at 60002 is again only 59999 ms old at 120001. In the clock case, the step back from 50000
// to 1000 must not let 109999 count as 108999 ms offline.
TEST(Notifications, ConnectionNotices) {
  const std::optional<std::string> p = "p1";
  const std::vector<ConnectionCase> cases = {
      {"never connected", {{p, true, false, 0}, {p, true, false, 1000}, {p, true, false, 120000}}, {}},
      {"offline after 60000 ms, once; back online once",
       {{p, true, true, 0},
        {p, true, false, 1000},
        {p, true, false, 60999},
        {p, true, false, 61000},
        {p, true, false, 200000},
        {p, true, true, 201000},
        {p, true, true, 202000}},
       {kOffline, kBack}},
      {"a short disconnection leaves no trace",
       {{p, true, true, 0},
        {p, true, false, 1},
        {p, true, false, 60000},
        {p, true, true, 60001},
        {p, true, false, 60002},
        {p, true, false, 120001}},
       {}},
      {"a new principal resets: no back online",
       {{p, true, true, 0}, {p, true, false, 1}, {p, true, false, 60001}, {"p2", true, true, 60002}},
       {kOffline}},
      {"remote access off resets",
       {{p, true, true, 0},
        {p, true, false, 1},
        {p, false, false, 2},
        {p, true, false, 60001},
        {p, true, false, 130000}},
       {}},
      {"no principal resets",
       {{p, true, true, 0},
        {p, true, false, 1},
        {std::nullopt, true, false, 2},
        {p, true, false, 60001},
        {p, true, false, 130000}},
       {}},
      {"a clock that steps back counts no time",
       {{p, true, true, 0}, {p, true, false, 50000}, {p, true, false, 1000}, {p, true, false, 109999}},
       {}},
  };
  for (const auto& c : cases) {
    // A fresh Harness per case, so the state machine and the delivered list start empty.
    Harness h;
    // Each due notice is posted by a task of its own: each tick's is delivered before the next tick.
    for (const auto& t : c.ticks) {
      h.n.observe_connection(t.principal, t.enabled, t.connected, t.now);
      // Settling after every tick keeps deliveries in tick order and lets a notice that became due
      // be delivered before the next observation.
      EXPECT_TRUE(h.n.settle(Context::Background()));
    }
    // `<< c.name` labels a failed case, since every case shares this one expectation line.
    EXPECT_EQ(h.titles(), c.shown) << c.name;
  }
}

TEST(Notifications, PreferencesGateButTheStateMachineRuns) {
  Harness h;
  // With the connection gate closed the offline notice is hidden, but it still counts as posted,
  // so the reconnect at 60002 owes a back-online notice.
  h.gates.notify_connection = false;
  const std::optional<std::string> p = "p1";
  h.n.observe_connection(p, true, true, 0);
  h.n.observe_connection(p, true, false, 1);
  h.n.observe_connection(p, true, false, 60001);
  EXPECT_TRUE(h.titles().empty());
  h.gates.notify_connection = true;
  h.n.observe_connection(p, true, true, 60002);  // the Offline counted as posted: back online is due
  EXPECT_EQ(h.titles(), std::vector<std::string>{kBack});

  h.gates.notify_updates = false;
  // Hidden, because `notify_updates` is off. At this point both gates are closed, yet the activity
  // notice below is still delivered.
  h.n.post(Context::Background(), Notice::UpdateReady("1.2.0"));
  h.gates.notify_connection = false;
  h.n.post(Context::Background(), Notice::Activity("a", "t", "b"));  // never gated
  h.gates.notify_updates = true;
  h.n.post(Context::Background(), Notice::UpdateReady("1.2.0"));
  auto d = h.centre->delivered();
  // The assertion stops the test before indexing if the count is wrong. The three notices are the
  // back-online one, the activity and the second update.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1], (Shown{"a", "t", "b"}));
  EXPECT_EQ(d[2], (Shown{"update", "Velmora 1.2.0 is ready", "Restart Velmora to update."}));
}

TEST(Notifications, ComposedTexts) {
  EXPECT_EQ(compose(Notice::Offline()),
            (Shown{"connection", "This computer is offline",
                   "Your other machines can\xE2\x80\x99t reach it until it reconnects."}));
  EXPECT_EQ(compose(Notice::BackOnline()),
            (Shown{"connection", "This computer is back online", "Your other machines can reach it again."}));
}

// Each `post` needs permission while the status is not determined, but only the first one asks.
// Nothing is ever added, because every request is refused.
TEST(Notifications, PermissionIsAskedOncePerLaunch) {
  // A centre that answers "not determined" and refuses every request.
  struct Refusing : Centre {
    int requests = 0;
    int added = 0;
    std::optional<Status> settings(const Context&) override { return Status::kNotDetermined; }
    bool request(const Context&) override {
      ++requests;
      return false;
    }
    void add(const Shown&) override { ++added; }
  };
  auto centre = std::make_shared<Refusing>();
  Notifications n(centre, [] { return Gates{}; });
  auto ctx = Context::Background();
  n.post(ctx, Notice::Offline());
  n.post(ctx, Notice::Offline());
  EXPECT_EQ(centre->requests, 1);
  EXPECT_EQ(centre->added, 0);
  EXPECT_EQ(n.authorization(ctx), "not_determined");
  // turn_on asks again whenever the status is still not determined.
  EXPECT_TRUE(n.turn_on(ctx));
  EXPECT_TRUE(n.turn_on(ctx));
  EXPECT_EQ(centre->requests, 3);

  // The recording centre grants its first request; then turn_on has nothing to ask.
  Harness h;
  EXPECT_EQ(h.n.authorization(ctx), "not_determined");
  EXPECT_TRUE(h.n.turn_on(ctx));
  EXPECT_EQ(h.n.authorization(ctx), "authorized");
  EXPECT_FALSE(h.n.turn_on(ctx));
  EXPECT_EQ(h.centre->requests(), 1);
}

TEST(Notifications, WithoutACentreNothingIsShownAndNothingFails) {
  // A null centre: posting shows nothing, the status reads "denied", and `request` and `turn_on`
  // both return false.
  Notifications n(nullptr, [] { return Gates{}; });
  auto ctx = Context::Background();
  n.post(ctx, Notice::UpdateReady("1.0.0"));
  EXPECT_EQ(n.authorization(ctx), "denied");
  EXPECT_FALSE(n.request(ctx));
  EXPECT_FALSE(n.turn_on(ctx));
}

// A pushed notice with default repository, branch text and machine. In the cases below `at` is
// counted in seconds.
GithubNotice Push(std::string id, int64_t at, std::string repo = "acme/app", std::string detail = "main",
                  std::string machine = "studio") {
  return GithubNotice{std::move(id),     std::move(machine),
                      std::move(repo),   code_agent::NoticeKind::kPushed,
                      std::move(detail), at};
}

struct GithubCase {
  const char* name;
  // Each inner vector is passed to one `observe_github` call, in order.
  std::vector<std::vector<GithubNotice>> views;
  std::vector<Shown> shown;
};

// Worked grouping: an empty detail still reads "1 branch", and "a, b, c" reads "3 branches". In
// the four-view case the third push at 200 is the third one within 600 s, so it becomes a summary
// under id "c" counting 2 repositories, and the push at 500 reuses "c" with a count of 4. In the
// machine case the mini pushes at 10, 20 and 30 give a summary under the earliest id, "x1", while
// studio's two pushes stay single. Output follows event time, not the order in the view.
TEST(Notifications, GithubNotices) {
  const GithubNotice pulled{"r1", "studio", "acme/app", code_agent::NoticeKind::kPulled, "#12 Fix login", 5};
  const std::vector<GithubCase> cases = {
      {"single push and pull request",
       {{Push("a", 0, "acme/app", ""), pulled}},
       {{"a", "studio pushed to acme/app", "1 branch"},
        {"r1", "studio opened pull request #12 Fix login", "acme/app"}}},
      {"branches counted by the separator",
       {{Push("a", 0, "acme/app", "a, b, c")}},
       {{"a", "studio pushed to acme/app", "3 branches"}}},
      {"three pushes in one view: one summary under the first id",
       {{Push("a", 0), Push("b", 100), Push("c", 200)}},
       {{"a", "studio used your GitHub 3 times", "In acme/app in the last 10 minutes"}}},
      {"three pushes in three views, then a fourth keeps the summary's identifier",
       {{Push("a", 0)}, {Push("b", 100)}, {Push("c", 200, "acme/web")}, {Push("d", 500)}},
       {{"a", "studio pushed to acme/app", "1 branch"},
        {"b", "studio pushed to acme/app", "1 branch"},
        {"c", "studio used your GitHub 3 times", "In 2 repositories in the last 10 minutes"},
        {"c", "studio used your GitHub 4 times", "In 2 repositories in the last 10 minutes"}}},
      {"a seen id is not posted again",
       {{Push("a", 0)}, {Push("a", 0)}},
       {{"a", "studio pushed to acme/app", "1 branch"}}},
      {"the window is 600 s: older events drop out",
       {{Push("a", 0)}, {Push("b", 100)}, {Push("c", 700)}},
       {{"a", "studio pushed to acme/app", "1 branch"},
        {"b", "studio pushed to acme/app", "1 branch"},
        {"c", "studio pushed to acme/app", "1 branch"}}},
      {"a summary 600 s after the last one takes a new identifier",
       {{Push("a", 0), Push("b", 1), Push("c", 2)}, {Push("d", 500), Push("e", 550)}, {Push("f", 1150)}},
       {{"a", "studio used your GitHub 3 times", "In acme/app in the last 10 minutes"},
        {"a", "studio used your GitHub 5 times", "In acme/app in the last 10 minutes"},
        {"f", "studio pushed to acme/app", "1 branch"}}},
      {"machines are counted apart; the view is walked from its end and sorted by time",
       {{Push("x3", 30, "o/x", "main", "mini"), Push("a", 0), Push("x1", 10, "o/x", "main", "mini"),
         Push("b", 1), Push("x2", 20, "o/x", "main", "mini")}},
       {{"a", "studio pushed to acme/app", "1 branch"},
        {"b", "studio pushed to acme/app", "1 branch"},
        {"x1", "mini used your GitHub 3 times", "In o/x in the last 10 minutes"}}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Notices of different views may interleave: each view's are delivered before the next view comes.
    for (const auto& v : c.views) {
      h.n.observe_github(v);
      // Settling per view keeps each view's deliveries together and in order.
      EXPECT_TRUE(h.n.settle(Context::Background()));
    }
    EXPECT_EQ(h.centre->delivered(), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace vel::velmora::notifications
