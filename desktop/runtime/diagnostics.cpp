/*
 * Writes diagnostic entries. `record` checks the code, echoes it to standard error, then takes the
 * process-wide mutex and appends a timestamped line to the path fixed by `install`, first rotating
 * the file once it has reached kRotateAt bytes. Before `install` runs, entries reach standard
 * error only, and a failed append is reported there as diagnostic_log_unavailable.
 */
#include "desktop/runtime/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "desktop/runtime/clock.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::diagnostics {

namespace {

struct Slot {
  desktop::NamedMutex mu{"diagnostic log mutex"};
  std::optional<std::string> path;
};

Slot& Log() {
  static Slot* slot = new Slot;  // lives until exit; records may come from any thread at any time
  return *slot;
}

bool ValidCode(const std::string& code) {
  if (code.empty() || code.size() > 80) return false;
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool Append(const std::string& file, const std::string& line) {
  size_t slash = file.rfind('/');
  // A path with no slash, or whose only slash is the leading one, has no folder to create and is
  // refused.
  if (slash == std::string::npos || slash == 0) return false;
  std::string dir = file.substr(0, slash);
  if (!MakeDirs(dir)) return false;
  struct stat st;
  // Only a regular file is rotated. 262,144 bytes or more moves it to ".1", and the rename
  // replaces any earlier ".1", so one older generation is kept.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= kRotateAt) {
    if (::rename(file.c_str(), (file + ".1").c_str()) != 0) return false;
  }
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, and O_APPEND puts every write
  // at the current end of the file.
  Fd f(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!f) return false;
  std::string_view rest = line;
  // `write` can take fewer bytes than asked, or be interrupted by a signal, so the loop resumes
  // with the unwritten rest.
  while (!rest.empty()) {
    ssize_t n = ::write(f.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // A failing `close` counts as a failed append too.
  return ::close(f.release()) == 0;
}

}  // namespace

std::string format_time(uint64_t ms) {
  // Days to a civil date in the proleptic Gregorian calendar (eras of 400 years, years starting in March).
  int64_t days = static_cast<int64_t>(ms / 86400000);
  uint64_t rest = ms % 86400000;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(
      buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%03lluZ", static_cast<long long>(y),
      static_cast<long long>(m), static_cast<long long>(d), static_cast<unsigned long long>(rest / 3600000),
      static_cast<unsigned long long>(rest / 60000 % 60), static_cast<unsigned long long>(rest / 1000 % 60),
      static_cast<unsigned long long>(rest % 1000));
  return buf;
}

void install(const std::string& dir) {
  auto& log = Log();
  auto g = log.mu.lock_or_die();
  // Only the first call sets the path; later directories are ignored.
  if (!log.path) log.path = JoinPath(dir, "connection.log");
}

std::optional<std::string> path() {
  auto& log = Log();
  auto g = log.mu.lock_or_die();
  return log.path;
}

void record(const std::string& kind, const std::string& code) {
  // An invalid code is dropped entirely, even from standard error.
  if (!ValidCode(code)) return;
  WriteStderr(kind + ": " + code + "\n");
  auto& log = Log();
  auto g = log.mu.lock_or_die();
  if (!log.path) return;
  // The time is read under the mutex, so lines reach the file in the order of their timestamps.
  std::string line = format_time(clock::wall_ms()) + " " + kVersion + " " + kind + " " + code + "\n";
  if (!Append(*log.path, line)) WriteStderr("diagnostic_log_unavailable\n");
}

}  // namespace vel::velmora::diagnostics
