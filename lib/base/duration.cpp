/*
 * Formats a signed nanosecond duration as text: one scaled unit below a second, hours, minutes and
 * fractional seconds from a second up, with a leading minus for negatives.
 */
#include "lib/base/duration.h"

#include <cstdint>

namespace vel {
namespace {

// "<whole>[.<frac>]" of v / 10^digits with trailing zeros of the fraction removed.
std::string Fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; i++) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores leading zeros dropped by to_string: v 1005 with 3 digits gives frac 5, then "005",
    // so "1.005".
    f.insert(0, size_t(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic keeps the most negative count from overflowing.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + Fixed(u, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // Minutes are written whenever hours are, so 3600 s prints "1h0m0s".
  out += Fixed(s * 1000000000 + frac, 9) + "s";
  return out;
}

}  // namespace vel
