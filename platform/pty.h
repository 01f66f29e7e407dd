// Pseudo-terminals: a new primary/secondary pair, both opened read-write, close-on-exec, and neither made the
// caller's controlling terminal (the process that gets the secondary side claims it for itself).
#pragma once

#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::platform {

struct PTY {
  Fd master;  // the primary side: what the terminal's user types goes in here, what it shows comes out
  Fd slave;   // the secondary side: a process's standard input, output and error
};

// Opens a pseudo-terminal. On failure nothing stays open; the error is the failing call's.
Result<PTY> OpenPTY();

}  // namespace vel::platform
