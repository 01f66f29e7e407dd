// Command rules: the rule set a lease target carries, and the check that refuses a request with a Stop.
//
// A check reads an exec line into the simple commands a shell would run for it (the reader, reader.cpp),
// unwraps wrapper commands (unwrap.cpp), and matches their words and paths against the rules (match.cpp).
// The reader never runs or expands anything except what is fixed by the text itself (quotes, $'…' escapes,
// brace expansion): variables, "~", wildcards, aliases and functions stay as written. Its work is bounded by
// limits; a line beyond them is refused whole.
#pragma once

#include <memory>
#include <mutex>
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

namespace rules {
struct Compiled;
}  // namespace rules

// What the checks of a rule set prepare from it once and share: made by the rule set's first check and kept
// with it, so it lives as long as the lease that carries the rule set. A copy of a rule set starts without
// it and prepares its own.
class CompiledRules {
 public:
  CompiledRules() = default;
  CompiledRules(const CompiledRules&) {}
  CompiledRules& operator=(const CompiledRules&) {
    std::lock_guard lk(mu_);
    made_.reset();
    return *this;
  }

  // The prepared form, made by `make` when there is none yet.
  template <class Make>
  std::shared_ptr<const rules::Compiled> get(Make make) const {
    std::lock_guard lk(mu_);
    if (!made_) made_ = make();
    return made_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const rules::Compiled> made_;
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
  CompiledRules compiled;  // not part of the rule set's JSON form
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

}  // namespace vel
