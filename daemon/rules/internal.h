// The parts of the command rules below the check, for the tests and the tools that look inside it: the
// reader's limits and command records, and the unwrapping and matching primitives the check is built on.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rules/rules.h"

namespace vel::rules {

inline constexpr std::size_t kMaxWords = 4096;       // counted words per parse
inline constexpr std::size_t kMaxScanned = 1 << 20;  // bytes scanned for parentheses and substitutions
inline constexpr int kMaxDepth = 8;                  // nesting of texts and unwrapped commands

// One simple command found by the reader.
struct command {
  std::vector<std::string> words;  // after quote removal, without leading assignments and keywords
  std::vector<std::string> outs;   // written: output redirections, dd of=, cp/ln/install target directory
  std::vector<std::string> ins;    // read: input redirections
  std::vector<std::string> texts;  // here-strings and here-document bodies
  std::vector<std::string> into;   // names of the commands receiving this one's output
  bool env = false;                // leading variable assignments were removed
  bool part = false;               // an inner command found by unwrapping
  long of = -1;                    // for a part: index of the top command it came from
  std::vector<bool> skip;          // word positions of an inner command or a script text (empty: none)
  bool shell = false;              // this top command or one of its inner commands is a shell
  bool targeted = false;           // cp, ln or install was given an explicit target directory
  int depth = 0;
  std::optional<std::vector<std::string>> tidied;  // filled by pattern matching on first use

  bool skipped(std::size_t i) const { return i < skip.size() && skip[i]; }
};

// The commands of one parse. The records are kept from parse to parse (a deque's elements never move), so
// that a warm parse reuses the storage of their lists instead of allocating it anew; the first `size()` are
// this parse's. Clearing empties the records (their words go) and gives back the storage of many records
// or of long lists.
class Commands {
 public:
  Commands() = default;
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  command& operator[](std::size_t i) { return items_[i]; }
  const command& operator[](std::size_t i) const { return items_[i]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.begin() + long(n_); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.begin() + long(n_); }

  // A new record at the end, as a default-made command.
  command& emplace_back() {
    if (n_ == items_.size()) items_.emplace_back();
    return items_[n_++];
  }
  void pop_back() { reset(items_[--n_]); }
  void clear() {
    if (items_.size() > kKept) {
      items_.clear();
    } else {
      for (std::size_t i = 0; i < n_; i++) reset(items_[i]);
    }
    n_ = 0;
  }

 private:
  static constexpr std::size_t kKept = 256;  // records kept between parses
  static constexpr std::size_t kKeptWords = 64;
  std::deque<command> items_;
  std::size_t n_ = 0;

  template <typename T>
  static void empty(std::vector<T>& v) {
    if (v.capacity() > kKeptWords)
      std::vector<T>().swap(v);
    else
      v.clear();
  }
  static void reset(command& c) {
    empty(c.words);
    empty(c.outs);
    empty(c.ins);
    empty(c.texts);
    empty(c.into);
    empty(c.skip);
    c.env = c.part = c.shell = c.targeted = false;
    c.of = -1;
    c.depth = 0;
    c.tidied.reset();
  }
};

// The flat list of commands of one text; nullopt when the text exceeds the limits or cannot be read.
std::optional<std::deque<command>> parse(std::string_view text);

// Unwrapping primitives.
std::string runs(const std::vector<std::string>& words);
std::size_t operand(const std::vector<std::string>& words, std::size_t start);
bool assigns(std::string_view word);
std::optional<std::size_t> commandAt(const std::vector<std::string>& words, std::size_t from = 0);
bool isShellName(std::string_view name);

// Matching primitives.
bool glob(std::string_view pattern, std::string_view word);
bool alternative(std::string_view pattern, std::string_view word);
bool token(const std::vector<std::string>& alternatives, std::string_view word);
bool holds(const Pattern& p, command& c, const std::deque<command>& all);
bool held(const std::vector<Pattern>& ps, command& c, const std::deque<command>& all);
std::string tidy(std::string_view word);
std::vector<std::string> pieces(std::string_view path);
std::string expand(std::string_view word, std::string_view home);
bool names(std::string_view word, std::string_view pattern, std::string_view home);
std::vector<std::string> paths(std::string_view word);
bool covers(const std::vector<std::string>& patterns, std::string_view word, std::string_view home);
bool begins(const std::vector<std::string>& allowed, const command& c);

}  // namespace vel::rules
