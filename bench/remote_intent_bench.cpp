// The driver of bench/remote_intent.sh: N round trips of remote access's intent file in this process, each
// the checked read (`intent`) and a write of the next revision (`change_intent_at`: checked read under the
// intent lock, fsync'd temporary file, rename, fsync'd folder).
//   remote-intent-bench DIR N
// Prints one line: "<seconds elapsed>".
#include <chrono>
#include <cstdio>
#include <string>

#include "desktop/remote_access/remote_access.h"

namespace ra = vel::velmora::remote_access;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: remote-intent-bench DIR N\n");
    return 2;
  }
  ra::RemoteAccess access(std::string(argv[1]) + "/" + ra::kIntentFile);
  int n = std::stoi(argv[2]);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto now = access.intent();
    if (!now) {
      std::fprintf(stderr, "remote-intent-bench: intent: %s\n", now.error().what());
      return 1;
    }
    auto next = access.change_intent_at(!now->enabled, now->revision, false);
    if (!next || next->revision != now->revision + 1) {
      std::fprintf(stderr, "remote-intent-bench: change %d failed\n", i);
      return 1;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::printf("%.3f\n", took.count());
  return 0;
}
