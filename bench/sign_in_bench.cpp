// The driver of bench/sign_in_pass.sh: idle passes of the sign-in completion task, timed in this process.
//   sign-in-bench pass COMPANION ROUNDS    runs ROUNDS passes over COMPANION/connector-reference.json and
//                                          COMPANION/remote-access.json (no sign-out, no login pending)
// Prints the median seconds of one pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/connector/connector.h"
#include "desktop/connector/connector_sign_in.h"
#include "desktop/remote_access/remote_access.h"

namespace cn = vel::velmora::connector;
namespace ra = vel::velmora::remote_access;

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "pass") {
    std::fprintf(stderr, "usage: sign-in-bench pass COMPANION ROUNDS\n");
    return 2;
  }
  const std::string companion = argv[2];
  const int rounds = std::max(1, std::atoi(argv[3]));
  cn::Connector connector(companion + "/connector-reference.json", companion + "/versions");
  ra::RemoteAccess remote(companion + "/" + ra::kIntentFile);
  cn::SignInSteps steps;  // an idle pass reaches none of them
  auto ctx = vel::Context::Background();
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    auto began = std::chrono::steady_clock::now();
    cn::completion_pass(ctx, connector, remote, steps);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}
