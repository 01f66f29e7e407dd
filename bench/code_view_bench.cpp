// The driver of bench/code_view.sh: reads one watch line from a file and prints the seconds that `rounds`
// passes of `view` and the writer over it take.
//   code-view-bench FILE ROUNDS
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/code/code_view.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: code-view-bench FILE ROUNDS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string line = ss.str();
  const int rounds = std::stoi(argv[2]);
  size_t written = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto v = vel::velmora::code_agent::view(line);
    if (!v) {
      std::fprintf(stderr, "code-view-bench: the line was rejected\n");
      return 1;
    }
    written += vel::velmora::code_agent::write_view(v).size();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  return written > 0 ? 0 : 1;
}
