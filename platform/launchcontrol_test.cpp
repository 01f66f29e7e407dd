/*
 * Tests the bounded child runner, the parser of show output with its timestamp reader, and the
 * unit-file text builder with its two quoting helpers. Each test checks a result value together
 * with the observable behaviour: exit status, kept output, elapsed time, or exact quoted text.
 */
#include "platform/launchcontrol.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vel::platform {
namespace {

using namespace std::chrono_literals;

// The shell pipes 3000000 bytes into tr, far beyond keep (1 << 20 = 1048576). Exactly the first
// 1048576 'x' bytes and status 4 must come back, so the rest has to be read and dropped; if
// reading stopped, the writer would block until the deadline.
TEST(RunBounded, KeepsTheOutputLimitAndDrainsTheRest) {
  // A child that writes far more than the pipe holds must end by itself, not be killed at the deadline.
  RunLimits limits{.deadline = 60000ms, .poll = 20ms, .keep = 1 << 20};
  auto r = RunBounded({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x; exit 4"}, limits);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 4);
  EXPECT_EQ(r->out, std::string(1 << 20, 'x'));
}

// The exec makes the sleeping process the child itself. The 300 ms deadline must turn this into an
// error, and the 20 s bound shows the call did not wait out the sleep.
TEST(RunBounded, KillsAChildAtTheDeadline) {
  RunLimits limits{.deadline = 300ms, .poll = 20ms, .keep = 1 << 20};
  auto start = std::chrono::steady_clock::now();
  auto r = RunBounded({"/bin/sh", "-c", "echo started; exec sleep 30"}, limits);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A program that cannot be executed gives an error rather than an exit status.
TEST(RunBounded, ReportsAProgramThatCannotStart) {
  EXPECT_FALSE(RunBounded({"/nonexistent/systemctl", "--user"}));
}

// The backgrounded sleep inherits the output pipe, so the pipe stays open after the shell exits.
// The call must still end with an error near the 500 ms deadline, not when the pipe finally
// closes.
TEST(RunBounded, ADescendantHoldingThePipeDoesNotHoldTheCaller) {
  RunLimits limits{.deadline = 500ms, .poll = 20ms, .keep = 1 << 20};
  auto start = std::chrono::steady_clock::now();
  auto r = RunBounded({"/bin/sh", "-c", "sleep 30 & echo done"}, limits);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ParseShow, ReadsLoadStatePidAndStartTime) {
  struct Case {
    std::string text;
    bool loaded;
    int64_t pid;
    std::optional<int64_t> started;
  };
  // The cases cover LF and CRLF line ends and an empty or "n/a" timestamp. They also cover a PID
  // with trailing letters reading as 0, a negative PID kept as -1, and a load state other than
  // "loaded" reading as not loaded.
  const Case cases[] = {
      {"LoadState=loaded\nMainPID=4242\nExecMainStartTimestamp=Thu 2024-02-29 23:59:58.000123 UTC\n", true,
       4242, int64_t{1709251198000123}},
      {"LoadState=not-found\r\nMainPID=0\r\nExecMainStartTimestamp=\r\n", false, 0, std::nullopt},
      {"LoadState=loaded\nMainPID=12ab\nExecMainStartTimestamp=n/a\n", true, 0, std::nullopt},
      {"LoadState=masked\nMainPID=-1\n", false, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    Job j = ParseShow(c.text);
    EXPECT_EQ(j.loaded, c.loaded) << c.text;
    EXPECT_EQ(j.pid, c.pid) << c.text;
    EXPECT_EQ(j.started_us, c.started) << c.text;
  }
  // A timestamp parses only with a fractional seconds part and a valid month. One second plus 2
  // microseconds gives 1000002; a missing fraction or month 13 gives nullopt.
  EXPECT_EQ(ParseTimestampUs("Thu 1970-01-01 00:00:01.000002 UTC"), 1000002);
  EXPECT_EQ(ParseTimestampUs("Thu 1970-01-01 00:00:01 UTC"), std::nullopt);
  EXPECT_EQ(ParseTimestampUs("Thu 1970-13-01 00:00:01.000000 UTC"), std::nullopt);
}

// Exec words are double-quoted, with quotes and backslashes escaped. Both % and $ are doubled so
// neither specifiers nor variables expand, and a newline is written as \x0a.
TEST(UnitText, QuotesTheExecutableAsSystemdReadsIt) {
  EXPECT_EQ(QuoteExecWord("/home/a b/Velmora.app/Contents/MacOS/Velmora"),
            "\"/home/a b/Velmora.app/Contents/MacOS/Velmora\"");
  EXPECT_EQ(QuoteExecWord("/x/\"q\"\\100%$HOME\n"), "\"/x/\\\"q\\\"\\\\100%%$$HOME\\x0a\"");
  std::string unit = UnitText("/Apps/V.app/Contents/MacOS/Velmora");
  EXPECT_NE(unit.find("\nExecStart=\"/Apps/V.app/Contents/MacOS/Velmora\" vel\n"), std::string::npos);
  EXPECT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos);
  EXPECT_EQ(unit.find("Environment="), std::string::npos);

  // Environment= expands specifiers but no variables: only % is doubled there.
  EXPECT_EQ(QuoteEnvironmentWord("XDG_DATA_HOME=/d a/\"q\"\\100%$HOME\n"),
            "\"XDG_DATA_HOME=/d a/\\\"q\\\"\\\\100%%$HOME\\x0a\"");
  // Environment lines appear only when given, placed directly after [Service] and before
  // ExecStart.
  unit = UnitText("/Apps/V", {"XDG_DATA_HOME=/data home"});
  EXPECT_NE(unit.find("\n[Service]\nEnvironment=\"XDG_DATA_HOME=/data home\"\nExecStart=\"/Apps/V\" vel\n"),
            std::string::npos)
      << unit;
}

}  // namespace
}  // namespace vel::platform
