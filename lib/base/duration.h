// Durations written the way the system's messages write them: "1m0s", "5s", "1.5s", "200ms", "0s".
#pragma once

#include <string>

#include "lib/base/context.h"

namespace vel {

// Hours, minutes and seconds ("1h2m3.5s", "1m0s") from one second up; a single unit below ("250ms",
// "1.5µs", "3ns"); "0s" for zero. Fractions carry no trailing zeros.
std::string FormatDuration(Duration d);

}  // namespace vel
