/*
 * Reads /proc/<pid>/stat for the short name and the parent, then /proc/<pid>/cmdline, split at NUL
 * bytes, for the arguments. Any failure with stat returns the default ProcessInfo, while a failure
 * with cmdline only leaves the arguments empty.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/fd.h"
#include "platform/procinfo.h"

namespace vel::platform {

namespace {

// Reads a small /proc file whole.
bool readProc(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // Once more than 1 MiB has been read, it stops and keeps what it has.
    if (out.size() > (1u << 20)) return true;  // argument areas are bounded well below this
  }
}

}  // namespace

ProcessInfo process(int pid) {
  ProcessInfo info;
  std::string stat;
  if (pid <= 0 || !readProc("/proc/" + std::to_string(pid) + "/stat", stat)) return info;
  // "pid (comm) state ppid ...": comm may itself hold ")" and blanks, so the last ")" ends it.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return info;
  // With "12 (a) b) S 1", open is 3 and close is 8, so the name is "a) b".
  std::string name = stat.substr(open + 1, close - open - 1);
  size_t p = close + 1;
  auto field = [&]() -> std::string {
    while (p < stat.size() && stat[p] == ' ') ++p;
    size_t s = p;
    while (p < stat.size() && stat[p] != ' ') ++p;
    return stat.substr(s, p - s);
  };
  field();  // state
  std::string ppid = field();
  // A missing or non-numeric parent field makes stoi throw, and the whole result is then
  // discarded.
  try {
    info.ppid = std::stoi(ppid);
  } catch (...) {
    return ProcessInfo{};
  }
  info.name = std::move(name);
  std::string cmdline;
  if (readProc("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) {
    size_t s = 0;
    while (s < cmdline.size()) {
      // Each argument ends in a NUL, so a trailing NUL adds no empty argument, and a last argument
      // without one runs to the end.
      size_t e = cmdline.find('\0', s);
      if (e == std::string::npos) e = cmdline.size();
      info.args.push_back(cmdline.substr(s, e - s));
      s = e + 1;
    }
  }
  return info;
}

}  // namespace vel::platform
