// The shell command reader: a byte walk over one text that records every simple command it finds (with its
// words after quote removal, redirection targets, here-strings and here-document bodies), follows
// substitutions, texts fed to shells and the inner commands of wrappers, and stops with `TooMuch` as soon as
// one of its limits is passed. It errs towards seeing more than a shell would run, never less: where the
// shell would decode a word ($'…' escapes, brace expansion) the reader decodes it the same way.
#include "daemon/rules/reader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "daemon/rules/bytes.h"

namespace vel::rules {
namespace {

struct Heredoc {
  std::string mark;
  bool tabs = false;
  bool expands = false;
  std::size_t command = 0;
  std::vector<std::string> called;
};

// What one read keeps while it walks its text: the command being read and what spans commands. Each
// thread keeps these between reads (one per nesting level in use), so that a warm read allocates little.
struct ReadState {
  struct Marker {
    std::string mark;
    bool tabs, expands;
  };
  std::string buf;          // the bytes of the current command's words
  std::vector<Span> spans;  // the quoted spans of `buf`
  std::vector<Piece> words, outs, ins;
  std::vector<std::string> heres;
  std::vector<Marker> markers;
  Subs subs;
  std::vector<std::size_t> pipeline;
  std::vector<Heredoc> waiting;
  std::vector<std::size_t> tops;
  std::vector<unsigned char> shells;  // per top command: the dialects of the shells it is or runs (0: none)
  std::vector<std::size_t> printers;  // per top command: the echo or printf it is or runs (npos: none)

  // Forgets the command being read.
  void clearCommand() {
    buf.clear();
    spans.clear();
    words.clear();
    outs.clear();
    ins.clear();
    heres.clear();
    markers.clear();
    subs.clear();
  }
  void clear() {
    clearCommand();
    if (buf.capacity() > (std::size_t(1) << 16)) std::string().swap(buf);  // a very long line's is not kept
    pipeline.clear();
    waiting.clear();
    tops.clear();
    shells.clear();
    printers.clear();
  }
};

// This thread's read states; `live` of them are in use by reads in progress.
struct ReadStates {
  std::vector<std::unique_ptr<ReadState>> states;
  std::size_t live = 0;

  ReadState& take() {
    if (live == states.size()) states.push_back(std::make_unique<ReadState>());
    return *states[live++];
  }
  void give(ReadState& s) {
    s.clear();
    live--;
  }
};

ReadStates& readStates() {
  thread_local ReadStates kept;
  return kept;
}

// Backquoted text from just after the opening backquote: a backslash before "$", "`" or "\" drops itself.
std::size_t backquoted(std::string_view t, std::size_t i, std::size_t end, std::string& out) {
  while (i < end && t[i] != '`') {
    if (t[i] == '\\' && i + 1 < end && (t[i + 1] == '$' || t[i + 1] == '`' || t[i + 1] == '\\')) i++;
    out.push_back(t[i]);
    i++;
  }
  return i < end ? i + 1 : end;
}

// Where the next completed word goes.
enum class Target { Plain, Out, In, Here, Doc, Tabs, Skip };

// Bytes that end a run of ordinary word bytes: quoting, expansion, blanks, operators and "{" (which brace
// expansion needs to know of). "#" only starts a comment at the start of a word, so it is ordinary within
// one.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\\'\"$`{ \t\r\n();&<>|")) t[c] = true;
  return t;
}();

}  // namespace

std::size_t Reader::matchScan(std::string_view t, std::size_t p, std::size_t end) {
  int nesting = 1;
  std::size_t i = p;
  std::size_t result = end + 1;
  while (i < end) {
    char c = t[i];
    if (c == '"') {
      i++;
      while (i < end && t[i] != '"') i += (t[i] == '\\') ? 2 : 1;
      i++;
      continue;
    }
    if (c == '\'') {
      auto k = t.substr(0, end).find('\'', i + 1);
      if (k == std::string_view::npos) {
        i = end;
        break;
      }
      i = k + 1;
      continue;
    }
    if (c == '(') {
      nesting++;
    } else if (c == ')') {
      if (--nesting == 0) {
        result = i + 1;
        i++;
        break;
      }
    } else if (c == '\\') {
      i++;
    }
    i++;
  }
  charge(&scanned_, std::min(i, end) - std::min(p, end));
  return result;
}

// Whether the "$(" at i of t (read up to `end`) is an arithmetic substitution, as the shell decides it: it
// is "$((" and the parenthesis matching the second "(" is followed by another ")"; but bash reads it as a
// command substitution after all when a command substitution inside (not quoted) holds a case command.
// Returns the position after its "))", or npos.
std::size_t Reader::arithmeticEnd(std::string_view t, std::size_t i, std::size_t end, Dialect d) {
  if (i + 2 >= end || t[i + 2] != '(') return std::string_view::npos;
  const std::size_t m = matchScan(t, i + 3, end);
  if (m >= end || t[m] != ')') return std::string_view::npos;
  if (!reads(d, Dialect::Bash)) return m + 1;
  const std::size_t b = m - 1;
  charge(&scanned_, b - (i + 3));
  for (std::size_t k = i + 3; k < b;) {
    const char c = t[k];
    if (c == '\\') {
      k += 2;
    } else if (c == '\'' || c == '`') {
      auto e = t.substr(0, b).find(c, k + 1);
      k = e == std::string_view::npos ? b : e + 1;
    } else if (c == '"') {
      k++;
      while (k < b && t[k] != '"') k += t[k] == '\\' ? 2 : 1;
      k++;
    } else if (c == '$' && k + 1 < b && t[k + 1] == '(' && (k + 2 >= b || t[k + 2] != '(')) {
      bool cased = false;
      k = listEnd(t, k + 2, b, d, &cased);
      if (cased) return std::string_view::npos;
    } else {
      k++;
    }
  }
  return m + 1;
}

namespace {
// From k, the position after the next c that no backslash escapes (a backquote's or $'…''s end), or the end.
std::size_t escapedEnd(std::string_view t, std::size_t k, std::size_t end, char c) {
  while (k < end && t[k] != c) k += t[k] == '\\' ? 2 : 1;
  return std::min(k + 1, end);
}
}  // namespace

// A double-quoted span from its opening quote at i, as both "$((" scanners read it: backslash escapes,
// backquotes and nested "$(" (read whole as a command list) hide a closing quote. Returns the position after
// the closing quote.
std::size_t Reader::doubleQuotedEnd(std::string_view t, std::size_t i, std::size_t end, Dialect d) {
  i++;
  while (i < end && t[i] != '"') {
    if (t[i] == '$' && i + 2 < end && t[i + 1] == '(' && t[i + 2] != '(')
      i = listEnd(t, i + 2, end, d);
    else if (t[i] == '`')
      i = escapedEnd(t, i + 1, end, '`');
    else
      i += t[i] == '\\' ? 2 : 1;
  }
  return i + 1;
}

// Where a "$((" that is not arithmetic ends: bash then takes it for a command substitution that ends at the
// parenthesis that balances the first, counting parentheses outside quotes, $'…', backquotes and nested
// command substitutions (which it reads whole), not reading the text as commands (a case pattern's ")" or
// one in a comment ends it). From just after "$(" (the second "(" is at p); returns the position after the
// closing ")", or the end plus one.
std::size_t Reader::pairEnd(std::string_view t, std::size_t p, std::size_t end, Dialect d) {
  int nesting = 1;
  std::size_t i = p;
  auto skipTo = [&](std::size_t k, char c) {
    auto e = t.substr(0, end).find(c, k);
    return e == std::string_view::npos ? end : e + 1;
  };
  auto escapedTo = [&](std::size_t k, char c) { return escapedEnd(t, k, end, c); };
  while (i < end) {
    const char c = t[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      i = skipTo(i + 1, '\'');
    } else if (c == '`') {
      i = escapedTo(i + 1, '`');
    } else if (c == '$' && i + 1 < end && t[i + 1] == '\'') {
      i = escapedTo(i + 2, '\'');
    } else if (c == '$' && i + 2 < end && t[i + 1] == '(' && t[i + 2] != '(') {
      i = listEnd(t, i + 2, end, d);
    } else if (c == '"') {
      i = doubleQuotedEnd(t, i, end, d);
    } else {
      if (c == '(') nesting++;
      if (c == ')' && --nesting == 0) {
        charge(&scanned_, i + 1 - p);
        return i + 1;
      }
      i++;
    }
  }
  charge(&scanned_, end - p);
  return end + 1;
}

// Where bash's expansion ends a "$((" (from its second "(" at p): when it expands the word, it finds the
// text of the substitution again, by other rules than its parser used to delimit the word. Parentheses
// balance outside quotes, $'…' (whose backslash escapes a quote), backquotes and nested "$(" (read whole),
// but a "#" after a blank or a line break starts a comment, whose ")" does not count, and "${…}" is no
// quote. The text so found is what runs (or is evaluated), and it may reach past the ")" the parser took
// for its end, or stop before it. Returns the position after the closing ")", or the end plus one.
std::size_t Reader::expandedEnd(std::string_view t, std::size_t p, std::size_t end, Dialect d) {
  int nesting = 1;
  std::size_t i = p;
  auto escapedTo = [&](std::size_t k, char c) { return escapedEnd(t, k, end, c); };
  // A nested "$(" is read whole; a nested "$((" is found by these same rules, so its parentheses count.
  auto nested = [&](std::size_t k) {
    return t[k] == '$' && k + 2 < end && t[k + 1] == '(' && t[k + 2] != '(';
  };
  while (i < end) {
    const char c = t[i];
    if (c == '#' && i > p && (t[i - 1] == ' ' || t[i - 1] == '\t' || t[i - 1] == '\n')) {
      auto e = t.substr(0, end).find('\n', i);
      i = e == std::string_view::npos ? end : e + 1;
    } else if (c == '\\') {
      i += 2;
    } else if (nested(i)) {
      i = listEnd(t, i + 2, end, d);
    } else if (c == '$' && i + 1 < end && t[i + 1] == '\'') {
      i = escapedTo(i + 2, '\'');
    } else if (c == '`') {
      i = escapedTo(i + 1, '`');
    } else if (c == '\'') {
      const auto e = t.substr(0, end).find('\'', i + 1);
      i = e == std::string_view::npos ? end : e + 1;
    } else if (c == '"') {
      i = doubleQuotedEnd(t, i, end, d);
    } else {
      if (c == '(') nesting++;
      if (c == ')' && --nesting == 0) {
        charge(&scanned_, i + 1 - p);
        return i + 1;
      }
      i++;
    }
  }
  charge(&scanned_, end - p);
  return end + 1;
}

// A "$(" at i of t (read up to `end`): an arithmetic substitution (see `arithmeticEnd`), whose inside is
// scanned for substitutions; otherwise a command substitution, whose text up to the end of the command list
// inside (see `pairEnd` for a "$((") or the end of the text is recorded. Returns the position after it, at
// most `end`. `later` when the shell parses the substitution only as it expands it (in a here-document body),
// not with its command line.
//
// The parser's end of a "$((" decides where the word goes on; bash's expansion finds the text it runs by
// rules of its own (see `expandedEnd`). Where the two differ, the expanded text is read too, both as
// commands and as an arithmetic expression, so that every program it may run is seen. A here-document
// body, which only expansion reads, goes on from the nearer of the two ends.
std::size_t Reader::dollarParen(std::string_view t, std::size_t i, std::size_t end, Dialect d, Subs& out,
                                bool later) {
  const bool paired = i + 2 < end && t[i + 2] == '(';
  std::size_t m;
  if (std::size_t e = arithmeticEnd(t, i, end, d); e != std::string_view::npos) {
    substitutions(t, i + 3, e - 2, d, out, later);
    m = e;
  } else {
    m = std::min(paired ? pairEnd(t, i + 2, end, d) : listEnd(t, i + 2, end, d, nullptr, later), end + 1);
    out.add(t.substr(i + 2, m - 1 - (i + 2)));
  }
  // Without comments, quotes, backquotes and line breaks the two ends are one (the common arithmetic).
  if (paired &&
      t.substr(i + 2, std::min(m, end) - (i + 2)).find_first_of("#'\"`\n") != std::string_view::npos) {
    if (const std::size_t x = std::min(expandedEnd(t, i + 2, end, d), end + 1); x != m) {
      const std::size_t b = std::max(x - 1, i + 3);
      out.add(t.substr(i + 2, b - (i + 2)));
      substitutions(t, i + 3, b, d, out, later);
      if (later) m = std::min(m, x);
    }
  }
  return std::min(m, end);
}

void Reader::substitutions(std::string_view t, std::size_t a, std::size_t b, Dialect d, Subs& out,
                           bool later) {
  charge(&scanned_, b - a);
  std::size_t i = a;
  while (i < b) {
    char c = t[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '`') {
      std::string s;
      i = backquoted(t, i + 1, b, s);
      out.own(std::move(s));
    } else if (c == '$' && i + 1 < b && t[i + 1] == '(') {
      i = dollarParen(t, i, b, d, out, later);
    } else {
      i++;
    }
  }
}

// Completes the command just added at the end of the list: what it writes and reads besides its
// redirections, and its share of the word limit.
void Reader::keep(command& c) {
  const std::string_view name = programName(c.words);
  if (name == "dd") {
    for (const auto& w : c.words)
      if (starts(w, "of=")) c.outs.push_back(w.substr(3));
  }
  if (name == "cp" || name == "ln" || name == "install") {
    for (std::size_t i = 1; i < c.words.size(); i++) {
      const std::string& w = c.words[i];
      std::string opt, value;
      bool next = false, found = false;
      for (std::string_view l : {"target-directory", "suffix", "strip-program"}) {
        std::string full = "--" + std::string(l);
        if (starts(w, full + "=")) {
          opt = l, value = w.substr(full.size() + 1), found = true;
          break;
        }
        if (w == full) {
          opt = l, next = true, found = true;
          break;
        }
      }
      if (!found && starts(w, "-") && !starts(w, "--")) {
        auto k = w.find_first_of("St", 1);
        if (k != std::string::npos) {
          opt = w.substr(k, 1), value = w.substr(k + 1), next = k + 1 == w.size(), found = true;
        }
      }
      if (!found) continue;
      if (next) {
        if (i + 1 >= c.words.size()) break;
        value = c.words[++i];
      }
      if (opt == "t" || opt == "target-directory") {
        c.outs.push_back(value);
        c.targeted = true;
      }
    }
  }
  countWords(c.words.size() + 1);
}

std::vector<std::string> Reader::namesOf(std::size_t c, const std::vector<std::size_t>& inner) {
  std::vector<std::string> names;
  names.reserve(inner.size() + 1);
  names.emplace_back(runsView(list[c].words));
  for (auto k : inner) names.emplace_back(runsView(list[k].words));
  return names;
}

// One read of one text: the walk over its bytes, with the word and the command being read.
class TextRead {
 public:
  TextRead(Reader& reader, ReadState& st, std::string_view t, int depth,
           const std::vector<std::string>& handed, Dialect d)
      : r_(reader), st_(st), t_(t), n_(t.size()), depth_(depth), handed_(handed), dialect_(d) {}

  // Walks the whole text, then reads the texts its top commands feed to shells. Text that bash and dash
  // would cut into different commands (see `bodies`) is read once more as dash reads it.
  void run() {
    walk();
    topTexts();
    if (dashApart_) r_.read(t_, depth_, handed_, Dialect::Dash);
  }

 private:
  Reader& r_;
  ReadState& st_;
  const std::string_view t_;
  const std::size_t n_;
  const int depth_;
  const std::vector<std::string>& handed_;
  const Dialect dialect_;

  // The word being read.
  struct {
    bool started = false;
    bool quoted = false;
    bool braces = false;
    std::size_t begin = 0;  // its first byte in the text
    std::uint32_t at = 0;   // its first byte in `buf`
    std::uint32_t q0 = 0;   // its first quoted span
  } word_;
  Target pending_ = Target::Plain;
  // The last operator was "|" or "|&": "time" at the start of this command is a program, not the shell's
  // reserved word.
  bool afterPipe_ = false;
  // Read as bash, a here-document body of this text ends elsewhere than dash ends it.
  bool dashApart_ = false;

  void walk();
  void topTexts();
  void echoIntoShell(std::size_t idx, std::string_view prog, Dialect d);

  // The word being read.
  void start(std::size_t at) {
    if (word_.started) return;
    word_.started = true;
    word_.begin = at;
    word_.at = std::uint32_t(st_.buf.size());
    word_.q0 = std::uint32_t(st_.spans.size());
  }
  // Quoted bytes, which brace expansion leaves alone.
  void addQuoted(std::string_view v) {
    if (v.empty()) return;
    auto& spans = st_.spans;
    const auto from = std::uint32_t(st_.buf.size());
    st_.buf.append(v);
    if (spans.size() > word_.q0 && spans.back().end == from)
      spans.back().end = std::uint32_t(st_.buf.size());
    else
      spans.push_back({from, std::uint32_t(st_.buf.size())});
  }
  std::string_view wordText() const { return std::string_view(st_.buf).substr(word_.at); }
  std::string_view view(const Piece& p) const { return std::string_view(st_.buf).substr(p.at, p.len); }
  bool timeReserved() const { return reads(dialect_, Dialect::Bash) && !afterPipe_; }
  std::size_t reserved(std::size_t first, bool& timeOk, std::vector<std::size_t>* held, bool hold) const;
  bool atCommandStart() const;
  std::size_t leading(bool* env, std::vector<std::size_t>* held) const;
  void beyondLimit(std::size_t first, std::size_t held) const;
  void longCommand();
  // Forgets the word being read.
  void drop() {
    st_.buf.resize(word_.at);
    st_.spans.resize(word_.q0);
    word_ = {};
  }
  void complete(std::size_t at);
  void endCommand(std::size_t at, bool piped);
  std::size_t bodies(std::size_t p);
  std::pair<std::size_t, std::size_t> dashBody(std::size_t p, const Heredoc& h);

  // The steps of the walk: each reads what begins at i and returns the position after it.
  std::size_t blanks(std::size_t i);
  std::size_t ordinary(std::size_t i);
  std::size_t escaped(std::size_t i);
  std::size_t singleQuoted(std::size_t i);
  std::size_t ansiQuoted(std::size_t i);
  std::size_t doubleQuoted(std::size_t i);
  std::size_t dollarParen(std::size_t i);
  int nested(std::size_t i) const;
  std::size_t processSubstitution(std::size_t i);
  std::size_t backquote(std::size_t i);
  std::size_t comment(std::size_t i);
  std::size_t lineBreak(std::size_t i);
  std::size_t arithmeticCommand(std::size_t i);
  std::size_t redirection(std::size_t i);
  std::size_t control(std::size_t i);
};

// Completing a word: it goes where the pending target says.
void TextRead::complete(std::size_t at) {
  if (!word_.started) return;
  Piece piece{word_.at,     std::uint32_t(st_.buf.size() - word_.at),
              word_.q0,     std::uint32_t(st_.spans.size()),
              word_.quoted, word_.braces};
  switch (pending_) {
    case Target::Plain:
      st_.words.push_back(piece);
      if (st_.words.size() >= kMaxWords && st_.words.size() % 1024 == 0) longCommand();
      break;
    case Target::Out:
      st_.outs.push_back(piece);
      break;
    case Target::In:
      st_.ins.push_back(piece);
      break;
    case Target::Here:
      st_.heres.emplace_back(wordText());
      drop();
      break;
    case Target::Doc:
    case Target::Tabs: {
      std::string_view src = t_.substr(word_.begin, at - word_.begin);
      bool expands = src.find_first_of("'\"\\") == std::string_view::npos;
      st_.markers.push_back({std::string(wordText()), pending_ == Target::Tabs, expands});
      drop();
      break;
    }
    case Target::Skip:
      drop();
      break;
  }
  pending_ = Target::Plain;
  word_ = {};
}

// Ending a command: leading assignments and keywords go, the command is recorded and unwrapped, its
// output's receivers and here-documents are noted, and its substitutions are read.
void TextRead::endCommand(std::size_t at, bool piped) {
  complete(at);
  pending_ = Target::Plain;
  auto& words = st_.words;
  auto& list = r_.list;
  bool env = false;
  std::vector<std::size_t> held;
  const std::size_t first = leading(&env, &held);
  // The command is made in place at the end of the list, unless there is none: only keywords, or words
  // that all expand to nothing, run nothing but their substitutions.
  command* made = nullptr;
  beyondLimit(first, held.size());
  if (first < words.size() || !held.empty() || !st_.outs.empty() || !st_.ins.empty() || env) {
    made = &list.emplace_back();
    made->words.reserve(held.size() + words.size() - first);
    for (std::size_t k : held) expandPiece(st_.buf, st_.spans, words[k], made->words, &r_.scanned_);
    for (std::size_t k = first; k < words.size(); k++)
      expandPiece(st_.buf, st_.spans, words[k], made->words, &r_.scanned_);
    for (auto& o : st_.outs) expandPiece(st_.buf, st_.spans, o, made->outs, &r_.scanned_);
    for (auto& o : st_.ins) expandPiece(st_.buf, st_.spans, o, made->ins, &r_.scanned_);
    if (made->words.empty() && made->outs.empty() && made->ins.empty() && !env) {
      list.pop_back();
      made = nullptr;
    }
  }
  if (!made) {
    for (auto s : st_.subs.texts) r_.read(s, depth_ + 1, handed_, dialect_);
  } else if (command& cmd = *made; cmd.words.empty() && cmd.outs.empty() && cmd.ins.empty()) {
    // A statement made only of assignments still runs something (the assignment may hold a
    // substitution, and later expansions may use it): it is recorded as a command without words.
    cmd.env = true;
    cmd.into = handed_;
    cmd.depth = depth_;
    r_.keep(cmd);
    st_.tops.push_back(list.size() - 1);
    st_.shells.push_back(0);
    st_.printers.push_back(std::string::npos);
    for (auto s : st_.subs.texts) r_.read(s, depth_ + 1, handed_, dialect_);
  } else {
    cmd.env = env;
    cmd.texts = std::move(st_.heres);
    cmd.into = handed_;
    cmd.depth = depth_;
    r_.keep(cmd);
    std::size_t idx = list.size() - 1;
    auto inner = r_.inside(idx, depth_, dialect_);
    // The shells this command is or runs, and so the dialects of the texts it hands them.
    unsigned char shells = 0;
    auto note = [&](std::string_view name) {
      if (isShellName(name)) shells |= (unsigned char)shellDialect(name, dialect_);
    };
    note(runsView(list[idx].words));
    for (auto k : inner) note(runsView(list[k].words));
    if (shells) list[idx].shell = true;
    // The echo or printf whose output this command's receivers get: itself, or the one a wrapper runs.
    auto printer = [&](std::size_t k) {
      const std::string_view prog = programName(list[k].words);
      return prog == "echo" || prog == "printf";
    };
    std::size_t printed = printer(idx) ? idx : std::string::npos;
    for (std::size_t j = 0; j < inner.size() && printed == std::string::npos; j++)
      if (printer(inner[j])) printed = inner[j];
    st_.tops.push_back(idx);
    st_.shells.push_back(shells);
    st_.printers.push_back(printed);
    // The names of what this command runs, for the commands piped into it, its here-documents and its
    // substitutions (whose output it receives).
    if (!st_.pipeline.empty() || !st_.markers.empty() || !st_.subs.empty()) {
      auto names = r_.namesOf(idx, inner);
      for (auto p : st_.pipeline) list[p].into.insert(list[p].into.end(), names.begin(), names.end());
      for (auto& m : st_.markers) st_.waiting.push_back({m.mark, m.tabs, m.expands, idx, names});
      for (auto s : st_.subs.texts) r_.read(s, depth_ + 1, names, dialect_);
    }
    if (piped)
      st_.pipeline.push_back(idx);
    else
      st_.pipeline.clear();
  }
  st_.clearCommand();
}

// Where the command's program begins among the words read: past leading assignments (which set `env`),
// keywords, "coproc" with its name and "function" with its name. Where "time" may be the program as well
// (for dash, or before an option), it is kept as the command's first words, which unwrapping reads past,
// while the keywords after it go: those positions are added to `held`. The answer depends on the words up
// to two past it.
std::size_t TextRead::leading(bool* env, std::vector<std::size_t>* held) const {
  const auto& words = st_.words;
  bool timeOk = timeReserved();
  const bool hold = reads(dialect_, Dialect::Dash);
  std::size_t first = 0;
  while (first < words.size()) {
    std::string_view w0 = view(words[first]);
    if (std::size_t k = reserved(first, timeOk, held, hold); k != first) {
      first = k;
    } else if (assigns(w0)) {
      *env = true;
      first++;
      timeOk = false;
    } else if (w0 == "coproc" && words.size() - first >= 3 && isKeyword(view(words[first + 2]))) {
      first += 2;
      timeOk = false;
    } else if (isKeyword(w0)) {
      first++;
      timeOk = false;
    } else if (w0 == "function") {
      first = std::min(first + 2, words.size());
      timeOk = false;
    } else {
      break;
    }
  }
  return first;
}

// Raises TooMuch when the command's words from `first` on (with `held` more) are beyond the word limit
// already: a word without an unquoted "{" stays one word, so these alone decide it before the words are
// built.
void TextRead::beyondLimit(std::size_t first, std::size_t held) const {
  // The held words are among the words before `first`: all the words together are the most there can be.
  if (r_.counted_ + st_.words.size() + 1 <= kMaxWords) return;
  std::size_t least = held;
  for (std::size_t k = first; k < st_.words.size(); k++) least += !st_.words[k].braces;
  if (least && r_.counted_ + least + 1 > kMaxWords) throw TooMuch{};
}

// While a long command is read: once its program is settled (words follow it), a command whose words are
// beyond the limit already is refused without reading the rest of it.
void TextRead::longCommand() {
  bool env = false;
  std::vector<std::size_t> held;
  const std::size_t first = leading(&env, &held);
  if (first + 3 <= st_.words.size()) beyondLimit(first, held.size());
}

namespace {
// Keywords after which "time" is the shell's reserved word again.
bool timeFollows(std::string_view w) {
  return w == "if" || w == "then" || w == "elif" || w == "else" || w == "do" || w == "while" ||
         w == "until" || w == "!" || w == "{";
}
}  // namespace

// The reserved words from `first` on that only introduce the pipeline after them: "time" (with "-p" and
// "--") where the shell takes it as its reserved word, which times the whole pipeline whatever it starts
// with, and the keywords after which "time" is reserved again. A quoted or brace-expanded "time", or one
// after "|", an assignment or "coproc", is the program of that name (a wrapper). Returns the position after
// them (`first` when there are none); `timeOk` says whether "time" is reserved there. The positions of a
// "time" that may be the program all the same are added to `held` (when given): with `hold` (dash may read
// the text) every one, and otherwise one followed by an option, which bash in POSIX mode does not take as
// its reserved word.
std::size_t TextRead::reserved(std::size_t first, bool& timeOk, std::vector<std::size_t>* held,
                               bool hold) const {
  const auto& words = st_.words;
  std::size_t k = first;
  while (k < words.size()) {
    const Piece& p = words[k];
    const std::string_view w = view(p);
    if (timeOk && w == "time" && !p.quoted && p.q0 == p.q1 && !p.braces) {
      const std::size_t from = k++;
      const bool option = k < words.size() && starts(view(words[k]), "-");
      if (k < words.size() && view(words[k]) == "-p") k++;
      if (k < words.size() && view(words[k]) == "--") k++;
      if (held && (hold || option))
        for (std::size_t j = from; j < k; j++) held->push_back(j);
    } else if (timeFollows(w)) {
      k++;
      timeOk = true;
    } else {
      break;
    }
  }
  return k;
}

// Whether the words read so far only introduce a command ("if", "!", "time", "coproc" …), so that a
// command starts here.
bool TextRead::atCommandStart() const {
  bool timeOk = timeReserved();
  std::size_t k = reserved(0, timeOk, nullptr, false);
  while (k < st_.words.size() && view(st_.words[k]) == "coproc") {
    timeOk = false;
    k = reserved(k + 1, timeOk, nullptr, false);
  }
  return k == st_.words.size();
}

// Reads the bodies of the waiting here-documents from position p; returns the position after them.
std::size_t TextRead::bodies(std::size_t p) {
  for (auto& h : st_.waiting) {
    std::string body;
    std::size_t bodyStart = p;
    std::size_t bodyEnd = p;
    while (p < n_) {
      std::size_t e = t_.find('\n', p);
      std::size_t lineEnd = e == std::string_view::npos ? n_ : e;
      std::size_t next = e == std::string_view::npos ? n_ : e + 1;
      std::string_view line = t_.substr(p, lineEnd - p);
      if (endsHereDocument(line, h.mark, h.tabs)) {
        p = next;
        break;
      }
      body.append(line);
      body.push_back('\n');
      p = next;
      bodyEnd = p;
    }
    if (h.expands && reads(dialect_, Dialect::Dash)) {
      const auto [dashEnd, dashNext] = dashBody(bodyStart, h);
      if (dashNext != p) {
        if (dialect_ == Dialect::Dash) {
          body.assign(t_.substr(bodyStart, dashEnd - bodyStart));
          bodyEnd = dashEnd;
          p = dashNext;
        } else {
          dashApart_ = true;  // this read goes on as bash's; `run` adds dash's
        }
      }
    }
    if (h.expands) {
      // The shell removes the backslash before "\\", "$" and "`" in the body, and a backslash with its line
      // break; what it feeds the command (a shell, perhaps) has them removed.
      std::string expanded;
      expanded.reserve(body.size());
      for (std::size_t k = 0; k < body.size(); k++) {
        const char c = body[k], c1 = k + 1 < body.size() ? body[k + 1] : '\0';
        if (c == '\\' && (c1 == '\\' || c1 == '$' || c1 == '`'))
          expanded.push_back(body[++k]);
        else if (c == '\\' && c1 == '\n')
          k++;
        else
          expanded.push_back(c);
      }
      body = std::move(expanded);
    }
    r_.list[h.command].texts.push_back(body);
    if (h.expands) {
      Subs found;
      r_.substitutions(t_, bodyStart, std::min(bodyEnd, n_), dialect_, found, true);
      for (auto s : found.texts) r_.read(s, depth_ + 1, h.called, dialect_);
    }
  }
  st_.waiting.clear();
  return p;
}

// Where dash ends an expanding here-document body that starts at p: returns the end of the body and the
// position after its marker line. Bash ends the body at the first line that is the marker; dash parses a
// "$(…)" or "`…`" in the body as it reads it, so a marker line inside one (in quotes, or a here-document of
// its own) does not end the body, and the body goes on after the substitution.
std::pair<std::size_t, std::size_t> TextRead::dashBody(std::size_t p, const Heredoc& h) {
  while (p < n_) {
    std::size_t e = t_.find('\n', p);
    std::string_view line = t_.substr(p, (e == std::string_view::npos ? n_ : e) - p);
    if (endsHereDocument(line, h.mark, h.tabs)) return {p, e == std::string_view::npos ? n_ : e + 1};
    // The rest of this line, and of the lines a substitution or a line continuation takes with it.
    for (;;) {
      if (p >= n_) return {n_, n_};
      const char c = t_[p];
      if (c == '\n') {
        p++;
        break;
      }
      if (c == '\\') {
        p += 2;
      } else if (c == '`') {
        std::size_t k = p + 1;
        while (k < n_ && t_[k] != '`') k += t_[k] == '\\' ? 2 : 1;
        p = std::min(k + 1, n_);
      } else if (c == '$' && p + 2 < n_ && t_[p + 1] == '(' && t_[p + 2] != '(') {
        p = std::min(r_.listEnd(t_, p + 2, n_, Dialect::Dash), n_);
      } else {
        p++;
      }
    }
  }
  return {n_, n_};
}

// Blanks, tabs and carriage returns complete the current word.
std::size_t TextRead::blanks(std::size_t i) {
  complete(i);
  i++;
  while (i < n_ && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\r')) i++;
  return i;
}

// A run of bytes with no special meaning from i (whose byte, "{" or "$" included, is taken as it is).
std::size_t TextRead::ordinary(std::size_t i) {
  start(i);
  if (t_[i] == '{') word_.braces = true;
  std::size_t e = i + 1;
  while (e < n_ && !kSpecial[(unsigned char)t_[e]]) e++;
  st_.buf.append(t_.substr(i, e - i));
  return e;
}

// A backslash: as the last byte it only starts the word; before a line break both go (a line
// continuation); otherwise the next byte is taken as it is.
std::size_t TextRead::escaped(std::size_t i) {
  start(i);
  if (i + 1 >= n_) return i + 1;
  if (t_[i + 1] != '\n') addQuoted(t_.substr(i + 1, 1));
  return i + 2;
}

// '…': the bytes up to the next single quote, as they are; an unclosed quote takes the rest.
std::size_t TextRead::singleQuoted(std::size_t i) {
  start(i);
  word_.quoted = true;
  auto e = t_.find('\'', i + 1);
  std::size_t end = e == std::string_view::npos ? n_ : e;
  addQuoted(t_.substr(i + 1, end - i - 1));
  return e == std::string_view::npos ? n_ : e + 1;
}

// $'…', decoded.
std::size_t TextRead::ansiQuoted(std::size_t i) {
  start(i);
  word_.quoted = true;
  std::string decoded;
  i = ansiString(t_, i + 2, decoded);
  addQuoted(decoded);
  return i;
}

// "…" (or $"…"): escapes of '"', '\', '$' and '`', line continuations, and substitutions inside.
std::size_t TextRead::doubleQuoted(std::size_t i) {
  start(i);
  word_.quoted = true;
  i += t_[i] == '$' ? 2 : 1;
  while (i < n_ && t_[i] != '"') {
    char d = t_[i];
    char d1 = i + 1 < n_ ? t_[i + 1] : '\0';
    if (d == '\\' && (d1 == '"' || d1 == '\\' || d1 == '$' || d1 == '`')) {
      addQuoted(t_.substr(i + 1, 1));
      i += 2;
    } else if (d == '\\' && d1 == '\n') {
      i += 2;
    } else if (d == '$' && d1 == '(') {
      i = dollarParen(i);
    } else if (d == '`') {
      i = backquote(i);
    } else {
      // A run of bytes with no special meaning inside double quotes.
      std::size_t e = i + 1;
      while (e < n_ && t_[e] != '"' && t_[e] != '\\' && t_[e] != '$' && t_[e] != '`') e++;
      addQuoted(t_.substr(i, e - i));
      i = e;
    }
  }
  return std::min(i + 1, n_);
}

// "$(" or "$((", quoted or not: the substitution is recorded and its source text joins the word.
std::size_t TextRead::dollarParen(std::size_t i) {
  start(i);
  if (depth_ + std::size_t(nested(i)) > std::size_t(kMaxDepth)) throw TooMuch{};
  std::size_t e = r_.dollarParen(t_, i, n_, dialect_, st_.subs);
  addQuoted(t_.substr(i, e - i));
  return e;
}

// How many substitutions begin one inside the other from the "$(", "<(" or ">(" at i, each after nothing
// but letters, digits, blanks, line breaks, ";" and "|" ("$($(", "$( a; $(", "<( <(", "$(echo $("), or for
// command substitutions also double quotes ("$( \"$("; a process substitution in quotes is none). Each one's
// text begins with the next, which its read meets as a substitution whatever the rest holds (such bytes
// start no construct that could hide it, and the list around a substitution cannot end before it), so the
// innermost one's text is read that many levels deeper than this text: a chain beyond the depth limit is
// refused at its start, before the lists inside it are scanned again at every level.
int TextRead::nested(std::size_t i) const {
  int k = 0;
  bool quotes = false;
  while (i + 2 < n_ && t_[i + 1] == '(' && t_[i + 2] != '(' && k <= kMaxDepth) {
    if (t_[i] != '$' && ((t_[i] != '<' && t_[i] != '>') || quotes)) break;
    k++;
    for (i += 2; i < n_; i++) {
      const char c = t_[i];
      if (c == '"')
        quotes = true;
      else if (!isLetter(c) && !isDigit(c) && c != ' ' && c != '\t' && c != '\n' && c != ';' && c != '|')
        break;
    }
  }
  return k;
}

// "<(" or ">(": the command list inside is recorded; the source text joins the word. Bash's parser ends a
// "<((" or ">((" where its parentheses balance, as for "$((" (see `pairEnd`: a ")" in a comment counts), and
// the word goes on from there; the expansion then reads a command list from the same "(", which is what runs.
std::size_t TextRead::processSubstitution(std::size_t i) {
  start(i);
  if (depth_ + std::size_t(nested(i)) > std::size_t(kMaxDepth)) throw TooMuch{};
  std::size_t m = std::min(r_.listEnd(t_, i + 2, n_, dialect_), n_ + 1);
  st_.subs.add(t_.substr(i + 2, m - 1 - (i + 2)));
  if (i + 2 < n_ && t_[i + 2] == '(') m = std::min(r_.pairEnd(t_, i + 2, n_, dialect_), n_ + 1);
  std::size_t e = std::min(m, n_);
  addQuoted(t_.substr(i, e - i));
  return e;
}

// `…`: the text inside is recorded; the source text, backquotes included, joins the word.
std::size_t TextRead::backquote(std::size_t i) {
  start(i);
  std::string s;
  std::size_t e = backquoted(t_, i + 1, n_, s);
  st_.subs.own(std::move(s));
  addQuoted(t_.substr(i, e - i));
  return e;
}

// "#" where no word has started: a comment up to the line break (which is read next) or the end.
std::size_t TextRead::comment(std::size_t i) {
  auto e = t_.find('\n', i);
  return e == std::string_view::npos ? n_ : e;
}

// A line break ends the command; the bodies of the waiting here-documents follow it. A line break after
// "|" continues the pipeline.
std::size_t TextRead::lineBreak(std::size_t i) {
  const bool empty =
      !word_.started && st_.words.empty() && st_.outs.empty() && st_.ins.empty() && st_.markers.empty();
  endCommand(i, false);
  if (!empty) afterPipe_ = false;
  return bodies(i + 1);
}

// "((" where a command starts, for bash: an arithmetic command when its matching parenthesis is followed
// by another ")". Its inside is scanned for substitutions (quotes do not hide them) and it adds no words.
// Dash reads two nested subshells instead, into which the walk goes on; a text either may read gets both.
// Returns i when the walk goes on.
std::size_t TextRead::arithmeticCommand(std::size_t i) {
  if (!reads(dialect_, Dialect::Bash)) return i;
  std::size_t m = r_.matchScan(t_, i + 2, n_);
  if (m < n_ && t_[m] == ')') {
    r_.substitutions(t_, i + 2, m - 1, dialect_, st_.subs);
    if (!reads(dialect_, Dialect::Dash)) return m + 1;
  }
  return i;
}

// "<" or ">": a redirection; the next completed word is its target.
std::size_t TextRead::redirection(std::size_t i) {
  const char c = t_[i];
  const char c1 = i + 1 < n_ ? t_[i + 1] : '\0';
  const char c2 = i + 2 < n_ ? t_[i + 2] : '\0';
  // A word of digits alone before the operator is a descriptor number, not a word.
  if (std::string_view w = wordText();
      word_.started && !w.empty() && std::all_of(w.begin(), w.end(), [](char d) { return isDigit(d); }))
    drop();
  else
    complete(i);
  if (c == '<' && c1 == '<' && c2 == '<') {
    pending_ = Target::Here;
    return i + 3;
  }
  if (c == '<' && c1 == '<' && c2 == '-') {
    pending_ = Target::Tabs;
    return i + 3;
  }
  if (c1 == '&' && (isDigit(c2) || c2 == '-')) {
    pending_ = Target::Skip;
    return i + 2;
  }
  if (c1 == '&') {
    pending_ = c == '>' ? Target::Out : Target::In;
    return i + 2;
  }
  if (c == '<' && c1 == '<') {
    pending_ = Target::Doc;
    return i + 2;
  }
  if ((c == '>' && (c1 == '>' || c1 == '|')) || (c == '<' && c1 == '>')) {
    pending_ = Target::Out;
    return i + 2;
  }
  pending_ = c == '>' ? Target::Out : Target::In;
  return i + 1;
}

// ";", "(", ")", "&", "&&", "&>", "|", "||" and "|&": the operators that end a command ("|" and "|&" pipe
// it into the next one), and "&>" ("&>>"), which makes the next word an output target.
std::size_t TextRead::control(std::size_t i) {
  const char c = t_[i];
  const char c1 = i + 1 < n_ ? t_[i + 1] : '\0';
  const char c2 = i + 2 < n_ ? t_[i + 2] : '\0';
  if (c == '&' && c1 == '>') {
    complete(i);
    pending_ = Target::Out;
    return i + (c2 == '>' ? 3 : 2);
  }
  if (c == '|' && c1 != '|') {
    endCommand(i, true);
    afterPipe_ = true;
    return i + (c1 == '&' ? 2 : 1);
  }
  endCommand(i, false);
  afterPipe_ = false;
  return i + ((c == '&' && c1 == '&') || (c == '|' && c1 == '|') ? 2 : 1);
}

void TextRead::walk() {
  std::size_t i = 0;
  while (i < n_) {
    const char c = t_[i];
    // The common bytes first: blanks between words, and ordinary bytes (a "#" only when it cannot start a
    // comment), each taken as a run.
    if (c == ' ' || c == '\t' || c == '\r') {
      i = blanks(i);
      continue;
    }
    if (!kSpecial[(unsigned char)c] && (c != '#' || word_.started)) {
      i = ordinary(i);
      continue;
    }
    const char c1 = i + 1 < n_ ? t_[i + 1] : '\0';
    switch (c) {
      case '\\':
        i = escaped(i);
        continue;
      case '\'':
        i = singleQuoted(i);
        continue;
      case '"':
        i = doubleQuoted(i);
        continue;
      case '$':
        if (c1 == '\'')
          i = ansiQuoted(i);
        else if (c1 == '"')
          i = doubleQuoted(i);
        else if (c1 == '(')
          i = dollarParen(i);
        else
          i = ordinary(i);  // a "$" that starts no expansion
        continue;
      case '`':
        i = backquote(i);
        continue;
      case '#':  // where no word has started
        i = comment(i);
        continue;
      case '\n':
        i = lineBreak(i);
        continue;
      case '(':
        if (c1 == '(' && !word_.started && atCommandStart()) {
          if (std::size_t e = arithmeticCommand(i); e != i) {
            i = e;
            continue;
          }
        }
        i = control(i);
        continue;
      case ';':
      case ')':
      case '&':
      case '|':
        i = control(i);
        continue;
      case '<':
      case '>':
        i = c1 == '(' ? processSubstitution(i) : redirection(i);
        continue;
      default:
        i = ordinary(i);  // "{"
    }
  }
  endCommand(n_, false);
}

// After the walk: the texts of this text's top commands (here-strings and here-document bodies) are read as
// commands when a shell receives them, and are words of the command otherwise.
void TextRead::topTexts() {
  auto& list = r_.list;
  for (std::size_t k = 0; k < st_.tops.size(); k++) {
    const std::size_t idx = st_.tops[k];
    // The shells that receive this command's output.
    unsigned char into = 0;
    for (const auto& s : list[idx].into)
      if (isShellName(s)) into |= (unsigned char)shellDialect(s, dialect_);
    std::vector<std::string> texts = list[idx].texts;
    if (list[idx].shell || into) {
      for (auto& x : texts) r_.readText(x, depth_, Dialect(st_.shells[k] | into));
    } else {
      r_.countWords(texts.size());
      list[idx].words.insert(list[idx].words.end(), texts.begin(), texts.end());
    }
    if (const std::size_t p = st_.printers[k]; into && !list[idx].shell && p != std::string::npos)
      echoIntoShell(p, programName(list[p].words), Dialect(into));
  }
}

// echo or printf (command `idx`, the top command or the one its wrapper runs) piped into a shell: the shell
// reads what the tool prints.
void TextRead::echoIntoShell(std::size_t idx, std::string_view prog, Dialect d) {
  const auto& w = r_.list[idx].words;
  auto joinFrom = [&](std::size_t from, const char* sep) {
    std::string j;
    for (std::size_t k = from; k < w.size(); k++) j += (k > from ? sep : "") + w[k];
    return j;
  };
  std::string joined = joinFrom(1, " ");
  std::string out;
  for (std::size_t k = 0; k < joined.size(); k++) {
    if (joined[k] == '\\' && k + 1 < joined.size() && joined[k + 1] == 'n') {
      out.push_back('\n');
      k++;
    } else {
      out.push_back(joined[k]);
    }
  }
  r_.readText(out, depth_, d);
  // What the shell receives depends on the tool: printf decodes the escapes of its format (and of %b
  // arguments) and prints its arguments without the format; echo prints its words after its options,
  // decoding its own escapes with -e (dash's echo always). Every such form is read, so that none runs
  // unseen.
  std::vector<std::string> forms{out};
  auto add = [&](const std::string& text) {
    if (std::find(forms.begin(), forms.end(), text) != forms.end()) return;
    forms.push_back(text);
    r_.readText(text, depth_, d);
  };
  std::size_t from = 1;
  if (prog == "printf") {
    from = w.size() > 2 ? 2 : 1;
  } else {
    while (from < w.size() && w[from].size() > 1 && w[from][0] == '-' &&
           w[from].find_first_not_of("neE", 1) == std::string::npos)
      from++;
  }
  for (const std::string& base : {joined, joinFrom(from, prog == "printf" ? "\n" : " ")}) {
    std::string decoded;
    ansiString(base, 0, decoded, false);
    add(base);
    add(decoded);
    if (prog == "echo" && base.find('\\') != std::string::npos) add(echoString(base));
  }
}

void Reader::read(std::string_view t, int depth, const std::vector<std::string>& handed, Dialect d) {
  if (depth > kMaxDepth) throw TooMuch{};
  ReadStates& states = readStates();
  struct Give {
    ReadStates& states;
    ReadState& s;
    ~Give() { states.give(s); }
  } given{states, states.take()};
  TextRead(*this, given.s, t, depth, handed, d).run();
}

bool parseInto(std::string_view text, Commands& out) {
  try {
    Reader r(out);
    r.read(text, 0, {}, Dialect::Bash);
    return true;
  } catch (...) {
    out.clear();
    return false;
  }
}

std::optional<std::deque<command>> parse(std::string_view text) {
  Commands list;
  if (!parseInto(text, list)) return std::nullopt;
  std::optional<std::deque<command>> out(std::in_place);
  for (auto& c : list) out->push_back(std::move(c));
  return out;
}

}  // namespace vel::rules
