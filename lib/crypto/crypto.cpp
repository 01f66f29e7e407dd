/*
 * Byte-level crypto helpers built on OpenSSL's EVP interface and the kernel's getrandom. One-shot
 * digests, the two streaming hashers and HMAC-SHA-256 share digest algorithms that are fetched
 * once and cached in function-local statics. Every library failure aborts the process instead of
 * returning a partial result. Hex and base64 codecs are plain table code: the encoders cannot
 * fail, and the decoders return a kMalformed error for any input that does not exactly match the
 * canonical encoding.
 */
#include "lib/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vel::crypto {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop keeps filling from offset got until
  // all n bytes are in. For n == 0 it never runs and returns an empty string.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupting the call is not a failure; the same request is retried.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

// The digest is written straight into the preallocated 32-byte string, and the returned length is
// checked so a short write can never leave trailing zero bytes in the result.
std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != 32) {
    std::abort();
  }
  return out;
}

std::string Blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_blake2b512(), nullptr) != 1 ||
      len != 64) {
    std::abort();
  }
  return out;
}

namespace {

// SHA-256 looked up once: OpenSSL resolves an algorithm given by its legacy handle (EVP_sha256()) or by name
// anew on every use, under global locks, which costs more than hashing a short message.
const EVP_MD* FetchedSha256() {
  // The static is initialised once, under C++'s thread-safe local-static rule, and is never freed,
  // so the pointer stays valid for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) std::abort();
  return md;
}

}  // namespace

// The context is initialised once here and reset by finish, so update can be called at once.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), FetchedSha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

// After the final step the context is initialised again, which lets the same object hash a new
// message without being recreated; the tests rely on a second finish giving the digest of empty
// input.
std::string Sha256Stream::finish() {
  std::string out(32, '\0');
  unsigned int len = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32 ||
      EVP_DigestInit_ex(c, FetchedSha256(), nullptr) != 1)
    std::abort();
  return out;
}

// Same single-fetch cache as FetchedSha256, for BLAKE2b-512.
static const EVP_MD* FetchedBlake2b512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  if (!md) std::abort();
  return md;
}

Blake2b512Stream::Blake2b512Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), FetchedBlake2b512(), nullptr) != 1)
    std::abort();
}

Blake2b512Stream::~Blake2b512Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Blake2b512Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

std::string Blake2b512Stream::finish() {
  std::string out(64, '\0');
  unsigned int len = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 64 ||
      EVP_DigestInit_ex(c, FetchedBlake2b512(), nullptr) != 1)
    std::abort();
  return out;
}

// RFC 2104 over the digest fetched once (OpenSSL's one-shot HMAC fetches its algorithms on every call).
std::string HmacSha256(std::string_view key, std::string_view data) {
  // kBlock is SHA-256's 64-byte block size, the width that HMAC pads the key to.
  constexpr size_t kBlock = 64;
  const EVP_MD* md = FetchedSha256();
  unsigned char k[kBlock] = {};
  // A key longer than the block is replaced by its 32-byte SHA-256 digest. Keys of 1 to 64 bytes
  // are copied as they are. Either way, the rest of k stays zero.
  if (key.size() > kBlock) {
    unsigned int n = 0;
    if (EVP_Digest(key.data(), key.size(), k, &n, md, nullptr) != 1 || n != 32) std::abort();
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  // The inner digest is written into out and then read back as input to the outer hash, whose
  // final step overwrites it with the MAC. The update must finish reading it before the final call
  // writes it.
  std::string out(32, '\0');
  auto* digest = reinterpret_cast<unsigned char*>(out.data());
  unsigned char pad[kBlock];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) std::abort();
  unsigned int len = 0;
  bool ok = true;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  // ok is chained with && so that, after the first failing call, no later call runs. The context
  // is still freed and the secrets wiped before the abort below.
  ok = ok && EVP_DigestInit_ex(c, md, nullptr) == 1 && EVP_DigestUpdate(c, pad, kBlock) == 1 &&
       EVP_DigestUpdate(c, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(c, digest, &len) == 1 &&
       len == 32;
  // The outer pad reuses the same buffer as the inner pad; it is only overwritten once the inner
  // hash has consumed it.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(c, md, nullptr) == 1 && EVP_DigestUpdate(c, pad, kBlock) == 1 &&
       EVP_DigestUpdate(c, digest, 32) == 1 && EVP_DigestFinal_ex(c, digest, &len) == 1 && len == 32;
  EVP_MD_CTX_free(c);
  // k and pad hold key material, so both are wiped on every path, including failure.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) std::abort();
  return out;
}

// Different lengths return at once, so only the contents, not the length, are compared in constant
// time. Empty views return before CRYPTO_memcmp is ever called.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Accepts both cases and returns -1 for anything else, which the caller treats as an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The encoder turns each 3-byte group into four 6-bit indexes. For "f" (0x66), v = 0x660000 gives
// indexes 25 and 32, which are 'Z' and 'g', and padding then makes "Zg==".
std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // This is the padded length, which is also an upper bound for the unpadded form.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two leftover bytes yield two or three characters, with the missing low bits filled with
  // zero.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// The url flag only swaps the last two alphabet characters. '=' and any other character yield -1.
int Value64(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes strictly: the unused low bits of the last character must be zero (so each byte string has exactly
// one accepted text), padding must be present exactly when `pad` is set.
Result<std::string> Decode64(std::string_view in, bool url, bool pad) {
  // Every refusal shares one message and the kMalformed kind.
  auto bad = [] { return fail(Error("illegal base64 data", kMalformed)); };
  if (pad) {
    if (in.size() % 4 != 0) return bad();
    size_t eq = 0;
    while (eq < 2 && eq < in.size() && in[in.size() - 1 - eq] == '=') ++eq;
    in.remove_suffix(eq);
    if (eq > 0 && in.size() % 4 != 4 - eq) return bad();
  }
  // A single character carries only 6 bits, less than one byte, so length 1 mod 4 is never valid.
  if (in.size() % 4 == 1) return bad();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Value64(c, url);
    if (v < 0) return bad();
    // Only the low bits below `bits` (always under 8 after output) still matter, so any higher
    // bits lost when acc overflows have no effect.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero. Take "Zh": acc = 25<<6|33 = 1633, the byte 1633>>4 is 'f', and the
  // leftover 1633&15 = 1, so the text is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad();
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The whole text is rejected on an odd length or any non-hex digit; no partial output is returned.
Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(Error("odd length hex string", kMalformed));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(Error("invalid hex digit", kMalformed));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Encode64(bytes, kStd, true);
}
// The standard decoder requires '=' padding, while the URL decoder below refuses it.
Result<std::string> Base64Decode(std::string_view text) {
  return Decode64(text, false, true);
}
std::string Base64UrlEncode(std::string_view bytes) {
  return Encode64(bytes, kUrl, false);
}
Result<std::string> Base64UrlDecode(std::string_view text) {
  return Decode64(text, true, false);
}
std::string Base64RawEncode(std::string_view bytes) {
  return Encode64(bytes, kStd, false);
}

}  // namespace vel::crypto
