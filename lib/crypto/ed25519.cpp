/*
 * Ed25519 keys and signatures on OpenSSL's EVP interface. FromSeed checks the seed length, loads
 * the private key, derives the public key and keeps the loaded key in a type-erased shared pointer
 * that every copy shares. Sign reuses that loaded key. Verify builds a fresh public key from raw
 * bytes on each call and reports any failure as false.
 */
#include "lib/crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "lib/crypto/crypto.h"

namespace vel::crypto {
namespace {

// These deleters let unique_ptr free library objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// This reinterprets bytes for the library's unsigned-char APIs without copying.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Pkey PrivateKey(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
}

}  // namespace

Result<Ed25519Key> Ed25519Key::FromSeed(std::string_view seed) {
  // The length is checked before the library sees the seed, so a wrong length is reported as
  // malformed.
  if (seed.size() != kSeedSize) {
    return fail(Error("ed25519: seed must be 32 bytes, not " + std::to_string(seed.size()), kMalformed));
  }
  Pkey key = PrivateKey(seed);
  if (!key) return fail(Error("ed25519: cannot load the private key"));
  std::string pub(kPublicKeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kPublicKeySize) {
    return fail(Error("ed25519: cannot derive the public key"));
  }
  // The key is stored as void, so the deleter casts it back before freeing. release moves
  // ownership out of the Pkey only after every failure path has returned.
  std::shared_ptr<void> loaded(key.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return Ed25519Key(std::string(seed), std::move(pub), std::move(loaded));
}

Ed25519Key Ed25519Key::Generate() {
  // A fresh 32-byte seed always has the right length, so a failure here can only come from the
  // library, and it aborts.
  auto key = FromSeed(RandomBytes(kSeedSize));
  if (!key) std::abort();
  return std::move(*key);
}

Ed25519Key::~Ed25519Key() {
  // A moved-from key can have an empty seed, so it is skipped.
  if (!seed_.empty()) OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::string Ed25519Key::Sign(std::string_view message) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_.get());
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t len = sig.size();
  static const unsigned char kEmpty = 0;
  // An empty string_view may have a null data pointer; pointing at a static byte keeps the
  // library's message pointer non-null while the length stays zero.
  const unsigned char* msg = message.empty() ? &kEmpty : U(message);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, message.size()) !=
          1 ||
      len != kSignatureSize) {
    // A valid key cannot fail to sign; continuing without a signature would be worse than stopping.
    std::abort();
  }
  return sig;
}

bool Ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig) {
  // Wrong lengths are refused before any library object is built.
  if (pub.size() != Ed25519Key::kPublicKeySize || sig.size() != Ed25519Key::kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(pub), pub.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  static const unsigned char kEmpty = 0;
  const unsigned char* msg = message.empty() ? &kEmpty : U(message);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a return of exactly 1 counts as valid; both a bad signature and an internal error give
  // false.
  return EVP_DigestVerify(ctx.get(), U(sig), sig.size(), msg, message.size()) == 1;
}

}  // namespace vel::crypto
