/*
 * Quote walks the input rune by rune, escaping invalid bytes, quotes, backslashes and runes that
 * IsPrint rejects. The two timestamp functions break a time point into calendar fields, in local
 * time or UTC, and print them into a fixed buffer.
 */
#include "lib/base/text.h"

#include <utf8proc.h>

#include <cstdio>
#include <ctime>

#include "lib/base/utf8.h"

namespace vel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Writes the low `digits` hex digits, most significant first: v=0x1F with digits=4 gives 001f.
  for (int i = digits - 1; i >= 0; --i) out += kHex[v >> (4 * i) & 15];
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  // Controls, DEL, values past 0x10FFFF and surrogates are rejected before the category lookup;
  // the ASCII space is the one separator kept.
  if (r < 0x20 || r == 0x7f || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Rune r = utf8::Decode(s);
    if (!r.valid) {
      out += "\\x";
      // An invalid byte is escaped alone and decoding resumes at the next byte: a lone 0xff byte
      // becomes \xff.
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, r.width);
    s.remove_prefix(r.width);
    char32_t c = r.rune;
    // Quote and backslash are checked before IsPrint, which would otherwise keep them bare.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      out += bytes;
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7f) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; take the floor so a time just before a second boundary prints the earlier second.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatUTCMillis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // Milliseconds are floored first, so ms - secs stays in 0..999: 12.3456 s gives seconds 12 and
  // 345 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

}  // namespace vel
