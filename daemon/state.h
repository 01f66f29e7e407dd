// The daemon's state directory and its private files.
//
// Everything the daemon keeps lives in one owner-only directory per user (`.local/state/velmora-vel` under
// the home directory; the desktop application finds the control socket there, so the name is a contract),
// with one subdirectory per device identity under `devices`. A lock file in the top directory keeps a second
// daemon of the same user out.
//
// Files are written whole through `replace` (temporary file, final mode, fsync, rename, fsync of the
// directory) and read through `readPrivate`, which refuses links, files of other users, files with any group
// or other permission bit and files over the caller's limit. Readers therefore see the old content or the
// new, never a partial file. Both are the daemon's names for lib/base/file's private-file seam.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/errors.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/crypto/ed25519.h"
#include "lib/json/json.h"

namespace vel::daemon {

// The default state directory, relative to the home directory.
inline constexpr std::string_view kStateDirName = ".local/state/velmora-vel";
inline constexpr std::string_view kLockFile = "daemon.lock";
inline constexpr std::string_view kDevicesDir = "devices";
inline constexpr std::string_view kHostKeyFile = "ssh_host_ed25519_key";
inline constexpr size_t kHostKeyLimit = 65536;  // bytes

// Lock attempts of `openState`: 11 tries 50 ms apart, about half a second in all.
struct StateTimes {
  int lock_attempts = 11;
  std::chrono::milliseconds lock_retry{50};
};

// A state directory handle: the directory's path and, for the top directory only, the open lock file.
struct State {
  std::string dir;
  Fd lock;

  // The path of `name` inside the directory.
  std::string path(std::string_view name) const;

  // Prepares the per-device directory `devices/<id>`: makes `devices` owner-only, removes every entry of it
  // whose name is neither `id` nor one of `stored` (the other device ids the connector lists) with all it
  // holds, never following a link, and returns a handle (without a lock) for the device directory.
  Result<State> device(std::string_view id, const std::vector<std::string>& stored) const;

  // The SSH host key of a device directory (`ssh_host_ed25519_key`, OpenSSH format, empty comment). A missing
  // key is made (and written with mode 0600) only while `registered` is false; once the cloud has recorded
  // it, its loss is "native: recovery is required: the registered SSH host key is missing". A key that cannot
  // be read or parsed is "native: recovery is required: the SSH host key is unreadable: <cause>".
  Result<crypto::Ed25519Key> hostKey(bool registered) const;

  // Reads the record `name` (an owner-only regular file of at most `limit` bytes in an owner-only directory)
  // and decodes it leniently into `value`. A missing file gives the system's ENOENT error (callers test it
  // with is_errno); every other failure is passed on as it is.
  template <class T>
  Result<void> readJSON(std::string_view name, size_t limit, T& value) const;

  // Writes `value` as compact JSON followed by one newline, replacing `name` with mode 0600.
  template <class T>
  Result<void> writeJSON(std::string_view name, const T& value) const;
};

// `dir` and `name` joined by one "/" (none added when `dir` is empty or already ends with one).
inline std::string joinPath(std::string_view dir, std::string_view name) {
  return JoinPath(dir, name);
}

// Makes `dir` and any missing parents with mode 0700 (existing parents are left as they are) and checks that
// `dir` itself, not followed if a link, is a directory owned by this user with no group or other permission.
// Otherwise: "native: recovery is required: Code state <dir> must be an owner-only directory of this user".
// (Spelled with a trailing underscore because `private` is a C++ keyword.)
Result<void> private_(const std::string& dir);

// Opens and locks the top state directory: `private_`, then an exclusive lock on `daemon.lock`
// (close-on-exec, so no child inherits it), retried `lock_attempts` times `lock_retry` apart; then the file
// holds the decimal process id. A lock held elsewhere fails with "native: another vel daemon owns <dir>". The
// returned handle keeps the lock for as long as it lives (the daemon keeps it until exit).
Result<State> openState(const Context& ctx, const std::string& dir, const StateTimes& times = {});

// Replaces `dir/name` atomically with `data`, ending with exactly `mode` (lib/base/file's ReplaceFile). On
// every failure the target keeps its old content and the temporary ".pending-<digits>" file is removed.
inline Result<void> replace(const std::string& dir, std::string_view name, std::string_view data, mode_t mode,
                            Env& env = Env::Default()) {
  return ReplaceFile(env, dir, name, data, mode);
}

// Flushes a directory's entries to disk.
inline Result<void> syncDir(const std::string& dir, Env& env = Env::Default()) {
  return SyncDir(env, dir);
}

// Checks that `fd` is of `kind` and owned by the process's real user id; returns its 12 low mode bits.
// Otherwise the error "not owned".
inline Result<mode_t> owned(int fd, FileKind kind) {
  return Owned(fd, kind);
}

// Reads `name` inside the open directory `dirfd`: opened without following a link and without blocking, it
// must be a regular file of this user no larger than `limit` that passes `test` ("not a bounded private
// file"), and must read in full within the limit ("unreadable"). An open failure is the system's error
// (ENOENT for a missing file, which callers test with is_errno).
Result<std::string> readAt(int dirfd, std::string_view name, size_t limit, const FileTest& test);

// The daemon's one reader of owner-only files: `dir` must be an owner-only directory, not a link ("not an
// owner-only directory"); then `readAt` with the test "no group or other permission bits".
Result<std::string> readPrivate(const std::string& dir, std::string_view name, size_t limit);

// What a check read from files, to keep its answer until one of them changes: each file is stamped (device,
// inode, size, mode, owner, links, modification and change times, not following a last link) before it is
// read, and the answer may be kept while every stamp is the same. A replaced file has another inode or change
// time, a rewritten one another modification time, a chmod or chown another change time. A file whose times
// are within a clock tick of the stamping is not trusted (a change in that same tick could leave its times
// as they were): the answer is then not kept, and the next check reads again.
class FileStamps {
 public:
  FileStamps();
  // Stamps `path` before it is read. A path that cannot be stamped leaves the answer unkeepable.
  void add(const std::string& path);
  // True when the answer may be kept: every file was stamped, none too recently changed.
  bool keepable() const { return ok_; }
  // True when every stamped file is as it was.
  bool same() const;
  // Tests: moves the stamping clock forward, so that files they have just written count as settled.
  static void AdvanceClockForTest(std::chrono::nanoseconds d);

  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    nlink_t links = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds since the epoch
    bool operator==(const Stamp&) const = default;
  };

 private:
  std::vector<std::pair<std::string, Stamp>> files_;
  int64_t taken_;  // the clock when the first stamp was taken, in nanoseconds since the epoch
  bool ok_ = true;
};

template <class T>
Result<void> State::readJSON(std::string_view name, size_t limit, T& value) const {
  auto bytes = readPrivate(dir, name, limit);
  if (!bytes) return fail(bytes.error());
  // A file within the read limit is a document the reader accepts.
  return json::Decode(*bytes, value, {.max_size = limit});
}

template <class T>
Result<void> State::writeJSON(std::string_view name, const T& value) const {
  auto text = json::Encode(value);
  if (!text) return fail(text.error());
  text->push_back('\n');
  return replace(dir, name, *text, 0600);
}

}  // namespace vel::daemon
