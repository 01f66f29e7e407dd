/*
 * Checks FormatDuration against a table that covers zero, single units from nanoseconds to
 * seconds, fractions such as 1100ns as "1.1µs", and negative values with a leading minus; from one
 * minute up, every smaller unit down to seconds is printed even when it is zero.
 */
#include "lib/base/duration.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    const char* want;
  };
  for (auto& c : std::vector<Case>{{0s, "0s"},
                                   {1ns, "1ns"},
                                   {1100ns, "1.1µs"},
                                   {2200us, "2.2ms"},
                                   {200ms, "200ms"},
                                   {1s, "1s"},
                                   {1500ms, "1.5s"},
                                   {5s, "5s"},
                                   {60s, "1m0s"},
                                   {65s, "1m5s"},
                                   {300s, "5m0s"},
                                   {3600s, "1h0m0s"},
                                   {3723500ms, "1h2m3.5s"},
                                   {-60s, "-1m0s"}}) {
    // EXPECT_EQ goes on after a mismatch, so one run reports every failing row.
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace vel
