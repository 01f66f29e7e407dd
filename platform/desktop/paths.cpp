#include "platform/desktop/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vel::desktop {

PathResolver::PathResolver(std::string identifier, std::optional<std::string> home)
    : identifier_(std::move(identifier)) {
  if (home && !home->empty() && (*home)[0] == '/') {
    char buf[PATH_MAX];
    if (::realpath(home->c_str(), buf)) {
      home_ = std::string(buf);
    } else {
      home_ = *home;
    }
  }
}

PathResolver PathResolver::FromEnvironment(std::string identifier) {
  const char* h = std::getenv("HOME");
  return PathResolver(std::move(identifier), h ? std::optional<std::string>(h) : std::nullopt);
}

Result<std::string> PathResolver::home_dir() const {
  if (!home_) return fail(Error("unknown home directory", kPathUnavailable));
  return *home_;
}

Result<std::string> PathResolver::app_data_dir() const {
  auto h = home_dir();
  if (!h) return h;
  return *h + "/Library/Application Support/" + identifier_;
}

Result<std::string> PathResolver::app_log_dir() const {
  auto h = home_dir();
  if (!h) return h;
  return *h + "/Library/Logs/" + identifier_;
}

Result<void> MakePrivateDirs(const std::string& dir) {
  if (dir.empty()) return fail(Error("empty path"));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::Sys("mkdir " + part, errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::Sys("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error(dir + " is not a directory"));
  return {};
}

}  // namespace vel::desktop
