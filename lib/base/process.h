// Child processes: started with posix_spawn (no fork of a threaded process), with a clean signal mask and
// default signal dispositions, waited for with a Context.
//
//   vel::Command cmd{.argv = {"/usr/bin/git", "--version"}};
//   auto out = vel::RunCapture(ctx, cmd);                 // Result<Captured>: status, stdout, stderr
//   if (out && out->status.success()) use(out->out);
//
//   auto p = vel::Spawn({.argv = {"/bin/sh", "-c", "sleep 60"}, .new_process_group = true});
//   auto st = p->Wait(ctx, vel::OnCancel::kKillGroup);   // cancelling ctx kills the whole group
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel {

struct Command {
  std::vector<std::string> argv = {};  // argv[0] is the program: a path, or a name when search_path
  // The file to execute when it is not argv[0], which is then only the name the program is given: for one
  // held open, "/proc/self/fd/N" (the child's own copy of N names the same file).
  std::string program = {};
  std::optional<std::vector<std::string>> env = {};  // "NAME=value" entries; nullopt inherits this process's
  std::string dir = {};                              // working directory; empty keeps this process's
  bool search_path = false;                          // look argv[0] up in PATH when it has no slash
  // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null. Each must be distinct from the other
  // two targets it is not meant for (no swapping of 0-2 among themselves).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further descriptors for the child beyond 0-2, set up after them and in this order: `child` (3 or more)
  // becomes a copy of this process's `parent`. A parent descriptor must not be one that an earlier mapping
  // (0-2 included) has already replaced in the child.
  struct FdMap {
    int child;
    int parent;
  };
  std::vector<FdMap> extra_fds = {};
  bool new_session = false;  // setsid: its own session and process group
  // Closes every other descriptor in the child, so only 0-2 (and the extra_fds) reach it even when this
  // process holds one without close-on-exec.
  bool close_other_fds = false;
  bool new_process_group = false;  // its own process group (ignored with new_session)
};

// A wait status.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int code() const;  // exit code, or -1 when killed by a signal
  bool signaled() const;
  int signal() const;  // 0 unless signaled
  bool core_dumped() const;
  bool success() const { return exited() && code() == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

enum class OnCancel {
  kKill,       // SIGKILL to the process, then reap it
  kKillGroup,  // SIGKILL to its process group (it must lead one), then reap it
  kLeave,      // return at once and leave the process running (Wait may be called again)
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_) {}
  // The process held so far is disposed of as the destructor does, never left running unowned.
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      Process old(std::move(*this));
      pid_ = std::exchange(o.pid_, -1);
      reaped_ = o.reaped_;
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A process that was never waited for is killed and reaped, so no zombie is left behind.
  ~Process();

  pid_t pid() const { return pid_; }
  // Gives up ownership: the process is neither waited for nor killed by this object any more.
  pid_t Release() { return std::exchange(pid_, -1); }
  // Waits for the process to end. When ctx ends first: acts as `on_cancel` says and returns the context's
  // error (after reaping, for the kill actions).
  Result<ExitStatus> Wait(const Context& ctx, OnCancel on_cancel = OnCancel::kKill);
  // Sends a signal to the process, or to its process group.
  Result<void> Signal(int sig) const;
  Result<void> SignalGroup(int sig) const;

 private:
  friend Result<Process> Spawn(const Command& cmd);
  friend void Abandon(Process p);
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Hands a running child to the process-wide reaper, which waits on its pidfd and reaps it once it ends, so a
// child nobody waits for any more never stays a zombie. The child is neither signalled nor killed. The
// reaper's one thread starts with the first abandoned child and is stopped and joined when the program exits;
// children still running then are left running.
void Abandon(Process p);

// Starts the command. Errors read "fork/exec <program>: <reason>".
Result<Process> Spawn(const Command& cmd);

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;  // output beyond the limit was read and dropped
  bool err_truncated = false;
};

struct CaptureOptions {
  std::string input = {};       // written to the child's standard input, which is then closed
  size_t max_output = 1 << 20;  // bytes kept of each of stdout and stderr
  OnCancel on_cancel = OnCancel::kKill;
};

// Runs a command to its end with its standard output and error captured (the Command's stdin/stdout/stderr
// descriptors are replaced). When ctx ends first the process is killed as `on_cancel` says (kLeave counts as
// kKill here, since the pipes end with this call) and the context's error is returned.
Result<Captured> RunCapture(const Context& ctx, Command cmd, const CaptureOptions& opts = {});

}  // namespace vel
