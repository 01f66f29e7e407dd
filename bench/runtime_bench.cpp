// The driver of bench/runtime_bridge.sh: the desktop runner and executable_hash timed in this process.
//   runtime-bench runner N BYTES   N children each writing BYTES to standard output through the piped runner
//   runtime-bench floor N BYTES    the same children started and waited for bare (output to /dev/null, no
//                                  limits, no pipes): what starting and ending the program costs by itself
//   runtime-bench hash FILE        executable_hash of FILE
// Prints one line: "<seconds elapsed>".
#include <chrono>
#include <cstdio>
#include <string>

#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/process.h"

namespace rb = vel::velmora::runtime_bridge;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: runtime-bench runner N BYTES | hash FILE\n");
    return 2;
  }
  std::string mode = argv[1];
  auto began = std::chrono::steady_clock::now();
  if (mode == "runner" && argc == 4) {
    int n = std::stoi(argv[2]);
    std::string bytes = argv[3];
    for (int i = 0; i < n; ++i) {
      auto out = rb::run_command(vel::Context::Background(), {"/usr/bin/head", {"-c", bytes, "/dev/zero"}},
                                 std::chrono::seconds(45), true);
      if (!out || out->std_out.size() != std::stoul(bytes)) {
        std::fprintf(stderr, "runtime-bench: run %d failed: %s\n", i,
                     out ? "short output" : out.error().what());
        return 1;
      }
    }
  } else if (mode == "floor" && argc == 4) {
    int n = std::stoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      auto p = vel::Spawn({.argv = {"/usr/bin/head", "-c", argv[3], "/dev/zero"}});
      if (!p || !p->Wait(vel::Context::Background())) return 1;
    }
  } else if (mode == "hash") {
    auto h = rb::executable_hash(argv[2]);
    if (!h) {
      std::fprintf(stderr, "runtime-bench: %s\n", h.error().what());
      return 1;
    }
    std::fprintf(stderr, "%s\n", h->c_str());
  } else {
    return 2;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::printf("%.3f\n", took.count());
  return 0;
}
