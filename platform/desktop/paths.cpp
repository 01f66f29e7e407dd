#include "platform/desktop/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vel::desktop {

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// `path` with its links resolved when it exists, else as given.
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return std::string(buf);
  return path;
}

bool Absolute(const std::optional<std::string>& v) {
  return v && !v->empty() && (*v)[0] == '/';
}

// The base folder: the variable when it is absolute, else the default under the home folder.
std::optional<std::string> Base(const std::optional<std::string>& var, const std::optional<std::string>& home,
                                std::string_view fallback) {
  if (Absolute(var)) return Canonical(*var);
  if (!home) return std::nullopt;
  return Canonical(*home + "/" + std::string(fallback));
}

Result<std::string> Need(const std::optional<std::string>& dir) {
  if (!dir) return fail(Error("unknown home directory", kPathUnavailable));
  return *dir;
}

}  // namespace

XdgVariables XdgVariables::FromEnvironment() {
  return {Env("XDG_DATA_HOME"), Env("XDG_STATE_HOME"), Env("XDG_CACHE_HOME")};
}

PathResolver::PathResolver(std::string identifier, std::optional<std::string> home, XdgVariables xdg)
    : identifier_(std::move(identifier)) {
  if (Absolute(home)) home_ = Canonical(*home);
  data_ = Base(xdg.data_home, home_, ".local/share");
  state_ = Base(xdg.state_home, home_, ".local/state");
  cache_ = Base(xdg.cache_home, home_, ".cache");
}

PathResolver PathResolver::FromEnvironment(std::string identifier) {
  return PathResolver(std::move(identifier), Env("HOME"), XdgVariables::FromEnvironment());
}

Result<std::string> PathResolver::home_dir() const {
  return Need(home_);
}
Result<std::string> PathResolver::data_home() const {
  return Need(data_);
}
Result<std::string> PathResolver::state_home() const {
  return Need(state_);
}
Result<std::string> PathResolver::cache_home() const {
  return Need(cache_);
}

Result<std::string> PathResolver::data_dir(std::string_view name) const {
  auto d = data_home();
  if (!d) return d;
  return *d + "/" + std::string(name);
}

Result<std::string> PathResolver::app_data_dir() const {
  return data_dir(identifier_);
}

Result<std::string> PathResolver::app_log_dir() const {
  auto s = state_home();
  if (!s) return s;
  return *s + "/" + identifier_ + "/logs";
}

Result<std::string> PathResolver::app_cache_dir() const {
  auto c = cache_home();
  if (!c) return c;
  return *c + "/" + identifier_;
}

std::vector<std::string> PathResolver::environment() const {
  std::vector<std::string> env;
  if (data_) env.push_back("XDG_DATA_HOME=" + *data_);
  if (state_) env.push_back("XDG_STATE_HOME=" + *state_);
  if (cache_) env.push_back("XDG_CACHE_HOME=" + *cache_);
  return env;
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
