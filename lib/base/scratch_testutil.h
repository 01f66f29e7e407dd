// Test helpers (tests and benchmarks only): a scratch directory that is removed with everything in it,
// and whole-file reads.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vel::testing {

// A fresh directory made from a mkdtemp pattern ("/tmp/vst-XXXXXX"), removed with all it holds when the
// object goes. `path` is empty when the directory could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(std::string pattern) {
    if (::mkdtemp(pattern.data())) path = std::move(pattern);
  }
  ~ScratchDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }

  std::string path;
};

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vel::testing
