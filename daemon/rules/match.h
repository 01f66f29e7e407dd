// The matching insides shared by the matching primitives (match.cpp) and the check (check.cpp): path patterns
// compiled once per rule and home, path candidates cut once per word of a check, and pattern tests for a
// command whose program name is known.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rules/bytes.h"
#include "daemon/rules/internal.h"

namespace vel::rules {

// A run of components in a check's shared list of component views.
struct Range {
  std::uint32_t at = 0, n = 0;
};

// A set of byte values.
struct ByteSet {
  std::uint64_t bits[4] = {};

  void add(unsigned char b) { bits[b >> 6] |= std::uint64_t(1) << (b & 63); }
  bool has(unsigned char b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

// A word slot whose candidates are not cut yet.
constexpr std::uint32_t kUnset = ~std::uint32_t(0);

// What a pattern asks of a candidate that is one relative component without ".." (the common case: an
// option, a name, a variable): nothing it can give, nothing more, or that the component match `oneView`.
enum class One : char { Never, Always, Match };

// A path pattern prepared once per check: expanded against home and cut into components.
struct PathPattern {
  bool negative = false;
  bool noSlash = false;
  bool anchored = false;
  char star = 0;          // `expanded`'s star code (see `starCode`)
  char lead = 0;          // `expanded`'s lead code (see `leadCode`)
  bool homeLead = false;  // its first components (as many as home has, at most all) match home's
  std::string_view expanded;
  std::uint32_t at = 0, n = 0;  // components, in the compiled set's own list
  One one = One::Never;
  std::string_view oneView;  // for One::Match, with its star and lead codes
  char oneStar = 0, oneLead = 0;
};

// A rule's path patterns compiled for one home. Kept by the thread across checks and found again by
// content (the patterns' texts and home), never by address, so a rule set freed and another allocated in
// its place cannot find the old one's entry.
struct CompiledPaths {
  std::vector<std::string> source;
  std::string home;
  std::deque<std::string> texts;  // expansions; a deque's elements never move
  std::vector<std::string_view> views;
  std::vector<char> stars;  // per component of `views`: its star code (see `starCode`)
  std::vector<char> leads;  // per component of `views`: its lead code (see `leadCode`)
  std::vector<PathPattern> patterns;
  std::uint32_t homeN = 0;  // home's component count
  // What some positive pattern asks of a one-component candidate to name it: to begin with a byte of
  // `leadSet` (lowered), or for a pattern without a leading literal to end with a byte of `tailSet`
  // (lowered; a byte from 128 up is not refused by it). `anyOne` when some pattern may name one whatever
  // it begins and ends with.
  bool anyOne = false;
  bool tails = false;
  ByteSet leadSet, tailSet;

  bool sameAs(const std::vector<std::string>& ps, std::string_view h) const {
    if (source.size() != ps.size() || !same(home, h)) return false;
    for (std::size_t i = 0; i < ps.size(); i++)
      if (!same(source[i], ps[i])) return false;
    return true;
  }
  bool mayName(unsigned char first, unsigned char last) const {
    if (anyOne || leadSet.has(lower(first))) return true;
    return tails && (last >= 128 || tailSet.has(lower(last)));
  }

  // Byte equality of two short texts, without a library call.
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    const std::size_t n = a.size();
    // Words of 8 or 4 bytes, the last one overlapping the one before it.
    auto eq = [&](std::size_t at, auto word) {
      decltype(word) x, y;
      std::memcpy(&x, p + at, sizeof x);
      std::memcpy(&y, q + at, sizeof y);
      return x == y;
    };
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8)
        if (!eq(i, std::uint64_t())) return false;
      return eq(n - 8, std::uint64_t());
    }
    if (n >= 4) return eq(0, std::uint32_t()) && eq(n - 4, std::uint32_t());
    for (std::size_t i = 0; i < n; i++)
      if (p[i] != q[i]) return false;
    return true;
  }
};

// One path candidate of a word, prepared once per check.
struct Candidate {
  bool absolute = false;
  bool climbs = false;                // relative and may hold a ".." component: `underHome` is cut
  bool one = false;                   // relative, not climbing, one component
  unsigned char first = 0, last = 0;  // of a one-component candidate: its first and last bytes
  Range parts;                        // of the expanded candidate
  Range underHome;                    // of home, "/" and the candidate (relative and climbing only)
};

// The lists a check fills, kept by each thread between checks so that a warm check allocates little.
struct CheckLists {
  std::deque<std::string> texts;
  std::vector<std::string_view> views;
  std::vector<Candidate> cands;
  std::vector<std::unique_ptr<CompiledPaths>> compiled;  // kept across checks
  std::vector<const std::vector<std::string>*> keys;     // per compiled set: the list it was last found for
  // Per word of the check's commands (each command's outputs, inputs, then words): its candidates.
  std::vector<Range> slots;
  std::vector<std::uint32_t> bases;     // per command: its first slot
  std::vector<std::string_view> progs;  // per command: its program's base name
  std::vector<command*> commands;       // the check's commands, by position

  void clear() {
    if (!texts.empty()) texts.clear();
    views.clear();
    cands.clear();
    if (compiled.size() > 32) {  // only between checks: a check points into them
      compiled.clear();
      keys.clear();
    }
    // A large check's lists are not kept.
    if (slots.size() > 4096) slots = std::vector<Range>();
    if (bases.size() > 4096) {
      bases = std::vector<std::uint32_t>();
      progs = std::vector<std::string_view>();
      commands = std::vector<command*>();
    }
    slots.clear();
    bases.clear();
    progs.clear();
    commands.clear();
  }
};

// What one check computes once and reuses across rules: prepared path patterns per rule and path
// candidates per word. Every text it points into outlives it: the rule set, the home text, the parsed
// commands, and the expansions it keeps itself (in a deque, whose elements never move).
class CheckCache {
 public:
  explicit CheckCache(std::string_view home) : home_(home) { lists_->clear(); }
  CheckCache(const CheckCache&) = delete;
  CheckCache& operator=(const CheckCache&) = delete;

  // Takes the check's commands: each one's program base name, and a slot for the candidates of every
  // output, input and word.
  void take(Commands& cmds);
  const std::vector<command*>& commands() const { return lists_->commands; }
  const std::vector<std::string_view>& progs() const { return progs_; }
  std::uint32_t base(std::size_t command) const { return lists_->bases[command]; }

  // Whether a pattern of the compiled set names the word in slot `at`.
  bool covers(const CompiledPaths& compiled, std::uint32_t at, std::string_view word);
  bool covers(const CompiledPaths& compiled, std::string_view word);

  // The rule's path patterns compiled for this check's home.
  const CompiledPaths& of(const std::vector<std::string>& ps);
  // The same, made anew, for a holder of its own.
  std::unique_ptr<CompiledPaths> compile(const std::vector<std::string>& ps) const;

 private:
  std::string_view home_;
  bool homeCut_ = false;
  Range homeParts_;
  ThreadKept<CheckLists> lists_;
  std::deque<std::string>& texts_ = lists_->texts;
  std::vector<std::string_view>& views_ = lists_->views;
  std::vector<Candidate>& cands_ = lists_->cands;
  std::vector<std::string_view>& progs_ = lists_->progs;

  std::string_view expanded(std::string_view w, bool owned);
  Range piecesOf(std::string_view path);
  Range candidatesOf(std::string_view word);
  bool beginsWith(Range word, const std::string_view* pat, const char* stars, const char* leads,
                  std::uint32_t n) const;
  bool named(const Candidate& c, const PathPattern& p, const CompiledPaths& compiled) const;
  bool coveredBy(const CompiledPaths& compiled, Range cands) const;
};

// The lowered first bytes of the program names some positive pattern of a list may hold: every alternative
// for the program name refuses a name that does not begin with its leading ASCII literal (an option form
// begins with "-", which the name must too). `any` when some alternative may hold a name whatever it
// begins with.
struct ProgramLeads {
  bool any = false;
  ByteSet set;

  explicit ProgramLeads(const std::vector<Pattern>& ps);
  bool may(std::string_view prog) const {
    if (any) return true;
    if (prog.empty()) return false;
    return set.has(lower(prog[0]));
  }
};

// A rule set's preparation for its checks (see CompiledRules): per command rule the leads of its patterns,
// and the path patterns of its command and file rules compiled for the home of the check that made it.
struct Compiled {
  std::vector<ProgramLeads> leads;                           // per command rule
  std::string home;                                          // what the paths below were compiled for
  std::vector<std::unique_ptr<CompiledPaths>> commandPaths;  // per command rule; null without paths
  std::vector<std::unique_ptr<CompiledPaths>> filePaths;     // per file rule; null without paths
};

// The names of the commands that receive a command's output: for a part, those of the top command it was
// unwrapped from.
template <typename List>
const std::vector<std::string>& receivers(const command& c, const List& all) {
  return (c.part && c.of >= 0 && std::size_t(c.of) < all.size()) ? all[std::size_t(c.of)].into : c.into;
}

// `held` for a command whose program base name and receivers are known.
bool heldFor(const std::vector<Pattern>& ps, command& c, std::string_view prog,
             const std::vector<std::string>& into);

// Whether command `at` of the check (program `prog`) reads or writes a path the compiled patterns name: its
// outputs, with level "none" (`none`) its inputs, and its words, as far as the command writes, copies onto,
// or (with level "none") does not merely list them.
bool touches(const Rules& r, bool none, const CompiledPaths& ps, command& c, std::size_t at,
             std::string_view prog, const std::vector<std::string>& into, CheckCache& cache);

}  // namespace vel::rules
