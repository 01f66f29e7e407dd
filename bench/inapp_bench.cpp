// The driver of bench/inapp_connector.sh: the in-app connector check (`Connector::maintain_bundled`) timed in
// this process, each time on a new `Connector` so that the memo is unset.
//   inapp-bench maintain BUNDLE COMPANION   a cold check (this process's payload cache is empty), then a
//                                           cached one; BUNDLE holds
//                                           Contents/Resources/runtime/connector.app,
//                                           COMPANION/connector-reference.json selects its payload
// Prints one line: "<cold seconds> <cached seconds>".
#include <chrono>
#include <cstdio>
#include <string>

#include "desktop/connector/connector.h"

namespace cn = vel::velmora::connector;

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "maintain") {
    std::fprintf(stderr, "usage: inapp-bench maintain BUNDLE COMPANION\n");
    return 2;
  }
  const std::string bundle = argv[2], companion = argv[3];
  vel::velmora::setup::AppHandle app;
  app.trusted_app = [bundle]() -> vel::Result<std::string> { return bundle; };
  app.resources = [bundle]() -> vel::Result<std::string> { return bundle + "/Contents/Resources"; };
  vel::desktop::WorkerPool pool("blocking", 2);
  double seconds[2];
  for (double& s : seconds) {
    cn::Connector c(companion + "/connector-reference.json", companion + "/versions", &pool);
    auto began = std::chrono::steady_clock::now();
    auto r = c.maintain_bundled(vel::Context::Background(), app);
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!r || !c.in_app_confirmed.load()) {
      std::fprintf(stderr, "inapp-bench: %s\n", r ? "not confirmed" : r.error().message().c_str());
      return 1;
    }
  }
  pool.stop();
  std::printf("%.4f %.4f\n", seconds[0], seconds[1]);
  return 0;
}
