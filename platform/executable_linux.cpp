/*
 * Resolves executable paths by reading /proc links with readlink, which adds no terminator, so
 * each result is built from the length it returns. A path ending in the kernel's deleted marker is
 * kept only when a regular file now sits at the trimmed path.
 */
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/executable.h"

namespace vel::platform {

namespace {
constexpr std::string_view kDeleted = " (deleted)";
Error notFound() {
  return Error("cannot find executable path");
}
}  // namespace

Result<std::string> UndeletedPath(std::string path) {
  if (!path.ends_with(kDeleted)) return path;
  path.resize(path.size() - kDeleted.size());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(notFound());
  return path;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // A result that fills the whole buffer may have been cut short, so it counts as not found.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return fail(notFound());
  return UndeletedPath(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace vel::platform

namespace vel::platform {

std::string ProcessExecutable(int pid) {
  if (pid <= 0) return "";
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vel::platform
