// Word and path matching: glob patterns over words (`*` one or more name characters, `**` any run, `\*` a
// literal star), option alternatives, patterns over a command, path candidates of a word and the path
// patterns that name them, and the path test of a check (`touches`).
#include "daemon/rules/match.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "daemon/rules/bytes.h"

namespace vel::rules {
namespace {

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

// ---------------------------------------------------------------------------------------------------------
// Path patterns and word candidates of one check.

namespace {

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

// What `match` knows of a pattern's start: its first byte lowered when that is an ASCII literal
// (not a star, not a backslash, not NUL), which the first byte of a matching word must equal; else 0.
char leadCode(std::string_view pattern) {
  if (pattern.empty()) return 0;
  unsigned char first = (unsigned char)pattern[0];
  if (first == 0 || first >= 128 || first == '*' || first == '\\') return 0;
  return char(lower(first));
}

// What `match` knows of a pattern ahead: 0 when it has no star; else its last byte lowered when that is
// an ASCII literal (not a star, not NUL), which the last byte of a matching word must equal when ASCII;
// else '*'.
char starCode(std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) return 0;
  unsigned char last = (unsigned char)pattern.back();
  if (last == 0 || last >= 128 || last == '*') return '*';
  return char(lower(last));
}

// What `match` asks of the last byte of a word, when that is ASCII: for a pattern without a star, its
// last byte lowered (when ASCII, not NUL); with a star, its star code unless that is '*'; else 0.
char tailCode(std::string_view pattern, char star) {
  if (star) return star == '*' ? 0 : star;
  if (pattern.empty()) return 0;
  unsigned char last = (unsigned char)pattern.back();
  return last == 0 || last >= 128 ? 0 : char(lower(last));
}

// `glob` for a pattern whose star and lead codes are known: a word whose first byte differs from the
// pattern's leading literal is refused at once, without a star it is a comparison, and a word whose last
// ASCII byte differs from the pattern's last literal is refused before the automaton is built.
bool match(std::string_view pattern, char star, char lead, std::string_view word) {
  if (lead && (word.empty() || char(lower(word[0])) != lead)) return false;
  if (!star) return iequal(pattern, word);
  if (star != '*' && !word.empty() && (unsigned char)word.back() < 128 && char(lower(word.back())) != star)
    return false;
  return glob(pattern, word);
}

// `named` for a one-component candidate.
bool namedOne(std::string_view w, const PathPattern& p) {
  if (p.one == One::Match) return match(p.oneView, p.oneStar, p.oneLead, w);
  return p.one == One::Always;
}

}  // namespace

void CheckCache::take(Commands& cmds) {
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

bool CheckCache::covers(const CompiledPaths& compiled, std::uint32_t at, std::string_view word) {
  Range r = lists_->slots[at];
  if (r.n == kUnset) lists_->slots[at] = r = candidatesOf(word);
  if (r.n == 1) {
    // Most words are one component, most of which no pattern may name.
    const Candidate& c = cands_[r.at];
    if (c.one && !compiled.mayName(c.first, c.last)) return false;
  }
  return r.n != 0 && coveredBy(compiled, r);
}

bool CheckCache::covers(const CompiledPaths& compiled, std::string_view word) {
  Range r = candidatesOf(word);
  return r.n != 0 && coveredBy(compiled, r);
}

const CompiledPaths& CheckCache::of(const std::vector<std::string>& ps) {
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

// `w` with a leading "~" or $HOME replaced by home, as a view that lives as long as the cache.
std::string_view CheckCache::expanded(std::string_view w, bool owned) {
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

Range CheckCache::piecesOf(std::string_view path) {
  Range r{std::uint32_t(views_.size()), 0};
  piecesInto(path, views_, r.at);
  r.n = std::uint32_t(views_.size() - r.at);
  return r;
}

std::unique_ptr<CompiledPaths> CheckCache::compile(const std::vector<std::string>& ps) const {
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
        c.homeLead&& h >= 1 ? void(c.one = One::Always) : component(0);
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

Range CheckCache::candidatesOf(std::string_view word) {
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

bool CheckCache::beginsWith(Range word, const std::string_view* pat, const char* stars, const char* leads,
                            std::uint32_t n) const {
  if (word.n < n) return false;
  for (std::uint32_t i = 0; i < n; i++)
    if (!match(pat[i], stars[i], leads[i], views_[word.at + i])) return false;
  return true;
}

bool CheckCache::named(const Candidate& c, const PathPattern& p, const CompiledPaths& compiled) const {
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

bool CheckCache::coveredBy(const CompiledPaths& compiled, Range cands) const {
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

// ---------------------------------------------------------------------------------------------------------
// Patterns over commands.

namespace {

// `holds` and `held` for a command whose program base name is known.
bool holdsFor(const Pattern& p, command& c, std::string_view prog, const std::vector<std::string>& into) {
  if (c.words.empty() || p.w.empty()) return false;
  if (!token(p.w[0], prog)) return false;
  if (p.into) {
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

}  // namespace

ProgramLeads::ProgramLeads(const std::vector<Pattern>& ps) {
  for (const auto& p : ps) {
    if (p.Not || p.w.empty()) continue;
    for (const auto& a : p.w[0]) {
      unsigned char l = (unsigned char)leadCode(a);
      if (!l) any = true;
      set.add(l);
    }
  }
}

bool heldFor(const std::vector<Pattern>& ps, command& c, std::string_view prog,
             const std::vector<std::string>& into) {
  bool pos = false;
  for (const auto& p : ps)
    if (!p.Not && holdsFor(p, c, prog, into)) {
      pos = true;
      break;
    }
  if (!pos) return false;
  for (const auto& p : ps)
    if (p.Not && holdsFor(p, c, prog, into)) return false;
  return true;
}

bool covers(const std::vector<std::string>& patterns, std::string_view word, std::string_view home) {
  CheckCache cache(home);
  return cache.covers(cache.of(patterns), word);
}

bool holds(const Pattern& p, command& c, const std::deque<command>& all) {
  if (c.words.empty()) return false;
  return holdsFor(p, c, baseName(c.words[0]), receivers(c, all));
}

bool held(const std::vector<Pattern>& ps, command& c, const std::deque<command>& all) {
  return heldFor(ps, c, c.words.empty() ? std::string_view() : baseName(c.words[0]), receivers(c, all));
}

bool begins(const std::vector<std::string>& allowed, const command& c) {
  if (c.env) return false;
  if (c.words.size() < allowed.size()) return false;
  for (std::size_t i = 0; i < allowed.size(); i++)
    if (!iequal(allowed[i], c.words[i])) return false;
  return true;
}

bool touches(const Rules& r, bool none, const CompiledPaths& ps, command& c, std::size_t at,
             std::string_view prog, const std::vector<std::string>& into, CheckCache& cache) {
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
    if (!writes) writes = heldFor(r.writes, c, prog, into);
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
      if (!uses) uses = heldFor(r.uses, c, prog, into);
      if (!*uses) return true;
    }
  }
  return false;
}

}  // namespace vel::rules
