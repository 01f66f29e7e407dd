// The shell command reader's insides, shared by the walk (reader.cpp), the word decoding (decode.cpp) and
// the unwrapping of wrappers (unwrap.cpp), which reads the texts it finds through the same reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rules/internal.h"

namespace vel::rules {

// Raised when a limit is passed; `parse` turns any exception into "not ok".
struct TooMuch {};

// Adds `bytes` to a scanned-byte count, raising TooMuch past the limit.
inline void charge(std::size_t* scanned, std::size_t bytes) {
  *scanned += bytes;
  if (*scanned > kMaxScanned) throw TooMuch{};
}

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

// Decodes $'…' text as the shell does (a NUL ends the string) from just after "$'"; returns the position
// after the closing quote (or the text's end). With `quoteEnds` false the whole text is decoded (as printf
// and echo -e decode their text).
std::size_t ansiString(std::string_view t, std::size_t j, std::string& out, bool quoteEnds = true);

// What echo prints for text with backslash escapes (echo -e, and dash's echo always): "\\", "\a" … "\v",
// "\e", octal "\0NNN" and "\NNN", hexadecimal "\xHH"; "\c" ends the output; other backslashes stay.
std::string echoString(std::string_view s);

// Appends the words a written word becomes after brace expansion (usually just itself), charging the
// expansion's work to `scanned`.
void expandPiece(const std::string& buf, const std::vector<Span>& spans, const Piece& w,
                 std::vector<std::string>& out, std::size_t* scanned);

// Shell keywords, removed at the start of a command.
bool isKeyword(std::string_view w);

// The shells that may read a text, which decides how "((" where a command starts and "time" are read: bash
// (and ksh and zsh) read an arithmetic command up to the matching "))" and take "time" as a reserved word
// that times the pipeline after it; dash, which is sh here, has neither: it reads two nested subshells,
// whose commands run, and runs the program time. A text that either may read (sh, whichever shell it is,
// or su's login shell) is read both ways.
enum class Dialect : unsigned char { Bash = 1, Dash = 2, Either = 3 };

inline bool reads(Dialect d, Dialect as) {
  return ((unsigned char)d & (unsigned char)as) != 0;
}

// The dialect of the text handed to the shell `name` by a text of dialect `current` (`source` and "." read
// in the current shell).
Dialect shellDialect(std::string_view name, Dialect current);

// What a command runs: its program's name, except that runuser without a user option runs su. A view into
// `words` (or a literal).
std::string_view runsView(const std::vector<std::string>& words);

// The substitution texts found in a text, in the order found: views of the text, or texts of their own (a
// backquote's, whose escapes are removed). The text read must outlive the views.
struct Subs {
  std::vector<std::string_view> texts;
  std::deque<std::string> owned;

  void add(std::string_view text) { texts.push_back(text); }
  void own(std::string&& text) { texts.push_back(owned.emplace_back(std::move(text))); }
  bool empty() const { return texts.empty(); }
  void clear() {
    texts.clear();
    owned.clear();
  }
};

// One parse: the list of commands it records and the counts its limits apply to.
class Reader {
 public:
  explicit Reader(Commands& out) : list(out) {}
  Commands& list;  // filled in place: the caller's list is the result

  // Appends the commands of one text of dialect `d`, read at `depth` with `names` handed in as the receivers
  // of its commands' output.
  void read(std::string_view text, int depth, const std::vector<std::string>& names, Dialect d);
  // Unwraps command `c` (of depth `depth`, read from a text of dialect `d`): records its inner commands as
  // parts and reads the texts it hands to a shell; returns the parts' positions in the list.
  std::vector<std::size_t> inside(std::size_t c, int depth, Dialect d);

 private:
  friend class TextRead;
  friend class ListScan;

  std::size_t counted_ = 0;  // words
  std::size_t scanned_ = 0;  // bytes

  void countWords(std::size_t n) {
    counted_ += n;
    if (counted_ > kMaxWords) throw TooMuch{};
  }
  void keep(command& c);
  std::size_t matchScan(std::string_view t, std::size_t p, std::size_t end);
  std::size_t listEnd(std::string_view t, std::size_t p, std::size_t end, Dialect d, bool* cased = nullptr,
                      bool later = false);
  std::size_t arithmeticEnd(std::string_view t, std::size_t i, std::size_t end, Dialect d);
  std::size_t pairEnd(std::string_view t, std::size_t p, std::size_t end, Dialect d);
  std::size_t expandedEnd(std::string_view t, std::size_t p, std::size_t end, Dialect d);
  std::size_t doubleQuotedEnd(std::string_view t, std::size_t i, std::size_t end, Dialect d);
  std::size_t dollarParen(std::string_view t, std::size_t i, std::size_t end, Dialect d, Subs& out,
                          bool later = false);
  void substitutions(std::string_view t, std::size_t a, std::size_t b, Dialect d, Subs& out,
                     bool later = false);
  std::vector<std::string> namesOf(std::size_t c, const std::vector<std::size_t>& inner);
  std::vector<std::size_t> nest(std::size_t c, const std::vector<std::string>& words, std::size_t from,
                                int depth, Dialect d);
  void readText(std::string_view text, int depth, Dialect d) { read(text, depth + 1, {}, d); }
};

// Reads `text` into `out`, which must be empty; false (and `out` emptied) when the text exceeds the limits
// or cannot be read.
bool parseInto(std::string_view text, Commands& out);

}  // namespace vel::rules
