/*
 * Prints that the code agent is unavailable and returns kNotStarted.
 */
#include "desktop/src/code_agent.h"

#include <cstdio>

namespace vel::velmora::code_agent {

int run() {
  std::fputs("Velmora: the code agent is not available yet\n", stderr);
  return kNotStarted;
}

}  // namespace vel::velmora::code_agent
