/*
 * Starts the daemon's own executable as a detached program for an update or a move, and decides
 * when an automatic update is due. ownExecutable makes the executable path absolute against the
 * working directory recorded at start-up. startVEL passes that path to startProgram, which can
 * feed a token through a pipe. Update and Move call the replaceable hooks only after headless.json
 * reads as a private file. AutoUpdate waits for either a refusal or its timers, and calls trigger
 * once auto_update is true and the daemon is idle.
 */
#include "daemon/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>

#include "daemon/daemonlog.h"
#include "daemon/state.h"
#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "platform/executable.h"

namespace vel::daemon {
namespace {

// Only auto_update is decoded; it defaults to false, so a file without the key never triggers an
// update.
struct headless {
  bool auto_update = false;
};
void JsonFields(auto& f, headless& h) {
  f("auto_update", h.auto_update);
}

// The working directory at start-up, against which a relative executable path is resolved.
const std::string& startDir() {
  // Computed once; if getcwd fails the result is an empty string.
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }();
  return dir;
}
// Forces startDir to run during static initialization, so the directory recorded is the one in
// effect then, not at the first later call.
[[maybe_unused]] const bool kStartDirTaken = !startDir().empty();

Result<std::string> ownExecutable() {
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(exe.error());
  std::string path = std::move(*exe);
  // A relative path is taken from the recorded directory. With "/home/u", "./bin/vel" becomes
  // "/home/u/bin/vel".
  if (path.front() != '/') {
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    path = startDir() + "/" + path;
  }
  return path;
}

}  // namespace

UpdateHooks& updateHooks() {
  static UpdateHooks hooks{[] { return startVEL("update", ""); },
                           [](const std::string& token) { return startVEL("move", token); }};
  return hooks;
}

bool startProgram(const std::string& exe, const std::string& word, const std::string& input) {
  auto failed = [&](const std::string& why) {
    logLine("native: " + word + ": " + why);
    return false;
  };
  // Without input no pipe is made and stdin_fd stays -1.
  Fd inR, inW;
  if (!input.empty()) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return failed(std::strerror(errno));
    inR.reset(in[0]);
    inW.reset(in[1]);
  }
  // Standard input is the token's pipe (or /dev/null); standard output goes where the daemon's errors go.
  auto proc = Spawn(Command{.argv = {exe, word},
                            .stdin_fd = inR.get(),
                            .stdout_fd = STDERR_FILENO,
                            .stderr_fd = STDERR_FILENO,
                            .new_session = true});
  // Closing the parent's read end leaves the child holding the only reader, so once the child is
  // gone the write fails instead of blocking.
  inR.reset();
  if (!proc) return failed(proc.error().message());
  if (inW) {
    // The token is short; a program that exits without reading it only makes this write fail.
    std::string_view rest = input;
    // Retries partial writes and EINTR; any other error or a zero write gives up on the rest.
    while (!rest.empty()) {
      ssize_t n = ::write(inW.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    // Closing the write end gives the child end-of-file after the token.
    inW.reset();
  }
  // The program runs on its own; it is only reaped once it ends.
  Abandon(std::move(*proc));
  return true;
}

bool startVEL(const std::string& word, const std::string& input) {
  auto exe = ownExecutable();
  if (!exe) {
    logLine("native: " + word + ": " + exe.error().message());
    return false;
  }
  return startProgram(*exe, word, input);
}

bool Update(const std::string& stateDir) {
  // Only readability is checked here; the contents, including auto_update, are not looked at.
  if (!readPrivate(stateDir, "headless.json", kHeadlessLimit)) return false;
  return updateHooks().update();
}

bool Move(const std::string& stateDir, const std::string& token) {
  if (!readPrivate(stateDir, "headless.json", kHeadlessLimit)) return false;
  return updateHooks().move(token);
}

Duration randomFirstDelay() {
  uint64_t r = 0;
  std::string b = crypto::RandomBytes(sizeof r);
  std::memcpy(&r, b.data(), sizeof r);
  // A day counted in Duration's own ticks, so the remainder always falls in [0, 24 h).
  auto day = std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count();
  return Duration(int64_t(r % uint64_t(day)));
}

void AutoUpdate(const Context& ctx, const std::string& stateDir, Wake& refused,
                const std::function<bool()>& inUse, const std::function<void()>& trigger,
                AutoUpdateTimes times) {
  TimePoint timerAt = Clock::now() + times.first;
  TimePoint tickAt = Clock::now() + times.gap;
  bool due = false;
  std::optional<TimePoint> lastRefusal;
  for (;;) {
    auto now = Clock::now();
    auto until = std::min(timerAt, tickAt);
    // A true result is treated as a refusal; false means a deadline passed. A deadline already
    // past gives a zero wait.
    bool woke = refused.wait(ctx, until > now ? until - now : Duration::zero());
    if (ctx.done()) return;
    now = Clock::now();
    if (woke) {
      // A refusal within gap of the last one acted on is dropped, but any pending due is left as
      // it was.
      if (lastRefusal && now - *lastRefusal < times.gap) continue;
      lastRefusal = now;
      due = true;
    } else {
      if (now >= timerAt) {
        // The next daily run counts from this firing, so a late wake-up does not pull the
        // following one earlier.
        timerAt = now + times.interval;
        due = true;
      }
      while (now >= tickAt) tickAt += times.gap;
    }
    if (!due) continue;
    headless h;
    auto text = readPrivate(stateDir, "headless.json", kHeadlessLimit);
    // An unreadable or undecodable file, or auto_update false, drops the pending update instead of
    // retrying it.
    if (!text || !json::Decode(*text, h) || !h.auto_update) {
      due = false;
      continue;
    }
    // While in use, due stays true, so the update is tried again at the next tick or refusal.
    if (inUse()) continue;
    trigger();
    due = false;
  }
}

}  // namespace vel::daemon
