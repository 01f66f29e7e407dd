// The signal names of SSH sessions (RFC 4254 section 6.10), mapped by name to this system's numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vel::daemon {

// A `signal` request's name (ABRT, ALRM, HUP, INT, QUIT, TERM, USR1, USR2) as a signal number; any other name
// is refused (nullopt).
std::optional<int> requestSignal(std::string_view name);
// The `exit-signal` name of a signal that ended a process (HUP, INT, QUIT, ILL, ABRT, FPE, KILL, SEGV, PIPE,
// ALRM, TERM, USR1, USR2); nullopt for the others, whose end is reported as exit status 128 plus the number.
std::optional<std::string> exitSignalName(int sig);

// What `run` reports for a wait status: the exit-signal name, or the exit status.
struct ProcessEnd {
  std::optional<std::string> signal;
  bool coreDumped = false;
  int exit = 0;  // when there is no signal: the exit status, 128 + the signal number, or -1 (stopped)
};
ProcessEnd processEnd(int waitStatus);

}  // namespace vel::daemon
