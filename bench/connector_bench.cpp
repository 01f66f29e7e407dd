// The driver of bench/connector_payload.sh: connector payload verification timed in this process.
//   connector-bench verify ROOT    a cold verification (this process's cache is empty), then a warm one
//                                  (served from the cache after one walk of the tree's metadata)
// Prints one line: "<cold seconds> <warm seconds>".
#include <chrono>
#include <cstdio>
#include <string>

#include "desktop/connector/connector.h"

namespace cn = vel::velmora::connector;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "verify") {
    std::fprintf(stderr, "usage: connector-bench verify ROOT\n");
    return 2;
  }
  double seconds[2];
  for (double& s : seconds) {
    auto began = std::chrono::steady_clock::now();
    auto v = cn::verify_payload(argv[2], std::nullopt);
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!v) {
      std::fprintf(stderr, "connector-bench: %s\n", v.error().message().c_str());
      return 1;
    }
  }
  std::printf("%.4f %.4f\n", seconds[0], seconds[1]);
  return 0;
}
