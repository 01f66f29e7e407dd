/*
 * Drives the systemd user manager. RunBounded spawns a child with its output on a pipe; a reader
 * thread drains the pipe while the calling thread polls waitpid until the child exits or the
 * deadline passes. LaunchControl puts `systemctl --user` in front of each argument list and turns
 * the exit status into output or none; print parses `show` text through ParseShow and
 * ParseTimestampUs. Bundled writes a unit from UnitText, whose words QuoteUnitWord quotes, then
 * reloads and enables it; status maps `is-enabled` output to a ServiceState and compares the
 * written environment.
 */
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/base/process.h"
#include "platform/launchcontrol.h"

namespace vel::platform {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only text that is wholly a number is accepted: for "12x" parsing stops early at p and the
  // value is refused.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

constexpr size_t kUnitLimit = 65536;  // bytes of a unit file read back

}  // namespace

Result<RunOutput> RunBounded(const std::vector<std::string>& argv, const RunLimits& limits) {
  const std::string what = argv.empty() ? std::string("run") : argv[0];
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::Sys("pipe", errno));
  Fd rd(p[0]), wr(p[1]);
  Command cmd{.argv = argv, .search_path = true, .stdout_fd = wr.get()};
  auto proc = Spawn(cmd);
  if (!proc) return fail(proc.error());
  // The parent's write end is closed at once; while the parent held it, the reader would never see
  // end of file.
  wr.reset();
  const TimePoint end = Clock::now() + limits.deadline;
  // The reader drains the pipe to its end, keeping the first `keep` bytes; it also ends at the deadline,
  // since a descendant of the child may hold the pipe open after the child itself has gone.
  auto [rctx, stop_reader] = WithDeadline(Context::Background(), end);
  std::string out;
  bool read_failed = false;
  // Captures `out`, `read_failed` and `rd` by reference; they are read only after join, so no lock
  // is needed.
  std::thread reader([&, ctx = rctx] {
    char buf[16384];
    for (;;) {
      auto r = ctx.poll(rd.get(), POLLIN);
      // A failed poll, from the deadline or from stop_reader, is recorded; it matters only when
      // the child itself exited in time.
      if (!r) {
        read_failed = true;
        return;
      }
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // the end, or a read error that ends reading quietly
      // With keep 100 and 90 bytes held, a 16-byte read appends only 10; the guard keeps room from
      // wrapping below zero.
      size_t room = limits.keep > out.size() ? limits.keep - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  });
  pid_t pid = proc->Release();
  int status = 0;
  Error failure("");
  bool ok = false;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the deadline is checked between polls.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ok = true;
      break;
    }
    // EINTR is retried on the next pass; any other wait error kills the child and reaps it with a
    // blocking wait, so no zombie remains.
    if (w < 0 && errno != EINTR) {
      failure = Error::Sys("wait " + what, errno);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // With the default deadline the error reads "systemctl: still running after 15000ms".
    if (Clock::now() >= end) {
      failure = Error(what + ": still running after " + std::to_string(limits.deadline.count()) + "ms");
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(limits.poll);
  }
  // After a normal exit the reader keeps going until the pipe ends or the deadline, so output
  // written just before exit is still collected.
  if (!ok) stop_reader();
  reader.join();
  if (!ok) return fail(failure);
  // The child ended in time, but its pipe stayed open until the deadline.
  if (read_failed) return fail(Error(what + ": its output did not end by the deadline"));
  RunOutput r;
  // A child ended by a signal reports -1, which callers treat as a non-zero status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = std::move(out);
  return r;
}

std::optional<int64_t> ParseTimestampUs(std::string_view text) {
  // "Wkd YYYY-MM-DD HH:MM:SS.uuuuuu UTC"
  text = Trim(text);
  // For "Mon 2024-01-01 12:00:00.123456 UTC" the weekday and " UTC" are dropped, leaving 26 bytes
  // with separators at offsets 4, 7, 10, 13, 16 and 19; an empty or one-word value has no space
  // and gives none.
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  text.remove_prefix(sp + 1);
  if (!text.ends_with(" UTC")) return std::nullopt;
  text.remove_suffix(4);
  if (text.size() != 26 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.') {
    return std::nullopt;
  }
  auto y = Number<int>(text.substr(0, 4)), mo = Number<int>(text.substr(5, 2)),
       d = Number<int>(text.substr(8, 2));
  auto h = Number<int>(text.substr(11, 2)), mi = Number<int>(text.substr(14, 2)),
       s = Number<int>(text.substr(17, 2));
  auto us = Number<int64_t>(text.substr(20, 6));
  // Seconds up to 60 admit a leap second; the day is checked only against 31.
  if (!y || !mo || !d || !h || !mi || !s || !us || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
      *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC: 2024-01-01 12:00:00.123456 gives 1704110400 seconds, returned
  // as 1704110400123456.
  time_t secs = ::timegm(&tm);
  return static_cast<int64_t>(secs) * 1000000 + *us;
}

Job ParseShow(std::string_view text) {
  Job job;
  // Lines without '=' are skipped and other keys ignored; a repeated key keeps its last value, and
  // a MainPID that is not a number reads as 0.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed consumes the rest of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") {
      job.loaded = value == "loaded";
    } else if (key == "MainPID") {
      job.pid = Number<int64_t>(value).value_or(0);
    } else if (key == "ExecMainStartTimestamp") {
      job.started_us = ParseTimestampUs(value);
    }
  }
  return job;
}

Result<std::optional<std::string>> LaunchControl::output(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{s_.program, "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunBounded(argv, s_.limits);
  if (!r) return fail(r.error());
  // A non-zero exit is not an error: print turns it into no Job, while kill and kickstart ignore
  // it.
  if (r->status != 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->out));
}

Result<std::optional<Job>> LaunchControl::print() const {
  // The us+utc form makes the start time match what ParseTimestampUs reads.
  auto out =
      output({"show", "--property=LoadState,MainPID,ExecMainStartTimestamp", "--timestamp=us+utc", s_.unit});
  if (!out) return fail(out.error());
  if (!*out) return std::optional<Job>();
  return std::optional<Job>(ParseShow(**out));
}

Result<void> LaunchControl::kill() const {
  auto out = output({"kill", "--kill-whom=main", "--signal=SIGTERM", s_.unit});
  if (!out) return fail(out.error());
  return {};
}

Result<void> LaunchControl::kickstart() const {
  auto out = output({"start", s_.unit});
  if (!out) return fail(out.error());
  return {};
}

namespace {

// A quoted word of a unit file: \\, \", control bytes as \xNN, and the bytes of `doubled` doubled.
std::string QuoteUnitWord(std::string_view word, std::string_view doubled) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  // Backslash and quote are escaped before doubling or \xNN apply; bytes from 0x80 up pass through
  // unchanged.
  for (unsigned char c : word) {
    if (c == '\\' || c == '"') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (doubled.find(static_cast<char>(c)) != std::string_view::npos) {
      q += static_cast<char>(c);
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      q += "\\x";
      // A tab (0x09) becomes \x09, and DEL becomes \x7f.
      q += kHex[c >> 4];
      q += kHex[c & 15];
    } else {
      q += static_cast<char>(c);
    }
  }
  q += '"';
  return q;
}

}  // namespace

std::string QuoteExecWord(std::string_view word) {
  return QuoteUnitWord(word, "%$");
}

std::string QuoteEnvironmentWord(std::string_view assignment) {
  return QuoteUnitWord(assignment, "%");
}

std::string UnitText(const std::string& executable, const std::vector<std::string>& environment) {
  std::string text =
      "[Unit]\n"
      "Description=Velmora code agent\n"
      "\n"
      "[Service]\n";
  // Each assignment is quoted whole, so A=x y becomes Environment="A=x y"; status later looks for
  // these exact lines.
  for (const std::string& e : environment) text += "Environment=" + QuoteEnvironmentWord(e) + "\n";
  // KillMode=mixed has systemd send the stop signal to the main process only, then SIGKILL to any
  // processes left in the unit.
  return text + "ExecStart=" + QuoteExecWord(executable) +
         " vel\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Result<void> Bundled::trusted() {
  // Only whether an executable is given matters here; the path itself is dropped.
  auto r = trusted_();
  if (!r) return fail(r.error());
  return {};
}

ServiceState Bundled::status() {
  const LaunchSettings& s = ctl_.settings();
  std::vector<std::string> argv{s.program, "--user", "is-enabled", s.unit};
  auto r = RunBounded(argv, s.limits);
  // A failed run leaves the word empty, which falls through to the checks below.
  std::string_view word = r ? Trim(r->out) : std::string_view();
  if (word == "enabled") {
    // A unit written with another environment (the application's data home has moved since) is registered
    // anew, so that the agent it starts finds the application's files.
    if (!s.environment.empty() && !s.unit_dir.empty()) {
      // Every Environment= line follows another line, so searching with a leading line feed
      // matches whole lines only; an unreadable file leaves the unit counted as enabled.
      auto text =
          ReadPrivateAt(AT_FDCWD, JoinPath(s.unit_dir, s.unit), {.limit = kUnitLimit, .owner = ::geteuid()});
      if (text) {
        for (const std::string& e : s.environment)
          if (text->find("\nEnvironment=" + QuoteEnvironmentWord(e) + "\n") == std::string::npos)
            return ServiceState::kNotRegistered;
      }
    }
    return ServiceState::kEnabled;
  }
  if (word == "disabled") return ServiceState::kNotRegistered;
  if (word == "masked" || word == "masked-runtime") return ServiceState::kRequiresApproval;
  struct stat st;
  // Any other answer counts as not registered only when nothing is at the unit's path; lstat makes
  // even a dangling symlink count as present.
  if (!s.unit_dir.empty() && ::lstat(JoinPath(s.unit_dir, s.unit).c_str(), &st) != 0 && errno == ENOENT) {
    return ServiceState::kNotRegistered;
  }
  return ServiceState::kUnknown;
}

void Bundled::register_service() {
  auto exe = trusted_();
  if (!exe) return;
  const LaunchSettings& s = ctl_.settings();
  if (s.unit_dir.empty() || !MakeDirs(s.unit_dir)) return;
  // The unit is written before daemon-reload, so enable sees the new text; any failed step stops
  // quietly.
  if (!ReplaceFile(Env::Default(), s.unit_dir, s.unit, UnitText(*exe, s.environment), 0600)) return;
  (void)ctl_.output({"daemon-reload"});
  (void)ctl_.output({"enable", s.unit});
}

// The unit file stays in place, so status then reads "disabled" as not registered.
void Bundled::unregister_service() {
  (void)ctl_.output({"disable", ctl_.settings().unit});
}

}  // namespace vel::platform
