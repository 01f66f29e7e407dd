// Display text for discovered services: `Clean`, control-character removal and HTML character references.
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "daemon/discovery/discovery.h"
#include "lib/base/utf8.h"

namespace vel::daemon {

namespace {

struct NamedReference {
  const char* name;
  const char* value;
};
struct NumericReplacement {
  char32_t from;
  char32_t to;
};
#include "daemon/discovery/entities.inc"

bool isControlOrFormat(char32_t r) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF;
}

// Unicode White_Space: the separators (Zs, Zl, Zp) and the controls U+0009..U+000D and U+0085.
bool isSpace(char32_t r) {
  if ((r >= 0x09 && r <= 0x0D) || r == 0x85) return true;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto r = utf8::Decode(s);
    out.push_back(r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t r : s) utf8::Append(out, r);
  return out;
}

std::u32string trimSpace(const std::u32string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isSpace(s[a])) ++a;
  while (b > a && isSpace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

const NamedReference* findNamed(std::string_view name) {
  auto* begin = std::begin(kNamedReferences);
  auto* end = std::end(kNamedReferences);
  auto* it = std::lower_bound(begin, end, name, [](const NamedReference& r, std::string_view n) {
    return std::string_view(r.name) < n;
  });
  if (it != end && std::string_view(it->name) == name) return it;
  return nullptr;
}

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The decoded reference at text (which starts after "&"); `used` is how many bytes after "&" it took. False
// when there is no reference there.
bool reference(std::string_view text, std::string& out, size_t& used) {
  if (text.empty()) return false;
  if (text[0] == '#') {
    bool hex = text.size() > 1 && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 1, i = start;
    while (i < text.size() && isDigit(text[i], hex)) ++i;
    if (i == start) return false;
    // The value saturates: anything beyond U+10FFFF is replaced the same way.
    uint64_t v = 0;
    for (size_t k = start; k < i; ++k) {
      char c = text[k];
      uint64_t d = c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>((c | 0x20) - 'a' + 10);
      v = std::min<uint64_t>(v * (hex ? 16 : 10) + d, 0x110000);
    }
    if (i < text.size() && text[i] == ';') ++i;
    used = i;
    auto num = static_cast<char32_t>(v);
    for (const auto& r : kNumericReplacements) {
      if (r.from == num) {
        utf8::Append(out, r.to);
        return true;
      }
    }
    if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
      utf8::Append(out, utf8::kRuneError);
      return true;
    }
    if (std::find(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints), num) !=
        std::end(kDroppedCodePoints)) {
      return true;
    }
    utf8::Append(out, num);
    return true;
  }
  // A name: up to 32 characters other than tab, line feed, form feed, space, "<", "&", "#" and ";", then an
  // optional ";". The whole name when it is a reference, else its longest prefix of two or more characters
  // that is one (the legacy references without ";"), else nothing.
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < 32) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';')
      break;
    i += utf8::Decode(text.substr(i)).width;
    ++chars;
  }
  if (i == 0) return false;
  size_t len = i < text.size() && text[i] == ';' ? i + 1 : i;
  if (const auto* r = findNamed(text.substr(0, len))) {
    out += r->value;
    used = len;
    return true;
  }
  for (size_t k = len - 1; k > 1; --k) {
    if (const auto* r = findNamed(text.substr(0, k))) {
      out += r->value;
      used = k;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string UnescapeHTML(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t used = 0;
    if (reference(text.substr(amp + 1), out, used)) {
      i = amp + 1 + used;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

std::string withoutControls(std::string_view text) {
  std::u32string s = decode(text);
  std::erase_if(s, isControlOrFormat);
  return encode(s);
}

std::string Clean(std::string_view text) {
  std::u32string in = decode(text), spaced;
  bool space = false;
  for (char32_t r : in) {
    if (isSpace(r)) {
      space = true;
      continue;
    }
    if (space && !spaced.empty()) spaced.push_back(U' ');
    space = false;
    spaced.push_back(r);
  }
  std::erase_if(spaced, isControlOrFormat);
  if (spaced.size() > kMaxNameLength) spaced.resize(kMaxNameLength);
  return encode(trimSpace(spaced));
}

}  // namespace vel::daemon
