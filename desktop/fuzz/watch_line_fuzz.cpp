// The code view's watch line as the daemon's socket hands it over (the lenient reader of its parts among it),
// and the view it gives written for the interface.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/code/code_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel::velmora::code_agent;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = view(in);
  if (!v) return 0;
  (void)machines(*v);
  (void)write_view(v);
  return 0;
}
