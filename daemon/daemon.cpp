#include "daemon/daemon.h"

#include "daemon/daemonlog.h"
#include "daemon/errors.h"
#include "daemon/state.h"

namespace vel::daemon {

std::string stateDirIn(const std::string& home) {
  if (home.empty()) return std::string(kStateDirName);
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  return dir + std::string(kStateDirName);
}

Result<void> Run(const Context& ctx, const std::string& corePython, const std::vector<std::string>& coreArgs,
                 const std::string& home) {
  (void)corePython;
  (void)coreArgs;
  if (home.empty() || home[0] != '/') return fail("native: the daemon needs its user's absolute HOME");

  auto st = openState(ctx, stateDirIn(home));
  if (!st) {
    if (ctx.done()) return {};  // a signal during the lock attempts
    if (!is(st.error(), kRecoveryRequired)) return fail(st.error());
    // Local state needs a person's attention: stay up (and keep the lock if it was taken) until a signal.
    logLine(st.error().message());
    ctx.wait();
    return {};
  }

  // The identity, the device directory and the services that follow are not part of this build yet: the
  // daemon holds its state directory and lock and waits for a signal.
  logLine("native: start-up beyond the state directory is not built yet; holding " + st->dir +
          " until a signal");
  ctx.wait();
  return {};
}

}  // namespace vel::daemon
