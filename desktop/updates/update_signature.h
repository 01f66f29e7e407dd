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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::crypto {
class Blake2b512Stream;
}

namespace vel::velmora::update_signature {

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes, not all zero
};

// The key of a configuration's `pubkey` text (white space around it is ignored); none when it is not one.
std::optional<PublicKey> parse_public_key(std::string_view base64_text);

// The check over data that arrives in pieces. `begin` reads the key and the signature and checks everything
// that does not need the data (so a bad signature costs no hashing); the pieces are hashed as they come, and
// `finish` checks the two signatures.
class Verifier {
 public:
  static Result<Verifier> begin(std::string_view signature, std::string_view public_key,
                                std::string_view version);
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();
  void update(std::string_view piece);
  // Success, or "update_signature_invalid"; once only.
  Result<void> finish();

 private:
  Verifier() = default;
  PublicKey key_;
  std::string signature_;  // the 64-byte signature over the data's hash
  std::string comment_;    // the trusted comment's text
  std::string global_;     // the 64-byte signature over signature_ and comment_
  std::unique_ptr<crypto::Blake2b512Stream> hash_;
};

// Success, or "update_signature_invalid".
Result<void> verify(std::string_view data, std::string_view signature, std::string_view public_key,
                    std::string_view version);
// The same over an open file, read from its current offset to its end in bounded pieces; a read error or more
// than `limit` bytes is "update_signature_invalid".
Result<void> verify_fd(int fd, std::string_view signature, std::string_view public_key,
                       std::string_view version, uint64_t limit);

}  // namespace vel::velmora::update_signature
