// The connection diagnostics log: `connection.log` in the application's log folder, one line per failure
// code met while the application sets itself up, signs in and keeps remote access and the code service
// running. A line is "<UTC time with milliseconds> <version> <kind> <code>"; only validated codes (1 to 80
// bytes of 0-9, a-z, "_") are ever written, so no message text, path or identifier reaches the file. Each
// accepted entry is also echoed to standard error as "<kind>: <code>". The file moves to `connection.log.1`
// once it is 262,144 bytes or larger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vel::velmora::diagnostics {

inline constexpr uint64_t kRotateAt = 262144;  // bytes
inline constexpr const char* kVersion = "0.3.2";

// Fills the process-wide log slot with `dir`/connection.log; a second call changes nothing.
void install(const std::string& dir);
// The installed file path, or none before `install`.
std::optional<std::string> path();
// Appends one entry; never fails towards the caller.
void record(const std::string& kind, const std::string& code);

// The line's time field for a number of milliseconds since 1970-01-01 UTC.
std::string format_time(uint64_t ms);

}  // namespace vel::velmora::diagnostics
