#include "lib/base/fd.h"

#include <atomic>

namespace vel::detail {
namespace {

// As many numbers as a process may open by default; only the pages of numbers in use are ever touched.
constexpr int kTracked = 1 << 20;
std::atomic<uint32_t> g_closes[kTracked];

}  // namespace

void FdClosing(int fd) noexcept {
  if (fd >= 0 && fd < kTracked) g_closes[fd].fetch_add(1);
}

uint32_t FdGeneration(int fd) noexcept {
  if (fd < 0 || fd >= kTracked) return kFdUntracked;
  uint32_t g = g_closes[fd].load();
  return g == kFdUntracked ? 0 : g;
}

}  // namespace vel::detail
