/*
 * Keeps the daemon's state directory: it checks or creates owner-only directories, takes the
 * single-daemon lock, prunes the per-device directories, loads or makes the SSH host key, reads
 * bounded private files and stamps files so a cached answer can be kept. openState runs private_
 * before it creates or locks daemon.lock, so a refused directory gets nothing written into it.
 * device lists `devices` through namesIn and deletes unlisted entries with removeAllAt, working by
 * descriptor from one directory opened without following links. hostKey and readJSON read through
 * readPrivate, which checks the directory and then hands the file test to readAt. Every FileStamps
 * shares one process-wide clock shift that only tests move.
 */
#include "daemon/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include "lib/crypto/openssh.h"

namespace vel::daemon {

namespace {

// The error private_ returns when the directory exists but fails the owner-only check.
Error notOwnerOnly(const std::string& dir) {
  return RecoveryRequired("Code state " + dir + " must be an owner-only directory of this user");
}

// The names in the open directory `dirfd` but "." and "..", read through a descriptor of their own.
Result<std::vector<std::string>> namesIn(int dirfd, const std::string& shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // listed and the caller's dirfd stays open for the unlinkat calls that follow.
  int lfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (lfd < 0) return fail(Error::Sys("dup " + shown, errno));
  DIR* d = ::fdopendir(lfd);
  if (!d) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(lfd);
    return fail(Error::Sys("fdopendir " + shown, e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is cleared before each call to
  // tell the two apart.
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
  // A plain unlink removes files and links, including a link to a directory, without following
  // them. ENOENT means the entry is already gone and counts as success.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // A directory makes unlinkat fail with EISDIR on Linux and EPERM elsewhere under POSIX. Only
  // then is it entered.
  if (errno != EISDIR && errno != EPERM) return fail(Error::Sys("unlinkat " + shown, errno));
  // If the entry was swapped for a link since the unlink attempt, O_NOFOLLOW makes this open fail
  // instead of entering the link's target.
  Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    if (errno == ENOENT) return {};
    return fail(Error::Sys("open " + shown, errno));
  }
  auto names = namesIn(sub.get(), shown);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    // The shown path grows with each level (for example devices/gone/deep), so an error names the
    // exact entry that failed.
    if (auto r = removeAllAt(sub.get(), n, joinPath(shown, n)); !r) return r;
  }
  sub.reset();
  // AT_REMOVEDIR removes only an empty directory, so this runs after every entry below has been
  // removed.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return fail(Error::Sys("unlinkat " + shown, errno));
}

}  // namespace

std::string State::path(std::string_view name) const {
  return joinPath(dir, name);
}

// A failure to check passes on its own error. Only a "no" answer from IsPrivateDir becomes the
// recovery-required error.
Result<void> private_(const std::string& dir) {
  if (auto r = MakeDirs(dir); !r) return r;
  auto ok = IsPrivateDir(dir);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(notOwnerOnly(dir));
  return {};
}

Result<State> openState(const Context& ctx, const std::string& dir, const StateTimes& times) {
  if (auto r = private_(dir); !r) return fail(r.error());
  State s;
  s.dir = dir;
  std::string lockPath = s.path(kLockFile);
  // O_NOFOLLOW refuses a link planted as the lock file. The mode 0600 applies only when the file
  // is created here.
  Fd f(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return fail(Error::Sys("open " + lockPath, errno));
  // With the defaults, 11 tries and 10 sleeps of 50 ms give about 500 ms. The 11th failure returns
  // before sleeping. EINTR counts as a try.
  for (int attempt = 1;; ++attempt) {
    if (::flock(f.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::Sys("flock " + lockPath, errno));
    if (attempt >= times.lock_attempts) return fail(Error("native: another vel daemon owns " + dir));
    // A canceled context ends the wait with the sleep's own error.
    if (auto r = ctx.sleep(times.lock_retry); !r) return fail(r.error());
  }
  std::string pid = std::to_string(::getpid());
  // Truncating before writing at offset 0 drops longer stale content. For example, a pid of "4711"
  // written over "stale" would otherwise leave "4711e".
  if (::ftruncate(f.get(), 0) != 0) return fail(Error::Sys("truncate " + lockPath, errno));
  if (::pwrite(f.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // A short write that leaves errno at 0 is reported as EIO.
    return fail(Error::Sys("write " + lockPath, errno ? errno : EIO));
  }
  // The lock stays held as long as the returned handle owns this descriptor.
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
  // private_ refuses a `devices` that is a link, so nothing below is ever pruned through one.
  if (auto r = private_(devices); !r) return fail(r.error());
  Fd dfd(::open(devices.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return fail(Error::Sys("open " + devices, errno));
  auto names = namesIn(dfd.get(), devices);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    // Only `id` and the stored ids survive. Plain files and links are removed like stale device
    // directories.
    if (n == id || std::find(stored.begin(), stored.end(), n) != stored.end()) continue;
    if (auto r = removeAllAt(dfd.get(), n, joinPath(devices, n)); !r) return fail(r.error());
  }
  State dev;
  dev.dir = joinPath(devices, id);
  // This creates the directory for a new id with mode 0700.
  if (auto r = private_(dev.dir); !r) return fail(r.error());
  return dev;
}

Result<crypto::Ed25519Key> State::hostKey(bool registered) const {
  auto text = readPrivate(dir, kHostKeyFile, kHostKeyLimit);
  if (!text) {
    // Any read failure other than ENOENT (wrong mode, a link, too large) is a recovery error, and
    // the file is never overwritten.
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

Result<std::string> readAt(int dirfd, std::string_view name, size_t limit, const FileTest& test) {
  auto r = ReadPrivateAt(dirfd, std::string(name), {.limit = limit, .test = test});
  if (r) return r;
  // ReadPrivateAt's failure kinds are collapsed into two messages. Open errors such as ENOENT or
  // ELOOP pass through unchanged.
  if (is(r.error(), kUnreadable)) return fail(Error("unreadable"));
  if (is(r.error(), kNotRegularFile) || is(r.error(), kNotOwned) || is(r.error(), kRefusedFile) ||
      is(r.error(), kFileTooLarge)) {
    return fail(Error("not a bounded private file"));
  }
  return r;  // the open's own error
}

namespace {

int64_t Nanos(const timespec& t) {
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// File times come from a clock read once a tick (up to 10 ms behind): a margin well past that.
constexpr int64_t kStampMargin = 100'000'000;
// An offset added to every FileStamps' clock reading. AdvanceClockForTest is the only thing that
// changes it.
std::atomic<int64_t> stampClockShift{0};

std::optional<FileStamps::Stamp> StampOf(const std::string& path) {
  struct stat st;
  // lstat stamps a link itself, not its target. A path that cannot be statted has no stamp.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamps::Stamp{st.st_dev, st.st_ino,   st.st_size,        st.st_mode,
                           st.st_uid, st.st_nlink, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

}  // namespace

FileStamps::FileStamps() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  taken_ = Nanos(now) + stampClockShift.load();
}

void FileStamps::AdvanceClockForTest(std::chrono::nanoseconds d) {
  stampClockShift += d.count();
}

void FileStamps::add(const std::string& path) {
  auto st = StampOf(path);
  // With taken_ = T, a file changed at T−50 ms lies inside the 100 ms margin and makes the answer
  // unkeepable. Its stamp is still recorded. A file that cannot be stamped is not recorded.
  if (!st || std::max(st->mtime, st->ctime) > taken_ - kStampMargin) ok_ = false;
  if (st) files_.emplace_back(path, *st);
}

bool FileStamps::same() const {
  if (!ok_) return false;
  for (const auto& [path, st] : files_) {
    auto now = StampOf(path);
    // A file that has vanished, or whose stamp differs in any field, means the answer must be
    // computed again.
    if (!now || !(*now == st)) return false;
  }
  return true;
}

Result<std::string> readPrivate(const std::string& dir, std::string_view name, size_t limit) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return fail(Error::Sys("open " + dir, errno));
  auto bits = owned(d.get(), FileKind::Directory);
  // Any group or other bit fails; a directory at 0710, for example, is refused.
  if (!bits || (*bits & 077) != 0) return fail(Error("not an owner-only directory"));
  return readAt(d.get(), name, limit, [](mode_t perm, nlink_t) { return (perm & 077) == 0; });
}

}  // namespace vel::daemon
