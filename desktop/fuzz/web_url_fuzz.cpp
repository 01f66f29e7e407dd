// Web addresses: every input read alone and against a base; what is read is written back and read again, and
// must give the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/runtime/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel::velmora;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const web_url::Url base = *web_url::parse("https://user@example.com:8443/a/b/c?q=1#f");
  for (const web_url::Url* b : {static_cast<const web_url::Url*>(nullptr), &base}) {
    auto u = web_url::parse(in, b);
    if (!u) continue;
    (void)u->origin();
    (void)u->effective_port();
    auto again = web_url::parse(u->text());
    if (!again || again->text() != u->text()) abort();
  }
  return 0;
}
