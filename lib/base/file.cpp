/*
 * Implements bounded reads and atomic replacement of private files. Each read checks the
 * descriptor's status, then passes a first buffer size to readFrom, which reads with pread from
 * offset 0 and grows the buffer until end of file or limit + 1 bytes. ReplaceFile routes every
 * write, sync and rename through an Env, so each step can fail on demand, and ends with SyncDir.
 * Env methods return an errno, not an Error, so each caller writes its own message.
 */
#include "lib/base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "lib/base/fd.h"

namespace vel {

namespace {

// The first read of a file whose status gives no size (a file of /proc, say) and the least a buffer grows by.
constexpr size_t kMinRead = 4096;

// Returns 64 bits as decimal digits for temporary names; if getrandom returns short, the process
// id and a per-process counter are used instead.
std::string randomDigits() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // The kernel's source is always there on supported systems; a counter still keeps names apart in-process.
    static std::atomic<uint64_t> counter{0};
    v = static_cast<uint64_t>(::getpid()) * 1000003u + counter.fetch_add(1);
  }
  return std::to_string(v);
}

Result<void> mkdirOne(const std::string& p) {
  // EEXIST counts as success, so making an existing path again passes.
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail(Error::Sys("mkdir " + p, errno));
}

// Reads from offset 0 into a buffer of `first` bytes that grows while the file is longer, up to limit + 1
// bytes, so that a file past the limit shows.
Result<std::string> readFrom(int fd, size_t first, size_t limit) {
  // One byte past the limit lets an oversized file show itself. SIZE_MAX has no room for one more,
  // so it stays as it is.
  const size_t most = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  // At least one byte, so the loop reads even when `first` is 0.
  out.resize(std::min(std::max<size_t>(first, 1), most));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= most) break;
      // Growth is at least kMinRead and at least doubles the size: a /proc file starts at 4096,
      // then 8192, then 16384, each capped at `most`.
      size_t grown = out.size() + std::max(out.size(), kMinRead);
      out.resize(std::min(grown, most));
    }
    // Reading at offset `got` starts at byte 0 whatever the descriptor's position is, and leaves
    // that position unchanged. A descriptor without offsets, such as a pipe, fails with ESPIPE.
    ssize_t k = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys("read", errno).with_kind(kUnreadable));
    }
    // A zero-byte read is end of file.
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  // `got` can exceed `limit` only when all limit + 1 bytes were read.
  if (got > limit) return fail(Error("larger than " + std::to_string(limit) + " bytes", kUnreadable));
  out.resize(got);
  return out;
}

}  // namespace

// ---- Env ----

Env& Env::Default() {
  // Built on first use and shared by every caller.
  static Env env;
  return env;
}

int Env::Write(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write returns a count less than the size; the loop writes the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already written stay written; only the errno is reported.
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int Env::Sync(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

int Env::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Env::Truncate(int fd, off_t size) {
  // An ftruncate interrupted by a signal is retried until it succeeds or fails otherwise.
  for (;;) {
    if (::ftruncate(fd, size) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// ---- reading ----

Result<mode_t> Owned(int fd, FileKind kind, uid_t owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::Of(kNotOwned));
  // Only a directory or a regular file can match; a socket or a pipe is refused.
  mode_t want = kind == FileKind::Directory ? S_IFDIR : S_IFREG;
  if ((st.st_mode & S_IFMT) != want || st.st_uid != owner) return fail(Error::Of(kNotOwned));
  // Keeps the permission, set-id and sticky bits and drops the type bits.
  return static_cast<mode_t>(st.st_mode & 07777);
}

Result<std::string> ReadPrivateAt(int dirfd, const std::string& name, const PrivateRead& opts) {
  // O_NOFOLLOW makes a final link fail with ELOOP. O_NONBLOCK keeps the open of a named pipe from
  // waiting for a writer.
  Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!f) return fail(Error::Sys("open " + name, errno));
  struct stat st;
  // Status comes from the open descriptor, so the checks and the read concern the same file.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error::Of(kNotRegularFile));
  if (st.st_uid != opts.owner) return fail(Error::Of(kNotOwned));
  if (opts.test && !opts.test(static_cast<mode_t>(st.st_mode & 07777), st.st_nlink))
    return fail(Error::Of(kRefusedFile));
  // The status size is checked before any read; a file that grows afterwards is caught by readFrom
  // as kUnreadable.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > opts.limit)
    return fail(Error("larger than " + std::to_string(opts.limit) + " bytes", kFileTooLarge));
  // One byte past the size, so that the read that finds the end needs no growth.
  return readFrom(f.get(), static_cast<size_t>(st.st_size) + 1, opts.limit);
}

Result<std::string> ReadAll(int fd, size_t limit) {
  struct stat st;
  size_t first = kMinRead;
  // /proc files report size 0, so they start at kMinRead.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) first = static_cast<size_t>(st.st_size) + 1;
  return readFrom(fd, first, limit);
}

// ---- directories ----

Result<void> MakeDirs(const std::string& dir) {
  // An empty path fails at once without touching the file system.
  if (dir.empty()) return fail(Error::Sys("mkdir", ENOENT));
  // Each '/' not preceded by '/' ends a parent: "/a/b/c" makes "/a" and "/a/b" before "/a/b/c".
  // Starting at 1 skips the root, and "a//b" yields the parent "a" only once.
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] != '/' || dir[i - 1] == '/') continue;
    std::string parent = dir.substr(0, i);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0) {
      // An existing non-directory in the path is reported as ENOTDIR.
      if (!S_ISDIR(st.st_mode)) return fail(Error::Sys("mkdir " + parent, ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(Error::Sys("stat " + parent, errno));
    if (auto r = mkdirOne(parent); !r) return r;
  }
  return mkdirOne(dir);
}

Result<bool> IsPrivateDir(const std::string& dir, uid_t owner) {
  struct stat st;
  // lstat does not follow a link, so a link to a private directory answers false.
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::Sys("lstat " + dir, errno));
  // 077 covers every group and other permission bit.
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == owner;
}

// ---- writing ----

Result<void> SyncDir(Env& env, const std::string& dir) {
  Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f) return fail(Error::Sys("open " + dir, errno));
  if (int e = env.Sync(f.get())) return fail(Error::Sys("sync " + dir, e));
  return {};
}

Result<void> ReplaceFile(Env& env, const std::string& dir, std::string_view name, std::string_view data,
                         mode_t mode) {
  std::string tmp;
  Fd f;
  // O_EXCL never reuses an existing name, so EEXIST draws a new name, up to 100 tries; any other
  // error stops at once.
  for (int i = 0; i < 100 && !f; ++i) {
    tmp = JoinPath(dir, ".pending-" + randomDigits());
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

  Result<void> r;
  // Each step runs only while `r` is still a success, so `r` keeps the first failure.
  if (int e = env.Write(f.get(), data)) r = fail(Error::Sys("write " + tmp, e));
  if (r && ::fchmod(f.get(), mode) != 0) r = fail(Error::Sys("chmod " + tmp, errno));
  if (r) {
    if (int e = env.Sync(f.get())) r = fail(Error::Sys("sync " + tmp, e));
  }
  // The descriptor is released and closed here so that a close error can be reported; the Fd
  // destructor would drop it.
  int fd = f.release();
  // A close error is reported only when no earlier step failed.
  if (::close(fd) != 0 && r) r = fail(Error::Sys("close " + tmp, errno));
  if (!r) return r;

  std::string target = JoinPath(dir, name);
  // On failure `renamed` stays false, so the temporary name is unlinked and the target keeps its
  // old content.
  if (int e = env.Rename(tmp, target)) return fail(Error::Sys("rename " + tmp + " " + target, e));
  // After the rename the temporary name is the target, so unlinking it would delete the new file.
  renamed = true;
  // A failed directory sync is returned even though the new content is already in place.
  return SyncDir(env, dir);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // "d" and "f" give "d/f"; "d/" and "f" give "d/f"; "" and "f" give "f".
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace vel
