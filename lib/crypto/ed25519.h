// Ed25519 keys (RFC 8032): a key pair made from its 32-byte seed, signatures of 64 bytes.
//
//   auto key = vel::crypto::Ed25519Key::Generate();
//   std::string sig = key.Sign("text");
//   bool ok = vel::crypto::Ed25519Verify(key.PublicKey(), "text", sig);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::crypto {

class Ed25519Key {
 public:
  static constexpr size_t kSeedSize = 32;
  static constexpr size_t kPublicKeySize = 32;
  static constexpr size_t kSignatureSize = 64;

  // The key pair of a 32-byte seed; any other length is an error.
  static Result<Ed25519Key> FromSeed(std::string_view seed);
  // A key pair from a fresh random seed.
  static Ed25519Key Generate();

  const std::string& Seed() const { return seed_; }         // 32 bytes
  const std::string& PublicKey() const { return public_; }  // 32 bytes
  std::string Sign(std::string_view message) const;         // 64 bytes

  Ed25519Key(const Ed25519Key&) = default;
  Ed25519Key& operator=(const Ed25519Key&) = default;
  Ed25519Key(Ed25519Key&&) = default;
  Ed25519Key& operator=(Ed25519Key&&) = default;
  ~Ed25519Key();  // wipes the seed

 private:
  Ed25519Key(std::string seed, std::string pub, std::shared_ptr<void> pkey)
      : seed_(std::move(seed)), public_(std::move(pub)), pkey_(std::move(pkey)) {}
  std::string seed_;
  std::string public_;
  // The library's loaded private key, made once from the seed: loading it costs about as much as a signature.
  // It is never changed after loading, so copies share it and sign from several threads at once.
  std::shared_ptr<void> pkey_;
};

// True when sig is a valid signature of message by the 32-byte public key pub. Wrong lengths give false.
bool Ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig);

}  // namespace vel::crypto
