/*
 * Translates SSH signal names to this system's signal numbers for incoming `signal` requests, and
 * turns a wait status into what a session reports at its end. Both lookups scan small constant
 * tables in order; the request table is narrower, so ILL, FPE, KILL, SEGV and PIPE can be reported
 * but never requested.
 */
#include "daemon/ssh/signals.h"

#include <signal.h>
#include <sys/wait.h>

namespace vel::daemon {

namespace {

struct named {
  std::string_view name;
  int sig;
};

constexpr named kRequestSignals[] = {
    {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"HUP", SIGHUP},   {"INT", SIGINT},
    {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

constexpr named kExitSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"ABRT", SIGABRT},
    {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

}  // namespace

std::optional<int> requestSignal(std::string_view name) {
  for (const auto& s : kRequestSignals) {
    if (s.name == name) return s.sig;
  }
  return std::nullopt;
}

std::optional<std::string> exitSignalName(int sig) {
  for (const auto& s : kExitSignals) {
    if (s.sig == sig) return std::string(s.name);
  }
  return std::nullopt;
}

ProcessEnd processEnd(int status) {
  ProcessEnd e;
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (auto name = exitSignalName(sig)) {
      e.signal = *name;
      e.coreDumped = WCOREDUMP(status);
    } else {
      // A signal missing from kExitSignals becomes an exit code, e.g. signal 30 gives 158.
      e.exit = 128 + sig;
    }
  } else if (WIFEXITED(status)) {
    e.exit = WEXITSTATUS(status);
  } else {
    // Neither exited nor signaled gives -1.
    e.exit = -1;
  }
  return e;
}

}  // namespace vel::daemon
