// UTF-8 decoding and encoding with Go's rules: a sequence that is not valid UTF-8 (overlong forms, surrogate
// halves, values above U+10FFFF, truncated sequences) decodes as one invalid byte, so callers that replace
// invalid input with U+FFFD replace exactly one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vel::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t rune;  // kRuneError when invalid
  size_t width;   // bytes taken, at least 1 for non-empty input
  bool valid;
};

// Decodes the rune at the start of s (s must not be empty).
inline Rune Decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  } else if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3, true};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {
          static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)),
          4, true};
    }
  }
  return {kRuneError, 1, false};
}

// Appends the UTF-8 form of r; surrogate halves and values above U+10FFFF append U+FFFD.
inline void Append(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

inline bool Valid(std::string_view s) {
  while (!s.empty()) {
    Rune r = Decode(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace vel::utf8
