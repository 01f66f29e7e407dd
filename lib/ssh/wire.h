// Wire encoding of SSH data types (RFC 4251 section 5): one bounds-checked reader and one writer that every
// message parser and builder goes through, so no parser does its own pointer arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

// Assigns the value of a Result expression to a new variable, or returns its error from the enclosing
// function.
#define SSH_TRY(var, expr)                                                \
  auto var##_result = (expr);                                             \
  if (!var##_result) return ::vel::fail(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

// Assigns the value of a Result expression to an existing variable or field, or returns its error from the
// enclosing function.
#define SSH_TRY_ASSIGN(lvalue, expr)                                            \
  do {                                                                          \
    auto assign_result_ = (expr);                                               \
    if (!assign_result_) return ::vel::fail(std::move(assign_result_).error()); \
    (lvalue) = std::move(*assign_result_);                                      \
  } while (0)

// Returns the error of a Result expression (whose value, if any, is not wanted) from the enclosing function.
#define SSH_CHECK(expr)                                                       \
  do {                                                                        \
    auto check_result_ = (expr);                                              \
    if (!check_result_) return ::vel::fail(std::move(check_result_).error()); \
  } while (0)

namespace vel::ssh {

// A malformed message from the peer.
inline const ErrorKind kMalformed{"ssh: malformed message"};

// Reads a view of the bytes: they must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  Result<uint8_t> u8();
  Result<bool> boolean();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  // A length-prefixed string (may hold any bytes).
  Result<std::string_view> string();
  // A string whose length must be exactly n.
  Result<std::string_view> fixed_string(size_t n);
  // n raw bytes.
  Result<std::string_view> bytes(size_t n);
  // A comma-separated name-list.
  Result<std::vector<std::string>> name_list();
  // An mpint; returns its magnitude as unsigned big-endian bytes without leading zeros (negative values
  // fail).
  Result<std::string_view> mpint();

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  // The unread bytes; consumes them.
  std::string_view rest();
  // Fails when bytes remain: for formats that must be consumed whole (key and signature blobs).
  Result<void> finish() const;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(uint8_t msg) { u8(msg); }
  // Starts over with a new message, keeping the buffer's capacity.
  Writer& reset(uint8_t msg) {
    buf_.clear();
    return u8(msg);
  }

  Writer& u8(uint8_t v);
  Writer& boolean(bool v) { return u8(v ? 1 : 0); }
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& string(std::string_view s);
  Writer& raw(std::string_view s);
  Writer& name_list(const std::vector<std::string>& names);
  // An mpint from an unsigned big-endian magnitude.
  Writer& mpint(std::string_view magnitude);

  const std::string& data() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

Error Malformed(std::string_view what);
std::string JoinNames(const std::vector<std::string>& names);

}  // namespace vel::ssh
