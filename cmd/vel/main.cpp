// vel: the daemon (`vel daemon`) and the client commands that ssh, git and people run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/daemonlog.h"
#include "daemon/github/command.h"
#include "daemon/github/credential.h"
#include "daemon/proxy.h"
#include "lib/base/context.h"
#include "lib/base/flags.h"
#include "lib/base/memory.h"

namespace {

constexpr const char* kUsage =
    "usage: vel daemon -core-python PATH [-core-state DIR] [-core-config FILE]\n"
    "       vel proxy [-state DIR] HOST\n"
    "       vel git-credential get|store|erase\n"
    "       vel github pr create|view|list ... | ci [REF]\n";
constexpr const char* kVersion = "0.3.2";

// Ends the process without running static destructors under live threads.
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  exitNow(2);
}

// Parses a subcommand's flags; a bad flag prints its message and the flag list and exits 2, help exits 0.
void parseFlags(vel::FlagSet& fs, const std::vector<std::string>& args) {
  auto r = fs.parse(args);
  if (r) return;
  if (vel::is(r.error(), vel::kFlagHelp)) {
    std::fputs(fs.usage().c_str(), stderr);
    exitNow(0);
  }
  std::fprintf(stderr, "%s\n%s", r.error().what(), fs.usage().c_str());
  exitNow(2);
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

int daemonCommand(const std::vector<std::string>& args) {
  // Refused as root before any flag, file or environment value is looked at.
  if (::getuid() == 0 || ::geteuid() == 0) {
    vel::daemon::logLine("native: VEL SSH runs only as a non-root user");
    return 1;
  }
  vel::FlagSet fs("daemon");
  auto* python = fs.String("core-python", "", "Core's Python interpreter");
  auto* coreState = fs.String("core-state", "", "Core's state directory, if not its default");
  auto* coreConfig = fs.String("core-config", "", "Core's configuration, if not its default");
  parseFlags(fs, args);
  if (python->empty() || !fs.args().empty()) usage();
  std::vector<std::string> coreArgs = vel::daemon::coreArgsFor(*coreConfig, *coreState);

  // Before the daemon's first thread: its sessions come in bursts of threads, and what a burst allocated
  // should gather in a few arenas that give it back afterwards.
  vel::LimitAllocatorArenas();
  std::string home = homeDir();
  vel::daemon::LogDiscarded(vel::daemon::stateDirIn(home));
  vel::daemon::SignalContext signals;
  auto r = vel::daemon::Run(signals.context(), *python, coreArgs, home);
  if (!r) {
    vel::daemon::logLine(r.error().message());
    return 1;
  }
  return 0;
}

int proxyCommand(const std::vector<std::string>& args) {
  vel::FlagSet fs("proxy");
  auto* state = fs.String("state", vel::daemon::stateDirIn(homeDir()), "the daemon's state directory");
  parseFlags(fs, args);
  if (fs.args().size() != 1) usage();
  auto r = vel::daemon::Proxy(vel::Context::Background(), *state, fs.args()[0], STDIN_FILENO, STDOUT_FILENO);
  if (!r) {
    std::string line = "vel: " + r.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 255;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) usage();
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // Asked for: the usage text on standard output, and success.
  if (argc == 2 && (cmd == "--help" || cmd == "-h" || cmd == "help")) {
    std::fputs(kUsage, stdout);
    exitNow(0);
  }
  if (argc == 2 && cmd == "--version") {
    std::printf("vel %s\n", kVersion);
    exitNow(0);
  }
  int status;
  if (cmd == "daemon") {
    status = daemonCommand(args);
  } else if (cmd == "proxy") {
    status = proxyCommand(args);
  } else if (cmd == "git-credential") {
    status = vel::daemon::GitCredential(args, STDIN_FILENO, stdout, stderr);
  } else if (cmd == "github") {
    status = vel::daemon::GitHub(args, stdout, stderr);
  } else {
    usage();
  }
  exitNow(status);
}
