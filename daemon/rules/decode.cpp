// Word decoding that the text itself fixes, done as the shell does it before a word is used: $'…' escapes and
// brace expansion.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/rules/bytes.h"
#include "daemon/rules/reader.h"

namespace vel::rules {
namespace {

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

}  // namespace

std::size_t ansiString(std::string_view t, std::size_t j, std::string& out, bool quoteEnds) {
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

std::string echoString(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    static constexpr std::string_view kLetters = "\\abefnrtv", kBytes = "\\\a\b\x1b\f\n\r\t\v";
    if (auto k = kLetters.find(c); k != std::string_view::npos) {
      out.push_back(kBytes[k]);
    } else if (c == 'c') {
      break;
    } else if (c >= '0' && c <= '7') {
      // "\0" takes up to three more digits; "\N" up to two more.
      unsigned v = unsigned(c - '0');
      const std::size_t max = c == '0' ? 3 : 2;
      for (std::size_t k = 0; k < max && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; k++)
        v = v * 8 + unsigned(s[++i] - '0');
      out.push_back(char(v & 0xFF));
    } else if (c == 'x' && i + 1 < s.size() && hexValue(s[i + 1]) >= 0) {
      int v = hexValue(s[++i]);
      if (i + 1 < s.size() && hexValue(s[i + 1]) >= 0) v = v * 16 + hexValue(s[++i]);
      out.push_back(char(v));
    } else {
      out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Brace expansion of one word, as the shell does it before any other expansion.

namespace {

struct BraceLimit {
  std::size_t maxResults;
  std::size_t* scanned;
};

// A word during expansion, as pieces of text that stay where they are (the written word, the alternatives
// of its braces, the items of a sequence) with their quoted flags ('1' quoted), so that no level of the
// expansion copies the whole word; only the finished words are put together.
//
// Every brace pair the expansion finds lies inside one piece: the part of a word an expansion goes on
// scanning is the chosen alternative followed by what came after the brace, and an alternative holds
// whole pairs only (it lies between commas at the brace's own level), so a "{" in it or in what follows
// it closes in the same piece, or nowhere.
struct Segment {
  std::string_view b, q;
};

// The matching unquoted "}" for the "{" at i, or npos.
std::size_t braceClose(std::string_view b, std::string_view q, std::size_t i) {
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

void braceExpand(const std::vector<Segment>& w, std::size_t from, std::vector<std::string>& out,
                 const BraceLimit& limit) {
  std::size_t size = 0;
  for (const auto& g : w) size += g.b.size();
  charge(limit.scanned, size + 1);
  std::size_t base = 0;  // where segment `si` begins in the word
  for (std::size_t si = 0; si < w.size(); base += w[si].b.size(), si++) {
    const std::string_view b = w[si].b, q = w[si].q;
    for (std::size_t i = from > base ? from - base : 0; i < b.size(); i++) {
      if (q[i] == '1' || b[i] != '{') continue;
      std::size_t j = braceClose(b, q, i);
      if (j == std::string::npos) continue;
      // ${…} is a parameter, not a brace expression; the "$" may end the segment before this one.
      const bool dollar =
          i > 0 ? (b[i - 1] == '$' && q[i - 1] == '0')
                : (si > 0 && !w[si - 1].b.empty() && w[si - 1].b.back() == '$' && w[si - 1].q.back() == '0');
      if (dollar) {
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
      std::vector<std::string> items, flags;
      std::vector<Segment> pieces;
      if (!alts.empty()) {
        alts.emplace_back(s, j);
        for (auto [x, y] : alts) pieces.push_back({b.substr(x, y - x), q.substr(x, y - x)});
      } else {
        const bool plain = q.substr(i + 1, j - i - 1).find_first_not_of('0') == std::string_view::npos;
        if (!plain || !sequence(b.substr(i + 1, j - i - 1), items, limit.maxResults)) continue;
        flags.reserve(items.size());
        for (const auto& it : items) {
          flags.emplace_back(it.size(), '0');
          pieces.push_back({it, flags.back()});
        }
      }
      // The word with the brace replaced by each piece in turn: what comes before it, the piece, and what
      // follows it; the expansion goes on from the piece.
      std::vector<Segment> next(w.begin(), w.begin() + long(si));
      next.push_back({b.substr(0, i), q.substr(0, i)});
      const std::size_t at = next.size();
      next.emplace_back();
      next.push_back({b.substr(j + 1), q.substr(j + 1)});
      next.insert(next.end(), w.begin() + long(si) + 1, w.end());
      for (const auto& piece : pieces) {
        next[at] = piece;
        braceExpand(next, base + i, out, limit);
        if (out.size() > limit.maxResults) throw TooMuch{};
      }
      return;
    }
  }
  std::string& word = out.emplace_back();
  word.reserve(size);
  for (const auto& g : w) word.append(g.b);
  if (out.size() > limit.maxResults) throw TooMuch{};
}

}  // namespace

void expandPiece(const std::string& buf, const std::vector<Span>& spans, const Piece& w,
                 std::vector<std::string>& out, std::size_t* scanned) {
  if (!w.braces) {
    out.emplace_back(buf.data() + w.at, w.len);
    return;
  }
  // The quoted flags of the word's bytes, in a buffer this thread keeps unless it grew large.
  thread_local std::string q;
  q.assign(w.len, '0');
  for (std::uint32_t k = w.q0; k < w.q1; k++)
    for (std::uint32_t x = std::max(spans[k].at, w.at); x < std::min(spans[k].end, w.at + w.len); x++)
      q[x - w.at] = '1';
  struct Release {
    ~Release() {
      if (q.capacity() > (std::size_t(1) << 12)) std::string().swap(q);
    }
  } release;
  std::vector<std::string> results;
  braceExpand({{std::string_view(buf).substr(w.at, w.len), q}}, 0, results, BraceLimit{kMaxWords, scanned});
  for (auto& r : results) {
    // An unquoted empty result is removed, as the shell removes unquoted empty words.
    if (!r.empty() || w.quoted) out.push_back(std::move(r));
  }
  if (out.size() > kMaxWords) throw TooMuch{};
}

}  // namespace vel::rules
