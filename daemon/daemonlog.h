// The daemon log: one process-wide logger whose lines carry the local date and time in front.
//
// Lines go to standard error, or, when standard error is discarded (it is /dev/null or cannot be inspected),
// to `daemon.log` in the state directory, which `daemonLog` keeps bounded by moving it to `daemon.log.1`
// before a line would take it past 1 MiB. The log never stops the daemon: a line that cannot be written is
// dropped.
//
// Every line is "<YYYY/MM/DD HH:MM:SS> <message>\n"; the daemon's own messages begin with "native: ".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/fd.h"

namespace vel::daemon {

inline constexpr std::string_view kDaemonLogFile = "daemon.log";
inline constexpr uint64_t kDaemonLogLimit = 1 << 20;  // bytes in daemon.log before it moves to daemon.log.1

// Where whole log lines go. Write is called under the logger's lock, one whole line at a time.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one line; reports the whole line as written.
  virtual size_t Write(std::string_view line) = 0;
};

// Standard error.
class StderrSink : public LogSink {
 public:
  size_t Write(std::string_view line) override;
};

// The rotating file writer: appends to `path` (mode 0600, never through a link, never blocking on the open)
// and, when the file is not empty and a line would take it past `limit`, renames it to `path` + ".1"
// (replacing the older generation) and starts a fresh file. Failures drop the line.
class daemonLog : public LogSink {
 public:
  explicit daemonLog(std::string path, uint64_t limit = kDaemonLogLimit)
      : path_(std::move(path)), limit_(limit) {}
  size_t Write(std::string_view line) override;
  // Opens the file when none is open; true when a regular file is now open.
  bool open();

 private:
  bool openLocked();

  std::mutex mu_;
  std::string path_;
  Fd f_;
  uint64_t size_ = 0;
  uint64_t limit_;
};

// The process-wide logger. Thread-safe: each line is formatted and written whole under one lock.
class Logger {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Writes "<local date and time> <message>\n" (no newline added when the message ends with one).
  void print(std::string_view message);
  // Replaces the destination; null means standard error.
  void setOutput(std::shared_ptr<LogSink> sink);
  // For tests: the clock that stamps lines.
  void setClock(WallClock clock);

 private:
  std::mutex mu_;
  std::shared_ptr<LogSink> sink_;
  WallClock clock_;
};

// The logger every part of the daemon writes to.
Logger& logger();
// Shorthand for logger().print(message).
void logLine(std::string_view message);

// True when standard error is discarded: its status cannot be read, or it is the character device /dev/null.
bool stderrDiscarded();

// Called once by `vel daemon` before anything is logged: when standard error is discarded, sends the
// process-wide logger to a `daemonLog` for `daemon.log` in `stateDir`. True when it did.
bool LogDiscarded(const std::string& stateDir);

}  // namespace vel::daemon
