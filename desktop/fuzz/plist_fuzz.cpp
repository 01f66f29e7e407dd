// An archive's Info.plist (XML, binary or OpenStep, as libplist reads them) checked against a fixed offer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/updates/update_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vel::velmora::updates::Offer offer = [] {
    vel::velmora::updates::Offer o;
    o.version = "0.4.0";
    o.pair.bundleId = "app.velmora.Velmora";
    return o;
  }();
  (void)vel::velmora::updates::verify_info_plist(std::string_view(reinterpret_cast<const char*>(data), size),
                                                 offer);
  return 0;
}
