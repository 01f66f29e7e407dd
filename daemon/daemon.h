// The daemon's start-up: `Run` takes the home directory, opens and locks the state directory and then serves
// until its context ends.
#pragma once

#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::daemon {

// The state directory in `home` ("<home>/.local/state/velmora-vel"); relative when home is empty.
std::string stateDirIn(const std::string& home);

// Runs the daemon until `ctx` ends. Returns no error after the context ends (also from the recovery-required
// idle), or the start-up error that stops the daemon (the program then exits 1).
//   corePython: the core's Python interpreter; coreArgs: "--config"/"--state-dir" pairs for the core;
//   home: the user's home directory, which must be absolute.
Result<void> Run(const Context& ctx, const std::string& corePython, const std::vector<std::string>& coreArgs,
                 const std::string& home);

}  // namespace vel::daemon
