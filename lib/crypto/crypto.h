// Hashes, MACs, randomness and byte encodings.
//
// Bytes travel as std::string (any byte values) in and out; inputs are std::string_view so a caller can pass
// a string, a literal or a view into a buffer. Decoders are strict: any character outside the alphabet, a bad
// length or (for base64) padding in the wrong form is an error, never silently skipped.
//
//   std::string key = vel::crypto::RandomBytes(32);
//   std::string mac = vel::crypto::HmacSha256(key, "message");
//   std::string text = vel::crypto::Base64UrlEncode(mac);       // 43 characters, no '='
//   auto back = vel::crypto::Base64UrlDecode(text);             // Result<std::string>
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::crypto {

// Identity of every decoding failure of this module (hex, base64, key formats).
inline const ErrorKind kMalformed{"malformed encoding"};

// n bytes from the kernel's random source (getrandom). Aborts the process if the kernel cannot give them,
// since no caller can continue safely without randomness.
std::string RandomBytes(size_t n);

std::string Sha256(std::string_view data);                            // 32 bytes
std::string Blake2b512(std::string_view data);                        // 64 bytes (BLAKE2b, unkeyed)
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 bytes

// SHA-256 over data given in parts, for inputs too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  std::string finish();  // 32 bytes; the stream starts over afterwards

 private:
  void* ctx_;  // the library's digest context
};

// BLAKE2b-512 (unkeyed) over data given in parts, the same way.
class Blake2b512Stream {
 public:
  Blake2b512Stream();
  ~Blake2b512Stream();
  Blake2b512Stream(const Blake2b512Stream&) = delete;
  Blake2b512Stream& operator=(const Blake2b512Stream&) = delete;
  void update(std::string_view data);
  std::string finish();  // 64 bytes; the stream starts over afterwards

 private:
  void* ctx_;
};
// Equality that takes the same time for every pair of inputs of the same length.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

std::string HexEncode(std::string_view bytes);         // lower-case
Result<std::string> HexDecode(std::string_view text);  // either case; even length

// RFC 4648 section 4: standard alphabet, '=' padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// RFC 4648 section 5: URL-safe alphabet, no padding (a text with '=' is refused).
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);
// Standard alphabet without padding, as in SSH fingerprints.
std::string Base64RawEncode(std::string_view bytes);

}  // namespace vel::crypto
