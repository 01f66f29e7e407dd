/*
 * Tests the redaction rules case by case, then the `netLog` wrapper through `Capture`. `Capture`
 * records the written lines and supplies a clock that the tests move by hand, so the rate limiter
 * can be checked without waiting.
 */
#include "daemon/netlog.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel::daemon {
namespace {

TEST(RedactNetwork, Table) {
  struct Case {
    std::string in, home, key, want;
  };
  // Each case redacts `in` with the given home and key and compares the result with `want`. An
  // empty home or key switches that step off.
  std::vector<Case> cases = {
      // The current auth key goes first, whatever its form.
      {"using key tk123-secret now", "/home/u", "tk123-secret", "using key [key] now"},
      // An auth key of the control service's form that is not the current one keeps only its prefix.
      {"old key meshk-0a1b2c3d_e-f in use", "/home/u", "", "old key meshk-[key] in use"},
      {"reusable meshr-XYZ789", "", "", "reusable meshr-[key]"},
      {"xmeshk-abc is not a key", "", "", "xmeshk-abc is not a key"},
      // URL queries.
      {"GET http://127.0.0.1:8080/mesh/map?since=3&token=x done", "", "",
       "GET http://127.0.0.1:8080/mesh/map?[query] done"},
      {"url \"https://cloud.example/a/b?x=1\" quoted", "", "",
       "url \"https://cloud.example/a/b?[query]\" quoted"},
      {"no query http://h/p stays", "", "", "no query http://h/p stays"},
      // Home directory paths.
      {"state in /home/u/.local/state/velmora-vel/network", "/home/u", "",
       "state in ~/.local/state/velmora-vel/network"},
      {"other /home/user2/x and /home/u", "/home/u", "", "other /home/user2/x and /home/u"},
      {"root /etc/x", "/", "", "root /etc/x"},
      {"none /home/u/x", "", "", "none /home/u/x"},
      // The secret patterns.
      {"login password=hunter2 ok", "", "", "login password=[hidden] ok"},
      {"bearer eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl end", "", "", "bearer [hidden] end"},
      {"plain text stays", "/home/u", "k", "plain text stays"},
  };
  for (auto& c : cases) EXPECT_EQ(RedactNetwork(c.in, c.home, c.key), c.want) << c.in;
}

struct Capture {
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point now{};
  // The lambdas capture `this`, so the `Capture` must outlive the `netLog` it makes.
  netLog make(std::string home) {
    return netLog(
        std::move(home), [this](std::string_view l) { lines.emplace_back(l); }, [this] { return now; });
  }
};

TEST(NetLog, WritesRedactedTrimmedLinesAndDropsVerboseOnes) {
  Capture c;
  auto nl = c.make("/home/u");
  nl.setKey("meshk-current0");
  // The surrounding whitespace is trimmed, the current key becomes [key] and the home prefix
  // becomes "~/".
  nl.logf("control: %s", "  control: key meshk-current0 from /home/u/state  \n");
  nl.logf("[v2] verbose %s", "[v2] verbose meshk-current0");
  // Dropped because the format contains "[v2] " anywhere, not only at the start. The line's own
  // text does not matter.
  nl.logf("x [v2] y", "whatever");
  EXPECT_EQ(c.lines, std::vector<std::string>{"network: control: key [key] from ~/state"});
  EXPECT_EQ(nl.redact("Received error: bad key meshk-current0"), "Received error: bad key [key]");
  // Once the key is cleared, only the auth-key pattern applies, so the prefix survives.
  nl.setKey("");
  EXPECT_EQ(nl.redact("meshk-current0"), "meshk-[key]");
}

TEST(NetLog, ThreeLinesOfAFormatAtOnceThenOnePerTenMinutes) {
  Capture c;
  auto nl = c.make("");
  for (int i = 0; i < 5; i++) nl.logf("poll %d", "poll " + std::to_string(i));
  // A different format has its own bucket, so it is written even though "poll %d" is exhausted.
  nl.logf("other", "other");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"network: poll 0", "network: poll 1", "network: poll 2",
                                               "network: other"}));
  c.lines.clear();
  // After 9 minutes the bucket holds 0.9 tokens, so poll 5 is refused. One more minute brings it
  // to about 1.07, enough for poll 6 but not poll 7.
  c.now += std::chrono::minutes(9);
  nl.logf("poll %d", "poll 5");
  EXPECT_TRUE(c.lines.empty());
  c.now += std::chrono::minutes(1);
  nl.logf("poll %d", "poll 6");
  nl.logf("poll %d", "poll 7");
  EXPECT_EQ(c.lines, std::vector<std::string>{"network: poll 6"});
}

TEST(NetLog, ForgetsTheLongestUnusedFormatBeyondItsLimit) {
  Capture c;
  // Burst 1 and only two tracked formats, so a third format evicts the one used longest ago.
  netLog nl(
      "", [&](std::string_view l) { c.lines.emplace_back(l); }, [&] { return c.now; },
      NetLogLimits{1, std::chrono::seconds(600), 2});
  nl.logf("a", "a1");
  nl.logf("b", "b1");
  nl.logf("a", "a2");  // limited
  nl.logf("c", "c1");  // forgets b, the longest unused
  // b's bucket was forgotten, so it starts again with a full burst, while c, just used, is still
  // empty.
  nl.logf("b", "b2");  // a fresh start for b
  nl.logf("c", "c2");  // limited
  EXPECT_EQ(c.lines, (std::vector<std::string>{"network: a1", "network: b1", "network: c1", "network: b2"}));
}

}  // namespace
}  // namespace vel::daemon
