#include "daemon/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "lib/crypto/openssh.h"

namespace vel::daemon {

namespace {

std::mutex fault_mu;
std::function<Result<void>(testing::ReplaceStep, const std::string&)> fault_hook;

Result<void> fault(testing::ReplaceStep step, const std::string& tmp) {
  std::function<Result<void>(testing::ReplaceStep, const std::string&)> hook;
  {
    std::lock_guard lk(fault_mu);
    hook = fault_hook;
  }
  if (hook) return hook(step, tmp);
  return {};
}

Error notOwnerOnly(const std::string& dir) {
  return RecoveryRequired("Code state " + dir + " must be an owner-only directory of this user");
}

// mkdir of one path with mode 0700; an existing entry is left for the caller to inspect.
Result<void> mkdirOne(const std::string& p) {
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail(Error::Sys("mkdir " + p, errno));
}

// Makes missing parents of `dir` and `dir` itself with mode 0700.
Result<void> mkdirAll(const std::string& dir) {
  if (dir.empty()) return fail(Error::Sys("mkdir", ENOENT));
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] != '/' || dir[i - 1] == '/') continue;
    std::string parent = dir.substr(0, i);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(Error::Sys("mkdir " + parent, ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(Error::Sys("stat " + parent, errno));
    if (auto r = mkdirOne(parent); !r) return r;
  }
  return mkdirOne(dir);
}

// Writes all of `data` to fd.
Result<void> writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys("write " + what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string randomDigits() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // The kernel's source is always there on supported systems; a counter still keeps names apart in-process.
    static std::atomic<uint64_t> counter{0};
    v = static_cast<uint64_t>(::getpid()) * 1000003u + counter.fetch_add(1);
  }
  return std::to_string(v);
}

// The names in the open directory `dirfd` but "." and "..", read through a descriptor of their own.
Result<std::vector<std::string>> namesIn(int dirfd, const std::string& shown) {
  int lfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (lfd < 0) return fail(Error::Sys("dup " + shown, errno));
  DIR* d = ::fdopendir(lfd);
  if (!d) {
    int e = errno;
    ::close(lfd);
    return fail(Error::Sys("fdopendir " + shown, e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return fail(Error::Sys("readdir " + shown, errno));
  return names;
}

// Removes the entry `name` of the open directory `dirfd` and, for a directory, everything under it. Links are
// removed themselves, never followed: directories are entered only through O_NOFOLLOW|O_DIRECTORY.
Result<void> removeAllAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(Error::Sys("unlinkat " + shown, errno));
  Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    if (errno == ENOENT) return {};
    return fail(Error::Sys("open " + shown, errno));
  }
  auto names = namesIn(sub.get(), shown);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    if (auto r = removeAllAt(sub.get(), n, joinPath(shown, n)); !r) return r;
  }
  sub.reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return fail(Error::Sys("unlinkat " + shown, errno));
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

namespace testing {
void setReplaceFault(std::function<Result<void>(ReplaceStep, const std::string&)> hook) {
  std::lock_guard lk(fault_mu);
  fault_hook = std::move(hook);
}
}  // namespace testing

std::string State::path(std::string_view name) const {
  return joinPath(dir, name);
}

Result<void> private_(const std::string& dir) {
  if (auto r = mkdirAll(dir); !r) return r;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::Sys("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::getuid()) {
    return fail(notOwnerOnly(dir));
  }
  return {};
}

Result<State> openState(const Context& ctx, const std::string& dir, const StateTimes& times) {
  if (auto r = private_(dir); !r) return fail(r.error());
  State s;
  s.dir = dir;
  std::string lockPath = s.path(kLockFile);
  Fd f(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return fail(Error::Sys("open " + lockPath, errno));
  for (int attempt = 1;; ++attempt) {
    if (::flock(f.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::Sys("flock " + lockPath, errno));
    if (attempt >= times.lock_attempts) return fail(Error("native: another vel daemon owns " + dir));
    if (auto r = ctx.sleep(times.lock_retry); !r) return fail(r.error());
  }
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(f.get(), 0) != 0) return fail(Error::Sys("truncate " + lockPath, errno));
  if (::pwrite(f.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return fail(Error::Sys("write " + lockPath, errno ? errno : EIO));
  }
  s.lock = std::move(f);
  return s;
}

Result<State> State::device(std::string_view id, const std::vector<std::string>& stored) const {
  // The id names a directory: refuse anything that is not one plain path component.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return fail(Error("invalid device id"));
  }
  std::string devices = path(kDevicesDir);
  if (auto r = private_(devices); !r) return fail(r.error());
  Fd dfd(::open(devices.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return fail(Error::Sys("open " + devices, errno));
  auto names = namesIn(dfd.get(), devices);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    if (n == id || std::find(stored.begin(), stored.end(), n) != stored.end()) continue;
    if (auto r = removeAllAt(dfd.get(), n, joinPath(devices, n)); !r) return fail(r.error());
  }
  State dev;
  dev.dir = joinPath(devices, id);
  if (auto r = private_(dev.dir); !r) return fail(r.error());
  return dev;
}

Result<crypto::Ed25519Key> State::hostKey(bool registered) const {
  auto text = readPrivate(dir, kHostKeyFile, kHostKeyLimit);
  if (!text) {
    if (!is_errno(text.error(), ENOENT)) {
      return fail(RecoveryRequired("the SSH host key is unreadable: " + text.error().message()));
    }
    if (registered) return fail(RecoveryRequired("the registered SSH host key is missing"));
    auto key = crypto::Ed25519Key::Generate();
    if (auto r = replace(dir, kHostKeyFile, crypto::OpensshPrivateKey(key, ""), 0600); !r)
      return fail(r.error());
    return key;
  }
  auto parsed = crypto::ParseOpensshPrivateKey(*text);
  if (!parsed) return fail(RecoveryRequired("the SSH host key is unreadable: " + parsed.error().message()));
  return std::move(parsed->key);
}

Result<void> syncDir(const std::string& dir) {
  Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f) return fail(Error::Sys("open " + dir, errno));
  if (::fsync(f.get()) != 0) return fail(Error::Sys("sync " + dir, errno));
  return {};
}

Result<void> replace(const std::string& dir, std::string_view name, std::string_view data, mode_t mode) {
  std::string tmp;
  Fd f;
  for (int i = 0; i < 100 && !f; ++i) {
    tmp = joinPath(dir, ".pending-" + randomDigits());
    f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f && errno != EEXIST) return fail(Error::Sys("open " + tmp, errno));
  }
  if (!f) return fail(Error::Sys("open " + tmp, EEXIST));
  bool renamed = false;
  // The temporary name goes on every way out but a successful rename.
  struct Cleanup {
    const std::string& path;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{tmp, renamed};

  Result<void> r = writeAll(f.get(), data, tmp);
  if (r && ::fchmod(f.get(), mode) != 0) r = fail(Error::Sys("chmod " + tmp, errno));
  if (r && ::fsync(f.get()) != 0) r = fail(Error::Sys("sync " + tmp, errno));
  int fd = f.release();
  if (::close(fd) != 0 && r) r = fail(Error::Sys("close " + tmp, errno));
  if (!r) return r;
  if (auto h = fault(testing::ReplaceStep::Written, tmp); !h) return h;

  std::string target = joinPath(dir, name);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(Error::Sys("rename " + tmp + " " + target, errno));
  renamed = true;
  return syncDir(dir);
}

Result<mode_t> owned(int fd, FileKind kind) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error("not owned"));
  mode_t want = kind == FileKind::Directory ? S_IFDIR : S_IFREG;
  if ((st.st_mode & S_IFMT) != want || st.st_uid != ::getuid()) return fail(Error("not owned"));
  return static_cast<mode_t>(st.st_mode & 07777);
}

Result<std::string> readAt(int dirfd, std::string_view name, size_t limit, const FileTest& test) {
  std::string n(name);
  Fd f(::openat(dirfd, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return fail(Error::Sys("open " + n, errno));
  struct stat st;
  auto bits = owned(f.get(), FileKind::Regular);
  if (!bits || ::fstat(f.get(), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit ||
      !test(*bits, st.st_nlink)) {
    return fail(Error("not a bounded private file"));
  }
  std::string out;
  out.resize(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t k = ::read(f.get(), out.data() + got, out.size() - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(Error("unreadable"));
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  if (got > limit) return fail(Error("unreadable"));
  out.resize(got);
  return out;
}

Result<std::string> readPrivate(const std::string& dir, std::string_view name, size_t limit) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return fail(Error::Sys("open " + dir, errno));
  auto bits = owned(d.get(), FileKind::Directory);
  if (!bits || (*bits & 077) != 0) return fail(Error("not an owner-only directory"));
  return readAt(d.get(), name, limit, [](mode_t perm, nlink_t) { return (perm & 077) == 0; });
}

}  // namespace vel::daemon
