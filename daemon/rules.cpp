// The shell command reader, wrapper unwrapping, word and path matching, and the rule check.
//
// The reader is a byte walk over one text. It records every simple command it finds (with its words after
// quote removal, redirection targets, here-strings and here-document bodies), follows substitutions, texts
// fed to shells and the inner commands of wrappers, and stops with `TooMuch` as soon as one of its limits is
// passed. It errs towards seeing more than a shell would run, never less: where the shell would decode a
// word ($'…' escapes, brace expansion) the reader decodes it the same way.
#include "daemon/rules.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "lib/json/json.h"

namespace vel {
namespace rules {
namespace {

// Raised when a limit is passed; `parse` turns any exception into "not ok".
struct TooMuch {};

bool isLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string_view baseName(std::string_view word) {
  if (word.empty()) return word;
  const void* slash = memrchr(word.data(), '/', word.size());
  return slash ? word.substr(std::size_t(static_cast<const char*>(slash) - word.data()) + 1) : word;
}

std::string_view programName(const std::vector<std::string>& words) {
  return words.empty() ? std::string_view() : baseName(words[0]);
}

// What a command runs: its program's name, except that runuser without a user option runs su. A view into
// `words` (or a literal).
std::string_view runsView(const std::vector<std::string>& words) {
  std::string_view name = programName(words);
  if (name != "runuser") return name;
  for (const auto& w : words) {
    if (w.size() >= 6 && starts(w, "--user")) return name;
    if (starts(w, "-")) {
      std::size_t k = 1;
      while (k < w.size() && isLetter(w[k])) {
        if (w[k] == 'u') return name;
        k++;
      }
    }
  }
  return "su";
}

constexpr std::string_view kShellNames[] = {"sh",   "bash", "rbash", "zsh", "dash",   "ksh", "ash",
                                            "fish", "csh",  "tcsh",  "su",  "source", "."};

constexpr std::string_view kKeywords[] = {"if", "then", "elif", "else", "do",   "while", "until",
                                          "!",  "{",    "}",    "fi",   "done", "esac",  "coproc"};

bool isKeyword(std::string_view w) {
  if (w.empty() || w.size() > 6) return false;
  return std::find(std::begin(kKeywords), std::end(kKeywords), w) != std::end(kKeywords);
}

// ---------------------------------------------------------------------------------------------------------
// Wrapper table.

struct wrapper {
  std::string_view name;
  std::string_view values;              // short options that take a value
  std::vector<std::string_view> longs;  // long options (without "--") that take a value
  int skip;                             // operands between the options and the inner command
};

const std::vector<wrapper>& wrappers() {
  static const std::vector<wrapper> table = {
      {"doas", "uC", {}, 0},
      {"nohup", "", {}, 0},
      {"setsid", "", {}, 0},
      {"exec", "a", {}, 0},
      {"command", "", {}, 0},
      {"builtin", "", {}, 0},
      {"busybox", "", {}, 0},
      {"caffeinate", "tw", {}, 0},
      {"sudo",
       "ughpCDRTUrt",
       {"user", "group", "host", "prompt", "chdir", "role", "type", "close-from", "other-user", "chroot"},
       0},
      {"pkexec", "", {"user"}, 0},
      {"run0",
       "ugD",
       {"user", "group", "chdir", "setenv", "unit", "property", "machine", "slice", "description", "nice"},
       0},
      {"runuser", "ug", {"user", "group", "supp-group"}, 0},
      {"env", "uCS", {"unset", "chdir", "split-string"}, 0},
      {"nice", "n", {"adjustment"}, 0},
      {"ionice", "cnp", {"class", "classdata", "pid"}, 0},
      {"time", "fo", {"format", "output"}, 0},
      {"timeout", "sk", {"signal", "kill-after"}, 1},
      {"stdbuf", "ioe", {"input", "output", "error"}, 0},
      {"xargs",
       "adEIJLnPRSs",
       {"arg-file", "delimiter", "max-args", "max-procs", "max-lines", "max-chars"},
       0},
      {"watch", "n", {"interval"}, 0},
      {"chroot", "", {"userspec", "groups"}, 1},
      {"flock", "wE", {"wait", "timeout", "conflict-exit-code"}, 1},
      {"systemd-run",
       "pEuMH",
       {"unit", "property", "setenv", "machine", "host", "uid", "gid", "working-directory", "slice",
        "description"},
       0},
  };
  return table;
}

const wrapper* findWrapper(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& w : wrappers())
    if (w.name[0] == name[0] && w.name == name) return &w;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Words under construction. A command's words are kept as pieces of one byte buffer; the bytes that were
// quoted (or came from a substitution's source text), which brace expansion needs, are kept as spans of it.

struct Span {
  std::uint32_t at, end;  // [at, end) of the buffer
};

// A finished word of the command being read.
struct Piece {
  std::uint32_t at, len;  // its bytes in the buffer
  std::uint32_t q0, q1;   // its quoted spans: [q0, q1) of the span list
  bool quoted;            // some part of the word was quoted
  bool braces;            // holds an unquoted "{"
};

// ---------------------------------------------------------------------------------------------------------
// $'…' decoding, as the shell decodes it: a NUL ends the string.

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    cp = std::min<uint32_t>(cp, 0x10FFFF);
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes from just after "$'"; returns the position after the closing quote (or the text's end). With
// `quoteEnds` false the whole text is decoded (as printf and echo -e decode their text).
std::size_t ansiString(std::string_view t, std::size_t j, std::string& out, bool quoteEnds = true) {
  const std::size_t n = t.size();
  bool ended = false;  // a NUL was decoded: the rest of the string is dropped
  auto put = [&](uint32_t v, bool utf8) {
    if (ended) return;
    if (v == 0) {
      ended = true;
      return;
    }
    if (utf8)
      appendUtf8(out, v);
    else
      out.push_back(char(v & 0xFF));
  };
  auto putRaw = [&](std::string_view s) {
    if (!ended) out.append(s);
  };
  while (j < n && (t[j] != '\'' || !quoteEnds)) {
    if (t[j] != '\\' || j + 1 >= n) {
      if (!ended) out.push_back(t[j]);
      j++;
      continue;
    }
    unsigned char c = t[j + 1];
    j += 2;
    switch (c) {
      case 'a':
        put(7, false);
        break;
      case 'b':
        put(8, false);
        break;
      case 'e':
      case 'E':
        put(27, false);
        break;
      case 'f':
        put(12, false);
        break;
      case 'n':
        put(10, false);
        break;
      case 'r':
        put(13, false);
        break;
      case 't':
        put(9, false);
        break;
      case 'v':
        put(11, false);
        break;
      case '\\':
      case '\'':
      case '"':
      case '?':
        put(c, false);
        break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t max = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        uint32_t v = 0;
        std::size_t k = 0;
        while (k < max && j < n && hexValue(t[j]) >= 0) {
          v = v * 16 + uint32_t(hexValue(t[j]));
          j++;
          k++;
        }
        if (k == 0) {
          putRaw("\\");
          put(c, false);
        } else {
          put(v, c != 'x');
        }
        break;
      }
      case 'c':
        if (j < n) {
          unsigned char x = t[j++];
          if (x == '\\' && j < n && t[j] == '\\') j++;
          put(x == '?' ? 0x7F : (x >= 'a' && x <= 'z' ? x - 32 : x) & 0x1F, false);
        } else {
          putRaw("\\c");
        }
        break;
      default:
        if (c >= '0' && c <= '7') {
          uint32_t v = c - '0';
          for (int k = 0; k < 2 && j < n && t[j] >= '0' && t[j] <= '7'; k++) v = v * 8 + (t[j++] - '0');
          put(v & 0xFF, false);
        } else {
          putRaw("\\");
          if (!ended) out.push_back(char(c));
        }
    }
  }
  return j < n ? j + 1 : n;
}

// ---------------------------------------------------------------------------------------------------------
// Brace expansion of one word, as the shell does it before any other expansion.

struct BraceLimit {
  std::size_t maxResults;
  std::size_t* scanned;
};

void charge(std::size_t* scanned, std::size_t bytes) {
  *scanned += bytes;
  if (*scanned > kMaxScanned) throw TooMuch{};
}

// The matching unquoted "}" for the "{" at i, or npos.
std::size_t braceClose(const std::string& b, const std::string& q, std::size_t i) {
  int depth = 0;
  for (std::size_t k = i; k < b.size(); k++) {
    if (q[k] == '1') continue;
    if (b[k] == '{')
      depth++;
    else if (b[k] == '}' && --depth == 0)
      return k;
  }
  return std::string::npos;
}

bool parseInt(std::string_view s, long long& v, std::size_t& width) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i >= s.size() || s.size() - i > 18) return false;
  v = 0;
  for (std::size_t k = i; k < s.size(); k++) {
    if (!isDigit(s[k])) return false;
    v = v * 10 + (s[k] - '0');
  }
  if (neg) v = -v;
  width = (s.size() - i > 1 && s[i] == '0') ? s.size() : 0;
  return true;
}

// A sequence expression "x..y" or "x..y..step" of integers or single letters.
bool sequence(std::string_view amble, std::vector<std::string>& items, std::size_t maxItems) {
  auto dots = amble.find("..");
  if (dots == std::string_view::npos) return false;
  std::string_view lhs = amble.substr(0, dots), rest = amble.substr(dots + 2);
  std::string_view rhs = rest, inc;
  auto dots2 = rest.find("..");
  if (dots2 != std::string_view::npos) {
    rhs = rest.substr(0, dots2);
    inc = rest.substr(dots2 + 2);
  }
  long long step = 1;
  std::size_t unusedWidth = 0;
  if (!inc.empty() && !parseInt(inc, step, unusedWidth)) return false;
  if (step < 0) step = -step;
  if (step == 0) step = 1;
  long long a, z;
  std::size_t wa = 0, wz = 0;
  bool letters = false;
  if (parseInt(lhs, a, wa) && parseInt(rhs, z, wz)) {
  } else if (lhs.size() == 1 && rhs.size() == 1 && isLetter(lhs[0]) && isLetter(rhs[0])) {
    letters = true;
    a = (unsigned char)lhs[0];
    z = (unsigned char)rhs[0];
  } else {
    return false;
  }
  unsigned long long span = a <= z ? (unsigned long long)(z - a) : (unsigned long long)(a - z);
  if (span / (unsigned long long)step + 1 > maxItems) throw TooMuch{};
  std::size_t width = std::max(wa, wz);
  for (long long v = a;; v += (a <= z ? step : -step)) {
    if ((a <= z && v > z) || (a > z && v < z)) break;
    if (letters) {
      items.emplace_back(1, char(v));
    } else {
      std::string digits = std::to_string(v < 0 ? -v : v);
      std::size_t pad = width > digits.size() + (v < 0) ? width - digits.size() - (v < 0) : 0;
      items.push_back((v < 0 ? "-" : "") + std::string(pad, '0') + digits);
    }
  }
  return true;
}

void braceExpand(const std::string& b, const std::string& q, std::size_t from, std::vector<std::string>& out,
                 const BraceLimit& limit) {
  charge(limit.scanned, b.size() + 1);
  for (std::size_t i = from; i < b.size(); i++) {
    if (q[i] == '1' || b[i] != '{') continue;
    std::size_t j = braceClose(b, q, i);
    if (j == std::string::npos) continue;
    if (i > 0 && b[i - 1] == '$' && q[i - 1] == '0') {  // ${…} is a parameter, not a brace expression
      i = j;
      continue;
    }
    // Split the amble at its top-level unquoted commas.
    std::vector<std::pair<std::size_t, std::size_t>> alts;
    int depth = 0;
    std::size_t s = i + 1;
    for (std::size_t k = i + 1; k < j; k++) {
      if (q[k] == '1') continue;
      if (b[k] == '{')
        depth++;
      else if (b[k] == '}')
        depth--;
      else if (b[k] == ',' && depth == 0) {
        alts.emplace_back(s, k);
        s = k + 1;
      }
    }
    std::vector<std::pair<std::string, std::string>> pieces;
    if (!alts.empty()) {
      alts.emplace_back(s, j);
      for (auto [x, y] : alts) pieces.emplace_back(b.substr(x, y - x), q.substr(x, y - x));
    } else {
      std::vector<std::string> items;
      bool plain = q.compare(i + 1, j - i - 1, std::string(j - i - 1, '0')) == 0;
      if (!plain || !sequence(std::string_view(b).substr(i + 1, j - i - 1), items, limit.maxResults))
        continue;
      for (auto& it : items) pieces.emplace_back(it, std::string(it.size(), '0'));
    }
    std::string pre = b.substr(0, i), preq = q.substr(0, i);
    std::string post = b.substr(j + 1), postq = q.substr(j + 1);
    for (auto& [pb, pq] : pieces) {
      braceExpand(pre + pb + post, preq + pq + postq, i, out, limit);
      if (out.size() > limit.maxResults) throw TooMuch{};
    }
    return;
  }
  out.push_back(b);
  if (out.size() > limit.maxResults) throw TooMuch{};
}

// The words a written word becomes after brace expansion (usually just itself).
void expandPiece(const std::string& buf, const std::vector<Span>& spans, const Piece& w,
                 std::vector<std::string>& out, std::size_t* scanned) {
  if (!w.braces) {
    out.emplace_back(buf.data() + w.at, w.len);
    return;
  }
  std::string b = buf.substr(w.at, w.len), q(w.len, '0');
  for (std::uint32_t k = w.q0; k < w.q1; k++)
    for (std::uint32_t x = std::max(spans[k].at, w.at); x < std::min(spans[k].end, w.at + w.len); x++)
      q[x - w.at] = '1';
  std::vector<std::string> results;
  braceExpand(b, q, 0, results, BraceLimit{kMaxWords, scanned});
  for (auto& r : results) {
    // An unquoted empty result is removed, as the shell removes unquoted empty words.
    if (!r.empty() || w.quoted) out.push_back(std::move(r));
  }
  if (out.size() > kMaxWords) throw TooMuch{};
}

// ---------------------------------------------------------------------------------------------------------
// The reader.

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
  std::vector<std::string> subs;
  std::vector<std::size_t> pipeline;
  std::vector<Heredoc> waiting;
  std::vector<std::size_t> tops;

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

class Reader {
 public:
  explicit Reader(std::deque<command>& out) : list(out) {}
  std::deque<command>& list;  // filled in place: the caller's list is the result

  void read(std::string_view text, int depth, const std::vector<std::string>& names);
  std::vector<std::size_t> inside(std::size_t c, int depth);

 private:
  std::size_t counted_ = 0;  // words
  std::size_t scanned_ = 0;  // bytes

  void countWords(std::size_t n) {
    counted_ += n;
    if (counted_ > kMaxWords) throw TooMuch{};
  }
  void keep(command& c);
  std::size_t matchScan(std::string_view t, std::size_t p, std::size_t end);
  void substitutions(std::string_view t, std::size_t a, std::size_t b, std::vector<std::string>& out);
  std::vector<std::string> namesOf(std::size_t c, const std::vector<std::size_t>& inner);
  std::vector<std::size_t> nest(std::size_t c, const std::vector<std::string>& words, std::size_t from,
                                int depth);
  void readText(std::string_view text, int depth) { read(text, depth + 1, {}); }
};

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

// Backquoted text from just after the opening backquote: a backslash before "$", "`" or "\" drops itself.
std::size_t backquoted(std::string_view t, std::size_t i, std::size_t end, std::string& out) {
  while (i < end && t[i] != '`') {
    if (t[i] == '\\' && i + 1 < end && (t[i + 1] == '$' || t[i + 1] == '`' || t[i + 1] == '\\')) i++;
    out.push_back(t[i]);
    i++;
  }
  return i < end ? i + 1 : end;
}

void Reader::substitutions(std::string_view t, std::size_t a, std::size_t b, std::vector<std::string>& out) {
  charge(&scanned_, b - a);
  std::size_t i = a;
  while (i < b) {
    char c = t[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '`') {
      std::string s;
      i = backquoted(t, i + 1, b, s);
      out.push_back(std::move(s));
    } else if (c == '$' && i + 1 < b && t[i + 1] == '(') {
      if (i + 2 < b && t[i + 2] == '(') {
        std::size_t m = matchScan(t, i + 3, b);
        if (m < b && t[m] == ')') {
          substitutions(t, i + 3, m - 1, out);
          i = m + 1;
          continue;
        }
      }
      std::size_t m = std::min(matchScan(t, i + 2, b), b + 1);
      out.emplace_back(t.substr(i + 2, m - 1 - (i + 2)));
      i = m;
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

// Makes a part of the words from `from` on (after leading assignments) and unwraps it in turn.
std::vector<std::size_t> Reader::nest(std::size_t c, const std::vector<std::string>& words, std::size_t from,
                                      int depth) {
  while (from < words.size() && assigns(words[from])) from++;
  if (from >= words.size()) return {};
  if (depth >= kMaxDepth) throw TooMuch{};
  command& p = list.emplace_back();
  p.words.assign(words.begin() + long(from), words.end());
  p.part = true;
  p.of = list[c].part ? list[c].of : long(c);
  p.depth = depth + 1;
  keep(p);
  std::size_t idx = list.size() - 1;
  std::vector<std::size_t> result{idx};
  auto more = inside(idx, depth + 1);
  result.insert(result.end(), more.begin(), more.end());
  return result;
}

struct Walk {
  std::size_t start = 0;  // where the inner command begins
  bool lookup = false;    // "command -v": nothing runs
  bool abbreviated = false;
  std::vector<std::string> texts;
};

// The option walk of a wrapper. `abbrevValue` decides how an abbreviated long option ("--sig") is taken:
// as the value-taking option it abbreviates, or as a flag.
Walk walkOptions(const wrapper& w, const std::vector<std::string>& words, bool abbrevValue) {
  Walk r;
  bool isEnv = w.name == "env";
  std::size_t i = 1;
  for (; i < words.size(); i++) {
    const std::string& word = words[i];
    if (word == "--") {
      i++;
      break;
    }
    if (word.empty() || word[0] != '-') break;
    if (isEnv) {
      if (word == "--split-string" && i + 1 < words.size())
        r.texts.push_back(words[i + 1]);
      else if (starts(word, "--split-string=") && word.size() > 15)
        r.texts.push_back(word.substr(15));
    }
    if (starts(word, "--")) {
      std::string_view name = std::string_view(word).substr(2);
      bool hasValue = name.find('=') != std::string_view::npos;
      name = name.substr(0, name.find('='));
      bool exact = false, prefix = false;
      for (auto l : w.longs) {
        if (l == name)
          exact = true;
        else if (!name.empty() && starts(l, name))
          prefix = true;
      }
      if (exact && !hasValue) {
        i++;
      } else if (!exact && prefix && !hasValue) {
        r.abbreviated = true;
        if (isEnv && starts("split-string", name) && i + 1 < words.size()) r.texts.push_back(words[i + 1]);
        if (abbrevValue) i++;
      } else if (!exact && prefix && hasValue && isEnv && starts("split-string", name)) {
        r.texts.push_back(word.substr(word.find('=') + 1));
      }
      continue;
    }
    if (word == "-") continue;
    if (w.name == "command" && word.find_first_of("vV", 1) != std::string::npos) {
      r.lookup = true;
      return r;
    }
    for (std::size_t k = 1; k < word.size(); k++) {
      if (w.values.find(word[k]) == std::string_view::npos) continue;
      std::string value;
      bool has = true;
      if (k + 1 < word.size()) {
        value = word.substr(k + 1);
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        has = false;
      }
      if (isEnv && word[k] == 'S' && has) r.texts.push_back(value);
      break;
    }
  }
  r.start = i;
  return r;
}

std::vector<std::size_t> Reader::inside(std::size_t c, int depth) {
  // A reference stays valid: the list only grows at its end (a deque's elements never move) and this
  // command's words are not changed while its inner commands are read.
  const std::vector<std::string>& words = list[c].words;
  const std::string_view prog = runsView(words);
  std::vector<std::size_t> result;
  // Word positions that belong to an inner command or a script text; the flags are sized on first use.
  auto mark = [&](std::size_t k) {
    auto& skip = list[c].skip;
    if (skip.size() < words.size()) skip.resize(words.size(), false);
    skip[k] = true;
  };
  auto markFrom = [&](std::size_t from) {
    for (std::size_t k = from; k < words.size(); k++) mark(k);
  };

  if (const wrapper* w = findWrapper(prog)) {
    Walk first = walkOptions(*w, words, true);
    if (first.lookup) return {};
    std::vector<Walk> walks{first};
    if (first.abbreviated) {
      // An abbreviated long option may or may not take a value; both readings are checked.
      Walk second = walkOptions(*w, words, false);
      if (second.start != first.start) walks.push_back(second);
    }
    for (auto& t : first.texts) readText(t, depth);
    for (const auto& walk : walks) {
      std::size_t start = std::min(walk.start + std::size_t(w->skip), words.size());
      markFrom(start);
      if (w->name == "watch") {
        if (start < words.size()) {
          std::string joined;
          for (std::size_t k = start; k < words.size(); k++) joined += (k > start ? " " : "") + words[k];
          readText(joined, depth);
        }
      } else if (words.size() - start >= 2 && words[start] == "-c") {
        readText(words[start + 1], depth);
      } else {
        auto parts = nest(c, words, start, depth);
        result.insert(result.end(), parts.begin(), parts.end());
      }
    }
    return result;
  }
  if (prog == "find") {
    for (std::size_t k = 1; k < words.size(); k++) {
      const auto& a = words[k];
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      std::size_t e = k + 1;
      while (e < words.size() && words[e] != ";" && words[e] != "+") e++;
      std::vector<std::string> range(words.begin() + long(k + 1), words.begin() + long(e));
      auto parts = nest(c, range, 0, depth);
      result.insert(result.end(), parts.begin(), parts.end());
    }
    return result;
  }
  if (isShellName(prog)) {
    auto at = commandAt(words, 1);
    if (!at) return {};
    auto eq = words[*at].find('=');
    if (eq != std::string::npos) {
      mark(*at);
      readText(words[*at].substr(eq + 1), depth);
    } else {
      std::size_t k = operand(words, *at + 1);
      if (k < words.size()) {
        mark(k);
        readText(words[k], depth);
      }
    }
    return {};
  }
  if (prog == "trap") {
    // The shell runs a trap's action text later, on a signal or at exit: it is read like eval's text.
    std::size_t k = 1;
    while (k < words.size() && starts(words[k], "-") && words[k] != "-" && words[k] != "--") k++;
    if (k < words.size() && words[k] == "--") k++;
    if (k + 1 < words.size()) {
      mark(k);
      readText(words[k], depth);
    }
    return {};
  }
  if (prog == "eval" && words.size() > 1) {
    markFrom(1);
    std::string joined;
    for (std::size_t k = 1; k < words.size(); k++) joined += (k > 1 ? " " : "") + words[k];
    readText(joined, depth);
  }
  return {};
}

enum class Target { Plain, Out, In, Here, Doc, Tabs, Skip };

// Bytes that end a run of ordinary word bytes: quoting, expansion, blanks, operators and "{" (which brace
// expansion needs to know of). "#" only starts a comment at the start of a word, so it is ordinary within one.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\\'\"$`{ \t\r\n();&<>|")) t[c] = true;
  return t;
}();

void Reader::read(std::string_view t, int depth, const std::vector<std::string>& handed) {
  if (depth > kMaxDepth) throw TooMuch{};
  const std::size_t n = t.size();

  ReadStates& states = readStates();
  struct Give {
    ReadStates& states;
    ReadState& s;
    ~Give() { states.give(s); }
  } given{states, states.take()};
  ReadState& st = given.s;
  std::string& buf = st.buf;
  std::vector<Span>& spans = st.spans;
  auto& words = st.words;
  auto& outs = st.outs;
  auto& ins = st.ins;
  auto& heres = st.heres;
  auto& markers = st.markers;
  auto& subs = st.subs;
  auto& pipeline = st.pipeline;
  auto& waiting = st.waiting;
  auto& tops = st.tops;

  // The word being read.
  struct {
    bool started = false;
    bool quoted = false;
    bool braces = false;
    std::size_t begin = 0;  // its first byte in the text
    std::uint32_t at = 0;   // its first byte in `buf`
    std::uint32_t q0 = 0;   // its first quoted span
  } word;
  Target pending = Target::Plain;

  auto start = [&](std::size_t at) {
    if (word.started) return;
    word.started = true;
    word.begin = at;
    word.at = std::uint32_t(buf.size());
    word.q0 = std::uint32_t(spans.size());
  };
  // Quoted bytes, which brace expansion leaves alone.
  auto addQuoted = [&](std::string_view v) {
    if (v.empty()) return;
    const auto from = std::uint32_t(buf.size());
    buf.append(v);
    if (spans.size() > word.q0 && spans.back().end == from)
      spans.back().end = std::uint32_t(buf.size());
    else
      spans.push_back({from, std::uint32_t(buf.size())});
  };
  auto text = [&]() { return std::string_view(buf).substr(word.at); };
  // Forgets the word being read.
  auto drop = [&]() {
    buf.resize(word.at);
    spans.resize(word.q0);
    word = {};
  };

  auto complete = [&](std::size_t at) {
    if (!word.started) return;
    Piece piece{word.at, std::uint32_t(buf.size() - word.at), word.q0, std::uint32_t(spans.size()), word.quoted,
                word.braces};
    switch (pending) {
      case Target::Plain:
        words.push_back(piece);
        break;
      case Target::Out:
        outs.push_back(piece);
        break;
      case Target::In:
        ins.push_back(piece);
        break;
      case Target::Here:
        heres.emplace_back(text());
        drop();
        break;
      case Target::Doc:
      case Target::Tabs: {
        std::string_view src = t.substr(word.begin, at - word.begin);
        bool expands = src.find_first_of("'\"\\") == std::string_view::npos;
        markers.push_back({std::string(text()), pending == Target::Tabs, expands});
        drop();
        break;
      }
      case Target::Skip:
        drop();
        break;
    }
    pending = Target::Plain;
    word = {};
  };

  auto endCommand = [&](std::size_t at, bool piped) {
    complete(at);
    pending = Target::Plain;
    auto view = [&](const Piece& p) { return std::string_view(buf).substr(p.at, p.len); };
    bool env = false;
    std::size_t first = 0;
    while (first < words.size()) {
      std::string_view w0 = view(words[first]);
      if (assigns(w0)) {
        env = true;
        first++;
      } else if (w0 == "coproc" && words.size() - first >= 3 && isKeyword(view(words[first + 2]))) {
        first += 2;
      } else if (isKeyword(w0)) {
        first++;
      } else if (w0 == "function") {
        first = std::min(first + 2, words.size());
      } else {
        break;
      }
    }
    // The command is made in place at the end of the list, unless there is none: only keywords, or words
    // that all expand to nothing, run nothing but their substitutions.
    command* made = nullptr;
    if (first < words.size() || !outs.empty() || !ins.empty() || env) {
      made = &list.emplace_back();
      made->words.reserve(words.size() - first);
      for (std::size_t k = first; k < words.size(); k++)
        expandPiece(buf, spans, words[k], made->words, &scanned_);
      for (auto& o : outs) expandPiece(buf, spans, o, made->outs, &scanned_);
      for (auto& o : ins) expandPiece(buf, spans, o, made->ins, &scanned_);
      if (made->words.empty() && made->outs.empty() && made->ins.empty() && !env) {
        list.pop_back();
        made = nullptr;
      }
    }
    if (!made) {
      for (auto& s : subs) read(s, depth + 1, handed);
    } else if (command& cmd = *made; cmd.words.empty() && cmd.outs.empty() && cmd.ins.empty()) {
      // A statement made only of assignments still runs something (the assignment may hold a
      // substitution, and later expansions may use it): it is recorded as a command without words.
      cmd.env = true;
      cmd.into = handed;
      cmd.depth = depth;
      keep(cmd);
      tops.push_back(list.size() - 1);
      for (auto& s : subs) read(s, depth + 1, handed);
    } else {
      cmd.env = env;
      cmd.texts = std::move(heres);
      cmd.into = handed;
      cmd.depth = depth;
      keep(cmd);
      std::size_t idx = list.size() - 1;
      tops.push_back(idx);
      auto inner = inside(idx, depth);
      bool shell = isShellName(runsView(list[idx].words));
      for (auto k : inner)
        if (isShellName(runsView(list[k].words))) shell = true;
      if (shell) list[idx].shell = true;
      // The names of what this command runs, for the commands piped into it, its here-documents and its
      // substitutions (whose output it receives).
      if (!pipeline.empty() || !markers.empty() || !subs.empty()) {
        auto names = namesOf(idx, inner);
        for (auto p : pipeline) list[p].into.insert(list[p].into.end(), names.begin(), names.end());
        for (auto& m : markers) waiting.push_back({m.mark, m.tabs, m.expands, idx, names});
        for (auto& s : subs) read(s, depth + 1, names);
      }
      if (piped)
        pipeline.push_back(idx);
      else
        pipeline.clear();
    }
    st.clearCommand();
  };

  // Reads the bodies of the waiting here-documents from position p; returns the position after them.
  auto bodies = [&](std::size_t p) {
    for (auto& h : waiting) {
      std::string body;
      std::size_t bodyStart = p;
      std::size_t bodyEnd = p;
      while (p < n) {
        std::size_t e = t.find('\n', p);
        std::size_t lineEnd = e == std::string_view::npos ? n : e;
        std::size_t next = e == std::string_view::npos ? n : e + 1;
        std::string_view line = t.substr(p, lineEnd - p);
        std::string_view test = line;
        if (h.tabs)
          while (!test.empty() && test.front() == '\t') test.remove_prefix(1);
        if (!test.empty() && test.back() == '\r') test.remove_suffix(1);
        if (test == h.mark) {
          p = next;
          break;
        }
        body.append(line);
        body.push_back('\n');
        p = next;
        bodyEnd = p;
      }
      list[h.command].texts.push_back(body);
      if (h.expands) {
        std::vector<std::string> found;
        substitutions(t, bodyStart, std::min(bodyEnd, n), found);
        for (auto& s : found) read(s, depth + 1, h.called);
      }
    }
    waiting.clear();
    return p;
  };

  // A run of bytes with no special meaning from i (whose byte, "{" or "$" included, is taken as it is);
  // returns the position after it.
  auto ordinary = [&](std::size_t i) {
    start(i);
    if (t[i] == '{') word.braces = true;
    std::size_t e = i + 1;
    while (e < n && !kSpecial[(unsigned char)t[e]]) e++;
    buf.append(t.substr(i, e - i));
    return e;
  };

  std::size_t i = 0;
  while (i < n) {
    const char c = t[i];
    // The common bytes first: blanks between words, and ordinary bytes (a "#" only when it cannot start a
    // comment), each taken as a run.
    if (c == ' ' || c == '\t' || c == '\r') {  // 10
      complete(i);
      i++;
      while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r')) i++;
      continue;
    }
    if (!kSpecial[(unsigned char)c] && (c != '#' || word.started)) {  // 18
      i = ordinary(i);
      continue;
    }
    const char c1 = i + 1 < n ? t[i + 1] : '\0';
    const char c2 = i + 2 < n ? t[i + 2] : '\0';
    if (c == '\\') {  // 1
      start(i);
      if (i + 1 >= n) {
        i++;
        continue;
      }
      if (c1 != '\n') addQuoted(t.substr(i + 1, 1));
      i += 2;
      continue;
    }
    if (c == '\'') {  // 2
      start(i);
      word.quoted = true;
      auto e = t.find('\'', i + 1);
      std::size_t end = e == std::string_view::npos ? n : e;
      addQuoted(t.substr(i + 1, end - i - 1));
      i = e == std::string_view::npos ? n : e + 1;
      continue;
    }
    if (c == '$' && c1 == '\'') {  // 3
      start(i);
      word.quoted = true;
      std::string decoded;
      i = ansiString(t, i + 2, decoded);
      addQuoted(decoded);
      continue;
    }
    if (c == '"' || (c == '$' && c1 == '"')) {  // 4, 5
      start(i);
      word.quoted = true;
      i += c == '$' ? 2 : 1;
      while (i < n && t[i] != '"') {
        char d = t[i];
        char d1 = i + 1 < n ? t[i + 1] : '\0';
        if (d == '\\' && (d1 == '"' || d1 == '\\' || d1 == '$' || d1 == '`')) {
          addQuoted(t.substr(i + 1, 1));
          i += 2;
        } else if (d == '\\' && d1 == '\n') {
          i += 2;
        } else if (d == '$' && d1 == '(') {
          std::size_t from = i;
          if (i + 2 < n && t[i + 2] == '(') {
            std::size_t m = matchScan(t, i + 3, n);
            if (m < n && t[m] == ')') {
              substitutions(t, i + 3, m - 1, subs);
              addQuoted(t.substr(from, m + 1 - from));
              i = m + 1;
              continue;
            }
          }
          std::size_t m = std::min(matchScan(t, i + 2, n), n + 1);
          subs.emplace_back(t.substr(i + 2, m - 1 - (i + 2)));
          std::size_t e = std::min(m, n);
          addQuoted(t.substr(from, e - from));
          i = e;
        } else if (d == '`') {
          std::string s;
          std::size_t e = backquoted(t, i + 1, n, s);
          subs.push_back(std::move(s));
          addQuoted(t.substr(i, e - i));
          i = e;
        } else {
          // A run of bytes with no special meaning inside double quotes.
          std::size_t e = i + 1;
          while (e < n && t[e] != '"' && t[e] != '\\' && t[e] != '$' && t[e] != '`') e++;
          addQuoted(t.substr(i, e - i));
          i = e;
        }
      }
      i = std::min(i + 1, n);
      continue;
    }
    if (c == '$' && c1 == '(') {  // 6
      start(i);
      if (c2 == '(') {
        std::size_t m = matchScan(t, i + 3, n);
        if (m < n && t[m] == ')') {
          substitutions(t, i + 3, m - 1, subs);
          addQuoted(t.substr(i, m + 1 - i));
          i = m + 1;
          continue;
        }
      }
      std::size_t m = std::min(matchScan(t, i + 2, n), n + 1);
      subs.emplace_back(t.substr(i + 2, m - 1 - (i + 2)));
      std::size_t e = std::min(m, n);
      addQuoted(t.substr(i, e - i));
      i = e;
      continue;
    }
    if ((c == '<' || c == '>') && c1 == '(') {  // 7
      start(i);
      std::size_t m = std::min(matchScan(t, i + 2, n), n + 1);
      subs.emplace_back(t.substr(i + 2, m - 1 - (i + 2)));
      std::size_t e = std::min(m, n);
      addQuoted(t.substr(i, e - i));
      i = e;
      continue;
    }
    if (c == '`') {  // 8
      start(i);
      std::string s;
      std::size_t e = backquoted(t, i + 1, n, s);
      subs.push_back(std::move(s));
      addQuoted(t.substr(i, e - i));
      i = e;
      continue;
    }
    if (c == '#' && !word.started) {  // 9
      auto e = t.find('\n', i);
      i = e == std::string_view::npos ? n : e;
      continue;
    }
    if (c == '\n') {  // 11
      endCommand(i, false);
      i = bodies(i + 1);
      continue;
    }
    if (c == '(' && c1 == '(' && !word.started && words.empty()) {  // 12
      std::size_t m = matchScan(t, i + 2, n);
      if (m < n && t[m] == ')') {
        substitutions(t, i + 2, m - 1, subs);
        i = m + 1;
        continue;
      }
    }
    if (c == ';' || c == '(' || c == ')') {  // 13
      endCommand(i, false);
      i++;
      continue;
    }
    if (c == '&' && c1 == '>') {  // 14
      complete(i);
      pending = Target::Out;
      i += c2 == '>' ? 3 : 2;
      continue;
    }
    if (c == '&') {  // 15
      endCommand(i, false);
      i += c1 == '&' ? 2 : 1;
      continue;
    }
    if (c == '<' || c == '>') {  // 16
      if (std::string_view w = text();
          word.started && !w.empty() && std::all_of(w.begin(), w.end(), [](char d) { return isDigit(d); }))
        drop();
      else
        complete(i);
      if (c == '<' && c1 == '<' && c2 == '<') {
        pending = Target::Here;
        i += 3;
      } else if (c == '<' && c1 == '<' && c2 == '-') {
        pending = Target::Tabs;
        i += 3;
      } else if (c1 == '&' && (isDigit(c2) || c2 == '-')) {
        pending = Target::Skip;
        i += 2;
      } else if (c1 == '&') {
        pending = c == '>' ? Target::Out : Target::In;
        i += 2;
      } else if (c == '<' && c1 == '<') {
        pending = Target::Doc;
        i += 2;
      } else if (c == '>' && (c1 == '>' || c1 == '|')) {
        pending = Target::Out;
        i += 2;
      } else if (c == '<' && c1 == '>') {
        pending = Target::Out;
        i += 2;
      } else {
        pending = c == '>' ? Target::Out : Target::In;
        i += 1;
      }
      continue;
    }
    if (c == '|') {  // 17
      if (c1 == '|') {
        endCommand(i, false);
        i += 2;
      } else {
        endCommand(i, true);
        i += c1 == '&' ? 2 : 1;
      }
      continue;
    }
    i = ordinary(i);  // 18: "{", or a "$" that starts no expansion
  }
  endCommand(n, false);

  for (auto idx : tops) {
    bool intoShell = std::any_of(list[idx].into.begin(), list[idx].into.end(),
                                 [](const std::string& s) { return isShellName(s); });
    std::vector<std::string> texts = list[idx].texts;
    if (list[idx].shell || intoShell) {
      for (auto& x : texts) readText(x, depth);
    } else {
      countWords(texts.size());
      list[idx].words.insert(list[idx].words.end(), texts.begin(), texts.end());
    }
    const std::string_view prog = programName(list[idx].words);
    if (intoShell && !list[idx].shell && (prog == "echo" || prog == "printf")) {
      const auto& w = list[idx].words;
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
      readText(out, depth);
      // What the shell receives depends on the tool: printf decodes the escapes of its format (and of %b
      // arguments) and prints its arguments without the format; echo prints its words after its options,
      // decoding escapes only with -e. Every such form is read, so that none runs unseen.
      std::vector<std::string> forms{out};
      auto add = [&](const std::string& text) {
        if (std::find(forms.begin(), forms.end(), text) != forms.end()) return;
        forms.push_back(text);
        readText(text, depth);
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
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Characters for matching: code points, with each invalid UTF-8 byte kept distinct.

constexpr int32_t kInvalidBase = 0x110000;

// The character of `s` at `i`, advancing `i` past it.
inline int32_t nextChar(std::string_view s, std::size_t& i) {
  unsigned char b = (unsigned char)s[i];
  if (b < 128) {
    i++;
    return lower(b);
  }
  utf8proc_int32_t cp;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              utf8proc_ssize_t(s.size() - i), &cp);
  if (len <= 0) {
    i++;
    return kInvalidBase + b;
  }
  i += std::size_t(len);
  return cp < 128 ? lower(char(cp)) : cp;
}

void chars(std::string_view s, std::vector<int32_t>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) out.push_back(nextChar(s, i));
}

bool nameChar(int32_t cp) {
  if (cp >= kInvalidBase) return false;
  if (cp < 128)
    return isLetter(cp) || isDigit(cp) || cp == '.' || cp == '_' || cp == '+' || cp == '@' || cp == '-';
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Public primitives.

bool isShellName(std::string_view name) {
  if (name.empty() || name.size() > 6) return false;
  return std::find(std::begin(kShellNames), std::end(kShellNames), name) != std::end(kShellNames);
}

namespace {
// Reads `text` into `out`, which must be empty; false (and `out` emptied) when the text exceeds the limits
// or cannot be read.
bool parseInto(std::string_view text, std::deque<command>& out) {
  try {
    Reader r(out);
    r.read(text, 0, {});
    return true;
  } catch (...) {
    out.clear();
    return false;
  }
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

// The commands of one exec line, in a list whose blocks are reused from check to check.
class ParsedLine {
 public:
  explicit ParsedLine(std::string_view text) : ok_(parseInto(text, *list_)) {}
  ~ParsedLine() { list_->clear(); }
  ParsedLine(const ParsedLine&) = delete;
  ParsedLine& operator=(const ParsedLine&) = delete;

  explicit operator bool() const { return ok_; }
  std::deque<command>& operator*() { return *list_; }

 private:
  ThreadKept<std::deque<command>> list_;
  bool ok_;
};
}  // namespace

std::optional<std::deque<command>> parse(std::string_view text) {
  std::optional<std::deque<command>> out(std::in_place);
  if (!parseInto(text, *out)) out.reset();
  return out;
}

std::string runs(const std::vector<std::string>& words) {
  return std::string(runsView(words));
}

bool assigns(std::string_view w) {
  if (w.empty() || !(isLetter(w[0]) || w[0] == '_')) return false;
  std::size_t i = 1;
  while (i < w.size() && (isLetter(w[i]) || isDigit(w[i]) || w[i] == '_')) i++;
  if (i < w.size() && w[i] == '[') {
    auto e = w.find(']', i);
    if (e == std::string_view::npos) return false;
    i = e + 1;
  }
  if (i < w.size() && w[i] == '+') i++;
  return i < w.size() && w[i] == '=';
}

std::optional<std::size_t> commandAt(const std::vector<std::string>& words, std::size_t from) {
  for (std::size_t i = from; i < words.size(); i++) {
    std::string_view w = words[i];
    std::string_view name = w.substr(0, w.find('='));
    if (name == "--command" || name == "--session-command") return i;
    if (w.size() >= 2 && w[0] == '-' && w.find('c', 1) != std::string_view::npos &&
        std::all_of(w.begin() + 1, w.end(), [](char c) { return isLetter(c); }))
      return i;
  }
  return std::nullopt;
}

std::size_t operand(const std::vector<std::string>& words, std::size_t start) {
  std::size_t i = start;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      bool letters = std::all_of(w.begin() + 1, w.end(), [](char c) { return isLetter(c); });
      i += (letters && (w.back() == 'o' || w.back() == 'O')) ? 2 : 1;
      continue;
    }
    break;
  }
  if (i < words.size() && (words[i] == "-" || words[i] == "--")) i++;
  return std::min(i, words.size());
}

bool glob(std::string_view pattern, std::string_view word) {
  // A pattern that begins with an ASCII literal (with or without stars) only matches words that begin with
  // that character, which is a byte of its own: refused before anything else is looked at.
  if (pattern.empty()) return word.empty();
  if (unsigned char first = (unsigned char)pattern[0];
      first < 128 && first != '*' && first != '\\' && (word.empty() || lower(word[0]) != lower(first)))
    return false;
  // Without a star there are no wildcards: compare with ASCII capitals lowered (bytes of other characters,
  // valid or not, compare exactly).
  if (pattern.find('*') == std::string_view::npos) return iequal(pattern, word);
  enum Kind : int32_t { Lit, Star, Any };
  struct Item {
    Kind kind;
    int32_t c;
  };
  // Buffers reused by every call on this thread: matching allocates nothing once warm.
  thread_local std::vector<Item> items;
  thread_local std::vector<int32_t> pc, wc;
  thread_local std::vector<char> before, in, nb, ni;
  // The last pattern compiled on this thread: checks ask about one pattern many times in a row.
  thread_local std::string compiled;
  thread_local bool ready = false;
  if (!ready || compiled != pattern) {
    ready = false;
    compiled.assign(pattern);
    items.clear();
    chars(pattern, pc);
    for (std::size_t i = 0; i < pc.size(); i++) {
      if (pc[i] == '\\' && i + 1 < pc.size() && pc[i + 1] == '*') {
        items.push_back({Lit, '*'});
        i++;
      } else if (pc[i] == '*' && i + 1 < pc.size() && pc[i + 1] == '*') {
        items.push_back({Any, 0});
        i++;
      } else if (pc[i] == '*') {
        items.push_back({Star, 0});
      } else {
        items.push_back({Lit, pc[i]});
      }
    }
    ready = true;
  }
  // A pattern that ends in an ASCII literal only matches words whose last byte is that character: a byte
  // below 128 is always a character of its own.
  if (const Item& last = items.back(); last.kind == Lit && last.c < 128 && !word.empty() &&
                                       (unsigned char)word.back() < 128 && lower(word.back()) != last.c)
    return false;
  const std::size_t m = items.size();
  if (m < 64) {
    // The same automaton with its state sets as bit masks: bit k of `before` is "item k is next", bit k
    // of `in` is "inside the star at k".
    std::uint64_t any = 0, star = 0;
    for (std::size_t k = 0; k < m; k++) {
      if (items[k].kind == Any) any |= std::uint64_t(1) << k;
      if (items[k].kind == Star) star |= std::uint64_t(1) << k;
    }
    auto closed = [&](std::uint64_t before, std::uint64_t in) {
      before |= (in & star) << 1;
      for (;;) {
        std::uint64_t next = before | ((before & any) << 1);
        if (next == before) return before;
        before = next;
      }
    };
    std::uint64_t before = 1, in = 0;
    std::size_t i = 0;
    while (i < word.size()) {
      int32_t ch = nextChar(word, i);
      before = closed(before, in);
      std::uint64_t lit = 0;
      for (std::size_t k = 0; k < m; k++)
        if (items[k].kind == Lit && items[k].c == ch) lit |= std::uint64_t(1) << k;
      std::uint64_t nb = ((before & lit) << 1) | (before & any);
      std::uint64_t ni = nameChar(ch) ? ((before | in) & star) : 0;
      if ((nb | ni) == 0) return false;
      before = nb;
      in = ni;
    }
    return (closed(before, in) >> m) & 1;
  }
  chars(word, wc);
  before.assign(m + 1, 0);
  in.assign(m, 0);
  nb.resize(m + 1);
  ni.resize(m);
  before[0] = 1;
  auto close = [&]() {
    for (std::size_t k = 0; k < m; k++) {
      if ((before[k] && items[k].kind == Any) || (in[k] && items[k].kind == Star)) before[k + 1] = 1;
    }
  };
  for (int32_t ch : wc) {
    close();
    std::fill(nb.begin(), nb.end(), 0);
    std::fill(ni.begin(), ni.end(), 0);
    bool moved = false;
    bool name = nameChar(ch);
    for (std::size_t k = 0; k < m; k++) {
      if (before[k] && items[k].kind == Lit && items[k].c == ch) nb[k + 1] = 1, moved = true;
      if (before[k] && items[k].kind == Any) nb[k] = 1, moved = true;
      if ((before[k] || in[k]) && items[k].kind == Star && name) ni[k] = 1, moved = true;
    }
    if (!moved) return false;
    before.swap(nb);
    in.swap(ni);
  }
  close();
  return before[m] != 0;
}

bool alternative(std::string_view p, std::string_view w) {
  if (p.size() >= 2 && p[0] == '-') {
    if (p[1] == '-') return iequal(w, p) || (w.size() > p.size() && istarts(w, p) && w[p.size()] == '=');
    if (p.size() == 2 && isLetter(p[1]))
      return w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find(p[1], 1) != std::string_view::npos;
  }
  return glob(p, w);
}

bool token(const std::vector<std::string>& alternatives, std::string_view word) {
  for (const auto& a : alternatives)
    if (alternative(a, word)) return true;
  return false;
}

std::vector<std::string> pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto e = path.find('/', i);
    if (e == std::string_view::npos) e = path.size();
    std::string_view c = path.substr(i, e - i);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.emplace_back(c);
    }
    i = e + 1;
  }
  return out;
}

std::string tidy(std::string_view w) {
  std::string_view prefix;
  for (std::string_view p : {"${HOME}", "$HOME", "~"}) {
    if (w == p || (starts(w, p) && w.size() > p.size() && w[p.size()] == '/')) {
      prefix = p;
      break;
    }
  }
  if (prefix.empty() && starts(w, "/")) prefix = "/";
  if (prefix.empty()) {
    while (!w.empty() && w.back() == '/') w.remove_suffix(1);
    return std::string(w);
  }
  std::string joined;
  for (const auto& c : pieces(w.substr(prefix.size()))) joined += (joined.empty() ? "" : "/") + c;
  if (prefix == "/") return "/" + joined;
  if (joined.empty()) return std::string(prefix);
  return std::string(prefix) + "/" + joined;
}

std::string expand(std::string_view w, std::string_view home) {
  if (w == "~") return std::string(home);
  if (starts(w, "~/")) return std::string(home) + std::string(w.substr(1));
  if (starts(w, "${HOME}")) return std::string(home) + std::string(w.substr(7));
  if (starts(w, "$HOME")) return std::string(home) + std::string(w.substr(5));
  return std::string(w);
}

bool names(std::string_view word, std::string_view pattern, std::string_view home) {
  std::string ew = expand(word, home), ep = expand(pattern, home);
  if (ep.find('/') == std::string::npos) {
    for (const auto& c : pieces(ew))
      if (glob(ep, c)) return true;
    return false;
  }
  auto P = pieces(ep);
  auto beginsWith = [&](const std::vector<std::string>& W) {
    if (W.size() < P.size()) return false;
    for (std::size_t i = 0; i < P.size(); i++)
      if (!glob(P[i], W[i])) return false;
    return true;
  };
  if (ep[0] == '/' || ep[0] == '~') {
    if (beginsWith(pieces(ew))) return true;
    if (starts(ew, "/")) return false;
    return beginsWith(pieces(std::string(home) + "/" + ew));
  }
  auto W = pieces(ew);
  for (std::size_t s = 0; s + P.size() <= W.size(); s++) {
    bool all = true;
    for (std::size_t k = 0; k < P.size() && all; k++) all = glob(P[k], W[s + k]);
    if (all) return true;
  }
  return false;
}

namespace {
// The path a file URL names: "file:" with an optional "//host", percent escapes decoded.
std::optional<std::string> fileURLPath(std::string_view c) {
  if (!istarts(c, "file:")) return std::nullopt;
  std::string_view rest = c.substr(5);
  if (starts(rest, "//")) {
    auto slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < rest.size(); i++) {
    if (rest[i] == '%' && i + 2 < rest.size() + 0 && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      out.push_back(char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out;
}
}  // namespace

namespace {

// Calls `f` with each path candidate of a word, in order: the word, and its text after "=", each also
// without a leading "@"; a file URL gives its decoded path, another URL only when a ".." component could
// make its text a real path.
template <typename F>
void eachPath(std::string_view word, F&& f) {
  if (word.find('\n') != std::string_view::npos) return;
  std::string_view base[2] = {word, {}};
  std::size_t bases = 1;
  auto eq = word.find('=');
  if (eq != std::string_view::npos) base[bases++] = word.substr(eq + 1);
  for (std::size_t bi = 0; bi < bases; bi++) {
    std::string_view b = base[bi];
    std::string_view cands[2] = {b, {}};
    std::size_t n = 1;
    if (starts(b, "@")) cands[n++] = b.substr(1);
    for (std::size_t ci = 0; ci < n; ci++) {
      std::string_view c = cands[ci];
      if (auto p = fileURLPath(c)) {
        f(std::string_view(*p), true);
      } else if (c.find("://") != std::string_view::npos) {
        bool climbs = false;
        std::size_t i = 0;
        while (i <= c.size()) {
          auto e = c.find('/', i);
          if (e == std::string_view::npos) e = c.size();
          if (c.substr(i, e - i) == "..") climbs = true;
          i = e + 1;
        }
        if (climbs) f(c, false);
      } else {
        f(c, false);
      }
    }
  }
}

// The components of a path as views into it, appended to `out`: empty and "." components dropped, ".."
// dropping the previous component appended since `floor`.
void piecesInto(std::string_view path, std::vector<std::string_view>& out, std::size_t floor) {
  std::size_t i = 0;
  while (i <= path.size()) {
    auto e = path.find('/', i);
    if (e == std::string_view::npos) e = path.size();
    std::string_view c = path.substr(i, e - i);
    if (c == "..") {
      if (out.size() > floor) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(c);
    }
    i = e + 1;
  }
}

}  // namespace

std::vector<std::string> paths(std::string_view word) {
  std::vector<std::string> out;
  eachPath(word, [&](std::string_view p, bool) { out.emplace_back(p); });
  return out;
}

namespace {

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
  bool climbs = false;  // relative and may hold a ".." component: `underHome` is cut
  bool one = false;     // relative, not climbing, one component
  unsigned char first = 0, last = 0;  // of a one-component candidate: its first and last bytes
  Range parts;          // of the expanded candidate
  Range underHome;      // of home, "/" and the candidate (relative and climbing only)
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

// Whether a word's only path candidate is itself as one relative component without "..": no "/", "=",
// ":" or line break, no leading "~", "@" or $HOME, not "." and no "..".
bool plainWord(std::string_view w) {
  if (w.empty() || w[0] == '~' || w[0] == '@' || (w[0] == '.' && w.size() == 1)) return false;
  if (w[0] == '$' && ((w.size() >= 5 && std::memcmp(w.data(), "$HOME", 5) == 0) ||
                      (w.size() >= 7 && std::memcmp(w.data(), "${HOME}", 7) == 0)))
    return false;
  // 1: a byte that makes the word not plain; 2: a dot, not plain when another follows.
  static constexpr auto kBytes = [] {
    std::array<unsigned char, 256> t{};
    t['/'] = t['='] = t[':'] = t['\n'] = 1;
    t['.'] = 2;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(w.data());
  const std::size_t n = w.size();
  for (std::size_t i = 0; i < n; i++) {
    if (unsigned char k = kBytes[p[i]]; k != 0 && (k == 1 || (i + 1 < n && p[i + 1] == '.'))) return false;
  }
  return true;
}

// What CheckCache::match knows of a pattern's start: its first byte lowered when that is an ASCII literal
// (not a star, not a backslash, not NUL), which the first byte of a matching word must equal; else 0.
char leadCode(std::string_view pattern) {
  if (pattern.empty()) return 0;
  unsigned char first = (unsigned char)pattern[0];
  if (first == 0 || first >= 128 || first == '*' || first == '\\') return 0;
  return char(lower(first));
}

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
  void take(std::deque<command>& cmds) {
    auto& bases = lists_->bases;
    std::uint32_t n = 0;
    for (auto& c : cmds) {
      lists_->commands.push_back(&c);
      progs_.push_back(c.words.empty() ? std::string_view() : baseName(c.words[0]));
      bases.push_back(n);
      n += std::uint32_t(c.outs.size() + c.ins.size() + c.words.size());
    }
    lists_->slots.assign(n, Range{0, kUnset});
  }
  const std::vector<command*>& commands() const { return lists_->commands; }
  const std::vector<std::string_view>& progs() const { return progs_; }
  std::uint32_t base(std::size_t command) const { return lists_->bases[command]; }

  // Whether a pattern of the compiled set names the word in slot `at`.
  bool covers(const CompiledPaths& compiled, std::uint32_t at, std::string_view word) {
    Range r = lists_->slots[at];
    if (r.n == kUnset) lists_->slots[at] = r = candidatesOf(word);
    if (r.n == 1) {
      // Most words are one component, most of which no pattern may name.
      const Candidate& c = cands_[r.at];
      if (c.one && !compiled.mayName(c.first, c.last)) return false;
    }
    return r.n != 0 && coveredBy(compiled, r);
  }
  bool covers(const CompiledPaths& compiled, std::string_view word) {
    Range r = candidatesOf(word);
    return r.n != 0 && coveredBy(compiled, r);
  }

  const CompiledPaths& of(const std::vector<std::string>& ps) {
    // Found by content; the list it was last found for is only where the search begins.
    auto& compiled = lists_->compiled;
    auto& keys = lists_->keys;
    std::size_t at = compiled.size();
    for (std::size_t i = 0; i < keys.size(); i++)
      if (keys[i] == &ps) {
        if (compiled[i]->sameAs(ps, home_)) at = i;
        break;
      }
    if (at == compiled.size())
      for (std::size_t i = 0; i < compiled.size(); i++)
        if (compiled[i]->sameAs(ps, home_)) {
          at = i;
          break;
        }
    if (at == compiled.size()) {
      compiled.push_back(compile(ps));
      keys.push_back(&ps);
    }
    keys[at] = &ps;
    const CompiledPaths* found = compiled[at].get();
    return *found;
  }

 private:
  std::string_view home_;
  bool homeCut_ = false;
  Range homeParts_;
  ThreadKept<CheckLists> lists_;
  std::deque<std::string>& texts_ = lists_->texts;
  std::vector<std::string_view>& views_ = lists_->views;
  std::vector<Candidate>& cands_ = lists_->cands;
  std::vector<std::string_view>& progs_ = lists_->progs;

  // `w` with a leading "~" or $HOME replaced by home, as a view that lives as long as the cache.
  std::string_view expanded(std::string_view w, bool owned) {
    std::string_view rest;
    if (w == "~")
      return home_;
    else if (starts(w, "~/"))
      rest = w.substr(1);
    else if (starts(w, "${HOME}"))
      rest = w.substr(7);
    else if (starts(w, "$HOME"))
      rest = w.substr(5);
    else if (owned)
      return texts_.emplace_back(w);
    else
      return w;
    std::string& e = texts_.emplace_back();
    e.reserve(home_.size() + rest.size());
    e.append(home_).append(rest);
    return e;
  }

  Range piecesOf(std::string_view path) {
    Range r{std::uint32_t(views_.size()), 0};
    piecesInto(path, views_, r.at);
    r.n = std::uint32_t(views_.size() - r.at);
    return r;
  }

  std::unique_ptr<CompiledPaths> compile(const std::vector<std::string>& ps) const {
    auto out = std::make_unique<CompiledPaths>();
    out->source = ps;
    out->home = std::string(home_);
    std::string_view home = out->home;
    std::vector<std::string_view> homeViews;
    piecesInto(home, homeViews, 0);
    const std::uint32_t h = std::uint32_t(homeViews.size());
    out->homeN = h;
    for (std::string_view p : out->source) {
      PathPattern c;
      if (starts(p, "!")) {
        c.negative = true;
        p.remove_prefix(1);
      }
      std::string_view rest;
      bool expands = true;
      if (p == "~")
        rest = {};
      else if (starts(p, "~/"))
        rest = p.substr(1);
      else if (starts(p, "${HOME}"))
        rest = p.substr(7);
      else if (starts(p, "$HOME"))
        rest = p.substr(5);
      else
        expands = false;
      if (expands) {
        std::string& e = out->texts.emplace_back();
        e.reserve(home.size() + rest.size());
        e.append(home).append(rest);
        c.expanded = e;
      } else {
        c.expanded = p;
      }
      c.noSlash = c.expanded.find('/') == std::string_view::npos;
      c.anchored = !c.noSlash && (c.expanded[0] == '/' || c.expanded[0] == '~');
      c.star = starCode(c.expanded);
      c.lead = leadCode(c.expanded);
      c.at = std::uint32_t(out->views.size());
      piecesInto(c.expanded, out->views, c.at);
      c.n = std::uint32_t(out->views.size() - c.at);
      out->stars.resize(out->views.size());
      out->leads.resize(out->views.size());
      for (std::uint32_t i = c.at; i < out->views.size(); i++) {
        out->stars[i] = starCode(out->views[i]);
        out->leads[i] = leadCode(out->views[i]);
      }
      c.homeLead = true;
      for (std::uint32_t i = 0; i < c.n && i < h && c.homeLead; i++)
        c.homeLead = match(out->views[c.at + i], out->stars[c.at + i], out->leads[c.at + i], homeViews[i]);
      // What `named` asks of a one-component candidate, worked out ahead.
      auto component = [&](std::uint32_t k) {
        c.one = One::Match;
        c.oneView = out->views[c.at + k];
        c.oneStar = out->stars[c.at + k];
        c.oneLead = out->leads[c.at + k];
      };
      if (c.noSlash) {
        c.one = One::Match;
        c.oneView = c.expanded;
        c.oneStar = c.star;
        c.oneLead = c.lead;
      } else if (c.n == 0) {
        c.one = One::Always;
      } else if (c.anchored) {
        if (c.n == 1)
          c.homeLead && h >= 1 ? void(c.one = One::Always) : component(0);
        else if (!c.homeLead || c.n > h + 1)
          c.one = One::Never;
        else
          c.n <= h ? void(c.one = One::Always) : component(h);
      } else {
        c.n == 1 ? component(0) : void(c.one = One::Never);
      }
      if (!c.negative && c.one != One::Never) {
        char tail = tailCode(c.oneView, c.oneStar);
        if (c.one == One::Always || (!c.oneLead && !tail)) {
          out->anyOne = true;
        } else if (c.oneLead) {
          out->leadSet.add((unsigned char)c.oneLead);
        } else {
          out->tails = true;
          out->tailSet.add((unsigned char)tail);
        }
      }
      out->patterns.push_back(c);
    }
    return out;
  }

  Range candidatesOf(std::string_view word) {
    Range r{std::uint32_t(cands_.size()), 0};
    if (plainWord(word)) {
      Candidate c;
      c.one = true;
      c.first = (unsigned char)word.front();
      c.last = (unsigned char)word.back();
      c.parts = {std::uint32_t(views_.size()), 1};
      views_.push_back(word);
      cands_.push_back(c);
      r.n = 1;
      return r;
    }
    eachPath(word, [&](std::string_view p, bool decoded) {
      std::string_view e = expanded(p, decoded);
      Candidate c;
      c.absolute = starts(e, "/");
      c.parts = piecesOf(e);
      c.climbs = !c.absolute && e.find("..") != std::string_view::npos;
      c.one = !c.absolute && !c.climbs && c.parts.n == 1;
      if (c.one) {
        c.first = (unsigned char)views_[c.parts.at].front();
        c.last = (unsigned char)views_[c.parts.at].back();
      }
      if (c.climbs) {
        // The components of home, "/" and the candidate: home's own, then the candidate's, whose ".."
        // may drop home's. Without a ".." they are home's followed by `parts`, which `named` compares
        // in two steps instead.
        if (!homeCut_) {
          homeParts_ = piecesOf(home_);
          homeCut_ = true;
        }
        c.underHome.at = std::uint32_t(views_.size());
        for (std::uint32_t i = 0; i < homeParts_.n; i++) views_.push_back(views_[homeParts_.at + i]);
        piecesInto(e, views_, c.underHome.at);
        c.underHome.n = std::uint32_t(views_.size() - c.underHome.at);
      }
      cands_.push_back(c);
    });
    r.n = std::uint32_t(cands_.size() - r.at);
    return r;
  }

  // What `match` knows of a pattern ahead: 0 when it has no star; else its last byte lowered when that is
  // an ASCII literal (not a star, not NUL), which the last byte of a matching word must equal when ASCII;
  // else '*'.
  static char starCode(std::string_view pattern) {
    if (pattern.find('*') == std::string_view::npos) return 0;
    unsigned char last = (unsigned char)pattern.back();
    if (last == 0 || last >= 128 || last == '*') return '*';
    return char(lower(last));
  }

  // What `match` asks of the last byte of a word, when that is ASCII: for a pattern without a star, its
  // last byte lowered (when ASCII, not NUL); with a star, its star code unless that is '*'; else 0.
  static char tailCode(std::string_view pattern, char star) {
    if (star) return star == '*' ? 0 : star;
    if (pattern.empty()) return 0;
    unsigned char last = (unsigned char)pattern.back();
    return last == 0 || last >= 128 ? 0 : char(lower(last));
  }

  // `glob` for a pattern whose star and lead codes are known: a word whose first byte differs from the
  // pattern's leading literal is refused at once, without a star it is a comparison, and a word whose last
  // ASCII byte differs from the pattern's last literal is refused before the automaton is built.
  static bool match(std::string_view pattern, char star, char lead, std::string_view word) {
    if (lead && (word.empty() || char(lower(word[0])) != lead)) return false;
    if (!star) return iequal(pattern, word);
    if (star != '*' && !word.empty() && (unsigned char)word.back() < 128 && char(lower(word.back())) != star)
      return false;
    return glob(pattern, word);
  }

  bool beginsWith(Range word, const std::string_view* pat, const char* stars, const char* leads,
                  std::uint32_t n) const {
    if (word.n < n) return false;
    for (std::uint32_t i = 0; i < n; i++)
      if (!match(pat[i], stars[i], leads[i], views_[word.at + i])) return false;
    return true;
  }

  bool named(const Candidate& c, const PathPattern& p, const CompiledPaths& compiled) const {
    if (p.noSlash) {
      for (std::uint32_t i = 0; i < c.parts.n; i++)
        if (match(p.expanded, p.star, p.lead, views_[c.parts.at + i])) return true;
      return false;
    }
    const std::string_view* P = compiled.views.data() + p.at;
    const char* S = compiled.stars.data() + p.at;
    const char* L = compiled.leads.data() + p.at;
    if (p.anchored) {
      if (beginsWith(c.parts, P, S, L, p.n)) return true;
      if (c.absolute) return false;
      if (c.climbs) return beginsWith(c.underHome, P, S, L, p.n);
      // Home's components then the candidate's: the first part was compared when the pattern was compiled.
      const std::uint32_t h = compiled.homeN;
      if (!p.homeLead) return false;
      if (p.n <= h) return true;
      return beginsWith(c.parts, P + h, S + h, L + h, p.n - h);
    }
    for (std::uint32_t s = 0; s + p.n <= c.parts.n; s++) {
      bool all = true;
      for (std::uint32_t k = 0; k < p.n && all; k++) all = match(P[k], S[k], L[k], views_[c.parts.at + s + k]);
      if (all) return true;
    }
    return false;
  }

  // `named` for a one-component candidate.
  static bool namedOne(std::string_view w, const PathPattern& p) {
    if (p.one == One::Match) return match(p.oneView, p.oneStar, p.oneLead, w);
    return p.one == One::Always;
  }

  bool coveredBy(const CompiledPaths& compiled, Range cands) const {
    for (std::uint32_t ci = 0; ci < cands.n; ci++) {
      const Candidate& cand = cands_[cands.at + ci];
      // Named by some positive pattern and by no negative one.
      auto judged = [&](auto&& names) {
        bool pos = false;
        for (const auto& p : compiled.patterns) {
          if (p.negative) {
            if (names(p)) return false;
          } else if (!pos && names(p)) {
            pos = true;
          }
        }
        return pos;
      };
      if (cand.one) {
        if (!compiled.mayName(cand.first, cand.last)) continue;
        std::string_view w = views_[cand.parts.at];
        if (judged([&](const PathPattern& p) { return namedOne(w, p); })) return true;
      } else if (judged([&](const PathPattern& p) { return named(cand, p, compiled); })) {
        return true;
      }
    }
    return false;
  }
};

// `holds` and `held` for a command whose program base name is known.
bool holdsFor(const Pattern& p, command& c, std::string_view prog, const std::deque<command>& all) {
  if (c.words.empty() || p.w.empty()) return false;
  if (!token(p.w[0], prog)) return false;
  if (p.into) {
    const auto& into =
        (c.part && c.of >= 0 && std::size_t(c.of) < all.size()) ? all[std::size_t(c.of)].into : c.into;
    bool any = false;
    for (const auto& nm : into)
      if (token(*p.into, nm)) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  if (!c.tidied) {
    std::vector<std::string> t;
    t.reserve(c.words.size());
    t.push_back(tidy(prog));
    for (std::size_t i = 1; i < c.words.size(); i++) t.push_back(tidy(c.words[i]));
    c.tidied = std::move(t);
  }
  for (std::size_t a = 1; a < p.w.size(); a++) {
    bool any = false;
    for (const auto& tw : *c.tidied)
      if (token(p.w[a], tw)) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  return true;
}

// The lowered first bytes of the program names some positive pattern of a list may hold: every alternative
// for the program name refuses a name that does not begin with its leading ASCII literal (an option form
// begins with "-", which the name must too). `any` when some alternative may hold a name whatever it
// begins with.
struct ProgramLeads {
  bool any = false;
  ByteSet set;

  explicit ProgramLeads(const std::vector<Pattern>& ps) {
    for (const auto& p : ps) {
      if (p.Not || p.w.empty()) continue;
      for (const auto& a : p.w[0]) {
        unsigned char l = (unsigned char)leadCode(a);
        if (!l) any = true;
        set.add(l);
      }
    }
  }
  bool may(std::string_view prog) const {
    if (any) return true;
    if (prog.empty()) return false;
    return set.has(lower(prog[0]));
  }
};

bool heldFor(const std::vector<Pattern>& ps, command& c, std::string_view prog, const std::deque<command>& all) {
  bool pos = false;
  for (const auto& p : ps)
    if (!p.Not && holdsFor(p, c, prog, all)) {
      pos = true;
      break;
    }
  if (!pos) return false;
  for (const auto& p : ps)
    if (p.Not && holdsFor(p, c, prog, all)) return false;
  return true;
}

}  // namespace

bool covers(const std::vector<std::string>& patterns, std::string_view word, std::string_view home) {
  CheckCache cache(home);
  return cache.covers(cache.of(patterns), word);
}

bool holds(const Pattern& p, command& c, const std::deque<command>& all) {
  if (c.words.empty()) return false;
  return holdsFor(p, c, baseName(c.words[0]), all);
}

bool held(const std::vector<Pattern>& ps, command& c, const std::deque<command>& all) {
  return heldFor(ps, c, c.words.empty() ? std::string_view() : baseName(c.words[0]), all);
}

bool begins(const std::vector<std::string>& allowed, const command& c) {
  if (c.env) return false;
  if (c.words.size() < allowed.size()) return false;
  for (std::size_t i = 0; i < allowed.size(); i++)
    if (!iequal(allowed[i], c.words[i])) return false;
  return true;
}

namespace {

// Whether command `at` (program `prog`) reads or writes a path the compiled patterns name: its outputs,
// with level "none" its inputs, and its words, as far as the command writes, copies onto, or (with
// level "none") does not merely list them.
bool touches(const Rules& r, bool none, const CompiledPaths& ps, command& c, std::size_t at,
             std::string_view prog, const std::deque<command>& all, CheckCache& cache) {
  std::uint32_t slot = cache.base(at);
  for (const auto& o : c.outs)
    if (cache.covers(ps, slot++, o)) return true;
  if (none) {
    for (const auto& in : c.ins)
      if (cache.covers(ps, slot++, in)) return true;
  } else {
    slot += std::uint32_t(c.ins.size());
  }
  std::optional<bool> writes, uses;
  for (std::size_t i = 0; i < c.words.size(); i++, slot++) {
    if (c.skipped(i) || !cache.covers(ps, slot, c.words[i])) continue;
    if (!writes) writes = heldFor(r.writes, c, prog, all);
    if (*writes) return true;
    if (i + 1 == c.words.size() && !c.targeted) {
      if (std::find(r.copies.begin(), r.copies.end(), prog) != r.copies.end()) {
        std::size_t operands = 0;
        for (std::size_t k = 1; k < c.words.size(); k++)
          if (c.words[k].empty() || c.words[k][0] != '-') operands++;
        if (operands >= 2) return true;
      }
    }
    if (none) {
      if (!uses) uses = heldFor(r.uses, c, prog, all);
      if (!*uses) return true;
    }
  }
  return false;
}

Stop stopFor(const Rules& r, const std::string& title, const std::string& note, bool lock) {
  Stop s;
  s.Rule = title;
  s.Lock = lock;
  std::string& m = s.Message;
  m.reserve(r.head.size() + title.size() + note.size() + r.foot.size() + 9);
  m.append(r.head).append(": ").append(title).append(".\r\n");
  if (!note.empty()) m.append(note).append("\r\n");
  m.append(r.foot).append("\r\n");
  return s;
}

bool patternReadable(const Pattern& p) {
  if (p.w.empty()) return false;
  for (const auto& a : p.w)
    if (a.empty()) return false;
  return !(p.into && p.into->empty());
}

// Standard-input paths a shell can be given as its script.
bool readsStdin(const std::string& word) {
  if (starts(word, "<(")) return true;
  std::string t = tidy(word);
  if (t == "/dev/stdin" || t == "/dev/fd/0" || t == "/proc/self/fd/0" || t == "/proc/thread-self/fd/0")
    return true;
  auto p = pieces(t);
  return starts(t, "/") && p.size() == 4 && p[0] == "proc" && p[2] == "fd" && p[3] == "0";
}

}  // namespace
}  // namespace rules

// The rule set's JSON form. Decoded strictly: an unknown member anywhere fails.
void JsonFields(auto& f, Pattern& p) {
  f("w", p.w);
  f("into", p.into);
  f("not", p.Not);
}
void JsonFields(auto& f, CommandRule& c) {
  f("title", c.title);
  f("note", c.note);
  f("match", c.match);
  f("paths", c.paths);
}
void JsonFields(auto& f, FileRule& c) {
  f("title", c.title);
  f("note", c.note);
  f("level", c.level);
  f("paths", c.paths);
}
void JsonFields(auto& f, Lock& l) {
  f("title", l.title);
  f("note", l.note);
  f("allow", l.allow);
}
void JsonFields(auto& f, Rules& r) {
  f("head", r.head);
  f("foot", r.foot);
  f("commands", r.commands);
  f("files", r.files);
  f("writes", r.writes);
  f("uses", r.uses);
  f("copies", r.copies);
  f("lock", r.lock);
}

Result<std::shared_ptr<const Rules>> DecodeRules(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return fail(v.error());
  if (v->is_null()) return std::shared_ptr<const Rules>();
  auto r = std::make_shared<Rules>();
  json::DecodeOptions o;
  o.strict = true;
  auto ok = json::DecodeValue(*v, *r, o);
  if (!ok) return fail(ok.error());
  return std::shared_ptr<const Rules>(std::move(r));
}

bool readable(const Rules* r) {
  if (!r) return true;
  for (const auto& p : r->writes)
    if (!rules::patternReadable(p)) return false;
  for (const auto& p : r->uses)
    if (!rules::patternReadable(p)) return false;
  for (const auto& c : r->commands)
    for (const auto& p : c.match)
      if (!rules::patternReadable(p)) return false;
  for (const auto& f : r->files)
    if (f.level != "none" && f.level != "read") return false;
  if (r->lock)
    for (const auto& a : r->lock->allow)
      if (a.empty()) return false;
  return true;
}

std::optional<Stop> Check(const Rules* r, std::string_view kind, std::string_view text,
                          std::string_view home) {
  using namespace rules;
  if (!r) return std::nullopt;
  if (kind != "exec") {
    if (r->lock) return stopFor(*r, r->lock->title, r->lock->note, true);
    return std::nullopt;
  }
  ParsedLine parsed(text);
  if (!parsed) {
    Stop s;
    s.Message =
        r->head + ": This line is too long or too nested to check.\r\nSend it as shorter commands.\r\n";
    return s;
  }
  auto& cmds = *parsed;
  CheckCache cache(home);
  cache.take(cmds);
  const auto& list = cache.commands();
  const auto& progs = cache.progs();
  for (const auto& rule : r->commands) {
    // A rule without patterns or paths holds for no command.
    const CompiledPaths* ps = rule.paths.empty() ? nullptr : &cache.of(rule.paths);
    if (rule.match.empty() && !ps) continue;
    const ProgramLeads leads(rule.match);
    for (std::size_t i = 0; i < list.size(); i++) {
      command& c = *list[i];
      if ((leads.may(progs[i]) && heldFor(rule.match, c, progs[i], cmds)) ||
          (ps && touches(*r, false, *ps, c, i, progs[i], cmds, cache)))
        return stopFor(*r, rule.title, rule.note, false);
    }
  }
  for (const auto& rule : r->files) {
    if (rule.paths.empty()) continue;
    const CompiledPaths& ps = cache.of(rule.paths);
    const bool none = rule.level == "none";
    for (std::size_t i = 0; i < list.size(); i++)
      if (touches(*r, none, ps, *list[i], i, progs[i], cmds, cache))
        return stopFor(*r, rule.title, rule.note, false);
  }
  if (r->lock) {
    for (const command* cp : list) {
      const command& c = *cp;
      // Commands without words are checked too when they assign variables or write to files: both
      // change what later commands (which the lock allows) do.
      if (c.part || (c.words.empty() && !c.env && c.outs.empty())) continue;
      bool ok = false;
      for (const auto& a : r->lock->allow)
        if (begins(a, c)) {
          ok = true;
          break;
        }
      if (!ok) return stopFor(*r, r->lock->title, r->lock->note, true);
    }
  }
  return std::nullopt;
}

bool SendsScript(std::string_view text) {
  using namespace rules;
  auto parsed = parse(text);
  if (!parsed) return false;
  for (const auto& c : *parsed) {
    const auto& w = c.words;
    if (w.empty()) continue;
    std::string prog = runs(w);
    struct ScriptWrapper {
      std::string_view name, letters;
    };
    static constexpr ScriptWrapper kScriptWrappers[] = {{"sudo", "is"}, {"doas", "s"},  {"systemd-run", "S"},
                                                        {"run0", ""},   {"pkexec", ""}, {"chroot", ""}};
    const ScriptWrapper* sw = nullptr;
    for (const auto& s : kScriptWrappers)
      if (s.name == prog) sw = &s;
    if (sw) {
      bool inner = std::any_of(c.skip.begin(), c.skip.end(), [](bool b) { return b; });
      if (inner) continue;
      if (sw->letters.empty()) return true;
      for (std::size_t i = 1; i < w.size(); i++) {
        const auto& a = w[i];
        if (a == "--shell" || a == "--login") return true;
        if (a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
            a.find_first_of(sw->letters, 1) != std::string::npos)
          return true;
      }
      continue;
    }
    if (prog == "su") {
      if (!commandAt(w, 1)) return true;
      continue;
    }
    if (isShellName(prog)) {
      std::size_t k = operand(w, 1);
      auto at = commandAt(w, 1);
      if (at && *at < k) continue;
      // A script named by a path to standard input, or by a process substitution, is read from a stream
      // this check cannot see ahead of time: treated like no script operand at all.
      if (k >= w.size() || readsStdin(w[k])) return true;
      for (std::size_t i = 1; i < k; i++) {
        const auto& a = w[i];
        if (a.size() >= 2 && a[0] == '-' && a.find('s', 1) != std::string::npos &&
            std::all_of(a.begin() + 1, a.end(), [](char ch) { return isLetter(ch); }))
          return true;
      }
    }
  }
  return false;
}

}  // namespace vel
