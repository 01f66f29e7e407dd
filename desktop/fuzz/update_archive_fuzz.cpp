// The update archive as the network hands it over (after its signature, which a fuzzer cannot forge): the
// gzip layers, the tar walk with its refusals, and the checks of the captured files against a fixed offer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/updates/update_archive.h"

namespace {

vel::velmora::updates::Offer MakeOffer() {
  vel::velmora::updates::Offer o;
  o.version = "0.4.0";
  o.pair.coreVersion = "1.4.0";
  o.pair.payloadSha256 = std::string(64, 'a');
  o.pair.managementContract = 1;
  o.pair.bundleId = "app.velmora.Velmora";
  o.pair.connector = decltype(o.pair.connector)::value_type{"2.0.0", std::string(64, 'b'), 1};
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vel::velmora::updates::Offer offer = MakeOffer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)vel::velmora::updates::verify_download(in, offer);
  (void)vel::velmora::updates::verify_sealed_release(in, offer);
  return 0;
}
