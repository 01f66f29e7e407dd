/*
 * Tests for three text helpers: Quote must give the same escaped text as Go's strconv.Quote,
 * FormatDuration the same text as Go's Duration.String, and the two timestamp formatters must give
 * the local and UTC forms of one instant.
 */
#include "lib/base/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>

namespace vel {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is three bad bytes
      {"é世😀\xef\xbf\xbd", "\"é世😀\xef\xbf\xbd\""},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},  // format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"sftp\r\n", R"("sftp\r\n")"},
  };
  // Streaming c.out makes a failing case report which expected text it missed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// Below one second the largest unit that fits is used, with a fraction (1100 ns gives 1.1µs). From
// one minute up the text is hours, minutes and seconds, and inner zero fields are kept, as in
// 2h0m0s.
TEST(FormatDuration, MatchesGoDurationString) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1µs"},
      {2200000, "2.2ms"},
      {300000000, "300ms"},
      {1500000000, "1.5s"},
      {3300000000, "3.3s"},
      {60000000000, "1m0s"},
      {4 * 60000000000 + 5000000000, "4m5s"},
      {4 * 60000000000 + 5001000000, "4m5.001s"},
      {5 * 3600000000000 + 6 * 60000000000 + 7001000000, "5h6m7.001s"},
      {8 * 60000000000 + 1, "8m0.000000001s"},
      {2 * 3600000000000, "2h0m0s"},
      {1000, "1µs"},
      {-1000000000, "-1s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // INT64_MAX ns is 9223372036.854775807 s, which is 2562047h47m16.854775807s. INT64_MIN is one
  // nanosecond further out, a magnitude int64 cannot hold as a positive value, so its expected
  // text ends in 808.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
  EXPECT_EQ(FormatDuration(std::chrono::seconds(20)), "20s");
}

// The instant 1700000000 s is 2023-11-14 22:13:20 UTC. POSIX TZ strings give the offset west of
// UTC, so IST-5:30 means UTC+5:30 (03:43:20 the next day) and PST8 means UTC-8 (14:13:20).
TEST(Timestamps, LogPrefixAndUTCMillis) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1700000000)) + milliseconds(123);
  // TZ is process-wide, so its old value is kept here and put back at the end, leaving later tests
  // in the same process unaffected.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::string prefix;
  } cases[] = {
      {"UTC0", "2023/11/14 22:13:20 "},
      {"IST-5:30", "2023/11/15 03:43:20 "},
      {"PST8", "2023/11/14 14:13:20 "},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset makes the C library read TZ again; without it the local conversion can keep using the
    // previous zone.
    tzset();
    EXPECT_EQ(LogTimestamp(t), c.prefix) << c.tz;
    // The UTC form must not move with TZ and always carries three millisecond digits.
    EXPECT_EQ(FormatUTCMillis(t), "2023-11-14T22:13:20.123Z");
  }
  EXPECT_EQ(FormatUTCMillis(system_clock::time_point(seconds(1700000000))), "2023-11-14T22:13:20.000Z");
  setenv("TZ", "UTC0", 1);
  tzset();
  // One nanosecond before a whole second still prints :19, so the log prefix drops the fraction
  // instead of rounding it up.
  EXPECT_EQ(LogTimestamp(system_clock::time_point(seconds(1700000000)) - nanoseconds(1)),
            "2023/11/14 22:13:19 ");
  // TZ is removed when it had no value before, and otherwise restored to its saved text.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vel
