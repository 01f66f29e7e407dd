// The update signature: a minisign signature over the application archive, checked against the
// update-signature public key of the configuration.
//
// Both texts travel as the standard base64 of minisign's own files. The key file is two lines (an untrusted
// comment, then the base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key); the signature file is four
// (an untrusted comment; the base64 of "ED", the key id and the 64-byte signature over the BLAKE2b-512 hash
// of the data; "trusted comment: " and its text; the base64 of the global signature over the signature and
// the trusted comment's text). Only prehashed signatures are taken, and the signature's key id must be the
// key's. The trusted comment must name the offered version exactly once, as a tab-separated "version:" field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::velmora::update_signature {

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes, not all zero
};

// The key of a configuration's `pubkey` text (white space around it is ignored); none when it is not one.
std::optional<PublicKey> parse_public_key(std::string_view base64_text);

// Success, or "update_signature_invalid".
Result<void> verify(std::string_view data, std::string_view signature, std::string_view public_key,
                    std::string_view version);

}  // namespace vel::velmora::update_signature
