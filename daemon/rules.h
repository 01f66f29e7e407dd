// Command rules: the rule set a lease target carries, the shell command reader that turns an exec line into
// the simple commands a shell would run for it, the unwrapping of wrapper commands, and the check that
// refuses a request with a Stop.
//
// The reader never runs or expands anything except what is fixed by the text itself (quotes, $'…' escapes,
// brace expansion): variables, "~", wildcards, aliases and functions stay as written. Its work is bounded by
// three limits (kMaxWords, kMaxScanned, kMaxDepth); a line beyond them is refused whole.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vel {

// A pattern over one parsed command. `w[0]` lists alternatives for the program name; every further array
// lists alternatives of which one must match some word of the command. `into`, when present, must match a
// name of a command receiving this one's output. `Not` marks a pattern that excludes commands.
struct Pattern {
  std::vector<std::vector<std::string>> w;
  std::optional<std::vector<std::string>> into;
  bool Not = false;
};

struct CommandRule {
  std::string title;
  std::string note;
  std::vector<Pattern> match;
  std::vector<std::string> paths;
};

struct FileRule {
  std::string title;
  std::string note;
  std::string level;  // "none" or "read"
  std::vector<std::string> paths;
};

struct Lock {
  std::string title;
  std::string note;
  std::vector<std::vector<std::string>> allow;
};

// A lease target's rule set; immutable once decoded and shared by every check under that lease.
struct Rules {
  std::string head;
  std::string foot;
  std::vector<CommandRule> commands;
  std::vector<FileRule> files;
  std::vector<Pattern> writes;
  std::vector<Pattern> uses;
  std::vector<std::string> copies;
  std::optional<Lock> lock;
};

// The refusal a check returns. `Message` is what the peer sees (lines end in CR LF).
struct Stop {
  std::string Rule;
  bool Lock = false;
  std::string Message;

  Error error() const { return Error(Message); }
};

// Decodes a rule set strictly (an unknown member anywhere fails; member names match without regard to
// case). JSON null gives no rule set (nullptr).
Result<std::shared_ptr<const Rules>> DecodeRules(std::string_view json);

// Whether a decoded rule set is well formed. A missing rule set (nullptr) is readable.
bool readable(const Rules* rules);

// Checks one request. `kind` is "exec" (text is the command line), "shell", "sftp" or "direct-tcpip".
// `home` is the user's home directory. Never fails: a Stop or nothing.
std::optional<Stop> Check(const Rules* rules, std::string_view kind, std::string_view text,
                          std::string_view home);

// Whether some command of the exec line would read a script from standard input, so that the session
// holds that input and checks it too.
bool SendsScript(std::string_view text);

namespace rules {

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

}  // namespace rules
}  // namespace vel
