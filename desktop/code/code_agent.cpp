/*
 * Binds and launches the code daemon through a per-user service agent, in two roles. On the
 * application's side, definition builds the binding text, write replaces the binding file
 * atomically under checked ownership, and ensure registers the service through the control and
 * service that bundled_agent builds, restarting a daemon that started before the file last
 * changed. On the agent's side, run reads that file back under the same ownership and size rules
 * and has safe_program walk the daemon path, so that no folder another account may change can
 * choose the program. It then starts the program from the held descriptor with start_program and
 * relays TERM, INT and HUP to it through DAEMON. The binding file is what the two sides share, and
 * its modification time decides whether a running daemon is restarted.
 */
#include "desktop/code/code_agent.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/base/process.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "platform/desktop/paths.h"
#include "platform/executable.h"

namespace vel::velmora::code_agent {

// Built once, on first call, from the four build-time values; every caller then gets a reference
// to the same object.
const Origins& BuiltOrigins() {
  static const Origins o{VELMORA_PRODUCTION_API, VELMORA_PRODUCTION_CONSOLE, VELMORA_STAGING_API,
                         VELMORA_STAGING_CONSOLE};
  return o;
}

// The daemon's process id, stored by run() after the spawn; it stays 0 before that, so pass_on
// relays nothing until a child exists. It is atomic because the signal handler reads it.
std::atomic<pid_t> DAEMON{0};

namespace {

// Error codes passed to fail(); kInvalid covers both a malformed binding and a refused program
// path.
constexpr const char* kInvalid = "code_agent_invalid";
constexpr const char* kUnsafePath = "code_agent_unsafe_path";
constexpr const char* kOwnerChanged = "code_agent_owner_changed";
constexpr const char* kUnavailable = "code_agent_unavailable";

bool Absolute(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

// Reads an open file from its start: at most `limit` bytes; more, or a read error, is none.
std::optional<std::string> ReadBounded(int fd, size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // The size check comes before the append, so a file of exactly `limit` bytes passes and one
    // byte more is refused, whatever the sizes of the chunks read.
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// ".tmp" followed by six random letters and digits.
std::string TempName() {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    // Partial results are resumed; if getrandom fails, the bytes not yet filled stay zero.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string name = ".tmp";
  // Each byte is taken modulo the 62 characters (sizeof counts the terminating zero, hence the
  // minus one); a byte of 70 gives index 8, the letter i.
  for (unsigned char b : bytes) name += kAlnum[b % (sizeof kAlnum - 1)];
  return name;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Checks a binding before use: app must be non-empty and the four paths absolute. The vector
// leaves out the program itself, which run() puts in front as argv[0].
Result<std::vector<std::string>> arguments(const Binding& b) {
  if (b.app.empty() || !Absolute(b.daemon) || !Absolute(b.python) || !Absolute(b.config) ||
      !Absolute(b.state)) {
    return fail(kInvalid);
  }
  return std::vector<std::string>{"daemon", "-core-python", b.python, "-core-config",
                                  b.config, "-core-state",  b.state};
}

Result<std::string> definition(std::string_view app, std::string_view daemon, std::string_view python,
                               std::string_view config, std::string_view state) {
  Binding b{std::string(app), std::string(daemon), std::string(python), std::string(config),
            std::string(state)};
  // The same checks as arguments(), so a text built here is one that run() accepts; invalid UTF-8
  // in any field is also refused before quoting.
  if (auto a = arguments(b); !a) return fail(a.error());
  for (std::string_view v : {app, daemon, python, config, state}) {
    if (!utf8::Valid(v)) return fail(kInvalid);
  }
  // The fields are written in a fixed order; read_binding accepts them in any order.
  std::string out = "{\"app\":" + json::Quote(app, false) + ",\"daemon\":" + json::Quote(daemon, false) +
                    ",\"python\":" + json::Quote(python, false) +
                    ",\"config\":" + json::Quote(config, false) + ",\"state\":" + json::Quote(state, false) +
                    "}";
  return out;
}

Result<Binding> read_binding(std::string_view text) {
  // The parser itself refuses duplicate keys and texts over kMaxAgentFile.
  auto doc = json::Parse(text, {.max_size = kMaxAgentFile, .reject_duplicates = true});
  if (!doc || !doc->is_object()) return fail(kInvalid);
  Binding b;
  // One bit per field: app 1, daemon 2, python 4, config 8, state 16. An unknown key leaves dest
  // null and a repeated key finds its bit already set; both are refused.
  unsigned seen = 0;
  for (const json::Entry& e : doc->entries()) {
    std::string name = e.name();
    std::string* dest = nullptr;
    unsigned bit = 0;
    if (name == "app") {
      dest = &b.app, bit = 1;
    } else if (name == "daemon") {
      dest = &b.daemon, bit = 2;
    } else if (name == "python") {
      dest = &b.python, bit = 4;
    } else if (name == "config") {
      dest = &b.config, bit = 8;
    } else if (name == "state") {
      dest = &b.state, bit = 16;
    }
    if (!dest || (seen & bit) || !e.value().is_string()) return fail(kInvalid);
    seen |= bit;
    *dest = e.value().str();
  }
  // 31 is all five bits, so a missing field fails; without state, for example, seen is 15.
  if (seen != 31) return fail(kInvalid);
  return b;
}

// Replaces the file at path: a private temporary file in the same folder is written, synced and
// renamed over it.
Result<void> write(const std::string& path, std::string_view text) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return fail(kInvalid);
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  // Missing folders are made owner-only whatever the umask: a folder the group may write would be refused
  // below on every later call.
  if (!MakeDirs(dir)) return fail(kUnavailable);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail(kUnavailable);
  // The folder must be a real folder, owned by this user and writable by nobody else; lstat means
  // a link in its place is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return fail(kUnsafePath);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(kOwnerChanged);
    // Identical content returns without writing, which keeps the file's modification time. ensure
    // compares that time with the daemon's start time, so rewriting the same text would stop a
    // running daemon. A file over kMaxAgentFile is not compared and is simply replaced.
    if (st.st_size <= static_cast<off_t>(kMaxAgentFile)) {
      Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd) return fail(kUnavailable);
      auto old = ReadBounded(fd.get(), kMaxAgentFile);
      if (!old) return fail(kUnavailable);
      if (*old == text) return {};
    }
  } else if (errno != ENOENT) {
    return fail(kUnavailable);
  }
  std::string tmp;
  Fd fd;
  // Up to 16 fresh names are tried. Only a name clash (EEXIST) leads to another try; any other
  // failure ends the write.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = JoinPath(dir, TempName());
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail(kUnavailable);
  }
  if (!fd) return fail(kUnavailable);
  // The data is synced before the rename, so the renamed file holds it on disk. On any failure the
  // temporary file is removed and the old file stays in place.
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(kUnavailable);
  }
  fd.reset();
  // Syncing the folder makes the rename itself durable.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) return fail(kUnavailable);
  return {};
}

// The signal handler installed by run(): it forwards the signal it received to the daemon, using
// only an atomic load and kill.
void pass_on(int sig) {
  pid_t pid = DAEMON.load();
  if (pid > 0) ::kill(pid, sig);
}

namespace {

// A file or folder no other account may change: root's or `uid`'s, and writable by neither group nor others.
bool Guarded(const struct stat& st, uid_t uid) {
  // The owner must be uid 0 or the given user, and neither the 020 nor the 002 mode bit may be
  // set.
  return (st.st_uid == 0 || st.st_uid == uid) && !(st.st_mode & 022);
}

// Whether `inner` is `outer` or lies below it (both absolute, without links, "." or "..").
bool Within(const std::string& inner, const std::string& outer) {
  // The prefix must end at a separator: /home/u is within /home and within /home/u, but /home/user
  // is not within /home/u.
  if (outer == "/") return true;
  return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

// The parent of /a/b is /a; the parent of both /a and / is /.
std::string Parent(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Splits a path into its names, in front of what is left to follow.
void PushFront(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  todo.insert(todo.begin(), names.begin(), names.end());
}

constexpr int kMaxLinks = 40;  // links followed in one path, as the system allows

}  // namespace

// Resolves path one name at a time from /, requiring each folder passed through to be guarded, and
// returns an O_PATH descriptor of the final regular file. Every refusal is kInvalid, wrapping a
// text that starts with the path.
Result<Fd> safe_program(const std::string& path, const std::string& home, uid_t uid) {
  auto refuse = [&](std::string why) { return fail(Error::WrapAs(kInvalid, Error(path + ": " + why))); };
  if (!Absolute(path)) return refuse("not an absolute path");
  std::optional<std::string> home_real;
  // The home's real path, when it resolves; without it, every folder on the way is checked.
  if (char* r = home.empty() ? nullptr : ::realpath(home.c_str(), nullptr)) {
    home_real = r;
    std::free(r);
  }
  // Followed by hand rather than with realpath, so that the folder of every entry passed on the way counts:
  // a link in a folder another account may change lets that account choose the program.
  std::deque<std::string> todo;
  PushFront(todo, path);
  std::string at = "/";  // the folder reached so far, links resolved
  std::optional<std::string> program;
  struct stat entry_st, st;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    // A regular file was already reached while names remain, as in /bin/sh/x.
    if (program) return refuse(*program + " is not a folder");
    if (name == "..") {
      // ".." moves up from the folder reached so far, with links already resolved, and Parent
      // stops at /.
      at = Parent(at);
      continue;
    }
    const std::string entry = at == "/" ? "/" + name : at + "/" + name;
    if (::lstat(entry.c_str(), &entry_st) != 0) return refuse(entry + ": " + std::strerror(errno));
    // The folders above the home, on the way into it, are the system's (/, /home, /tmp).
    const bool into_home = home_real && S_ISDIR(entry_st.st_mode) && Within(*home_real, entry);
    // With home /home/u, the entries /home and /home/u lead into the home, so / and /home go
    // unchecked; for /home/u/bin, the folder /home/u must be guarded.
    if (!into_home) {
      if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(at + ": not a folder");
      if (!Guarded(st, uid)) return refuse(at + ": a folder another account may change");
    }
    if (S_ISLNK(entry_st.st_mode)) {
      // More than kMaxLinks links in one resolution is refused, which also ends link loops.
      if (++links > kMaxLinks) return refuse("too many links");
      char target[PATH_MAX];
      ssize_t n = ::readlink(entry.c_str(), target, sizeof target);
      // An empty target, or one that fills the buffer and may be cut short, is refused.
      if (n <= 0 || size_t(n) >= sizeof target) return refuse(entry + ": an unreadable link");
      std::string_view to(target, size_t(n));
      // An absolute target restarts from /, while a relative one continues from the folder holding
      // the link; either way its names go in front of those still left.
      if (to.front() == '/') at = "/";
      PushFront(todo, to);
    } else if (S_ISDIR(entry_st.st_mode)) {
      at = entry;
    } else if (S_ISREG(entry_st.st_mode)) {
      program = entry;
    } else {
      return refuse(entry + ": not a program file");
    }
  }
  if (!program) return refuse("not a program file");
  // Opened without following a link, and held: what runs is this file, whatever the path names later.
  Fd fd(::open(program->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0) return refuse(*program + ": " + std::strerror(errno));
  // entry_st still holds the lstat of the final entry; a different device or inode means the path
  // was swapped between the walk and the open.
  if (st.st_dev != entry_st.st_dev || st.st_ino != entry_st.st_ino) return refuse(*program + ": changed");
  // The file itself must also be guarded, not only the folders above it.
  if (!S_ISREG(st.st_mode) || !Guarded(st, uid)) {
    return refuse(*program + ": a program another account may change");
  }
  return fd;
}

// Runs the file held by program through its /proc/self/fd name, so the checked file runs whatever
// its path names now; the child's stdio is this process's 0, 1 and 2.
Result<Process> start_program(const Fd& program, std::vector<std::string> argv) {
  // The child's copy of the descriptor must not be one of 0-2, which it gets from this process.
  Fd moved;
  int n = program.get();
  if (n >= 0 && n < 3) {
    // If program holds descriptor 1, for example, it is duplicated to the lowest free number from
    // 3 up, since stdout_fd 1 would replace it in the child.
    moved = Fd(::fcntl(n, F_DUPFD_CLOEXEC, 3));
    if (!moved) return fail(Error::Sys("fork/exec " + (argv.empty() ? "" : argv[0]), errno));
    n = moved.get();
  }
  const std::string file = "/proc/self/fd/" + std::to_string(n);
  Command cmd{.argv = std::move(argv), .program = file, .stdin_fd = 0, .stdout_fd = 1, .stderr_fd = 2};
  // A binary is loaded before close-on-exec ends the descriptor; a script's interpreter opens the file by
  // that name afterwards, so it keeps the descriptor (mapped onto itself, which clears close-on-exec there).
  char head[2] = {};
  // A separate readable descriptor is opened because an O_PATH one cannot be read; if the open or
  // the read fails, the file is treated as a binary.
  Fd readable(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (readable && ::pread(readable.get(), head, sizeof head, 0) == ssize_t(sizeof head) && head[0] == '#' &&
      head[1] == '!') {
    cmd.extra_fds.push_back({n, n});
  }
  readable.reset();
  return Spawn(cmd);
}

// The agent's entry point: it reads the binding the application wrote, checks it and its program,
// starts the daemon, relays signals to it, and returns the daemon's status, or kNotStarted or
// kWaitFailed.
int run() {
  // The same place the application wrote it: the data home of this environment.
  auto data = desktop::PathResolver::FromEnvironment("").data_home();
  if (!data) return kNotStarted;
  const std::string path = JoinPath(*data, kAgentFile);
  // Not following a link, and not blocking on a named pipe put in the file's place.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return kNotStarted;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return kNotStarted;
  // The same rules that write() applies, checked on the open descriptor so they hold for the very
  // file read: regular, owned by this user, not writable by group or others, and no larger than
  // kMaxAgentFile.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != ::geteuid() ||
      st.st_size > static_cast<off_t>(kMaxAgentFile)) {
    return kNotStarted;
  }
  auto text = ReadBounded(fd.get(), kMaxAgentFile);
  fd.reset();
  if (!text) return kNotStarted;
  auto binding = read_binding(*text);
  if (!binding) return kNotStarted;
  auto argv = arguments(*binding);
  if (!argv) return kNotStarted;
  const char* home = std::getenv("HOME");
  // An unset HOME gives an empty home, so every folder on the way must then be guarded.
  auto program = safe_program(binding->daemon, home ? home : "", ::geteuid());
  if (!program) return kNotStarted;

  // The three signals wait, blocked, from before the start until the handler is in place, so none can end
  // the agent by its default action while the daemon runs unrelayed. The child starts with an empty mask.
  sigset_t relayed, old;
  sigemptyset(&relayed);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&relayed, s);
  ::sigprocmask(SIG_BLOCK, &relayed, &old);
  // The daemon's own path becomes argv[0], ahead of the arguments from arguments().
  argv->insert(argv->begin(), binding->daemon);
  auto child = start_program(*program, std::move(*argv));
  // The descriptor is released here once Spawn has returned.
  program->reset();
  if (!child) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return kNotStarted;
  }
  pid_t pid = child->Release();
  // The pid is stored before the handler is installed, so any signal reaching pass_on finds it.
  DAEMON.store(pid);
  struct sigaction sa {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;  // a relayed signal interrupted the wait
    return kWaitFailed;
  }
  // The child's exit code is passed on; death by a signal gives 128 plus the signal number, for
  // example 143 for SIGTERM (15).
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kWaitFailed;
}

// The version, device and inode of executable, joined by colons; replacing the file with another
// one changes the inode and so the identity. stat follows links.
Result<std::string> app_identity_of(const std::string& executable) {
  struct stat st;
  if (::stat(executable.c_str(), &st) != 0) return fail(kUnavailable);
  return std::string(kVersion) + ":" + std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

Result<std::string> app_identity() {
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(kUnavailable);
  return app_identity_of(*exe);
}

namespace {

struct Running {
  int64_t pid;
  int64_t started_us;
};

// The agent's running process, or none.
Result<std::optional<Running>> running(const platform::LaunchControl& ctl) {
  auto job = ctl.print();
  if (!job) return fail(kUnavailable);
  // A job that is absent, has no pid in 1 to INT32_MAX, or has no start time counts as not running
  // rather than as an error; only a failed print gives kUnavailable.
  if (!*job || (*job)->pid <= 0 || (*job)->pid > INT32_MAX || !(*job)->started_us) {
    return std::optional<Running>();
  }
  return std::optional<Running>(Running{(*job)->pid, *(*job)->started_us});
}

// Whether the manager knows the job: `print` exited 0 and reports it loaded.
Result<bool> loaded(const platform::LaunchControl& ctl) {
  auto job = ctl.print();
  if (!job) return fail(kUnavailable);
  return *job && (*job)->loaded;
}

// Asks the manager to kill the job, then polls every stop_poll until no process runs or a
// different pid does, giving up after times.stop.
Result<void> stop(const Agent& a, int64_t pid) {
  if (!a.control->kill()) return fail(kUnavailable);
  const auto end = std::chrono::steady_clock::now() + a.times.stop;
  for (;;) {
    auto r = running(*a.control);
    if (!r) return fail(r.error());
    // A different pid means the old process ended and the manager started another.
    if (!*r || (*r)->pid != pid) return {};
    if (std::chrono::steady_clock::now() >= end) return fail("code_agent_stop_unverified");
    std::this_thread::sleep_for(a.times.stop_poll);
  }
}

// Returns true at once when a process runs; otherwise it kickstarts the job (the result is
// ignored), waits start_wait, and reports whether a process runs then.
Result<bool> starts(const Agent& a) {
  auto r = running(*a.control);
  if (!r) return fail(r.error());
  if (*r) return true;
  (void)a.control->kickstart();
  std::this_thread::sleep_for(a.times.start_wait);
  r = running(*a.control);
  if (!r) return fail(r.error());
  return r->has_value();
}

}  // namespace

// Registers the service when it is not registered, not found, or enabled but not loaded, then
// reads the status again. Requiring approval, still not registered and not found each get their
// own error; an unknown state is kUnavailable.
Result<void> register_agent(platform::Service& service, bool loaded) {
  using platform::ServiceState;
  ServiceState s = service.status();
  if (s == ServiceState::kEnabled && loaded) return {};
  if (s == ServiceState::kNotRegistered || s == ServiceState::kNotFound || s == ServiceState::kEnabled) {
    service.register_service();
    s = service.status();
  }
  switch (s) {
    case ServiceState::kEnabled:
      return {};
    case ServiceState::kRequiresApproval:
      return fail("code_agent_requires_approval");
    case ServiceState::kNotRegistered:
      return fail("code_agent_not_registered");
    case ServiceState::kNotFound:
      return fail("code_agent_not_found");
    case ServiceState::kUnknown:
      break;
  }
  return fail(kUnavailable);
}

// Builds the Agent for the bundled unit: the binding file under data_home, the identity of
// executable (empty if it cannot be stat'ed), and a control and a service made from one set of
// launch settings that run systemctl on kUnit in unit_dir with XDG_DATA_HOME set to data_home.
Agent bundled_agent(const std::string& unit_dir, const std::string& data_home, const std::string& executable,
                    std::function<Result<std::string>()> trusted_executable, const std::string& systemctl) {
  Agent a;
  a.path = JoinPath(data_home, kAgentFile);
  auto id = app_identity_of(executable);
  a.identity = id ? *id : "";
  platform::LaunchSettings s;
  s.program = systemctl;
  s.unit = std::string(kUnit);
  s.unit_dir = unit_dir;
  s.environment = {"XDG_DATA_HOME=" + data_home};
  platform::LaunchControl ctl(s);
  a.control = std::make_shared<platform::LaunchControl>(ctl);
  a.service = std::make_shared<platform::Bundled>(ctl, std::move(trusted_executable));
  return a;
}

// Order: confirm the service is trusted, write the binding, register until the job is reported
// loaded, restart a daemon older than the file, then check that a process runs; if none does,
// unregister, register once more and check again.
Result<void> ensure(const Agent& a, std::string_view text) {
  if (auto t = a.service->trusted(); !t) return fail(t.error());
  if (auto w = write(a.path, text); !w) return w;
  auto was_loaded = loaded(*a.control);
  if (!was_loaded) return fail(was_loaded.error());
  if (auto r = register_agent(*a.service, *was_loaded); !r) return r;
  auto now_loaded = loaded(*a.control);
  if (!now_loaded) return fail(now_loaded.error());
  if (!*now_loaded) return fail("code_agent_start_unverified");
  struct stat st;
  if (::stat(a.path.c_str(), &st) != 0) return fail(kUnavailable);
  // The file's modification time in microseconds: 100 s and 2,500,000 ns give 100,002,500.
  const int64_t changed_us = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
  auto run = running(*a.control);
  if (!run) return fail(run.error());
  // A daemon started before the last write runs with an older binding, so it is stopped and then
  // started again through starts(); one started after the write is kept.
  if (*run && (*run)->started_us < changed_us) {
    if (auto s = stop(a, (*run)->pid); !s) return s;
  }
  auto up = starts(a);
  if (!up) return fail(up.error());
  if (*up) return {};
  // The second and last attempt: unregister, register again, then check once more.
  a.service->unregister_service();
  auto again = loaded(*a.control);
  if (!again) return fail(again.error());
  if (auto r = register_agent(*a.service, *again); !r) return r;
  up = starts(a);
  if (!up) return fail(up.error());
  if (*up) return {};
  return fail("code_agent_start_unverified");
}

}  // namespace vel::velmora::code_agent
