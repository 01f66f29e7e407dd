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
