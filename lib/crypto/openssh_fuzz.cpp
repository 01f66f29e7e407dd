// Reads arbitrary text as an OpenSSH private key and as a public key line; a key that reads must write back
// to a file that reads as the same key.
#include <cstdlib>

#include "lib/crypto/openssh.h"

using namespace vel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = ParseOpensshPrivateKey(text)) {
    auto again = ParseOpensshPrivateKey(OpensshPrivateKey(key->key, key->comment));
    if (!again || again->key.Seed() != key->key.Seed() || again->comment != key->comment) std::abort();
  }
  if (auto pub = ParseSshPublicKeyLine(text)) {
    if (pub->pub.size() != 32) std::abort();
  }
  (void)ParseSshPublicKeyBlob(text);
  return 0;
}
