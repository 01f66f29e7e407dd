/*
 * Stamps and delivers log lines. Logger::print builds each line under its lock and passes it to
 * the chosen LogSink, or to a temporary StderrSink when none is set. daemonLog appends to a file
 * it opens on first use, counts the file's size from fstat plus the bytes it writes, and rotates
 * the file to path.1. LogDiscarded installs that sink when standard error goes nowhere.
 */
#include "daemon/daemonlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/state.h"
#include "lib/base/text.h"

namespace vel::daemon {

namespace {

// Writes as much of `line` as the descriptor takes; returns the bytes written.
size_t writeSome(int fd, std::string_view line) {
  // A short write loops for the rest of the line. EINTR retries; any other error or a zero-byte
  // write stops early.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t StderrSink::Write(std::string_view line) {
  writeSome(STDERR_FILENO, line);
  return line.size();
}

bool daemonLog::open() {
  std::lock_guard lk(mu_);
  return openLocked();
}

bool daemonLog::openLocked() {
  if (f_) return true;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a named pipe with no reader from
  // holding up the open.
  Fd f(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!f) return false;
  struct stat st;
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Starting from st_size makes bytes left by an earlier run count towards the limit.
  size_ = static_cast<uint64_t>(st.st_size);
  f_ = std::move(f);
  return true;
}

size_t daemonLog::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  if (!f_ && !openLocked()) return line.size();
  // The size_ > 0 test lets an oversized line go whole into an empty file. With limit 20 and size
  // 11, a 10-byte line gives 21 and rotates first; a further 10 bytes after it give exactly 20 and
  // stay.
  if (size_ > 0 && size_ + line.size() > limit_) {
    f_.reset();
    std::string older = path_ + ".1";
    bool renamed = ::rename(path_.c_str(), older.c_str()) == 0;
    if (!openLocked()) return line.size();
    // A failed rename means the same file was reopened, so it is emptied instead. If truncation
    // fails too, size_ stays and the next line tries again.
    if (!renamed && ::ftruncate(f_.get(), 0) == 0) size_ = 0;
  }
  size_ += writeSome(f_.get(), line);
  return line.size();
}

void Logger::print(std::string_view message) {
  std::lock_guard lk(mu_);
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string line = LogTimestamp(now);
  line += message;
  if (line.back() != '\n') line += '\n';
  if (sink_) {
    sink_->Write(line);
  } else {
    StderrSink().Write(line);
  }
}

void Logger::setOutput(std::shared_ptr<LogSink> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void Logger::setClock(WallClock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: tasks may log until _exit
  return *l;
}

void logLine(std::string_view message) {
  logger().print(message);
}

bool stderrDiscarded() {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return true;
  if (!S_ISCHR(st.st_mode)) return false;
  struct stat null;
  if (::stat("/dev/null", &null) != 0) return false;
  return st.st_rdev == null.st_rdev;
}

bool LogDiscarded(const std::string& stateDir) {
  if (!stderrDiscarded()) return false;
  logger().setOutput(std::make_shared<daemonLog>(joinPath(stateDir, kDaemonLogFile)));
  return true;
}

}  // namespace vel::daemon
