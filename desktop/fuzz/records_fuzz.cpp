// The strict record readers of files other programs or a person may have written: the first byte picks the
// reader, the rest is the file's text. Each read record is written again where the reader has a writer, and
// must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/code/code_agent.h"
#include "desktop/connector/connector.h"
#include "desktop/menu_bar/preferences.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"
#include "desktop/updates/update_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel::velmora;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      if (auto r = updates::parse_record(text)) {
        auto out = updates::encode_record(*r);
        if (out && !updates::parse_record(*out)) abort();
      }
      break;
    case 1:
      (void)updates::parse_sealed_release(text);
      break;
    case 2:
      (void)remote_access::parse_intent(text);
      break;
    case 3:
      (void)remote_access::parse_ownership(text);
      break;
    case 4:
      (void)remote_access::parse_operation(text);
      break;
    case 5:
      (void)preferences::parse(text);
      break;
    case 6:
      (void)setup::parse_intent(text);
      break;
    case 7:
      if (auto s = connector::parse_selection(text)) {
        if (!connector::parse_selection(connector::record_text(*s))) abort();
      }
      break;
    case 8:
      (void)code_agent::read_binding(text);
      break;
    case 9:
      (void)runtime_bridge::parse_attachment_text(text);
      break;
    case 10:
      (void)runtime_bridge::parse_managed(0, text);
      break;
  }
  return 0;
}
