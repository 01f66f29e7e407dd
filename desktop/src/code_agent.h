// The code agent: what the executable does when launched with the single argument `vel`.
#pragma once

namespace vel::velmora::code_agent {

inline constexpr int kNotStarted = 78;  // the agent's status when the daemon was not started

// Runs the agent and returns the process's exit status.
int run();

}  // namespace vel::velmora::code_agent
