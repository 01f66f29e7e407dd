// scaleddaemon: `vel daemon` with short core time-outs, for end-to-end tests of what happens at the deadlines
// (the product has no way to change them). Usage: scaleddaemon -core-python PATH [-core-config FILE]
// [-core-state DIR] [-core-reread SECONDS] [-ssh-handshake-ms N] [-ssh-keepalive-ms N]
// [-ssh-keepalive-wait-ms N]; the core's folder check gets 2 s (3 s for the whole request), its capability
// read 2 s; with -core-reread the capabilities are read again that often, after a good read or a failed one;
// the SSH service's periods are the product's unless given.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/daemon.h"
#include "daemon/daemonlog.h"
#include "lib/base/flags.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  vel::FlagSet fs("scaleddaemon");
  auto* python = fs.String("core-python", "", "Core's Python interpreter");
  auto* coreState = fs.String("core-state", "", "Core's state directory");
  auto* coreConfig = fs.String("core-config", "", "Core's configuration");
  auto* handshake = fs.String("ssh-handshake-ms", "", "SSH set-up deadline in milliseconds");
  auto* keepalive = fs.String("ssh-keepalive-ms", "", "SSH keep-alive period in milliseconds");
  auto* keepaliveWait = fs.String("ssh-keepalive-wait-ms", "", "SSH keep-alive reply wait in milliseconds");
  auto* reread = fs.String("core-reread", "", "seconds between capability reads");
  if (!fs.parse(std::vector<std::string>(argv + 1, argv + argc)) || python->empty()) return 2;
  std::vector<std::string> coreArgs = vel::daemon::coreArgsFor(*coreConfig, *coreState);
  vel::daemon::SignalContext signals;
  const vel::Context& ctx = signals.context();
  vel::daemon::DaemonTimes t;
  t.core.folders = std::chrono::seconds(2);
  t.core.capabilities = std::chrono::seconds(2);
  t.foldersTurn = std::chrono::seconds(3);
  auto ms = [](const std::string* v, vel::Duration& d) {
    if (!v->empty()) d = std::chrono::milliseconds(std::stoll(*v));
  };
  ms(handshake, t.ssh.handshake);
  ms(keepalive, t.ssh.keepalive);
  ms(keepaliveWait, t.ssh.keepaliveWait);
  if (!reread->empty()) t.coreGood = t.coreBad = std::chrono::seconds(std::atoi(reread->c_str()));
  const char* home = std::getenv("HOME");
  auto r = vel::daemon::Run(ctx, *python, coreArgs, home ? home : "", t);
  if (!r) {
    vel::daemon::logLine(r.error().message());
    std::fflush(stderr);
    _exit(1);
  }
  std::fflush(stderr);
  _exit(0);
}
