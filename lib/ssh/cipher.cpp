/*
 * Builds the packet protection for one direction of the connection on top of OpenSSL: a
 * pass-through for the unencrypted start, AES-GCM, ChaCha20-Poly1305, and AES-CTR with
 * encrypt-then-MAC HMAC-SHA-256. SpecOf maps negotiated names to the sizes of key, IV and MAC key.
 * MakeCipher checks the supplied material against those sizes and builds the matching class, and
 * Ready discards one whose OpenSSL set-up failed. Each object keeps state across packets, so seal
 * or open must run exactly once per packet, in sequence order. AES-GCM advances its own nonce,
 * AES-CTR continues its keystream, and ChaCha20 and the HMAC use the sequence number passed in.
 */
#include "lib/ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace vel::ssh {

namespace {

constexpr std::string_view kChaCha = "chacha20-poly1305@openssh.com";
constexpr std::string_view kAes256Gcm = "aes256-gcm@openssh.com";
constexpr std::string_view kAes128Gcm = "aes128-gcm@openssh.com";
constexpr std::string_view kAes256Ctr = "aes256-ctr";
constexpr std::string_view kAes128Ctr = "aes128-ctr";
constexpr std::string_view kHmacSha256Etm = "hmac-sha2-256-etm@openssh.com";

// Used for OpenSSL calls that fail. A wrong tag or MAC returns kMacError instead, so the two cases
// stay distinct.
Error CryptoError(std::string_view what) {
  return Error("ssh: " + std::string(what) + " failed");
}

// Big-endian read of the first four bytes, which must exist. For example, bytes 00 00 01 0c give
// 268.
uint32_t Be32(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint32_t(uint8_t(b[3]));
}

unsigned char* U(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Owns one OpenSSL cipher context for the lifetime of the cipher object that holds it.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// If the MAC algorithm cannot be fetched, ctx stays null. The owning cipher's ok() checks for
// that.
struct MacCtx {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  explicit MacCtx(const char* name) {
    mac = EVP_MAC_fetch(nullptr, name, nullptr);
    if (mac) ctx = EVP_MAC_CTX_new(mac);
  }
  ~MacCtx() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

class None final : public PacketCipher {
 public:
  // Unencrypted packets still pad to a multiple of 8, and the length counts as part of the padded
  // region.
  size_t block_size() const override { return 8; }
  size_t tag_size() const override { return 0; }
  bool length_excluded() const override { return false; }
  Result<void> seal(uint32_t, std::string&) override { return {}; }
  uint32_t packet_length(uint32_t, std::string_view first4) override { return Be32(first4); }
  // No tag follows, so the body is everything after the 4-byte length.
  Result<void> open(uint32_t, std::string_view packet, std::string& body) override {
    body.assign(packet.substr(4));
    return {};
  }
};

// AES-GCM as OpenSSH uses it (RFC 5647 with the length as additional data): a 12-byte nonce of a 4-byte fixed
// field and an 8-byte invocation counter incremented per packet.
class AesGcm final : public PacketCipher {
 public:
  // MakeCipher has already checked that iv is 12 bytes. A 32-byte key selects AES-256, any other
  // size AES-128. The nonce is left unset here and supplied per packet in seal and open.
  AesGcm(std::string_view key, std::string_view iv, bool encrypt) {
    memcpy(iv_, iv.data(), 12);
    ok_ = EVP_CipherInit_ex(c_.ctx, key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), nullptr, U(key),
                            nullptr, encrypt) == 1;
  }
  bool ok() const { return ok_; }
  size_t block_size() const override { return 16; }
  size_t tag_size() const override { return 16; }
  bool length_excluded() const override { return true; }

  Result<void> seal(uint32_t, std::string& packet) override {
    int n = 0;
    // The 4-byte length goes in as additional authenticated data (null output), so it stays in
    // clear but is covered by the tag. The rest is encrypted in place, and since GCM output equals
    // input length, Final adds no bytes.
    if (EVP_CipherInit_ex(c_.ctx, nullptr, nullptr, nullptr, iv_, 1) != 1 ||
        EVP_EncryptUpdate(c_.ctx, nullptr, &n, U(packet), 4) != 1 ||
        EVP_EncryptUpdate(c_.ctx, U(packet) + 4, &n, U(packet) + 4, int(packet.size() - 4)) != 1 ||
        EVP_EncryptFinal_ex(c_.ctx, U(packet) + 4 + n, &n) != 1)
      return fail(CryptoError("AES-GCM encryption"));
    unsigned char tag[16];
    if (EVP_CIPHER_CTX_ctrl(c_.ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
      return fail(CryptoError("AES-GCM tag"));
    packet.append(reinterpret_cast<char*>(tag), 16);
    // The counter advances only after a successful seal, so the peer's nonce for the next packet
    // matches.
    next_iv();
    return {};
  }

  uint32_t packet_length(uint32_t, std::string_view first4) override { return Be32(first4); }

  Result<void> open(uint32_t, std::string_view packet, std::string& body) override {
    // The body is everything between the 4-byte length and the 16-byte tag. DecryptFinal verifies
    // the tag set just before it, and a mismatch becomes kMacError rather than CryptoError.
    size_t n_body = packet.size() - 4 - 16;
    body.resize(n_body);
    unsigned char tag[16];
    memcpy(tag, packet.data() + 4 + n_body, 16);
    int n = 0;
    if (EVP_CipherInit_ex(c_.ctx, nullptr, nullptr, nullptr, iv_, 0) != 1 ||
        EVP_DecryptUpdate(c_.ctx, nullptr, &n, U(packet), 4) != 1 ||
        EVP_DecryptUpdate(c_.ctx, U(body), &n, U(packet) + 4, int(n_body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c_.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1)
      return fail(CryptoError("AES-GCM decryption"));
    if (EVP_DecryptFinal_ex(c_.ctx, U(body) + n, &n) != 1) return fail(Error::Of(kMacError));
    next_iv();
    return {};
  }

 private:
  // Bytes 4..11 count as a big-endian 64-bit number with carry leftwards, and the 4-byte fixed
  // field never changes. For example, …00 ff becomes …01 00.
  void next_iv() {
    for (int i = 11; i >= 4; --i)
      if (++iv_[i] != 0) break;
  }
  CipherCtx c_;
  unsigned char iv_[12];
  bool ok_ = false;
};

// chacha20-poly1305@openssh.com: the second half of the key encrypts the length, the first half the body and
// (block 0) the one-time Poly1305 key; the nonce is the sequence number.
class ChaChaPoly final : public PacketCipher {
 public:
  // The key is 64 bytes: bytes 0..31 form the main key and bytes 32..63 the header key. ok()
  // reflects only whether the Poly1305 context exists.
  explicit ChaChaPoly(std::string_view key) : mac_("POLY1305") {
    memcpy(main_key_, key.data(), 32);
    memcpy(header_key_, key.data() + 32, 32);
  }
  bool ok() const { return mac_.ctx != nullptr; }
  size_t block_size() const override { return 8; }
  size_t tag_size() const override { return 16; }
  bool length_excluded() const override { return true; }

  Result<void> seal(uint32_t seq, std::string& packet) override {
    // The length uses the header key at block counter 0. The body starts at counter 1 of the main
    // key, because block 0 of that key yields the Poly1305 key. The tag covers the encrypted
    // length and body.
    if (!crypt(header_key_, seq, 0, U(packet), U(packet), 4)) return fail(CryptoError("ChaCha20"));
    if (!crypt(main_key_, seq, 1, U(packet) + 4, U(packet) + 4, packet.size() - 4))
      return fail(CryptoError("ChaCha20"));
    unsigned char tag[16];
    if (!poly(seq, U(std::string_view(packet)), packet.size(), tag)) return fail(CryptoError("Poly1305"));
    packet.append(reinterpret_cast<char*>(tag), 16);
    return {};
  }

  // The length must be decrypted with the same sequence number the later open() gets. A ChaCha20
  // failure yields 0xffffffff rather than an error.
  uint32_t packet_length(uint32_t seq, std::string_view first4) override {
    unsigned char out[4];
    if (!crypt(header_key_, seq, 0, U(first4), out, 4)) return 0xffffffff;
    return Be32(std::string_view(reinterpret_cast<char*>(out), 4));
  }

  // The tag over the still-encrypted length and body is checked first. On mismatch nothing is
  // decrypted and body is left untouched; the length itself is not decrypted here.
  Result<void> open(uint32_t seq, std::string_view packet, std::string& body) override {
    size_t n = packet.size() - 16;
    unsigned char tag[16];
    if (!poly(seq, U(packet), n, tag)) return fail(CryptoError("Poly1305"));
    if (CRYPTO_memcmp(tag, packet.data() + n, 16) != 0) return fail(Error::Of(kMacError));
    body.resize(n - 4);
    if (!crypt(main_key_, seq, 1, U(packet) + 4, U(body), n - 4)) return fail(CryptoError("ChaCha20"));
    return {};
  }

 private:
  // OpenSSL's ChaCha20 IV is a 4-byte little-endian block counter followed by the nonce. Bytes
  // 12..15 carry the sequence number big-endian, and the rest are zero. For example, seq 5 at
  // counter 1 gives 01 00 00 00, eight zeros, then 00 00 00 05. Re-initialising on every call
  // keeps no state between packets.
  bool crypt(const unsigned char* key, uint32_t seq, uint32_t counter, const unsigned char* in,
             unsigned char* out, size_t len) {
    unsigned char iv[16] = {};
    iv[0] = uint8_t(counter);
    iv[1] = uint8_t(counter >> 8);
    iv[2] = uint8_t(counter >> 16);
    iv[3] = uint8_t(counter >> 24);
    iv[12] = uint8_t(seq >> 24);
    iv[13] = uint8_t(seq >> 16);
    iv[14] = uint8_t(seq >> 8);
    iv[15] = uint8_t(seq);
    int n = 0;
    return EVP_EncryptInit_ex(c_.ctx, EVP_chacha20(), nullptr, key, iv) == 1 &&
           EVP_EncryptUpdate(c_.ctx, out, &n, in, int(len)) == 1;
  }
  // Encrypting 32 zero bytes at counter 0 yields the first keystream bytes, which serve as the
  // one-time Poly1305 key. That key is wiped after use.
  bool poly(uint32_t seq, const unsigned char* data, size_t len, unsigned char tag[16]) {
    unsigned char zero[32] = {}, key[32];
    if (!crypt(main_key_, seq, 0, zero, key, 32)) return false;
    size_t out = 0;
    bool ok = EVP_MAC_init(mac_.ctx, key, 32, nullptr) == 1 && EVP_MAC_update(mac_.ctx, data, len) == 1 &&
              EVP_MAC_final(mac_.ctx, tag, &out, 16) == 1 && out == 16;
    OPENSSL_cleanse(key, sizeof key);
    return ok;
  }
  CipherCtx c_;
  MacCtx mac_;
  unsigned char main_key_[32], header_key_[32];
};

// AES-CTR with HMAC-SHA-256 over the sequence number and the encrypted packet (encrypt-then-MAC).
class AesCtrEtm final : public PacketCipher {
 public:
  // The 16-byte IV is the initial counter block, and the context carries the counter from packet
  // to packet. The HMAC key and SHA256 digest are set once here, and later re-inits with a null
  // key keep them.
  AesCtrEtm(std::string_view key, std::string_view iv, std::string_view mac_key, bool encrypt)
      : mac_("HMAC") {
    ok_ = EVP_CipherInit_ex(c_.ctx, key.size() == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr(), nullptr, U(key),
                            U(iv), encrypt) == 1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    ok_ = ok_ && mac_.ctx && EVP_MAC_init(mac_.ctx, U(mac_key), mac_key.size(), params) == 1;
  }
  bool ok() const { return ok_; }
  size_t block_size() const override { return 16; }
  size_t tag_size() const override { return 32; }
  bool length_excluded() const override { return true; }

  Result<void> seal(uint32_t seq, std::string& packet) override {
    int n = 0;
    // Only the bytes after the length are encrypted. The length stays in clear but is covered by
    // the HMAC.
    if (EVP_CipherUpdate(c_.ctx, U(packet) + 4, &n, U(packet) + 4, int(packet.size() - 4)) != 1)
      return fail(CryptoError("AES-CTR"));
    unsigned char tag[32];
    if (!hmac(seq, U(std::string_view(packet)), packet.size(), tag)) return fail(CryptoError("HMAC"));
    packet.append(reinterpret_cast<char*>(tag), 32);
    return {};
  }

  uint32_t packet_length(uint32_t, std::string_view first4) override { return Be32(first4); }

  // The MAC is verified before decrypting. A mismatch therefore consumes no keystream and leaves
  // body untouched.
  Result<void> open(uint32_t seq, std::string_view packet, std::string& body) override {
    size_t n = packet.size() - 32;
    unsigned char tag[32];
    if (!hmac(seq, U(packet), n, tag)) return fail(CryptoError("HMAC"));
    if (CRYPTO_memcmp(tag, packet.data() + n, 32) != 0) return fail(Error::Of(kMacError));
    body.resize(n - 4);
    int out = 0;
    if (EVP_CipherUpdate(c_.ctx, U(body), &out, U(packet) + 4, int(n - 4)) != 1)
      return fail(CryptoError("AES-CTR"));
    return {};
  }

 private:
  // The MAC input is the sequence number as 4 big-endian bytes, followed by the data.
  bool hmac(uint32_t seq, const unsigned char* data, size_t len, unsigned char tag[32]) {
    unsigned char s[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    size_t out = 0;
    return EVP_MAC_init(mac_.ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_.ctx, s, 4) == 1 &&
           EVP_MAC_update(mac_.ctx, data, len) == 1 && EVP_MAC_final(mac_.ctx, tag, &out, 32) == 1 &&
           out == 32;
  }
  CipherCtx c_;
  MacCtx mac_;
  bool ok_ = false;
};

// The cipher as a PacketCipher once its OpenSSL set-up is known to have worked.
template <class C>
Result<std::unique_ptr<PacketCipher>> Ready(std::unique_ptr<C> c, std::string_view what) {
  // ok() is false when the constructor's OpenSSL set-up failed, for example a missing MAC
  // algorithm.
  if (!c->ok()) return fail(CryptoError(what));
  return std::unique_ptr<PacketCipher>(std::move(c));
}

}  // namespace

// Built once on first use and returned in this order, with the CTR modes last.
const std::vector<std::string>& DefaultCiphers() {
  static const std::vector<std::string> v = {std::string(kAes256Gcm), std::string(kChaCha),
                                             std::string(kAes128Gcm), std::string(kAes256Ctr),
                                             std::string(kAes128Ctr)};
  return v;
}

const std::vector<std::string>& DefaultMacs() {
  static const std::vector<std::string> v = {std::string(kHmacSha256Etm)};
  return v;
}

Result<CipherSpec> SpecOf(std::string_view cipher, std::string_view mac) {
  CipherSpec s;
  if (cipher == kChaCha) {
    s.key_len = 64;
  } else if (cipher == kAes256Gcm || cipher == kAes128Gcm) {
    s.key_len = cipher == kAes256Gcm ? 32 : 16;
    s.iv_len = 12;
  } else if (cipher == kAes256Ctr || cipher == kAes128Ctr) {
    s.key_len = cipher == kAes256Ctr ? 32 : 16;
    s.iv_len = 16;
    s.needs_mac = true;
    if (mac != kHmacSha256Etm) return fail("ssh: unsupported MAC " + std::string(mac));
    s.mac_key_len = 32;
  } else {
    return fail("ssh: unsupported cipher " + std::string(cipher));
  }
  return s;
}

std::unique_ptr<PacketCipher> NoneCipher() {
  return std::make_unique<None>();
}

// Every size must match exactly, including the zero ones: GCM needs an empty mac_key, and ChaCha
// needs both iv and mac_key empty. ChaCha is chosen by name, then CTR when a MAC is needed,
// otherwise GCM. encrypt matters only to the AES classes.
Result<std::unique_ptr<PacketCipher>> MakeCipher(std::string_view cipher, std::string_view mac,
                                                 std::string_view key, std::string_view iv,
                                                 std::string_view mac_key, bool encrypt) {
  auto spec = SpecOf(cipher, mac);
  if (!spec) return fail(spec.error());
  if (key.size() != spec->key_len || iv.size() != spec->iv_len || mac_key.size() != spec->mac_key_len)
    return fail("ssh: wrong key size for " + std::string(cipher));
  if (cipher == kChaCha) return Ready(std::make_unique<ChaChaPoly>(key), "Poly1305 set-up");
  if (spec->needs_mac) return Ready(std::make_unique<AesCtrEtm>(key, iv, mac_key, encrypt), "AES-CTR set-up");
  return Ready(std::make_unique<AesGcm>(key, iv, encrypt), "AES-GCM set-up");
}

}  // namespace vel::ssh
