/*
 * Starts children with posix_spawn and tracks them. A Command is turned into file actions (chdir,
 * redirects of 0-2, extra descriptors, closing the rest) and attributes (session or group, an
 * empty signal mask, default dispositions). The resulting pid is owned by a Process until it is
 * waited for, released, or destroyed; destroying it kills and reaps. Wait polls a pidfd through
 * the Context when the kernel gives one and otherwise checks with WNOHANG. RunCapture builds on
 * Spawn and Wait with pipes polled alongside the context's event descriptor, and Abandon hands a
 * pid to one lazily started reaper thread.
 */
#include "lib/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/fd.h"
#include "lib/base/sigpipe.h"

// Used as the child's environment when Command.env is unset.
extern char** environ;

namespace vel {

bool ExitStatus::exited() const {
  return WIFEXITED(raw);
}
int ExitStatus::code() const {
  // String checks exited() first, so the -1 shows up only through direct calls.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
bool ExitStatus::signaled() const {
  return WIFSIGNALED(raw);
}
int ExitStatus::signal() const {
  return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}
bool ExitStatus::core_dumped() const {
  return WIFSIGNALED(raw) && WCOREDUMP(raw);
}

std::string ExitStatus::String() const {
  if (exited()) return "exit status " + std::to_string(code());
  if (signaled()) {
    const char* name = strsignal(signal());
    std::string text = name ? name : "signal " + std::to_string(signal());
    // Lowercases only an ASCII capital, which turns "Killed" into "killed".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    text = "signal: " + text;
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  // A status that is neither an exit nor a signal death is shown as its raw number.
  return "wait status " + std::to_string(raw);
}

namespace {

// RAII wrappers, so every early return from Spawn destroys what it has initialized.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attr {
 public:
  Attr() { posix_spawnattr_init(&a_); }
  ~Attr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// The pointers point into v's strings, so v must outlive the spawn call unchanged. The final null
// ends the array as exec requires.
std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (const auto& s : v) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// Retries EINTR. Any other failure returns -1 with errno still set, which Wait's finish turns into
// an error.
int ReapBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The process-wide reaper of abandoned children. One thread polls an eventfd (new children, stop) and each
// child's pidfd, and reaps a child by its own pid once its pidfd turns readable: never waitpid(-1), which
// would take children that other code still waits for. Children without a pidfd (kernels before 5.3) are
// checked with WNOHANG every 100 ms instead.
class Reaper {
 public:
  // Built on the first Abandon and destroyed at program exit, and its destructor stops and joins
  // the thread.
  static Reaper& get() {
    static Reaper r;
    return r;
  }

  void add(pid_t pid) {
    // The pid is still an unreaped child here, so it cannot have been reused yet. If pidfd_open
    // fails, the Fd is invalid and the child falls back to the WNOHANG checks.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    {
      std::lock_guard lk(mu_);
      incoming_.push_back({pid, std::move(pidfd)});
      // Starting the thread under mu_ means concurrent first calls start only one thread.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    // Makes run rebuild its poll set so the new child's pidfd is watched.
    wake();
  }

  // run checks stop_ only at the top of its loop, so children not yet reaped are left running.
  ~Reaper() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Child {
    pid_t pid;
    Fd pidfd;
  };

  // Several wakes add to the eventfd counter, and one read clears it. Non-blocking, so neither
  // side can stall on it.
  Reaper() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // EAGAIN means the counter is already full, which wakes the reader all the same.
  void wake() {
    uint64_t one = 1;
    while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // `children` and `fds` belong to this thread alone; only incoming_ and stop_ are shared.
  void run() {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        for (auto& c : incoming_) children.push_back(std::move(c));
        incoming_.clear();
      }
      // Reap what has ended: a readable pidfd, or a WNOHANG check for a child without one.
      std::erase_if(children, [&](Child& c) {
        if (c.pidfd.valid()) {
          pollfd p{c.pidfd.get(), POLLIN, 0};
          // A zero timeout makes this only a check. A readable pidfd means the child has ended, so
          // the blocking reap returns at once.
          if (::poll(&p, 1, 0) <= 0) return false;
          ReapBlocking(c.pid);
          return true;
        }
        int status = 0;
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        // ECHILD means the pid is no longer this process's child to wait for, so it is dropped as
        // well.
        return r == c.pid || (r < 0 && errno == ECHILD);
      });
      // Slot 0 is always the eventfd, followed by the pidfds. The set is rebuilt on every pass
      // because children come and go.
      fds.assign(1, pollfd{event_.get(), POLLIN, 0});
      bool polling = false;
      for (const auto& c : children) {
        if (c.pidfd.valid()) {
          fds.push_back({c.pidfd.get(), POLLIN, 0});
        } else {
          polling = true;
        }
      }
      // Without a pidfd child, poll waits only for the eventfd or a pidfd. A readable pidfd is
      // reaped on the next pass.
      if (::poll(fds.data(), fds.size(), polling ? 100 : -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of memory for poll: try again
      }
      // Clears the counter; otherwise poll would return at once forever.
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(event_.get(), &n, sizeof n);
      }
    }
  }

  Fd event_;
  std::mutex mu_;
  std::vector<Child> incoming_;  // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  std::thread thread_;           // started under mu_ with the first child
};

}  // namespace

void Abandon(Process p) {
  // A default, released, or reaped Process hands nothing over, so the reaper never waits on a pid
  // that could belong to someone else.
  if (p.pid_ <= 0 || p.reaped_) return;
  Reaper::get().add(p.Release());
}

Result<Process> Spawn(const Command& cmd) {
  // argv[0] is required even when `program` names the file to run.
  if (cmd.argv.empty() || cmd.argv[0].empty()) return fail("exec: no command");
  const std::string what = "fork/exec " + cmd.argv[0];
  FileActions fa;
  int rc = 0;
  // rc stays 0 without a dir. The chdir runs in the child, so a bad directory fails the spawn.
  if (!cmd.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa.get(), cmd.dir.c_str());
  if (rc != 0) return fail(Error::Sys(what, rc));
  const struct {
    int fd, target, flags;
  } redirects[] = {{cmd.stdin_fd, 0, O_RDONLY}, {cmd.stdout_fd, 1, O_WRONLY}, {cmd.stderr_fd, 2, O_WRONLY}};
  for (const auto& r : redirects) {
    // dup2 onto itself clears close-on-exec in posix_spawn, so a descriptor already at 0-2 is kept too.
    rc = r.fd < 0 ? posix_spawn_file_actions_addopen(fa.get(), r.target, "/dev/null", r.flags, 0)
                  : posix_spawn_file_actions_adddup2(fa.get(), r.fd, r.target);
    if (rc != 0) return fail(Error::Sys(what, rc));
  }
  for (const auto& m : cmd.extra_fds) {
    // A target below 3 or a negative parent is rejected with EBADF before anything is spawned.
    rc = m.child < 3 || m.parent < 0 ? EBADF : posix_spawn_file_actions_adddup2(fa.get(), m.parent, m.child);
    if (rc != 0) return fail(Error::Sys(what, rc));
  }
  if (cmd.close_other_fds) {
    // Every descriptor from 3 up but the extra ones: the gaps below the highest extra one one by one (the
    // child ignores those that are not open), everything above it at once.
    int from = 3;
    // `from` is one past the highest extra target, and 3 when there is none. With an extra target
    // of 9, descriptors 3 to 8 are closed one by one and 10 onward at once.
    for (const auto& m : cmd.extra_fds) from = std::max(from, m.child + 1);
    for (int fd = 3; fd < from && rc == 0; ++fd) {
      bool kept = std::any_of(cmd.extra_fds.begin(), cmd.extra_fds.end(),
                              [&](const auto& m) { return m.child == fd; });
      if (!kept) rc = posix_spawn_file_actions_addclose(fa.get(), fd);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), from);
    if (rc != 0) return fail(Error::Sys(what, rc));
  }

  Attr attr;
  // Together with the empty mask and the full default set below, the child starts with nothing
  // blocked and nothing ignored, whatever this process has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A group id of 0 makes the child lead a group with its own pid as the id.
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // glibc's sigfillset leaves out its two internal signals (32 and 33), and posix_spawn would then leave them
  // ignored in the child, which keeps them ignored across exec. Ask for their default disposition too.
  for (int sig = 32; sig <= 33; ++sig) {
    constexpr int kBits = 8 * sizeof all.__val[0];
    // Sets bit sig-1 in glibc's word array: with 64-bit words, signal 32 is bit 31 of word 0.
    all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> argv = Pointers(cmd.argv);
  std::vector<char*> envp;
  // envp must stay alive until the spawn call returns.
  if (cmd.env) envp = Pointers(*cmd.env);
  char* const* env = cmd.env ? envp.data() : environ;
  pid_t pid = -1;
  const char* file = cmd.program.empty() ? argv[0] : cmd.program.c_str();
  rc = cmd.search_path ? posix_spawnp(&pid, file, fa.get(), attr.get(), argv.data(), env)
                       : posix_spawn(&pid, file, fa.get(), attr.get(), argv.data(), env);
  // posix_spawn returns the error number instead of setting errno, and that includes a failed exec
  // such as ENOENT.
  if (rc != 0) return fail(Error::Sys(what, rc));
  return Process(pid);
}

Process::~Process() {
  // Blocks until the killed child is reaped.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ReapBlocking(pid_);
  }
}

Result<void> Process::Signal(int sig) const {
  if (pid_ <= 0 || reaped_) return fail("os: process already finished");
  if (::kill(pid_, sig) < 0) return fail(Error::Sys("kill", errno));
  return {};
}

Result<void> Process::SignalGroup(int sig) const {
  if (pid_ <= 0 || reaped_) return fail("os: process already finished");
  // A negative pid addresses the process group whose id is pid_, which exists only if the child
  // leads one.
  if (::kill(-pid_, sig) < 0) return fail(Error::Sys("kill", errno));
  return {};
}

Result<ExitStatus> Process::Wait(const Context& ctx, OnCancel on_cancel) {
  if (pid_ <= 0 || reaped_) return fail("wait: no child process to wait for");
  // The child counts as reaped even when waiting failed, so later calls fail instead of waiting on
  // a pid that may have been reused.
  auto finish = [&](int status) -> Result<ExitStatus> {
    reaped_ = true;
    if (status < 0) return fail(Error::Sys("wait", errno));
    return ExitStatus{status};
  };
  auto canceled = [&]() -> Result<ExitStatus> {
    // reaped_ stays false, so Signal and Wait still work afterwards.
    if (on_cancel == OnCancel::kLeave) return fail(ContextError(ctx));
    // If the group kill fails (for instance when the child leads no group), only the process
    // itself is killed.
    if (on_cancel == OnCancel::kKillGroup && ::kill(-pid_, SIGKILL) == 0) {
      // killed the group
    } else {
      ::kill(pid_, SIGKILL);
    }
    ReapBlocking(pid_);
    reaped_ = true;
    return fail(ContextError(ctx));
  };

  // Opened for each call and closed when Wait returns.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (pidfd.valid()) {
    for (;;) {
      // Any failed result from ctx.poll goes through the cancel path.
      auto r = ctx.poll(pidfd.get(), POLLIN);
      if (!r) return canceled();
      if (*r & (POLLIN | POLLHUP | POLLERR)) break;
    }
    return finish(ReapBlocking(pid_));
  }
  // Kernels without pidfd: poll the child's state.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return finish(status);
    // A waitpid error other than EINTR reaches finish as -1 and comes back as a "wait" error with
    // its errno.
    if (r < 0 && errno != EINTR) return finish(-1);
    // A true result takes the cancel path; otherwise the call spaced the next check 5 ms later.
    if (ctx.wait_for(std::chrono::milliseconds(5))) return canceled();
  }
}

namespace {

Result<std::pair<Fd, Fd>> Pipe() {
  int p[2];
  // Close-on-exec on both ends keeps this process's ends out of every child. The dup2 into a
  // child's 0-2 gives it a copy without the flag.
  if (::pipe2(p, O_CLOEXEC) < 0) return fail(Error::Sys("pipe", errno));
  return std::pair<Fd, Fd>(Fd(p[0]), Fd(p[1]));
}

// Writes to a pipe whose reader may be gone without taking SIGPIPE.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  NoSigPipe guard;
  return ::write(fd, data, n);
}

}  // namespace

// Creates the pipes, spawns the child with their write ends (and the input's read end), closes
// those ends here, then polls output, input and the context together until both outputs reach end
// of file, and finally waits for the exit status.
Result<Captured> RunCapture(const Context& ctx, Command cmd, const CaptureOptions& opts) {
  auto out = Pipe();
  if (!out) return fail(out.error());
  auto err = Pipe();
  if (!err) return fail(err.error());
  Fd in_r, in_w;
  // With no input there is no pipe: in_r stays empty and the child's stdin becomes /dev/null.
  if (!opts.input.empty()) {
    auto in = Pipe();
    if (!in) return fail(in.error());
    in_r = std::move(in->first);
    in_w = std::move(in->second);
  }
  cmd.stdin_fd = in_r.get();
  cmd.stdout_fd = out->second.get();
  cmd.stderr_fd = err->second.get();
  auto proc = Spawn(cmd);
  if (!proc) return fail(proc.error());
  // The child holds its own copies now. Until these are closed here, the reads would never see end
  // of file.
  in_r.reset();
  out->second.reset();
  err->second.reset();

  Fd& out_r = out->first;
  Fd& err_r = err->first;
  // Non-blocking, so a single read or write after a poll wakeup never stalls the loop.
  SetNonBlocking(out_r.get());
  SetNonBlocking(err_r.get());
  if (in_w) SetNonBlocking(in_w.get());

  Captured c;
  size_t written = 0;
  // Becomes readable when the context ends, which wakes the poll below.
  int efd = ctx.event_fd();
  if (efd < 0) return fail(Error::Sys("eventfd", errno));
  // kLeave would leave the child writing to pipes that close when this call returns, so it is
  // turned into kKill.
  const OnCancel kill = opts.on_cancel == OnCancel::kLeave ? OnCancel::kKill : opts.on_cancel;
  char buf[65536];
  // The loop ends on the output pipes alone. Input still open at that point is closed below.
  while (out_r || err_r) {
    if (ctx.done()) return fail(proc->Wait(ctx, kill).error());
    struct pollfd p[4];
    int n = 0, i_out = -1, i_err = -1, i_in = -1;
    if (out_r) p[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r) p[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_w) p[i_in = n++] = {in_w.get(), POLLOUT, 0};
    // Placed last, after the optional entries, so its index is always n-1.
    p[n++] = {efd, POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys("poll", errno));
    }
    auto drain = [&](int idx, Fd& fd, std::string& dest, bool& truncated) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or error then closes the descriptor.
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (r <= 0) {
        fd.reset();
        return;
      }
      // Output beyond the limit is still read, so a chatty child never blocks on a full pipe. With
      // max_output 1000, 900 kept and 300 read, 100 bytes are added and the flag is set.
      size_t room = opts.max_output > dest.size() ? opts.max_output - dest.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(r));
      dest.append(buf, keep);
      if (keep < static_cast<size_t>(r)) truncated = true;
    };
    drain(i_out, out_r, c.out, c.out_truncated);
    drain(i_err, err_r, c.err, c.err_truncated);
    if (i_in >= 0 && (p[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A partial write moves `written` on, and the remainder goes out on a later wakeup.
      ssize_t w = WriteNoSigpipe(in_w.get(), opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A reader that went away simply stops taking input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.input.size()) in_w.reset();
    }
  }
  // If the output ended first, the child's stdin is closed here before waiting.
  in_w.reset();
  auto st = proc->Wait(ctx, kill);
  if (!st) return fail(st.error());
  c.status = *st;
  return c;
}

}  // namespace vel
