// Private files: bounded reads of owner-only files and atomic replacement, through one `Env`.
//
//   auto text = vel::ReadPrivateAt(dirfd, "queue.json", {.limit = 64 << 10});
//   if (!text && vel::is_errno(text.error(), ENOENT)) ...           // missing
//   auto ok = vel::ReplaceFile(vel::Env::Default(), dir, "queue.json", data, 0600);
//
// Reads never follow a link in the last component, accept only regular files of the expected owner, and size
// their buffer from the file's status, growing it only while the file turns out longer (up to the limit),
// so a large limit costs nothing for a small file. Replacement writes a new temporary file, forces it to disk
// and renames it over the target, then forces the directory: a reader sees the old content or the new, never
// a partial file, and a crash leaves at worst a stray temporary file.
//
// Every write, sync, rename and truncation of the daemon's private files goes through an `Env`, so tests can
// swap in a fault-injecting one (FaultEnv in file_testutil.h) and drive the failure paths on a real disk.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel {

// The file-system operations that change files. Each returns 0 or the errno of its failure, so that every
// caller keeps its own error texts.
class Env {
 public:
  virtual ~Env() = default;
  // The process's real file system.
  static Env& Default();

  // Writes all of `data` at the descriptor's position (the end for O_APPEND), retrying short writes. On a
  // failure some prefix of `data` may already be written.
  virtual int Write(int fd, std::string_view data);
  // Forces a file's or a directory's data and metadata to disk.
  virtual int Sync(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Truncate(int fd, off_t size);
};

// Why a bounded read refused a file. Callers that show their own texts test these with `is`; the open step's
// failure is the system's error as it is (ENOENT for a missing file, tested with is_errno).
inline const ErrorKind kNotRegularFile{"not a regular file"};
inline const ErrorKind kNotOwned{"not owned"};                        // another owner, or not the wanted kind
inline const ErrorKind kRefusedFile{"refused by its mode or links"};  // the caller's test said no
inline const ErrorKind kFileTooLarge{"larger than the limit"};
inline const ErrorKind kUnreadable{"unreadable"};  // a read failed, or the file grew past the limit

// The wanted kind of an inspected descriptor.
enum class FileKind { Directory, Regular };

// Checks that `fd` is of `kind` and owned by `owner`; returns its 12 low mode bits (permission, set-id and
// sticky bits). Otherwise an error of kind kNotOwned ("not owned").
Result<mode_t> Owned(int fd, FileKind kind, uid_t owner = ::getuid());

// An acceptance test on a file's 12 low mode bits and its link count.
using FileTest = std::function<bool(mode_t perm, nlink_t links)>;

struct PrivateRead {
  size_t limit = 0;          // bytes
  uid_t owner = ::getuid();  // the owner the file must have
  FileTest test = {};        // none: every mode and link count passes
};

// Reads `name` relative to the open directory `dirfd` (AT_FDCWD: relative to the working directory, or an
// absolute path), opened read-only, without following a final link, without blocking (a named pipe cannot
// stall the open) and close-on-exec. The file must be a regular file (kNotRegularFile) of `owner`
// (kNotOwned), pass `test` (kRefusedFile) and be no larger than `limit` by its status (kFileTooLarge). A read
// error, or more than `limit` bytes read, is kUnreadable.
Result<std::string> ReadPrivateAt(int dirfd, const std::string& name, const PrivateRead& opts);

// Reads an open regular file from offset 0 to its end, at most `limit` bytes (more is kUnreadable). The
// buffer starts at the file's size and grows only while the file turns out longer.
Result<std::string> ReadAll(int fd, size_t limit);

// Makes `dir` and any missing parents with mode 0700 (existing parents are left as they are).
Result<void> MakeDirs(const std::string& dir);

// `dir`, not followed if it is a link, is a directory owned by `owner` without group or other permission
// bits. False when it is not, or when it cannot be inspected (the error).
Result<bool> IsPrivateDir(const std::string& dir, uid_t owner = ::getuid());

// Forces a directory's entries to disk: "open <dir>: …" or "sync <dir>: …".
Result<void> SyncDir(Env& env, const std::string& dir);

// Replaces `dir/name` atomically with `data`, ending with exactly `mode`: a temporary ".pending-<digits>"
// file is created exclusively in `dir` (0600, not following links), written, given `mode`, forced to disk and
// closed, renamed over the target, and the directory is forced. The first failure is the result ("open …",
// "write …", "chmod …", "sync …", "close …", "rename <tmp> <target>: …"); the target then keeps its old
// content and the temporary name is removed.
Result<void> ReplaceFile(Env& env, const std::string& dir, std::string_view name, std::string_view data,
                         mode_t mode);

// `dir` and `name` joined by one "/" (none added when `dir` is empty or already ends with one).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vel
