// Where the command list inside "$(", "<(" or ">(" ends. The shell reads such a substitution's text as a
// whole command list, so it ends at the ")" that the list leaves unmatched, not at the first unbalanced
// parenthesis: a case pattern's ")" (written with or without its leading "("), parentheses in quotes, in
// ${…}, in nested substitutions, in comments and in here-document bodies do not close it. Ending it early
// would leave the commands after such a ")" as words of the outer command, unread; so the scan follows the
// shell's grammar as far as the end depends on it: words and quoting, operators, subshells, case clauses,
// here-documents, and "((" read as arithmetic (bash) or as two subshells (dash).
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/rules/bytes.h"
#include "daemon/rules/reader.h"

namespace vel::rules {
namespace {

// What the scan is inside of.
enum class Ctx : unsigned char {
  List,      // a substitution's command list: its ")" ends it
  Paren,     // a subshell or a function's "()"
  Words,     // a parenthesised run of words: an array value "a=(…)" or an extended pattern "@(…)"
  CaseHead,  // after "case": its subject, then "in"
  Pattern,   // a case pattern, up to its ")"
  Clause,    // a case clause's commands, up to ";;", ";&", ";;&" or "esac"
  Quote,     // "…"
  Brace,     // ${…}
};

struct Frame {
  Ctx ctx;
  std::uint32_t n = 0;  // Brace: open braces; CaseHead and Pattern: words read
  bool doc = false;     // List: a here-document marker was awaited when it opened
};

// Bytes that end a run of word bytes in a command list ("#" only starts a comment where no word has begun,
// and a carriage return is a word byte to the shell).
constexpr auto kListSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\\'\"`$()|&;<> \t\n")) t[c] = true;
  return t;
}();

// Words after which a command still starts: reserved words are recognised in the next word.
bool beforeCommand(std::string_view w) {
  static constexpr std::string_view kWords[] = {"if", "then", "elif", "else", "do",   "while", "until",
                                                "!",  "{",    "}",    "fi",   "done", "time",  "coproc"};
  for (auto k : kWords)
    if (k == w) return true;
  return false;
}

// A here-document marker after quote removal.
std::string unquoted(std::string_view w) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); i++) {
    if (w[i] == '\\' && i + 1 < w.size())
      out.push_back(w[++i]);
    else if (w[i] != '\'' && w[i] != '"')
      out.push_back(w[i]);
  }
  return out;
}

}  // namespace

// The scan of one command list, from just inside its opening parenthesis.
class ListScan {
 public:
  ListScan(Reader& reader, std::string_view t, std::size_t end, Dialect d, bool later)
      : r_(reader), t_(t), end_(end), dialect_(d), arithmetic_(d == Dialect::Bash), later_(later) {}

  bool cased() const { return cased_; }

  // The position after the closing ")", or the end plus one when the text ends first.
  std::size_t run(std::size_t p) {
    // This thread's stacks, one per scan in progress (a scan asks whether an arithmetic substitution
    // inside holds a case command by scanning again), kept between scans.
    thread_local std::vector<std::unique_ptr<std::vector<Frame>>> kept;
    thread_local std::size_t live = 0;
    if (live == kept.size()) kept.push_back(std::make_unique<std::vector<Frame>>());
    struct Give {
      std::size_t& live;
      ~Give() { live--; }
    } given{live};
    std::vector<Frame>& stack = *kept[live++];
    stack_ = &stack;
    if (stack.empty()) stack.resize(16);
    depth_ = 0;
    push({Ctx::List});
    std::size_t i = p;
    while (i < end_) {
      switch (top().ctx) {
        case Ctx::Quote:
          i = inQuote(i);
          break;
        case Ctx::Brace:
          i = inBrace(i);
          break;
        default:
          i = inList(i);
          if (depth_ == 0) {
            charge(&r_.scanned_, i - p);
            return i;
          }
      }
    }
    charge(&r_.scanned_, end_ - p);
    return end_ + 1;
  }

 private:
  Reader& r_;
  const std::string_view t_;
  const std::size_t end_;
  const Dialect dialect_;
  const bool arithmetic_;                // "((" may be an arithmetic command
  bool cased_ = false;                   // a case command was met
  std::vector<Frame>* stack_ = nullptr;  // frames [0, depth_) are open; the vector only grows
  std::size_t depth_ = 0;
  std::vector<std::pair<std::string, bool>> docs_;  // here-document markers awaiting a line break, with "<<-"
  bool doc_ = false, docTabs_ = false;              // the next word is a here-document marker
  bool cmd_ = true;                                 // a word here starts a command
  bool afterTime_ = false;                          // the last word was "time" (or its "-p" or "--")
  // The words of this list so far are all "!", "coproc" or "time" (with "-p", "--"): `timed_` when a "time"
  // is among them, after which bash takes no other reserved word (a quirk of its parser: "$(time case …"
  // reads "case" as a command). A substitution that bash parses only as it expands it (`later_`, in a
  // here-document body) has the quirk only for a "time" that is the list's very first word.
  bool lead_ = true, timed_ = false;
  bool later_;
  bool first_ = true;                          // no word and no line break yet in this list
  bool fnName_ = false;                        // the last word was "function": a name, then its body
  std::size_t word_ = std::string_view::npos;  // where the current word began
  bool plain_ = false;                         // the current word is unquoted literal bytes

  Frame& top() { return (*stack_)[depth_ - 1]; }
  void pop() { depth_--; }

  void startWord(std::size_t i, bool plain) {
    if (word_ == std::string_view::npos) {
      word_ = i;
      plain_ = plain;
    } else if (!plain) {
      plain_ = false;
    }
  }
  // Continues the word that a nested construct interrupted, which is not plain any more.
  void resume(std::size_t i) {
    word_ = i;
    plain_ = false;
    cmd_ = false;
  }

  // A substitution's command list begins.
  void openList() {
    push({Ctx::List, 0, doc_});
    doc_ = afterTime_ = fnName_ = timed_ = later_ = false;
    word_ = std::string_view::npos;
    cmd_ = lead_ = first_ = true;
  }

  void push(Frame f) {
    if (depth_ == stack_->size()) stack_->resize(2 * depth_);
    (*stack_)[depth_++] = f;
  }

  void wordEnds(std::size_t i);
  std::size_t inList(std::size_t i);
  std::size_t inQuote(std::size_t i);
  std::size_t inBrace(std::size_t i);
  std::size_t dollar(std::size_t i);
  std::size_t open(std::size_t i);
  std::size_t close(std::size_t i);
  std::size_t bodies(std::size_t p);
  std::size_t singleQuoted(std::size_t i) const;
  std::size_t ansiQuoted(std::size_t i) const;
  std::size_t backquoted(std::size_t i) const;
};

void ListScan::wordEnds(std::size_t i) {
  if (word_ == std::string_view::npos) return;
  const std::string_view w = t_.substr(word_, i - word_);
  const bool plain = plain_;
  word_ = std::string_view::npos;
  if (doc_) {
    docs_.emplace_back(unquoted(w), docTabs_);
    doc_ = false;
    return;
  }
  Frame& f = top();
  switch (f.ctx) {
    case Ctx::CaseHead:
      if (++f.n >= 2 && plain && w == "in") {
        f.ctx = Ctx::Pattern;
        f.n = 0;
      }
      return;
    case Ctx::Pattern:
      if (f.n == 0 && plain && w == "esac") {
        pop();
        cmd_ = false;
        return;
      }
      f.n++;
      return;
    case Ctx::Words:
      return;
    default:
      break;
  }
  if (!cmd_) return;
  if (!plain) {
    cmd_ = afterTime_ = fnName_ = lead_ = timed_ = false;
    return;
  }
  if (fnName_) {  // a function's name: its body follows
    fnName_ = false;
    return;
  }
  const bool timeOption = afterTime_ && (w == "-p" || w == "--");
  afterTime_ = w == "time" || timeOption;
  const bool leading = w == "!" || w == "coproc" || afterTime_;
  if (timed_ && !leading) {
    cmd_ = lead_ = timed_ = false;
    return;
  }
  lead_ = lead_ && leading;
  timed_ = lead_ && (timed_ || (w == "time" && (!later_ || first_)));
  first_ = false;
  if (w == "case") {
    cmd_ = false;
    cased_ = true;
    push({Ctx::CaseHead});
  } else if (w == "esac" && f.ctx == Ctx::Clause) {
    pop();
    cmd_ = false;
  } else if (w == "function") {
    fnName_ = true;
  } else if (!beforeCommand(w) && !timeOption) {
    cmd_ = false;
  }
}

std::size_t ListScan::inList(std::size_t i) {
  const char c = t_[i];
  const char c1 = i + 1 < end_ ? t_[i + 1] : '\0';
  if (!kListSpecial[(unsigned char)c]) {
    if (c == '#' && word_ == std::string_view::npos) {  // a comment, up to its line break
      auto e = t_.substr(0, end_).find('\n', i);
      return e == std::string_view::npos ? end_ : e;
    }
    startWord(i, true);
    i++;
    while (i < end_ && !kListSpecial[(unsigned char)t_[i]]) i++;
    return i;
  }
  switch (c) {
    case ' ':
    case '\t':
      wordEnds(i);
      return i + 1;
    case '\n':
      wordEnds(i);
      cmd_ = true;
      timed_ = first_ = false;
      return docs_.empty() ? i + 1 : bodies(i + 1);
    case '\\':
      if (c1 == '\n') return i + 2;  // a line continuation
      startWord(i, false);
      return i + 2;
    case '\'':
      startWord(i, false);
      return singleQuoted(i);
    case '"':
      startWord(i, false);
      push({Ctx::Quote});
      return i + 1;
    case '`':
      startWord(i, false);
      return backquoted(i);
    case '$':
      startWord(i, c1 != '\'' && c1 != '"' && c1 != '(' && c1 != '{');
      return dollar(i);
    case '(':
      return open(i);
    case ')':
      wordEnds(i);
      return close(i);
    default:
      break;
  }
  // Operators.
  wordEnds(i);
  lead_ = timed_ = false;
  const char c2 = i + 2 < end_ ? t_[i + 2] : '\0';
  if (c == ';') {
    cmd_ = true;
    if (c1 == ';' || c1 == '&') {
      if (top().ctx == Ctx::Clause) top() = {Ctx::Pattern};
      return i + (c1 == ';' && c2 == '&' ? 3 : 2);
    }
    return i + 1;
  }
  if (c == '&') {
    if (c1 == '>') {
      cmd_ = false;
      return i + (c2 == '>' ? 3 : 2);
    }
    cmd_ = true;
    return i + (c1 == '&' ? 2 : 1);
  }
  if (c == '|') {
    if (top().ctx == Ctx::Pattern) return i + 1;  // between a pattern's alternatives
    cmd_ = true;
    return i + (c1 == '|' || c1 == '&' ? 2 : 1);
  }
  // "<" or ">".
  if (c1 == '(') {  // a process substitution: a command list of its own
    startWord(i, false);
    if (c2 == '(') return r_.pairEnd(t_, i + 2, end_, dialect_);  // bash balances its parentheses instead
    openList();
    return i + 2;
  }
  cmd_ = false;
  if (c == '<' && c1 == '<' && c2 == '<') return i + 3;
  if (c == '<' && c1 == '<') {
    doc_ = true;
    docTabs_ = c2 == '-';
    return i + (docTabs_ ? 3 : 2);
  }
  return i + ((c1 == '>' || c1 == '|' || c1 == '&') ? 2 : 1);
}

// "$" in a list, in quotes or in ${…}: "$(" and "$((", "${", "$'…'" and "$"…"".
std::size_t ListScan::dollar(std::size_t i) {
  const char c1 = i + 1 < end_ ? t_[i + 1] : '\0';
  if (c1 == '(') {
    if (i + 2 < end_ && t_[i + 2] == '(') {
      if (std::size_t e = r_.arithmeticEnd(t_, i, end_, dialect_); e != std::string_view::npos) return e;
      return r_.pairEnd(t_, i + 2, end_, dialect_);
    }
    openList();
    return i + 2;
  }
  if (c1 == '{') {
    push({Ctx::Brace, 1});
    return i + 2;
  }
  if (c1 == '\'' && top().ctx != Ctx::Quote) return ansiQuoted(i);
  if (c1 == '"' && top().ctx != Ctx::Quote) {
    push({Ctx::Quote});
    return i + 2;
  }
  return i + 1;
}

// "(" in a list: a case pattern's leading parenthesis, an array value or extended pattern, an arithmetic
// command (bash), or a subshell or a function's parentheses.
std::size_t ListScan::open(std::size_t i) {
  const Ctx ctx = top().ctx;
  if (ctx == Ctx::Pattern && top().n == 0 && word_ == std::string_view::npos) return i + 1;
  if (word_ != std::string_view::npos && i > word_) {
    const char before = t_[i - 1];
    if (before == '=' || before == '@' || before == '!' || before == '+' || before == '*' || before == '?' ||
        ctx == Ctx::Words) {
      push({Ctx::Words});
      word_ = std::string_view::npos;
      return i + 1;
    }
  }
  wordEnds(i);
  lead_ = timed_ = false;
  if (ctx == Ctx::Words) {
    push({Ctx::Words});
    return i + 1;
  }
  if (arithmetic_ && i + 1 < end_ && t_[i + 1] == '(') {
    std::size_t m = r_.matchScan(t_, i + 2, end_);
    if (m < end_ && t_[m] == ')') {
      cmd_ = false;
      return m + 1;
    }
  }
  push({Ctx::Paren});
  cmd_ = true;
  return i + 1;
}

// ")" in a list: it closes the innermost open construct; an open case clause or head is a syntax error the
// parenthesis ends.
std::size_t ListScan::close(std::size_t i) {
  lead_ = timed_ = false;
  for (;;) {
    Frame& f = top();
    switch (f.ctx) {
      case Ctx::Paren:
        pop();
        cmd_ = true;
        return i + 1;
      case Ctx::Words:
        pop();
        resume(i);
        return i + 1;
      case Ctx::Pattern:
        f = {Ctx::Clause};
        cmd_ = true;
        return i + 1;
      case Ctx::List: {
        const bool doc = f.doc;
        pop();
        resume(i);
        doc_ = doc;
        return i + 1;
      }
      default:  // CaseHead, Clause
        pop();
    }
  }
}

std::size_t ListScan::inQuote(std::size_t i) {
  switch (t_[i]) {
    case '\\':
      return i + 2;
    case '"':
      pop();
      return i + 1;
    case '$':
      return dollar(i);
    case '`':
      return backquoted(i);
    default:
      i++;
      while (i < end_ && t_[i] != '\\' && t_[i] != '"' && t_[i] != '$' && t_[i] != '`') i++;
      return i;
  }
}

std::size_t ListScan::inBrace(std::size_t i) {
  switch (t_[i]) {
    case '\\':
      return i + 2;
    case '\'':
      return singleQuoted(i);
    case '"':
      push({Ctx::Quote});
      return i + 1;
    case '$':
      return dollar(i);
    case '`':
      return backquoted(i);
    case '{':
      top().n++;
      return i + 1;
    case '}':
      if (--top().n == 0) pop();
      return i + 1;
    default:
      return i + 1;
  }
}

std::size_t ListScan::singleQuoted(std::size_t i) const {
  auto e = t_.substr(0, end_).find('\'', i + 1);
  return e == std::string_view::npos ? end_ : e + 1;
}

// $'…', whose backslash escapes a quote.
std::size_t ListScan::ansiQuoted(std::size_t i) const {
  i += 2;
  while (i < end_ && t_[i] != '\'') i += t_[i] == '\\' ? 2 : 1;
  return std::min(i + 1, end_);
}

// `…`, whose backslash escapes the next byte.
std::size_t ListScan::backquoted(std::size_t i) const {
  i++;
  while (i < end_ && t_[i] != '`') i += t_[i] == '\\' ? 2 : 1;
  return std::min(i + 1, end_);
}

// The bodies of the here-documents whose line has ended, from p: raw lines up to each marker.
std::size_t ListScan::bodies(std::size_t p) {
  for (const auto& [mark, tabs] : docs_) {
    while (p < end_) {
      std::size_t e = t_.substr(0, end_).find('\n', p);
      std::size_t lineEnd = e == std::string_view::npos ? end_ : e;
      std::string_view line = t_.substr(p, lineEnd - p);
      p = e == std::string_view::npos ? end_ : e + 1;
      if (endsHereDocument(line, mark, tabs)) break;
    }
  }
  docs_.clear();
  return p;
}

std::size_t Reader::listEnd(std::string_view t, std::size_t p, std::size_t end, Dialect d, bool* cased,
                            bool later) {
  ListScan scan(*this, t, end, d, later);
  const std::size_t e = scan.run(p);
  if (cased) *cased = scan.cased();
  return e;
}

}  // namespace vel::rules
