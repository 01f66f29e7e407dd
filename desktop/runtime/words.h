// A closed set of values and the words the application's records write for them, read both ways from one
// table: the writers take a value's word, the strict readers take a word's value (any other text is none).
//
//   constexpr words::Table<State, 2> kWords{{{State::kOff, "off"}, {State::kOn, "on"}}};
//   words::parse(kWords, "on");   // State::kOn
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vel::velmora::words {

template <class E, size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

// The word of `value`; none when the table does not hold it.
template <class E, size_t N>
constexpr std::optional<std::string_view> word(const Table<E, N>& table, E value) {
  for (const auto& [v, w] : table)
    if (v == value) return w;
  return std::nullopt;
}

// The value `text` stands for, compared whole; none for any other text.
template <class E, size_t N>
constexpr std::optional<E> parse(const Table<E, N>& table, std::string_view text) {
  for (const auto& [v, w] : table)
    if (w == text) return v;
  return std::nullopt;
}

// JSON's literal for a flag.
constexpr const char* flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace vel::velmora::words
