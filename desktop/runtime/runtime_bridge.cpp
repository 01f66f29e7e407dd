/*
 * Runs the management program as a child process with a fixed environment and "/" as its folder,
 * and keeps an observed status of it. A command runs either piped, with its output read while it
 * runs and the child killed on timeout, cancellation or too much output, or detached in its own
 * process group, with its output sent to unnamed files that are read after it exits. An Attachment
 * is a JSON record that binds an interpreter, a management script and their hashes. It is parsed
 * strictly, and verify rechecks its paths and hashes before every call. Observer loads the saved
 * attachment, caches it and its last observation under mu_, and uses a generation count so that a
 * refresh started before attach never stores its result.
 */
#include "desktop/runtime/runtime_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>

#include "desktop/runtime/clock.h"
#include "desktop/runtime/path_text.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/base/process.h"
#include "lib/crypto/crypto.h"
#include "platform/desktop/paths.h"

namespace vel::velmora::runtime_bridge {

namespace {

Error Code(const char* code) {
  return Error(code);
}

// A file with no name in the system's temporary folder, removed from it at creation.
Fd AnonymousFile() {
  // O_TMPFILE creates an unnamed file with mode 0600 in P_tmpdir. Where the call fails, the Fd is
  // invalid, and callers treat that as an I/O error.
  return Fd(::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// Loops over short writes and retries on EINTR. Any other write error returns false.
bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The sealed environment, plus the XDG base directories this application resolved, so that a payload finds
// the application's files where it keeps them.
std::vector<std::string> ChildEnvironment() {
  // PATH and LANG are fixed. HOME is copied from this process, and is empty when unset.
  // PYTHONDONTWRITEBYTECODE keeps the interpreter from writing bytecode caches.
  const char* home = std::getenv("HOME");
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                               std::string("HOME=") + (home ? home : ""), "LANG=en_US.UTF-8",
                               "PYTHONDONTWRITEBYTECODE=1"};
  for (std::string& v : desktop::PathResolver::FromEnvironment("").environment()) env.push_back(std::move(v));
  return env;
}

// Reads a file from offset 0, asking for at most limit + 1 bytes: the bytes, or "over" when there were more
// than `limit`, or a read error.
enum class ReadOutcome { kOk, kOver, kError };
// The first buffer is the file's size plus one, or 4096 when the size is unknown or zero, capped
// at limit + 1. It then grows by max(got, 4096) up to that cap. For example, with limit 10 and a
// 25-byte file, the buffer is 11 bytes, 11 are read, the cap stops the loop, and 11 > 10 gives
// kOver. pread reads from offset got, so the descriptor's own position does not matter.
ReadOutcome ReadBounded(int fd, uint64_t limit, std::string& out) {
  struct stat st;
  uint64_t most = limit + 1;
  uint64_t first = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) first = static_cast<uint64_t>(st.st_size) + 1;
  out.resize(static_cast<size_t>(std::min(first, most)));
  uint64_t got = 0;
  for (;;) {
    // A full buffer at the cap means limit + 1 bytes were read, which is already enough to report
    // "over".
    if (got == out.size()) {
      if (got >= most) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(got + std::max<uint64_t>(got, 4096), most)));
    }
    ssize_t k = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::kError;
    }
    if (k == 0) break;
    got += static_cast<uint64_t>(k);
  }
  if (got > limit) return ReadOutcome::kOver;
  out.resize(static_cast<size_t>(got));
  return ReadOutcome::kOk;
}

// Kills a piped child (SIGKILL to its process id) and waits up to kKillWait for it; a child that is not
// reaped by then goes to the process-wide reaper.
void KillChild(Process proc) {
  (void)proc.Signal(SIGKILL);
  // The wait runs on a fresh background context, so a canceled caller still gets the kill and its
  // short wait. OnCancel::kLeave leaves the process unreaped when the wait runs out.
  auto [wctx, cancel] = WithTimeout(Context::Background(), kKillWait);
  if (!proc.Wait(wctx, OnCancel::kLeave)) Abandon(std::move(proc));
}

// Polls both output pipes, a pidfd that becomes readable when the child exits, and the context's
// event fd. The loop runs until both pipes have closed and the exit has been seen, or until
// cancellation, the deadline, an I/O error or too much output, which kill the child. `started`
// turns true as soon as the spawn succeeds, so the caller knows the command may have taken effect
// even when an error follows.
Result<CommandOutput> RunPiped(const Context& ctx, vel::Command cmd, Duration timeout, bool& started) {
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) < 0) return fail(Code("management_unavailable"));
  Fd out_r(po[0]), out_w(po[1]);
  if (::pipe2(pe, O_CLOEXEC) < 0) return fail(Code("management_unavailable"));
  Fd err_r(pe[0]), err_w(pe[1]);
  cmd.stdout_fd = out_w.get();
  cmd.stderr_fd = err_w.get();
  auto spawned = Spawn(cmd);
  if (!spawned) return fail(Code("management_unavailable"));
  started = true;
  Process proc = std::move(*spawned);
  // The parent's write ends are closed right after the spawn. Otherwise the pipes would keep a
  // writer open and never reach end of file.
  out_w.reset();
  err_w.reset();
  if (!out_r || !err_r) {
    KillChild(std::move(proc));
    return fail(Code("status_io"));
  }
  // The pidfd comes from a raw syscall. Without it the exit could not be polled, so the child is
  // killed.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, proc.pid(), 0)));
  if (!pidfd) {
    KillChild(std::move(proc));
    return fail(Code("status_io"));
  }

  const TimePoint deadline = Clock::now() + timeout;
  CommandOutput result;
  std::string* dest[2] = {&result.std_out, &result.std_err};
  const size_t limits[2] = {kStdoutLimit, kStderrLimit};
  Fd* pipes[2] = {&out_r, &err_r};
  bool exited = false;
  // -1 when the context has no event fd. Cancellation is then noticed only by the ctx.done() check
  // at each turn of the loop.
  const int efd = ctx.event_fd();
  const char* failure = nullptr;
  bool canceled = false;
  char buf[16384];
  while (!failure && (out_r || err_r || !exited)) {
    if (ctx.done()) {
      canceled = true;
      break;
    }
    // Truncated to milliseconds, so less than 1 ms left counts as the timeout. The value is capped
    // at INT_MAX for poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failure = "status_timeout";
      break;
    }
    struct pollfd p[4];
    // idx maps each pipe that is still open to its poll slot, and holds -1 for a closed one. ipid
    // is -1 once the exit has been seen.
    int n = 0, idx[2] = {-1, -1}, ipid = -1;
    for (int i = 0; i < 2; ++i) {
      if (*pipes[i]) p[idx[i] = n++] = {pipes[i]->get(), POLLIN, 0};
    }
    if (!exited) p[ipid = n++] = {pidfd.get(), POLLIN, 0};
    if (efd >= 0) p[n++] = {efd, POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = "status_io";
      break;
    }
    for (int i = 0; i < 2 && !failure; ++i) {
      // POLLHUP and POLLERR also lead to a read, so a closed writer shows as a 0-byte read and the
      // pipe is reset.
      if (idx[i] < 0 || !(p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Never ask for more than one byte past the limit.
      size_t want = std::min(sizeof buf, limits[i] + 1 - dest[i]->size());
      ssize_t k = ::read(pipes[i]->get(), buf, want);
      if (k < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failure = "status_io";
      } else if (k == 0) {
        pipes[i]->reset();
      } else {
        dest[i]->append(buf, static_cast<size_t>(k));
        if (dest[i]->size() > limits[i]) failure = "output_limit";
      }
    }
    // Seeing the exit alone does not end the loop. Any output still buffered in the pipes is read
    // until end of file.
    if (ipid >= 0 && (p[ipid].revents & (POLLIN | POLLHUP | POLLERR))) exited = true;
  }
  if (canceled || failure) {
    KillChild(std::move(proc));
    if (canceled) return fail(ContextError(ctx));
    return fail(Code(failure));
  }
  // The child has exited by now, so this wait only reaps it and needs no deadline.
  auto st = proc.Wait(Context::Background());
  if (!st) return fail(Code("status_io"));
  // A child ended by a signal gives status_exit. Otherwise the exit code is kept to its low 8
  // bits.
  if (st->signaled() || !st->exited()) return fail(Code("status_exit"));
  result.code = st->code() & 0xff;
  return result;
}

Result<CommandOutput> RunDetached(const Context& ctx, vel::Command cmd, Duration timeout, bool& started) {
  // Output goes to unnamed files rather than pipes, so a child that outlives the wait never blocks
  // on a full pipe.
  Fd out = AnonymousFile(), err = AnonymousFile();
  if (!out || !err) return fail(Code("management_io"));
  // The child gets duplicates numbered 3 or above, which are closed once it has started. The
  // originals stay here so the output can be read after the exit.
  Fd out_dup(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3)), err_dup(::fcntl(err.get(), F_DUPFD_CLOEXEC, 3));
  if (!out_dup || !err_dup) return fail(Code("management_io"));
  cmd.stdout_fd = out_dup.get();
  cmd.stderr_fd = err_dup.get();
  cmd.new_process_group = true;
  auto spawned = Spawn(cmd);
  if (!spawned) return fail(Code("management_unavailable"));
  started = true;
  Process proc = std::move(*spawned);
  out_dup.reset();
  err_dup.reset();
  // The timeout context derives from ctx, so either cancellation or the timeout ends the wait.
  auto [wctx, cancel] = WithTimeout(ctx, timeout);
  auto st = proc.Wait(wctx, OnCancel::kLeave);
  if (!st) {
    // Left running in its own group; the reaper collects it when it ends.
    Abandon(std::move(proc));
    if (ctx.done()) return fail(ContextError(ctx));
    // The command may still be running, so its effect is reported as unknown rather than failed.
    return fail(Code("outcome_unknown"));
  }
  if (st->signaled() || !st->exited()) return fail(Code("outcome_unknown"));
  CommandOutput result;
  result.code = st->code() & 0xff;
  // ReadBounded reads from offset 0 whatever file position the child left, and applies the same
  // limits as the piped path.
  for (auto [fd, dest, limit] : {std::tuple{out.get(), &result.std_out, kStdoutLimit},
                                 std::tuple{err.get(), &result.std_err, kStderrLimit}}) {
    switch (ReadBounded(fd, limit, *dest)) {
      case ReadOutcome::kOk:
        break;
      case ReadOutcome::kOver:
        return fail(Code("output_limit"));
      case ReadOutcome::kError:
        return fail(Code("management_io"));
    }
  }
  return result;
}

std::string Join(const std::string& dir, const std::string& rel) {
  return JoinPath(dir, rel);
}

bool Absolute(const std::string& p) {
  // Only a leading '/' is checked; the path is not normalized.
  return !p.empty() && p[0] == '/';
}

std::string HexSha256(std::string_view data) {
  return crypto::HexEncode(crypto::Sha256(data));
}

bool IsString(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

}  // namespace

// ---- runner ----

Result<CommandOutput> run_command_data(const Context& ctx, Command command,
                                       const std::optional<std::string>& input, Duration timeout,
                                       bool& started, bool piped) {
  // The input is measured against kInputLimit before any file is made or anything is spawned. It
  // is written to an unnamed file and rewound, so the child reads it from the start.
  if (input && input->size() > kInputLimit) return fail(Code("management_input_limit"));
  Fd in;
  if (input) {
    in = AnonymousFile();
    if (!in || !WriteAllFd(in.get(), *input) || ::lseek(in.get(), 0, SEEK_SET) != 0)
      return fail(Code("management_io"));
  }
  vel::Command cmd;
  cmd.argv.reserve(command.args.size() + 1);
  // The program becomes argv[0], followed by its arguments. Both are moved out of the by-value
  // command.
  cmd.argv.push_back(std::move(command.program));
  for (auto& a : command.args) cmd.argv.push_back(std::move(a));
  cmd.env = ChildEnvironment();
  cmd.dir = "/";
  // -1 when there is no input.
  cmd.stdin_fd = in ? in.get() : -1;
  cmd.close_other_fds = true;
  return piped ? RunPiped(ctx, std::move(cmd), timeout, started)
               : RunDetached(ctx, std::move(cmd), timeout, started);
}

Result<CommandOutput> run_command_tracked(const Context& ctx, Command command, Duration timeout,
                                          bool& started, bool piped) {
  // run_command_input and run_command below keep their own `started` and drop it, for callers that
  // do not need it.
  return run_command_data(ctx, std::move(command), std::nullopt, timeout, started, piped);
}

Result<CommandOutput> run_command_input(const Context& ctx, Command command, const std::string& input,
                                        Duration timeout, bool piped) {
  bool started = false;
  return run_command_data(ctx, std::move(command), input, timeout, started, piped);
}

Result<CommandOutput> run_command(const Context& ctx, Command command, Duration timeout, bool piped) {
  bool started = false;
  return run_command_tracked(ctx, std::move(command), timeout, started, piped);
}

// ---- private files and codes ----

Result<std::string> read_bounded_fd(int fd, uint64_t limit) {
  std::string out;
  // A read that goes past the limit gives output_limit. A read error gives attachment_unavailable.
  switch (ReadBounded(fd, limit, out)) {
    case ReadOutcome::kOk:
      return out;
    case ReadOutcome::kOver:
      return fail(Code("output_limit"));
    case ReadOutcome::kError:
      break;
  }
  return fail(Code("attachment_unavailable"));
}

Result<std::string> bounded_file(const std::string& path, uint64_t limit) {
  // Non-blocking, so that a named pipe put in a file's place cannot stall the reader.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(Code("attachment_unavailable"));
  return read_bounded_fd(f.get(), limit);
}

Result<std::optional<std::string>> optional_private_file(const std::string& path, uint64_t limit,
                                                         const char* unavailable) {
  // The same code is used whether the file is unreadable or of the wrong kind.
  return optional_private_file(path, limit, unavailable, unavailable);
}

Result<std::optional<std::string>> optional_private_file(const std::string& path, uint64_t limit,
                                                         const char* unavailable, const char* invalid) {
  // Opened once without following a final link and without blocking; the descriptor is checked and read.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!f) {
    // A missing file is not an error. It gives an empty optional.
    if (errno == ENOENT) return std::optional<std::string>();
    // A final link (ELOOP) or a socket (ENXIO) is a file of the wrong kind.
    if (errno == ELOOP || errno == ENXIO) return fail(Code(invalid));
    return fail(Code(unavailable));
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return fail(Code(unavailable));
  // The file must be regular with no group or other permission bits. Mode 0600 passes; 0640 is
  // invalid.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return fail(Code(invalid));
  auto text = read_bounded_fd(f.get(), limit);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> bounded_private_file(const std::string& path, uint64_t limit) {
  // Unlike optional_private_file, a missing file is an error here.
  auto text = optional_private_file(path, limit, "attachment_unavailable");
  if (!text) return fail(text.error());
  if (!*text) return fail(Code("attachment_unavailable"));
  return std::move(**text);
}

Result<void> save_private(const std::string& path, const std::string& json_text) {
  // Writes a temporary file in the same folder, syncs it, renames it over the name and syncs the
  // folder. Readers see either the old file or the whole new one.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return fail(Code("attachment_unavailable"));
  // "/x" gives parent "/" and name "x". A path without any '/' is refused above.
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(Code("attachment_unavailable"));
  // The parent is opened once, without following a final link, and everything after goes through it. It
  // (and missing ancestors) is created only when it is not there.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The parent and its missing ancestors are created only when opening it reported ENOENT. Any
  // other open failure is final.
  if (!dir && errno == ENOENT) {
    if (!MakeDirs(parent)) return fail(Code("attachment_unavailable"));
    dir.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st;
  // The parent must not be open to group or others. Mode 0700 passes; 0755 is refused.
  if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return fail(Code("attachment_unavailable"));

  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string tmp;
  Fd f;
  // Temporary names are ".tmp" plus six characters from the 62-letter alphabet. A name that
  // already exists is retried, up to 100 times, and any other open error ends the save at once.
  for (int i = 0; i < 100 && !f; ++i) {
    std::string r = crypto::RandomBytes(6);
    tmp = ".tmp";
    for (unsigned char c : r) tmp += kAlphabet[c % 62];
    f.reset(::openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f && errno != EEXIST) return fail(Code("attachment_unavailable"));
  }
  if (!f) return fail(Code("attachment_unavailable"));
  // fchmod sets 0600 whatever the umask did at creation.
  bool ok = ::fchmod(f.get(), 0600) == 0 && WriteAllFd(f.get(), json_text) && ::fsync(f.get()) == 0;
  int fd = f.release();
  // The descriptor is closed here so that a failing close also fails the save.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(Code("attachment_unavailable"));
  }
  // Syncing the folder makes the rename itself durable.
  if (::fsync(dir.get()) != 0) return fail(Code("attachment_unavailable"));
  return {};
}

Result<std::string> executable_hash(const std::string& path) {
  auto checks = [&](const struct stat& st) {
    // Requires an absolute path, a regular file, at least one execute bit, and no group or other
    // write bit. Mode 0755 passes; 0775 fails.
    return Absolute(path) && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && (st.st_mode & 0022) == 0;
  };
  // Opened once (links followed) and examined through the descriptor, so what is hashed is what was checked.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!f) {
    // Unopenable: the metadata decides between "cannot be examined" and "examined but unreadable".
    if (::stat(path.c_str(), &st) != 0) return fail(Code("cli_unavailable"));
    if (!checks(st)) return fail(Code("invalid_cli"));
    return fail(Code("attachment_unavailable"));
  }
  if (::fstat(f.get(), &st) != 0) return fail(Code("cli_unavailable"));
  if (!checks(st)) return fail(Code("invalid_cli"));
  // Hashed as it is read, in pieces through one buffer, so an executable of up to the limit never sits in
  // memory whole. Like bounded_file it reads from the start to the end of the file as it is while read,
  // asking for at most one byte past the limit.
  constexpr size_t kPiece = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  (void)::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  crypto::Sha256Stream sha;
  uint64_t got = 0;
  for (;;) {
    // At most limit + 1 - got bytes are asked for, so a file past kExecutableLimit shows as one
    // byte too many.
    const uint64_t want = std::min<uint64_t>(kPiece, kExecutableLimit + 1 - got);
    ssize_t k = ::pread(f.get(), buf.get(), static_cast<size_t>(want), static_cast<off_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(Code("attachment_unavailable"));
    }
    if (k == 0) break;
    got += static_cast<uint64_t>(k);
    if (got > kExecutableLimit) return fail(Code("output_limit"));
    sha.update(std::string_view(buf.get(), static_cast<size_t>(k)));
  }
  return crypto::HexEncode(sha.finish());
}

json::Value member(const json::Value& v, std::string_view name) {
  // A value that is not an object gives an empty Value. When a name repeats, the last entry wins.
  json::Value found;
  if (!v.is_object()) return found;
  for (const auto& e : v.entries()) {
    if (e.name() == name) found = e.value();
  }
  return found;
}

bool is_safe_code(std::string_view s) {
  // Accepts 1 to 80 characters, each a lowercase letter, a digit or '_'.
  if (s.empty() || s.size() > 80) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

std::optional<std::string> safe_code(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string s = value.str();
  if (!is_safe_code(s)) return std::nullopt;
  return s;
}

bool is_lower_hex(std::string_view s, size_t size) {
  // The length must match exactly, and only lowercase hex is accepted. is_hex64's 64 characters
  // are the hex length of a SHA-256 digest.
  if (s.size() != size) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_hex64(std::string_view s) {
  return is_lower_hex(s, 64);
}

uint64_t now_ms() {
  return clock::wall_ms();
}

bool on_blocking(desktop::WorkerPool* pool, const std::function<void()>& job) {
  // With no pool, the job runs inline. Otherwise this blocks until the pooled job has finished, so
  // references the job captured stay valid. It returns false only when the pool refused the job,
  // which then never ran.
  if (!pool) {
    job();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  if (!pool->submit([job, done] {
        job();
        done->set_value();
      }))
    return false;
  fut.wait();
  return true;
}

// ---- management contract ----

void EncodeJson(json::Writer& w, const Management& m) {
  // The members are written in the order parse_attachment's keys take, so an array form of the
  // record reads back by position.
  w.begin_object()
      .member("path", m.path)
      .member("identity", m.identity)
      .member("sha256", m.sha256)
      .end_object();
}

void EncodeJson(json::Writer& w, const Attachment& a) {
  w.begin_object()
      .member("cli", a.cli)
      .member("access_python", a.access_python)
      .member("config", a.config)
      .member("state", a.state)
      .member("cli_sha256", a.cli_sha256)
      .member("management", a.management)
      .end_object();
}

// An array is read by position and must have between `required` and keys.size() items. An object
// must use only the listed names, each at most once, and must contain the first `required` of
// them. For example, with 3 keys and required 2, an array of 2 passes and one of 4 fails. Missing
// optional slots stay empty Values.
std::optional<std::vector<json::Value>> ExactRecord(const json::Value& v,
                                                    const std::vector<std::string>& keys,
                                                    std::optional<size_t> required) {
  const size_t need = required.value_or(keys.size());
  std::vector<json::Value> out(keys.size());
  if (v.is_array()) {
    if (v.size() < need || v.size() > keys.size()) return std::nullopt;
    size_t i = 0;
    for (const auto& e : v.items()) out[i++] = e;
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  std::vector<bool> seen(keys.size(), false);
  for (const auto& e : v.entries()) {
    auto it = std::find(keys.begin(), keys.end(), e.name());
    if (it == keys.end()) return std::nullopt;
    size_t i = static_cast<size_t>(it - keys.begin());
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    out[i] = e.value();
  }
  for (size_t i = 0; i < need; ++i) {
    if (!seen[i]) return std::nullopt;
  }
  return out;
}

Result<Attachment> parse_attachment(const json::Value& v) {
  auto bad = [] { return fail(Code("attachment_unavailable")); };
  // The first five fields must be strings. The sixth is a nested record of three strings.
  auto top = ExactRecord(v, {"cli", "access_python", "config", "state", "cli_sha256", "management"});
  if (!top) return bad();
  for (size_t i = 0; i < 5; ++i) {
    if (!(*top)[i].is_string()) return bad();
  }
  auto m = ExactRecord((*top)[5], {"path", "identity", "sha256"});
  if (!m) return bad();
  for (const auto& e : *m) {
    if (!e.is_string()) return bad();
  }
  Attachment a;
  a.cli = (*top)[0].str();
  a.access_python = (*top)[1].str();
  a.config = (*top)[2].str();
  a.state = (*top)[3].str();
  a.cli_sha256 = (*top)[4].str();
  a.management = {(*m)[0].str(), (*m)[1].str(), (*m)[2].str()};
  return a;
}

Result<Attachment> parse_attachment_text(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return fail(Code("attachment_unavailable"));
  return parse_attachment(*v);
}

Observation Observation::failed(std::string reason) {
  // The time is now. parse_managed replaces it with the time the program reported.
  return Observation{"unknown", std::nullopt, std::move(reason), now_ms()};
}

Result<CommandOutput> call_management(const Context& ctx, const Attachment& attachment,
                                      const std::vector<std::string>& args, bool piped,
                                      desktop::WorkerPool* blocking, Duration timeout) {
  // Starts as a failure, so no outcome counts as verified unless verify actually ran.
  Result<void> verified = fail(Code("management_unavailable"));
  Attachment copy = attachment;
  // Verification reads and hashes files, so it runs on the blocking pool, on a copy of the
  // attachment.
  if (!on_blocking(blocking, [&] { verified = copy.verify(); })) return fail(Code("management_unavailable"));
  if (!verified) return fail(verified.error());
  // The interpreter named by cli runs the management script with "--contract 1" ahead of the
  // caller's arguments.
  Command cmd{copy.cli, {"-I", copy.management.path, "--contract", "1"}};
  for (const auto& a : args) cmd.args.push_back(a);
  bool started = false;
  return run_command_data(ctx, std::move(cmd), std::nullopt, timeout, started, piped);
}

Result<json::Value> management_result(uint32_t code, std::string_view stdout_text) {
  // Output that does not parse is invalid_management whatever the exit code. Only exit codes 0 and
  // 1 belong to the contract.
  auto v = json::Parse(stdout_text);
  if (!v) return fail(Code("invalid_management"));
  if (code != 0 && code != 1) return fail(Code("incompatible_management"));
  auto bad = [] { return fail(Code("incompatible_management")); };
  json::Value contract = member(*v, "management_contract");
  if (!contract.is_number()) return bad();
  auto n = contract.int64();
  if (!n || *n != 1) return bad();
  json::Value caps = member(*v, "capabilities");
  // The capabilities must be a non-empty array of strings, and one of them must be "status".
  if (!caps.is_array() || caps.size() == 0) return bad();
  bool status = false;
  for (const auto& c : caps.items()) {
    if (!c.is_string()) return bad();
    if (c.str() == "status") status = true;
  }
  if (!status) return bad();
  json::Value at = member(*v, "observed_at_ms");
  // observed_at_ms must read as an unsigned 64-bit number, which lets parse_managed take it
  // without another check.
  if (!at.is_number() || !at.uint64()) return bad();
  return *v;
}

Result<Observation> parse_managed(uint32_t code, std::string_view stdout_text) {
  auto v = management_result(code, stdout_text);
  if (!v) return fail(v.error());
  json::Value status = member(*v, "status");
  if (!status.is_string()) return fail(Code("invalid_management"));
  std::string s = status.str();
  Observation o;
  // Exit 0 allows only installed or not_installed. Exit 1 allows busy, unknown or incompatible,
  // with the reason taken from "reason" only when it is a safe code, and management_unavailable
  // otherwise.
  if (code == 0) {
    if (s != "installed" && s != "not_installed") return fail(Code("invalid_management"));
    o.status = s;
  } else {
    if (s != "busy" && s != "unknown" && s != "incompatible") return fail(Code("invalid_management"));
    o = Observation::failed(safe_code(member(*v, "reason")).value_or("management_unavailable"));
    o.status = s;
  }
  json::Value pv = member(*v, "product_version");
  if (pv.is_string()) o.product_version = pv.str();
  o.observed_at_ms = *member(*v, "observed_at_ms").uint64();
  return o;
}

// ---- attachment ----

Result<void> Attachment::verify() const {
  const Attachment& a = *this;
  struct stat st;
  // config must be a regular file and state a folder, with all three paths absolute, before any
  // binding is compared.
  if (!Absolute(a.cli) || !Absolute(a.config) || !Absolute(a.state) || ::stat(a.config.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || ::stat(a.state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Code("attachment_unavailable"));
  auto mismatch = [] { return fail(Code("management_binding_mismatch")); };
  // The script must be state/service/manage.py, compared by path components.
  if (Components(a.management.path) != Components(Join(a.state, "service/manage.py"))) return mismatch();
  if (!is_hex64(a.management.identity)) return mismatch();
  const std::string payloads = Join(a.state, "service/payloads");
  for (const std::string* p : {&a.cli, &a.access_python}) {
    char buf[PATH_MAX];
    // realpath follows links, so the interpreter and access_python must truly resolve under
    // state/service/payloads.
    if (!::realpath(p->c_str(), buf) || !StartsWithComponents(buf, payloads)) return mismatch();
  }
  auto script = bounded_file(a.management.path, kScriptLimit);
  if (!script) return fail(script.error());
  if (HexSha256(*script) != a.management.sha256) return mismatch();
  auto cli = executable_hash(a.cli);
  if (!cli) return fail(cli.error());
  // A changed interpreter gets its own code, cli_changed, apart from the binding mismatches.
  if (*cli != a.cli_sha256) return fail(Code("cli_changed"));
  return {};
}

Result<Attachment> Attachment::managed(const json::Value& reply, const std::string& config,
                                       const std::string& state) {
  json::Value entry = member(reply, "entry");
  auto mismatch = [] { return fail(Code("management_binding_mismatch")); };
  // The reply's config and state must be exactly the ones the caller asked for.
  if (!IsString(member(entry, "config"), config) || !IsString(member(entry, "state"), state))
    return mismatch();
  json::Value identity = member(entry, "identity");
  if (!identity.is_string() || !is_hex64(identity.str())) return mismatch();
  json::Value python = member(entry, "python"), path = member(entry, "path");
  if (!python.is_string() || !path.is_string()) return fail(Code("invalid_management"));
  // The hashes are taken now from the files on disk, and verify below checks the finished record
  // again.
  auto cli_sha = executable_hash(python.str());
  if (!cli_sha) return fail(cli_sha.error());
  json::Value access = member(entry, "access_python");
  if (!access.is_string()) return fail(Code("invalid_management"));
  auto script = bounded_file(path.str(), kScriptLimit);
  if (!script) return fail(script.error());
  Attachment a{python.str(), access.str(), config,
               state,        *cli_sha,     {path.str(), identity.str(), HexSha256(*script)}};
  if (auto v = a.verify(); !v) return fail(v.error());
  return a;
}

// ---- observer ----

Observer::Observer(std::string path, desktop::WorkerPool* blocking)
    : path_(std::move(path)), blocking_(blocking) {
  // A missing file leaves the cache with neither an attachment nor an error, so snapshot reports
  // not_attached. Any failure is kept only as an error code.
  auto text = optional_private_file(path_, kAttachmentLimit, "attachment_unavailable");
  if (!text) {
    cache_.error = text.error().message();
    return;
  }
  if (!*text) return;
  auto a = parse_attachment_text(**text);
  if (!a) {
    cache_.error = "attachment_unavailable";
    return;
  }
  if (auto v = a->verify(); !v) {
    cache_.error = v.error().message();
    return;
  }
  cache_.attachment = std::move(*a);
}

Result<void> Observer::attach(const std::optional<Attachment>& attachment) {
  if (attachment) {
    // The record is verified before it is saved. With no attachment the file is removed, and a
    // file that is already gone is fine.
    if (auto v = attachment->verify(); !v) return v;
    if (!save_private_record(path_, *attachment)) return fail(Code("attachment_unavailable"));
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return fail(Code("attachment_unavailable"));
  }
  // Bumping the generation makes a refresh already in flight drop its result instead of storing an
  // observation of the old binding.
  auto g = mu_.lock_or_die();
  cache_.attachment = attachment;
  cache_.observation.reset();
  cache_.error.reset();
  cache_.last_refresh.reset();
  ++cache_.generation;
  return {};
}

Result<Attachment> Observer::binding() const {
  auto g = mu_.lock_or_die();
  if (!cache_.attachment) return fail(Code("not_attached"));
  return *cache_.attachment;
}

Result<Attachment> Observer::saved_binding() const {
  // Reads the file anew and parses it without verifying it.
  auto text = bounded_private_file(path_, kAttachmentLimit);
  if (!text) return fail(text.error());
  return parse_attachment_text(*text);
}

CoreStatus Observer::snapshot() const {
  // For example, an observation made at t stays fresh through t + kFreshMs and reads "stale" after
  // that. A time later than now also reads stale. A stored error comes before an observation's
  // reason.
  uint64_t now = now_ms();
  auto g = mu_.lock_or_die();
  CoreStatus s;
  if (cache_.observation) {
    const auto& o = *cache_.observation;
    s.status = now >= o.observed_at_ms && now - o.observed_at_ms <= kFreshMs ? o.status : "stale";
  } else if (cache_.error) {
    s.status = "unknown";
  } else if (cache_.attachment) {
    s.status = "checking";
  } else {
    s.status = "not_attached";
  }
  if (cache_.observation) s.product_version = cache_.observation->product_version;
  s.reason = cache_.error ? cache_.error : cache_.observation ? cache_.observation->reason : std::nullopt;
  s.attachment = cache_.attachment;
  return s;
}

Result<Observer::Claim> Observer::claim() {
  bool expected = false;
  // Only one claim can be held at a time; a second attempt while the flag is set fails with
  // management_busy.
  if (!management_claim.compare_exchange_strong(expected, true)) return fail(Code("management_busy"));
  return Claim(&management_claim);
}

void Observer::refresh(const Context& ctx, Duration min_interval) {
  // When another refresh holds the gate, this one returns at once instead of waiting.
  auto permit = refresh_gate_.try_acquire();
  if (!permit) return;
  Attachment copy;
  uint64_t generation = 0;
  {
    auto g = mu_.lock_or_die();
    if (management_claim.load() || !cache_.attachment) return;
    auto now = clock::mono();
    if (cache_.last_refresh && now - *cache_.last_refresh < min_interval) return;
    // last_refresh is set before the call, so a failed refresh also counts toward min_interval.
    cache_.last_refresh = now;
    generation = cache_.generation;
    copy = *cache_.attachment;
  }
  Observation next;
  // The call runs with mu_ released, and it is piped so its output is read while the program runs.
  auto out = call_management(ctx, copy, {"status"}, true, blocking_, management_timeout);
  if (!out) {
    next = Observation::failed(out.error().message());
  } else {
    auto parsed = parse_managed(static_cast<uint32_t>(out->code), out->std_out);
    next = parsed ? *parsed : Observation::failed(parsed.error().message());
  }
  auto g = mu_.lock_or_die();
  // The result is stored only when no attach happened since the copy was taken.
  if (cache_.generation == generation) cache_.observation = std::move(next);
}

}  // namespace vel::velmora::runtime_bridge
