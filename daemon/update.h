// Self-update trigger: a daemon marked headless (by `headless.json` in its state directory) may start its own
// executable with the command word `update`, or `move` and a move token on standard input, and let that
// program do the work. This system never writes `headless.json`; without it nothing is started.
#pragma once

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/signal.h"

namespace vel::daemon {

inline constexpr size_t kHeadlessLimit = 65536;  // bytes of headless.json that are read

// The two replaceable starters, set when the program starts (defaults: startVEL with "update" / "move").
struct UpdateHooks {
  std::function<bool()> update;
  std::function<bool(const std::string& token)> move;
};
UpdateHooks& updateHooks();

// Starts this program's own executable with `word` as its single argument and `input` (when not empty) as its
// standard input, in a new session, its output going to the daemon's standard error. True when it started;
// the program is reaped when it ends, and its exit status is not looked at.
bool startVEL(const std::string& word, const std::string& input);
// The same with an explicit executable (startVEL finds its own).
bool startProgram(const std::string& exe, const std::string& word, const std::string& input);

// The daemon's `Update` and `Move`: only when `headless.json` is a readable private file.
bool Update(const std::string& stateDir);
bool Move(const std::string& stateDir, const std::string& token);

// A uniformly random first delay in [0, 24 h).
Duration randomFirstDelay();

struct AutoUpdateTimes {
  Duration first;                              // the first daily run
  Duration interval = std::chrono::hours(24);  // then every interval after the last firing
  Duration gap = std::chrono::minutes(10);     // retry tick, and least time between acted-on refusals
};

// Daily, and whenever the cloud refuses this version: when "auto_update" is true in headless.json and the
// daemon is not in use, calls `trigger`. An update found due while in use is retried every `gap`.
void AutoUpdate(const Context& ctx, const std::string& stateDir, Wake& refused,
                const std::function<bool()>& inUse, const std::function<void()>& trigger,
                AutoUpdateTimes times);

}  // namespace vel::daemon
