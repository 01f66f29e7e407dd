/*
 * Resolves HOME and the XDG base-directory variables into the application's folders, and opens
 * folders below a base one name at a time, checking that each is a folder of this user. The
 * constructor computes and canonicalises the home and four base folders once, through Base and
 * Canonical. Every getter then only appends names, and Need turns a missing base into
 * kPathUnavailable. OpenPrivateDir opens each name from the descriptor of the folder above it.
 */
#include "platform/desktop/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/base/file.h"

namespace vel::desktop {

namespace {

std::optional<std::string> Env(const char* name) {
  // An unset variable gives nullopt, while a set but empty one stays an empty string, which
  // Absolute later rejects.
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// `path` with its links resolved when it exists, else as given.
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  // realpath succeeds only for an existing path, so a folder not yet made keeps its spelling
  // unresolved.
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
  // Without a home only an absolute variable yields a folder; e.g. data "/d" and no home gives
  // "/d" while state stays nullopt.
  if (!home) return std::nullopt;
  return Canonical(*home + "/" + std::string(fallback));
}

Result<std::string> Need(const std::optional<std::string>& dir) {
  if (!dir) return fail(Error("unknown home directory", kPathUnavailable));
  return *dir;
}

}  // namespace

XdgVariables XdgVariables::FromEnvironment() {
  return {Env("XDG_DATA_HOME"), Env("XDG_STATE_HOME"), Env("XDG_CACHE_HOME"), Env("XDG_CONFIG_HOME")};
}

PathResolver::PathResolver(std::string identifier, std::optional<std::string> home, XdgVariables xdg)
    : identifier_(std::move(identifier)) {
  // A relative or empty HOME leaves home_ unset, so every defaulted base stays unset as well.
  if (Absolute(home)) home_ = Canonical(*home);
  data_ = Base(xdg.data_home, home_, ".local/share");
  state_ = Base(xdg.state_home, home_, ".local/state");
  cache_ = Base(xdg.cache_home, home_, ".cache");
  config_ = Base(xdg.config_home, home_, ".config");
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

Result<std::string> PathResolver::config_home() const {
  return Need(config_);
}
Result<std::string> PathResolver::autostart_dir() const {
  auto c = config_home();
  if (!c) return c;
  return *c + "/autostart";
}
Result<std::string> PathResolver::user_unit_dir() const {
  auto c = config_home();
  if (!c) return c;
  return *c + "/systemd/user";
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
  // Only bases that are set appear, in this order; config is never included.
  if (data_) env.push_back("XDG_DATA_HOME=" + *data_);
  if (state_) env.push_back("XDG_STATE_HOME=" + *state_);
  if (cache_) env.push_back("XDG_CACHE_HOME=" + *cache_);
  return env;
}

namespace {

// `name` inside the open folder `parent` (shown as `path`), opened as the folder of this user it must be.
Result<Fd> OpenOwnFolder(int parent, const std::string& name, const std::string& path, bool create) {
  // O_NOFOLLOW makes the open fail on a link instead of entering it, and O_DIRECTORY fails it on
  // anything not a folder.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd d(::openat(parent, name.c_str(), kFlags));
  if (!d && errno == ENOENT && create) {
    // EEXIST is accepted because another process may make the folder between the failed open and
    // mkdirat; the second open decides.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error::Sys("mkdir " + path, errno));
    d.reset(::openat(parent, name.c_str(), kFlags));
  }
  if (!d) {
    // errno is saved because fstatat overwrites it; when the entry is a folder or absent, the
    // open's own error is reported.
    int err = errno;
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return fail(Error(path + " is a link, not a folder of this user", kNotOwnFolder));
      if (!S_ISDIR(st.st_mode)) return fail(Error(path + " is not a folder", kNotOwnFolder));
    }
    return fail(Error::Sys("open " + path, err));
  }
  struct stat st;
  if (::fstat(d.get(), &st) != 0) return fail(Error::Sys("stat " + path, errno));
  // Ownership is checked on the opened descriptor, so the folder judged is exactly the one
  // returned.
  if (st.st_uid != ::geteuid()) {
    return fail(
        Error(path + " belongs to another account (uid " + std::to_string(st.st_uid) + ")", kNotOwnFolder));
  }
  // The mask includes the setuid, setgid and sticky bits, so 0755 or 01700 are both reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(d.get(), 0700) != 0)
    return fail(Error::Sys("chmod " + path, errno));
  return d;
}

}  // namespace

Result<Fd> OpenPrivateDir(const std::string& base, std::string_view below, bool create) {
  if (base.empty() || below.empty()) return fail(Error("empty path"));
  if (create) {
    // Only the base is made with MakeDirs and opened following links, being a place the person
    // chose.
    if (auto r = MakeDirs(base); !r) return fail(r.error());
  }
  Fd cur(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return fail(Error::Sys("open " + base, errno));
  std::string path = base;
  size_t pos = 0;
  while (pos < below.size()) {
    size_t end = below.find('/', pos);
    if (end == std::string_view::npos) end = below.size();
    std::string name(below.substr(pos, end - pos));
    pos = end + 1;
    // Empty segments from "a//b" or a trailing "/" are skipped; after the last segment pos passes
    // the size and ends the loop.
    if (name.empty()) continue;
    if (name == "." || name == "..") return fail(Error("not a plain folder name: " + name));
    path = JoinPath(path, name);
    auto next = OpenOwnFolder(cur.get(), name, path, create);
    if (!next) return fail(next.error());
    // cur now holds the child's descriptor, and the next name is opened relative to it.
    cur = std::move(*next);
  }
  return cur;
}

Result<void> MakePrivateDirs(const std::string& base, std::string_view below) {
  auto d = OpenPrivateDir(base, below, true);
  if (!d) return fail(d.error());
  return {};
}

}  // namespace vel::desktop
