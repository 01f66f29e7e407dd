// Texts in the forms that our logs, messages and peers use (the conventions of Go's standard library):
//
//   Quote("a\"b\n\xff")              -> "\"a\\\"b\\n\\xff\""      (strconv.Quote, the %q verb)
//   FormatDuration(90s)              -> "1m30s"                  (time.Duration.String)
//   LogTimestamp(now)                -> "2026/01/02 15:04:05 "   (the standard log line prefix, local time)
//   FormatUTCMillis(now)             -> "2026-01-02T15:04:05.123Z"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/duration.h"  // FormatDuration

namespace vel {

// Double-quoted with backslash escapes: printable runes kept, \a \b \f \n \r \t \v, \" and \\, \xNN for bytes
// that are not valid UTF-8 and for other ASCII controls, \uNNNN or \UNNNNNNNN for other unprintable runes.
std::string Quote(std::string_view s);

// True for runes that Quote keeps as they are: letters, marks, numbers, punctuation, symbols and the ASCII
// space.
bool IsPrint(char32_t r);

// "YYYY/MM/DD hh:mm:ss " in local time, the prefix of a log line.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDThh:mm:ss.mmmZ" in UTC, milliseconds always written.
std::string FormatUTCMillis(std::chrono::system_clock::time_point t);

}  // namespace vel
