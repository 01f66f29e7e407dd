/*
 * Runs the core's commands as child processes and turns their output into results. `runBounded` is
 * the shared path for `capabilities` and `Folders`: it spawns the command in its own process group
 * with two pipes, feeds the input and collects output under a byte cap and a deadline, kills the
 * whole group on time-out, cancellation or overflow, and then waits for the exit. `session`
 * instead spawns into a new session with a socket pair on descriptor 3, writes one JSON request
 * line and reads one reply line, which becomes either a `CoreProcess` or a `coreDenied` error.
 * From then on `CoreProcess` owns the child, either waiting for it or handing it to `Abandon`.
 */
#include "daemon/core.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/base/fd.h"
#include "lib/base/process.h"

namespace vel::daemon {

namespace {

// Strips spaces, tabs, line feeds and carriage returns from both ends. An all-blank view becomes
// empty, which `Folders` then rejects.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A fresh core process: clean signal mask and default dispositions, working directory "/", exactly HOME and
// PATH in its environment; in a new process group or a new session. The program is looked up in this
// process's PATH, as posix_spawnp does.
Command coreCommand(std::vector<std::string> argv, const std::string& home) {
  // `kCorePath` already holds the whole "PATH=..." entry, so the environment has exactly these two
  // entries.
  return Command{.argv = std::move(argv),
                 .env = std::vector<std::string>{"HOME=" + home, std::string(kCorePath)},
                 .dir = "/",
                 .search_path = true};
}

// Runs a core command in its own process group with `input` on standard input and at most `max` bytes of
// standard output collected; standard error is discarded. When `timeout` passes or ctx ends, the whole group
// is killed and the output gets `drain` more to close.
Result<std::string> runBounded(const Context& ctx, const std::vector<std::string>& argv,
                               const std::string& home, std::string_view input, size_t max, Duration timeout,
                               Duration drain) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(Error::Sys("pipe", errno));
  Fd inR(in[0]), inW(in[1]);
  // If this second pipe fails, the `Fd`s of the first pipe close it on return.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error::Sys("pipe", errno));
  Fd outR(out[0]), outW(out[1]);
  Command cmd = coreCommand(argv, home);
  cmd.stdin_fd = inR.get();
  cmd.stdout_fd = outW.get();
  cmd.new_process_group = true;  // standard error is left unset: /dev/null
  auto proc = Spawn(cmd);
  // The child's pipe ends are closed in the parent right after the spawn. Otherwise this process
  // would still hold a writer, and `outR` would never see end of file.
  inR.reset();
  outW.reset();
  // This check comes after the resets, so the child's ends are closed on failure too.
  if (!proc) return fail(proc.error());
  // Both ends are non-blocking, so a full input pipe or a silent core never stalls the loop;
  // `poll` decides when to act.
  SetNonBlocking(inW.get());
  SetNonBlocking(outR.get());
  // With no input, closing the writer at once gives the core end of file on its standard input.
  if (input.empty()) inW.reset();

  std::string got;
  std::optional<Error> err;
  TimePoint deadline = Clock::now() + timeout;
  std::optional<TimePoint> killedAt;
  // The negative pid signals the whole group, which exists because of `new_process_group`.
  // `killedAt` is set only once, so the drain window counts from the first kill.
  auto killGroup = [&] {
    if (!killedAt) {
      ::kill(-proc->pid(), SIGKILL);
      killedAt = Clock::now();
    }
  };
  while (outR) {
    TimePoint now = Clock::now();
    // The first time the deadline passes or ctx ends, the cause is recorded, the group is killed
    // and the input is dropped.
    if (!killedAt && (now >= deadline || ctx.done())) {
      err = now >= deadline ? Error::Of(kDeadlineExceeded) : ContextError(ctx);
      killGroup();
      inW.reset();
    }
    if (killedAt && now >= *killedAt + drain) break;
    // Before a kill, `poll` sleeps until the deadline; after it, until the drain window ends.
    TimePoint until = killedAt ? *killedAt + drain : deadline;
    // Once `inW` is closed its slot holds -1, which `poll` ignores. ctx's event descriptor wakes
    // the loop on cancellation.
    pollfd p[3] = {{outR.get(), POLLIN, 0}, {inW ? inW.get() : -1, POLLOUT, 0}, {ctx.event_fd(), POLLIN, 0}};
    // The +1 rounds up: with 0.4 ms left the cast gives 0, and 1 ms keeps `poll` from waking just
    // before the deadline and spinning.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // After a kill, ctx's descriptor is left out (2 entries), so an already ended ctx cannot make
    // `poll` return at once on every pass. The timeout is clamped at 0 ms.
    int n = ::poll(p, killedAt ? 2 : 3, static_cast<int>(std::max<int64_t>(ms, 0)));
    if (n < 0 && errno != EINTR) break;
    // Partial writes advance `input`. A hard write error drops the rest of the input, but the
    // core's output is still read.
    if (p[1].revents) {
      ssize_t k = ::write(inW.get(), input.data(), input.size());
      if (k > 0) input.remove_prefix(static_cast<size_t>(k));
      if (k < 0 && errno != EAGAIN && errno != EINTR) input = {};
      if (input.empty()) inW.reset();
    }
    if (p[0].revents) {
      char buf[16384];
      ssize_t k = ::read(outR.get(), buf, sizeof buf);
      // End of file or a hard read error closes `outR`, which ends the loop.
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
        outR.reset();
      } else if (k > 0) {
        // For example, with `max` 65536 and 65530 bytes held, a 10-byte chunk goes over: it is
        // dropped and the group is killed. An earlier deadline or cancellation error is kept.
        if (got.size() + static_cast<size_t>(k) > max) {
          if (!err) err = Error::Of(kCoreTooLarge);
          killGroup();
          inW.reset();
        } else {
          got.append(buf, static_cast<size_t>(k));
        }
      }
    }
  }
  // Both pipes are closed before the wait, so a core blocked on one of them can finish.
  outR.reset();
  inW.reset();
  // The group was killed, or the output ended: wait for the core's end whatever ctx says by now.
  auto status = proc->Wait(Context::Background());
  // A recorded cause outranks the exit status, since a killed group exits by signal. A clean run
  // that exits non-zero gives the status text, e.g. "exit status 3".
  if (err) return fail(*err);
  if (!status) return fail(status.error());
  if (!status->success()) return fail(Error(status->String()));
  return got;
}

}  // namespace

std::string coreDenied::Error() const {
  // For example, "M (C; nothing ran)". Any effect other than "known_no_effect" reads as "it may
  // have run".
  return Message + " (" + Code + (Effect == "known_no_effect" ? "; nothing ran)" : "; it may have run)");
}

// Fields are written in a fixed order. Folders, home, command, terminal and github are left out
// when empty or absent, while environment is always written, an empty map as {}.
void EncodeJson(json::Writer& w, const coreRequest& r) {
  w.begin_object();
  w.key("protocol").value(int64_t{kCoreAccessProtocol});
  w.key("connection").value(r.Connection);
  w.key("user").value(r.User);
  w.key("lifetime").value(r.Lifetime);
  w.key("policy").value(r.Policy);
  if (!r.Folders.empty()) w.key("folders").value(r.Folders);
  if (!r.Home.empty()) w.key("home").value(r.Home);
  w.key("kind").value(r.Kind);
  if (r.Command) w.key("command").value(*r.Command);
  if (r.Terminal) {
    w.key("terminal").begin_object();
    w.key("term").value(*r.Terminal);
    w.end_object();
  }
  w.key("environment");
  if (r.Environment.empty()) {
    w.verbatim("{}");
  } else {
    w.value(r.Environment);
  }
  if (r.GitHub) {
    w.key("github").begin_object();
    w.key("environment");
    if (r.GitHub->Environment.empty()) {
      w.verbatim("{}");
    } else {
      w.value(r.GitHub->Environment);
    }
    w.key("client").value(r.GitHub->Client);
    w.end_object();
  }
  w.end_object();
}

CoreProcess::~CoreProcess() {
  // A pid of 0 or below means no process: it was moved out or already waited for.
  if (p_.pid() <= 0) return;
  // The process may run for long (a launched session); it is only reaped once it ends.
  Abandon(std::move(p_));
}

int CoreProcess::wait() {
  // Moving the process out leaves `p_` empty, so the destructor does not abandon it again. A
  // failed wait yields 0.
  Process p = std::move(p_);
  auto status = p.Wait(Context::Background());
  return status ? status->raw : 0;
}

std::vector<std::string> Core::command(const std::vector<std::string>& cmd) const {
  // For example, with Args {"--config","c"} and cmd {"folders"}: <Python> -I -m velmora_access
  // --config c folders.
  std::vector<std::string> argv{Python, "-I", "-m", std::string(kCoreModule)};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return argv;
}

// Each stage (run, decode, protocol, client path) stops at its first error. The decoded fields
// stay in `r.caps` even with a protocol or client error, so the version is still visible.
Core::Capabilities Core::capabilities(const Context& ctx) const {
  Capabilities r;
  auto out = runBounded(ctx, command({"capabilities"}), Home, {}, times_.capabilitiesMax, times_.capabilities,
                        times_.drain);
  if (!out) {
    r.err = out.error();
    return r;
  }
  if (auto d = json::Decode(*out, r.caps); !d) {
    r.err = d.error();
    return r;
  }
  if (r.caps.Protocol != kCoreAccessProtocol) {
    r.err = Error::Of(kCoreProtocol);
  } else if (!r.caps.GitHubClient.empty() && r.caps.GitHubClient[0] != '/') {
    r.err = Error("native: Core named a relative github_client");
  }
  return r;
}

Result<std::string> Core::Folders(const Context& ctx, std::string_view request) const {
  auto out =
      runBounded(ctx, command({"folders"}), Home, request, times_.foldersMax, times_.folders, times_.drain);
  if (!out) return fail(out.error());
  std::string_view t = trim(*out);
  auto parsed = json::Parse(t);
  // Checking the first character rejects replies that parse but are not objects, such as [1] or
  // "x". Blank output is rejected too.
  if (t.empty() || t[0] != '{' || !parsed) return fail("native: Core's folder check answered no JSON object");
  // The trimmed text itself is returned, not a re-encoding of it.
  return std::string(t);
}

namespace {

// The decoded launch reply; `Err` stays empty when the reply has no error object.
struct launchReply {
  std::string Status;
  struct E {
    std::string Code, Message, Effect;
  };
  std::optional<E> Err;
};
void JsonFields(auto& f, launchReply::E& e) {
  f("code", e.Code);
  f("message", e.Message);
  f("effect", e.Effect);
}
void JsonFields(auto& f, launchReply& r) {
  f("status", r.Status);
  f("error", r.Err);
}

// The message is the refusal's own text, and the payload lets callers read its `Code` and
// `Effect`.
Error denied(std::string code, std::string message, std::string effect) {
  coreDenied d{std::move(code), std::move(message), std::move(effect)};
  Error e(d.Error());
  e.with_payload(d);
  return e;
}

// This refusal is used for a missing, overlong, malformed or unrecognised reply, and for a
// time-out.
Error unverified() {
  return denied("launch_unverified",
                "the launch was not acknowledged; the command may be running in its lifetime",
                "effect_unknown");
}

}  // namespace

Result<CoreProcess> Core::session(const coreRequest& req, int in, int out, int errfd) const {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(Error::Sys("socketpair", errno));
  Fd mine(sv[0]), theirs(sv[1]);
  // The core finds its end of the pair as descriptor 3, as `extra_fds` maps it below.
  Command cmd = coreCommand(command({"session", "--control-fd", "3"}), Home);
  cmd.stdin_fd = in;
  cmd.stdout_fd = out;
  cmd.stderr_fd = errfd;
  cmd.extra_fds = {{.child = 3, .parent = theirs.get()}};
  cmd.new_session = true;
  auto started = Spawn(cmd);
  // The child's end is closed here, so a read sees end of file once the core exits or closes it.
  theirs.reset();
  // A spawn failure is, besides "known_no_effect", the only case reported as nothing having run.
  if (!started) {
    return fail(denied("launcher_unavailable", "Core's access launcher could not start", "known_no_effect"));
  }
  // The session may outlive this call: its process is owned (waited for or reaped) by CoreProcess from here.
  CoreProcess proc(std::move(*started));
  auto line = json::Encode(req);
  if (!line) return fail(line.error());  // the process is reaped by proc's destructor
  line->push_back('\n');
  SetNonBlocking(mine.get());

  // A single deadline covers both writing the request and reading the reply.
  TimePoint deadline = Clock::now() + times_.launch;
  // Returns false once the deadline has passed or `poll` times out or fails; the caller then gives
  // up.
  auto waitIO = [&](short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{mine.get(), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    return n > 0;
  };
  std::string_view rest = *line;
  bool ok = true;
  while (ok && !rest.empty()) {
    // MSG_NOSIGNAL turns a core that closed its end into an EPIPE error instead of a SIGPIPE.
    ssize_t k = ::send(mine.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (k > 0) {
      rest.remove_prefix(static_cast<size_t>(k));
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      ok = waitIO(POLLOUT);
    } else {
      ok = false;
    }
  }
  std::string reply;
  bool lined = false;
  while (ok && !lined) {
    char buf[4096];
    // Reads never take the reply past `replyLine`: with 4096 and 4000 bytes held, at most 96 are
    // read.
    size_t room = times_.replyLine - reply.size();
    ssize_t k = ::read(mine.get(), buf, std::min(room, sizeof buf));
    if (k > 0) {
      std::string_view got(buf, static_cast<size_t>(k));
      size_t nl = got.find('\n');
      // Bytes after the first line feed are dropped.
      reply.append(got.substr(0, nl == std::string_view::npos ? got.size() : nl));
      if (nl != std::string_view::npos) {
        lined = true;
      } else if (reply.size() >= times_.replyLine) {
        ok = false;
      }
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      ok = waitIO(POLLIN);
    } else {
      // End of file before a line feed also fails, e.g. a reply printed without its newline.
      ok = false;
    }
  }
  mine.reset();
  launchReply r;
  if (ok && lined && json::Decode(reply, r)) {
    if (r.Status == "admitted") return proc;
    if (r.Status == "denied") {
      // A missing error object gives empty fields. An empty effect is not "known_no_effect", so it
      // falls to "effect_unknown".
      launchReply::E e = r.Err.value_or(launchReply::E{});
      if (e.Effect == "known_no_effect") {
        // Here the core is waited for, with no deadline, before the refusal is returned.
        proc.wait();
        return fail(denied(e.Code, e.Message, e.Effect));
      }
      return fail(denied(e.Code, e.Message, "effect_unknown"));  // proc is reaped by its own task
    }
  }
  // Anything else (failed I/O, no line, undecodable JSON or an unknown status) is reported as
  // unverified.
  return fail(unverified());
}

}  // namespace vel::daemon
