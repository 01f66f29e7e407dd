// The driver of bench/remote_observe.sh: remote access's observation with a warm connector, timed in this
// process. Each observation reads the intent file, asks the selected connector payload for its connection
// view (one `entry.py companion connection`), asks the daemon for its status on daemon.sock (the view is
// "ready" for the intent) and publishes the derived state.
//   remote-observe-bench COMPANION HOME ROUNDS
// The in-app connector's maintenance is left out: the reference does the same reads without it. Prints the
// median seconds of one observation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/app/remote_access_native.h"
#include "desktop/connector/connector.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/remote_access/remote_access_flow.h"

namespace cn = vel::velmora::connector;
namespace ra = vel::velmora::remote_access;
namespace cs = vel::velmora::connection_state;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: remote-observe-bench COMPANION HOME ROUNDS\n");
    return 2;
  }
  const std::string companion = argv[1];
  const int rounds = std::max(1, std::atoi(argv[3]));
  cn::Connector connector(companion + "/connector-reference.json", companion + "/versions");
  ra::RemoteAccess access(companion + "/" + ra::kIntentFile);
  ra::NativeParts parts;
  parts.access = &access;
  parts.connector = &connector;
  parts.app.home = argv[2];
  parts.ops.maintain_bundled = [](const vel::Context&) -> vel::Result<void> { return {}; };
  parts.ops.remote_status = [&connector](const vel::Context& ctx) { return connector.remote_status(ctx); };
  ra::NativeDriver driver(std::move(parts));
  auto ctx = vel::Context::Background();
  // The first observation verifies the payload; the measured ones find it verified.
  auto first = ra::observe(ctx, access, driver);
  if (!first || first->status.state != cs::State::kConnected) {
    std::fprintf(stderr, "remote-observe-bench: not connected: %s\n",
                 first ? cs::encode(*first).c_str() : first.error().what());
    return 1;
  }
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    auto began = std::chrono::steady_clock::now();
    auto snap = ra::observe(ctx, access, driver);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!snap || snap->status.state != cs::State::kConnected) {
      std::fprintf(stderr, "remote-observe-bench: observation %d was not connected\n", i);
      return 1;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}
