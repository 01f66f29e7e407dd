// Byte-level helpers shared by the reader, the unwrapping, the matching and the check: ASCII classes and
// comparisons (words are bytes; only ASCII letters fold), program names, and a per-thread kept value.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::rules {

inline bool isLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

inline int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equality with ASCII letters compared without case and every other byte exactly.
inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

inline bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

inline bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// True when `line` (without its line break) is the marker line that ends a here-document: with "<<-" its
// leading tabs go first, and a carriage return before the line break is not part of the line.
inline bool endsHereDocument(std::string_view line, std::string_view mark, bool tabs) {
  if (tabs)
    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line == mark;
}

// The part of a word after its last "/".
inline std::string_view baseName(std::string_view word) {
  if (word.empty()) return word;
  const void* slash = memrchr(word.data(), '/', word.size());
  return slash ? word.substr(std::size_t(static_cast<const char*>(slash) - word.data()) + 1) : word;
}

inline std::string_view programName(const std::vector<std::string>& words) {
  return words.empty() ? std::string_view() : baseName(words[0]);
}

// This thread's kept T, reused from one use to the next so that a warm use allocates little, or a T of its
// own while an enclosing use on this thread holds the kept one.
template <typename T>
class ThreadKept {
 public:
  ThreadKept() {
    thread_local Slot slot;
    if (!slot.busy) {
      slot.busy = true;
      slot_ = &slot;
      value_ = &slot.value;
    } else {
      value_ = &own_.emplace();
    }
  }
  ~ThreadKept() {
    if (slot_) slot_->busy = false;
  }
  ThreadKept(const ThreadKept&) = delete;
  ThreadKept& operator=(const ThreadKept&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  struct Slot {
    T value;
    bool busy = false;
  };
  Slot* slot_ = nullptr;
  std::optional<T> own_;
  T* value_ = nullptr;
};

}  // namespace vel::rules
