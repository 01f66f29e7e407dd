// The update feed as the network hands it over: the document is read, and what it offers goes on to the
// signature check (its key, its signature text and trusted comment) and the release pair reader.
//
// Input: the feed body. Its offered signature is checked over a fixed archive against a fixed key, and the
// input is also tried as a public-key text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/updates/update_records.h"
#include "desktop/updates/update_signature.h"
#include "desktop/updates/updater.h"

namespace {

// A minisign public-key file (base64 of it): an untrusted comment, then "Ed", a key id and a key.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI2MTQ0RjAyNDlEM0E3QzcKUldUSHA5TkpBazhVSmtGSzhUQjhp"
    "VHVQK24wYXZqZXlkL0UraFBhRnVLZTBjSTVWZ0ZJZjNWeHoK";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel::velmora;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() > updater::kFeedLimit) return 0;
  (void)update_signature::parse_public_key(in);
  auto found = updater::read_feed(in, "0.3.2");
  if (!found || !*found) return 0;
  const updater::Found& f = **found;
  (void)update_signature::verify("the archive", f.signature, kKey, f.version);
  for (const auto& e : f.document.entries()) {
    if (e.name() == "velmora") (void)updates::parse_pair(e.value());
  }
  return 0;
}
