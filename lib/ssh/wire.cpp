/*
 * Encodes and decodes the SSH wire types over a byte buffer. Reader keeps a view and an offset,
 * and every read goes through bytes(), which refuses to move past the end. So string, name_list,
 * mpint and fixed_string inherit that bounds check and fail with a kMalformed error. Writer
 * appends big-endian fields to one owned string, and each call returns the writer so fields chain
 * in message order.
 */
#include "lib/ssh/wire.h"

namespace vel::ssh {

// Every parse failure in this file is built here, so callers can test it against kMalformed.
Error Malformed(std::string_view what) {
  return Error("ssh: malformed message: " + std::string(what), kMalformed);
}

Result<std::string_view> Reader::bytes(size_t n) {
  // Checked before substr so a short buffer yields an error instead of a clamped view; pos_ only
  // moves on success.
  if (n > remaining()) return fail(Malformed("truncated"));
  auto out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t> Reader::u8() {
  SSH_TRY(b, bytes(1));
  return static_cast<uint8_t>(b[0]);
}

Result<bool> Reader::boolean() {
  SSH_TRY(b, u8());
  return b != 0;
}

Result<uint32_t> Reader::u32() {
  SSH_TRY(b, bytes(4));
  uint32_t v = 0;
  // Folds the bytes big-endian: 00 00 01 02 gives 258.
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

Result<uint64_t> Reader::u64() {
  SSH_TRY(b, bytes(8));
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

Result<std::string_view> Reader::string() {
  SSH_TRY(n, u32());
  // The length comes from the peer, so a huge value such as 0xffffffff just fails in bytes()
  // without allocating anything.
  return bytes(n);
}

Result<std::string_view> Reader::fixed_string(size_t n) {
  SSH_TRY(s, string());
  if (s.size() != n) return fail(Malformed("field has the wrong length"));
  return s;
}

Result<std::vector<std::string>> Reader::name_list() {
  SSH_TRY(s, string());
  std::vector<std::string> out;
  // An empty string is an empty list, not a list holding one empty name.
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view name =
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // A leading, trailing or doubled comma each yields an empty piece and is refused here.
    if (name.empty()) return fail(Malformed("empty name in name-list"));
    out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::string_view> Reader::mpint() {
  SSH_TRY(s, string());
  // A set top bit on the first byte means a negative value. After that check, leading zero bytes
  // are dropped, so 00 80 reads as 80 and an empty string reads as zero.
  if (!s.empty() && (static_cast<uint8_t>(s[0]) & 0x80)) return fail(Malformed("negative mpint"));
  while (!s.empty() && s[0] == 0) s.remove_prefix(1);
  return s;
}

std::string_view Reader::rest() {
  auto out = data_.substr(pos_);
  pos_ = data_.size();
  return out;
}

Result<void> Reader::finish() const {
  if (!empty()) return fail(Malformed("trailing bytes"));
  return {};
}

Writer& Writer::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  buf_.append(b, 4);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  // High half first, which keeps the whole 64-bit value big-endian.
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

Writer& Writer::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

Writer& Writer::raw(std::string_view s) {
  buf_.append(s);
  return *this;
}

Writer& Writer::name_list(const std::vector<std::string>& names) {
  return string(JoinNames(names));
}

Writer& Writer::mpint(std::string_view m) {
  while (!m.empty() && m[0] == 0) m.remove_prefix(1);
  // A magnitude whose first byte has the top bit set needs a 00 prefix to read back as positive:
  // 80 is written as length 2, then bytes 00 80.
  bool pad = !m.empty() && (static_cast<uint8_t>(m[0]) & 0x80);
  u32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) buf_.push_back(0);
  buf_.append(m);
  return *this;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

}  // namespace vel::ssh
