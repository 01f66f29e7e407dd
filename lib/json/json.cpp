/*
 * Parses JSON text into a shared document, reads values out of it, and writes JSON back out.
 * Parser checks the grammar, the UTF-8 and the limits, and records a preorder table of the
 * non-empty containers (end offset, child count, index just past the subtree). Finish copies the
 * text and returns a root Value. A Value is a pair of offsets into that document: its begin, and
 * an aux word holding a scalar's end or a container's table index. Access walks a container's
 * children using the table to jump over nested containers without rescanning them. Name lookups
 * prefer an exact match over a case-folded one, and find and members cache their results in a
 * per-document store made on first use; Writer builds output text with comma tracking, quoting and
 * float formatting.
 */
#include "lib/json/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace vel::json {

// ---- documents ----

namespace detail {

// Caches results that find and members hand out by pointer or reference, keyed by source offset.
// The shown code never erases an entry, and unordered_map keeps element addresses across rehashes,
// so those pointers last as long as the document. mu guards both maps.
struct Doc::Kept {
  std::mutex mu;
  std::unordered_map<uint32_t, std::vector<Member>> members;  // by the object's offset
  std::unordered_map<uint32_t, Value> found;                  // by the value's offset
};

// The cache store belongs to the document and goes with it.
Doc::~Doc() {
  delete kept.load(std::memory_order_acquire);
}

// Creates the store on first use without a lock. When two threads race, the compare-exchange lets
// one pointer win; the loser's fresh store is freed by its unique_ptr and it returns the winner's,
// so every caller sees the same store.
Doc::Kept& Doc::keep() {
  Kept* k = kept.load(std::memory_order_acquire);
  if (k) return *k;
  auto fresh = std::make_unique<Kept>();
  if (kept.compare_exchange_strong(k, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *k;
}

}  // namespace detail

namespace {

using detail::Doc;
using detail::Node;
using detail::Walk;

// Only non-empty containers get a table entry, so an empty one has no index to point at.
constexpr uint32_t kNoNode = 0x7fffffff;  // Value::kNoNode: an empty array or object

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The scanners below read the source of a document that parsed, so every literal is complete; the source
// string's terminating zero stops the white space scan at its end.
uint32_t SkipSpace(const char* s, uint32_t p) {
  while (IsSpace(s[p])) ++p;
  return p;
}

// The end of the string literal whose opening quote is at p: the first quote after it that is not escaped,
// that is, preceded by an even run of backslashes.
uint32_t StringEnd(const char* s, uint32_t p) {
  const char* body = s + p + 1;
  const char* q = body;
  for (;;) {
    // Unbounded search: the literal is known to close before the end of the source.
    q = static_cast<const char*>(rawmemchr(q, '"'));
    const char* b = q;
    while (b > body && b[-1] == '\\') --b;
    // Example: for the body a\"b" the first quote has one backslash before it (odd, so escaped)
    // and is passed over; the second has none and ends the literal. The result is one past the
    // closing quote.
    if ((q - b) % 2 == 0) return static_cast<uint32_t>(q - s + 1);
    ++q;
  }
}

// One past the scalar at p: true and null are 4 bytes, false is 5, a string ends at its closing
// quote, and a number runs over its character set.
uint32_t ScalarEnd(const char* s, uint32_t p) {
  switch (s[p]) {
    case '"':
      return StringEnd(s, p);
    case 't':
    case 'n':
      return p + 4;
    case 'f':
      return p + 5;
    default:
      while ((s[p] >= '0' && s[p] <= '9') || s[p] == '-' || s[p] == '+' || s[p] == '.' || s[p] == 'e' ||
             s[p] == 'E') {
        ++p;
      }
      return p;
  }
}

// The value whose text starts at p, a child of the container being walked: sets its aux word and returns
// its end.
uint32_t TakeValue(const Doc& d, Walk& w, uint32_t p, uint32_t& aux) {
  const char* s = d.src.data();
  char c = s[p];
  if (c == '[' || c == '{') {
    uint32_t q = SkipSpace(s, p + 1);
    // An empty container has no table entry, so the walk's next_node is not consumed.
    if (s[q] == (c == '[' ? ']' : '}')) {
      aux = kNoNode;
      return q + 1;
    }
    // In preorder, the next unclaimed entry belongs to this child; jumping to n.next skips its
    // descendants' entries. For [[1],[2]], the walk starts at node 1 for [1], whose next is 2, the
    // entry of [2].
    aux = w.next_node;
    const Node& n = d.nodes[aux];
    w.next_node = n.next;
    return n.end;
  }
  aux = ScalarEnd(s, p);
  return aux;
}

// Steps past the white space and separator after a child that ended at `end`, when another follows.
void StepOver(const Doc& d, Walk& w, uint32_t end) {
  // For "1 , 2": skips the space after 1, steps past the comma and skips again, landing on 2.
  // After the last child pos stays put, since it would otherwise fall on the closing bracket.
  if (--w.left > 0) w.pos = SkipSpace(d.src.data(), SkipSpace(d.src.data(), end) + 1);
}

// Reads four hex digits at `at`, e.g. "00e9" gives 233; returns -1 when fewer than four remain or
// any is not hex.
int Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// True when the body of a string literal (between its quotes) decodes to itself: no escape, valid UTF-8.
bool Plain(std::string_view b) {
  // Only a backslash stops an ASCII run here; a literal that parsed holds no control bytes.
  for (size_t i = 0; i < b.size();) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      if (c == '\\') return false;
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(b.substr(i));
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

// Decodes the body of a valid string literal with Go's rules: invalid UTF-8 and unpaired surrogate escapes
// become U+FFFD.
void DecodeBody(std::string_view b, std::string& out) {
  // Clears out first, so a caller's scratch string can be reused across calls.
  out.clear();
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '\\') {
      // A valid literal never ends in a lone backslash, so the escaped byte exists.
      char e = b[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // The parser checked the four hex digits, so Hex4 does not return -1 here.
          char32_t r = static_cast<char32_t>(Hex4(b, i));
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low surrogate makes one rune; anything else is U+FFFD.
            if (r < 0xDC00 && i + 1 < b.size() && b[i] == '\\' && b[i + 1] == 'u') {
              int lo = Hex4(b, i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                utf8::Append(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00));
                i += 6;
                break;
              }
            }
            // A lone low surrogate, or a high one not followed by an escaped low one, becomes
            // U+FFFD; a following escape is then decoded on its own.
            r = utf8::kRuneError;
          }
          utf8::Append(out, r);
          break;
        }
        default:  // " \ /
          out += e;
      }
      continue;
    }
    if (c < 0x80) {
      // Copies a whole run of plain ASCII at once instead of byte by byte.
      size_t j = i + 1;
      while (j < b.size() && static_cast<unsigned char>(b[j]) < 0x80 && b[j] != '\\') ++j;
      out.append(b.substr(i, j - i));
      i = j;
      continue;
    }
    utf8::Rune r = utf8::Decode(b.substr(i));
    if (r.valid) {
      out.append(b.substr(i, r.width));
    } else {
      utf8::Append(out, utf8::kRuneError);
    }
    i += r.width;
  }
}

// The decoded text of the string literal at [begin, end): a view of the source when it decodes to itself,
// else decoded into `scratch`.
std::string_view StringText(const char* s, uint32_t begin, uint32_t end, std::string& scratch) {
  // The body leaves out both quotes. The returned view points into the source or into scratch, so
  // it lasts only until scratch changes.
  std::string_view body(s + begin + 1, end - begin - 2);
  if (Plain(body)) return body;
  DecodeBody(body, scratch);
  return scratch;
}

}  // namespace

namespace detail {

// The walks over a container's children, for the iterators and lookups.
struct Access {
  static const Doc& doc(const Value& v) { return *v.doc_; }

  // Positions a walk at the first child of the array or object v.
  static Walk Start(const Value& v) {
    // An empty container returns the default walk, which the iterators treat as having no
    // children.
    Walk w;
    if (v.aux_ == kNoNode) return w;
    const Doc& d = *v.doc_;
    w.left = d.nodes[v.aux_].count;
    // Preorder puts a container's first descendant entry right after its own.
    w.next_node = v.aux_ + 1;
    w.pos = SkipSpace(d.src.data(), v.begin_ + 1);
    return w;
  }

  // The next element of an array walk into `cur` (same document).
  static void NextItem(Walk& w, Value& cur) {
    const Doc& d = *cur.doc_;
    uint32_t aux = 0;
    cur.begin_ = w.pos;
    uint32_t end = TakeValue(d, w, w.pos, aux);
    cur.aux_ = aux;
    StepOver(d, w, end);
  }

  // The next member of an object walk: its name's literal and its value.
  static void NextMember(Walk& w, uint32_t& name_begin, uint32_t& name_end, Value& cur) {
    const Doc& d = *cur.doc_;
    const char* s = d.src.data();
    name_begin = w.pos;
    name_end = StringEnd(s, w.pos);
    // The name literal, then optional space, the colon, and more space before the value.
    uint32_t p = SkipSpace(s, SkipSpace(s, name_end) + 1);  // past the colon
    uint32_t aux = 0;
    cur.begin_ = p;
    uint32_t end = TakeValue(d, w, p, aux);
    cur.aux_ = aux;
    StepOver(d, w, end);
  }

  static void NextEntry(Walk& w, Entry& e) { NextMember(w, e.name_begin_, e.name_end_, e.value_); }

  static std::string_view NameOf(const Entry& e, std::string& scratch) {
    return StringText(e.value_.doc_->src.data(), e.name_begin_, e.name_end_, scratch);
  }

  // Marks the result owned_ after calling Retain on the document, unlike the cursors built with
  // Held alone.
  static Value Make(Doc* d, uint32_t begin, uint32_t aux) {
    Value v = Value::Held(d, begin, aux);
    Retain(d);
    v.owned_ = 1;
    return v;
  }
};

}  // namespace detail

using detail::Access;

bool Value::boolean() const {
  // Checks only the first byte, so null and any value not starting with t give false.
  return doc_ && doc_->src[begin_] == 't';
}

// One past the value. Scalars keep their end in aux_; an empty container's end is found again,
// e.g. "[ ]" at 0 gives SkipSpace to 2, plus 1 is 3.
size_t Value::end_offset() const {
  if (!doc_) return 0;
  char c = doc_->src[begin_];
  if (c != '[' && c != '{') return aux_;
  if (aux_ == kNoNode) return SkipSpace(src(), begin_ + 1) + 1;
  return doc_->nodes[aux_].end;
}

std::string_view Value::raw() const {
  if (!doc_) return {};
  return std::string_view(src() + begin_, end_offset() - begin_);
}

// A string gives its decoded text and a number its source digits; other types give an empty
// string.
std::string Value::str() const {
  switch (type()) {
    case Type::kString: {
      std::string out;
      std::string_view body(src() + begin_ + 1, aux_ - begin_ - 2);
      if (Plain(body)) return std::string(body);
      DecodeBody(body, out);
      return out;
    }
    case Type::kNumber:
      return std::string(raw());
    default:
      return {};
  }
}

size_t Value::size() const {
  Type t = type();
  if ((t != Type::kArray && t != Type::kObject) || aux_ == kNoNode) return 0;
  return doc_->nodes[aux_].count;
}

// A non-array yields an empty range instead of failing.
Items Value::items() const {
  return Items(is_array() ? *this : Value());
}

Entries Value::entries() const {
  return Entries(is_object() ? *this : Value());
}

// Loads the first element before returning, so cur_ already holds it; an iterator with done_ set
// is the end.
Items::iterator Items::begin() const {
  iterator it;
  if (array_.absent()) return it;
  it.cur_ = array_;
  it.walk_ = Access::Start(array_);
  it.done_ = false;
  it.next();
  return it;
}

// done_ is set only when asked for an element past the last one, so the last element is still
// seen.
void Items::iterator::next() {
  if (walk_.left == 0) {
    done_ = true;
    return;
  }
  Access::NextItem(walk_, cur_);
}

Entries::iterator Entries::begin() const {
  iterator it;
  if (object_.absent()) return it;
  it.cur_.value_ = object_;
  it.walk_ = Access::Start(object_);
  it.done_ = false;
  it.next();
  return it;
}

void Entries::iterator::next() {
  if (walk_.left == 0) {
    done_ = true;
    return;
  }
  Access::NextEntry(walk_, cur_);
}

// When the view points at scratch, the name was decoded; otherwise it is copied from the source.
std::string Entry::name() const {
  std::string scratch;
  std::string_view n = Access::NameOf(*this, scratch);
  if (n.data() == scratch.data()) return scratch;
  return std::string(n);
}

// Reads every member. Later exact matches replace earlier ones, and a case-folded match counts
// only while no exact one has been seen. For {"A":1,"a":2,"A":3}, looking up "a" finds 2; looking
// up "b" finds nothing.
bool Value::lookup(std::string_view name, uint32_t& begin, uint32_t& aux) const {
  if (!is_object() || aux_ == kNoNode) return false;
  Walk w = Access::Start(*this);
  // A non-owning cursor: *this keeps the document alive for the walk.
  Value cur = Held(doc_, 0, 0);
  std::string scratch;
  bool exact = false, folded = false;
  while (w.left > 0) {
    uint32_t nb = 0, ne = 0;
    Access::NextMember(w, nb, ne, cur);
    std::string_view n = StringText(src(), nb, ne, scratch);
    if (n == name) {
      exact = true;
    } else if (exact || !EqualFold(n, name)) {
      continue;
    } else {
      folded = true;
    }
    begin = cur.begin_;
    aux = cur.aux_;
  }
  return exact || folded;
}

bool Value::has(std::string_view name) const {
  uint32_t b = 0, a = 0;
  return lookup(name, b, a);
}

Value Value::operator[](std::string_view name) const {
  uint32_t b = 0, a = 0;
  if (!lookup(name, b, a)) return Value();
  return Access::Make(doc_, b, a);
}

// The cached Value lives until the document does; since try_emplace keeps the first entry,
// repeated lookups of the same member return the same pointer.
const Value* Value::find(std::string_view name) const {
  uint32_t b = 0, a = 0;
  if (!lookup(name, b, a)) return nullptr;
  Doc::Kept& k = doc_->keep();
  std::lock_guard lk(k.mu);
  return &k.found.try_emplace(b, Held(doc_, b, a)).first->second;
}

// Built once per object, keyed by its begin offset, under the lock; later calls return the same
// list. Each member's value is an unowned cursor into the document, and its name is decoded.
const std::vector<Member>& Value::members() const {
  static const std::vector<Member> none;
  if (!is_object() || aux_ == kNoNode) return none;
  Doc::Kept& k = doc_->keep();
  std::lock_guard lk(k.mu);
  auto [it, fresh] = k.members.try_emplace(begin_);
  if (fresh) {
    std::vector<Member>& list = it->second;
    list.reserve(size());
    Walk w = Access::Start(*this);
    while (w.left > 0) {
      Member& m = list.emplace_back();
      m.value = Held(doc_, 0, 0);
      uint32_t nb = 0, ne = 0;
      Access::NextMember(w, nb, ne, m.value);
      std::string scratch;
      m.name = std::string(StringText(src(), nb, ne, scratch));
    }
  }
  return it->second;
}

// Walks i + 1 children from the start, so its cost grows with i; the result owns a reference to
// the document.
Value Value::operator[](size_t i) const {
  if (!is_array() || i >= size()) return Value();
  Walk w = Access::Start(*this);
  Value cur = Held(doc_, 0, 0);
  for (size_t k = 0; k <= i; ++k) Access::NextItem(w, cur);
  return Access::Make(doc_, cur.begin_, cur.aux_);
}

std::string_view Value::kind() const {
  switch (type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

namespace {

// Go's integer syntax for numbers decoded into integers: no fraction, no exponent.
bool IntegerLiteral(std::string_view s) {
  // "-12" passes; "-", "1.0" and "1e3" do not.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

// The error of a value read as a number of a kind it is not; kept out of the readers' common path.
[[gnu::cold, gnu::noinline]] Error NotA(const Value& v, std::string_view what) {
  // For example, "json: number 1.5 is not a 64-bit integer".
  return Error("json: " + std::string(v.kind()) + " " + v.str() + " is not " + std::string(what), kType);
}

}  // namespace

Result<int64_t> Value::int64() const {
  int64_t x = 0;
  if (is_number()) {
    std::string_view t(src() + begin_, aux_ - begin_);
    if (IntegerLiteral(t)) {
      // Overflow, as with 9223372036854775808, makes from_chars report out of range, which fails.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (ec == std::errc() && p == t.data() + t.size()) return x;
    }
  }
  return fail(NotA(*this, "a 64-bit integer"));
}

Result<uint64_t> Value::uint64() const {
  uint64_t x = 0;
  if (is_number()) {
    std::string_view t(src() + begin_, aux_ - begin_);
    // A leading minus is refused even for "-0".
    if (IntegerLiteral(t) && t[0] != '-') {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (ec == std::errc() && p == t.data() + t.size()) return x;
    }
  }
  return fail(NotA(*this, "an unsigned 64-bit integer"));
}

Result<double> Value::float64() const {
  double d = 0;
  if (is_number()) {
    std::string_view t(src() + begin_, aux_ - begin_);
    // An exponent beyond double's range, such as 1e400, is reported out of range and fails.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc() && p == t.data() + t.size()) return d;
  }
  return fail(NotA(*this, "a float64"));
}

// ---- names ----

namespace {

// utf8proc's simple mappings give one rune for one rune.
char32_t FoldLower(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
char32_t FoldUpper(char32_t r) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

bool RuneFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  // Both ASCII: only A to Z are folded, without a library call.
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  // Dotted capital I and dotless small i fold only to themselves under simple case folding.
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  // Either mapping may match: the Kelvin sign U+212A lowercases to k, so it equals 'k' or 'K'
  // here.
  return FoldLower(a) == FoldLower(b) || FoldUpper(a) == FoldUpper(b);
}

}  // namespace

// Folds rune by rune, so the byte lengths may differ (the 3-byte Kelvin sign against a 1-byte k).
// The strings are equal only when both run out together.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    utf8::Rune ra = utf8::Decode(a), rb = utf8::Decode(b);
    if (!RuneFoldEqual(ra.rune, rb.rune)) return false;
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

// ---- parsing ----

namespace {

// A byte as Go's JSON errors show it: the byte taken as a rune (so a byte above 0x7f is the rune of the same
// value) quoted as Go quotes strings, between single quotes; ' is escaped and " is not.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // Example: byte 0xE9 is taken as rune U+00E9 and shown quoted as that character.
  utf8::Append(rune, c);
  std::string q = vel::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ASCII bytes that a string literal holds as they are: not the closing quote, not a backslash, not a control
// byte. Other bytes start a UTF-8 sequence, checked on its own.
constexpr auto kStringByte = [] {
  // Bytes 0x20 to 0x7f other than the quote and the backslash; every other entry is false, so the
  // fast loop in string() stops on them.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

Error SizeError(size_t size, size_t limit) {
  return Error(
      "json: input of " + std::to_string(size) + " bytes exceeds the limit of " + std::to_string(limit),
      kLimit);
}

// Compact reads text the program already holds (raw members it kept), so it keeps the wider bound it always
// had; it builds no table.
constexpr size_t kCompactMaxSize = 64 << 20;

}  // namespace

// Checks a text against the grammar and the limits, and (when building) records the table of its non-empty
// containers. The text is not copied until it has parsed.
class Parser {
 public:
  // s_ is a view of the caller's text, which must outlive the parser. With build false, no table
  // is kept, as for Compact.
  Parser(std::string_view text, const ParseOptions& o, bool build) : s_(text), o_(o), build_(build) {}

  // The root value's offsets.
  Result<std::pair<size_t, size_t>> Run() {
    skip_space();
    size_t begin = pos_;
    if (!value(0)) return fail(*err_);
    size_t end = pos_;
    // Unless only the first value is wanted, anything but white space after it is an error.
    if (!o_.first_value_only) {
      skip_space();
      if (pos_ < s_.size()) {
        error("invalid character " + QuoteChar(s_[pos_]) + " after top-level value");
        return fail(*err_);
      }
    }
    return std::pair{begin, end};
  }

  // The document of a text that parsed, holding the text up to the end of its value.
  Value Finish(size_t begin, size_t end) {
    auto doc = std::make_unique<detail::Doc>();
    // Trims the table when its spare room exceeds an eighth of its size, e.g. capacity 20 for 16
    // entries (20 > 18).
    if (nodes_.capacity() > nodes_.size() + nodes_.size() / 8) nodes_.shrink_to_fit();
    doc->nodes = std::move(nodes_);
    // Only the text up to the end of the root value is kept, so trailing white space is dropped.
    doc->src.assign(s_.data(), end);
    Value v;
    v.begin_ = static_cast<uint32_t>(begin);
    char c = s_[begin];
    if (c == '[' || c == '{') {
      // A non-empty root container opens entry 0 before anything else, so the table is empty only
      // when the root is an empty container.
      v.aux_ = doc->nodes.empty() ? kNoNode : 0;
    } else {
      v.aux_ = static_cast<uint32_t>(end);
    }
    v.doc_ = doc.release();
    v.owned_ = 1;
    return v;
  }

 private:
  // Keeps the first error; every caller returns false at once, so that error is where parsing
  // stopped.
  bool error(std::string msg) {
    if (!err_) err_ = Error(std::move(msg), kSyntax);
    return false;
  }
  bool eof_error() { return error("unexpected end of JSON input"); }
  bool bad(std::string_view context) {
    if (pos_ >= s_.size()) return eof_error();
    return error("invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context));
  }
  bool limit(std::string msg) {
    if (!err_) err_ = Error(std::move(msg), kLimit);
    return false;
  }
  void skip_space() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // Counts one more value against the budget.
  bool counted() {
    // Each value counts once, containers and their children alike, but member names do not:
    // {"a":[1,2]} counts 4.
    if (++values_ > o_.max_values) return limit("json: exceeded max values");
    return true;
  }

  // Only containers deepen the nesting. With max_depth 1, "[1]" parses but "[[]]" fails on the
  // inner bracket (0 + 1, then 1 + 1 > 1).
  bool value(size_t depth) {
    if (pos_ >= s_.size()) return eof_error();
    char c = s_[pos_];
    switch (c) {
      case '{':
        if (depth + 1 > o_.max_depth) return limit("json: exceeded max depth");
        return counted() && object(depth + 1);
      case '[':
        if (depth + 1 > o_.max_depth) return limit("json: exceeded max depth");
        return counted() && array(depth + 1);
      case '"':
        return counted() && string();
      case 't':
        return counted() && literal("true");
      case 'f':
        return counted() && literal("false");
      case 'n':
        return counted() && literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return counted() && number();
        return bad("looking for beginning of value");
    }
  }

  // pos_ moves over each matching byte, so an error names the byte that differs: "trux" reports
  // 'x' expecting 'e', and "tru" reports the end of input.
  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return eof_error();
      if (s_[pos_] != word[i]) {
        return bad("in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      }
    }
    return true;
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // "-" alone, "1." and "1e+" fail here.
  bool number() {
    if (at('-')) {
      ++pos_;
      if (!digit()) return bad("in numeric literal");
    }
    if (at('0')) {
      // A leading zero takes no more digits: "01" stops after 0, and the caller then rejects the 1
      // as the byte after a complete value.
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (at('.')) {
      ++pos_;
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    return true;
  }

  static bool IsHex(char h) {
    return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
  }

  // Checks the string literal at pos_ (the opening quote) and moves past it. Its decoded text is made when
  // asked for. JSON text is UTF-8: a byte sequence that is not (a bad or cut-short sequence, an overlong
  // form, a surrogate encoded in UTF-8, a value beyond U+10FFFF) is an error, as is an unescaped control
  // byte.
  bool string() {
    ++pos_;
    const size_t n = s_.size();
    const char* s = s_.data();
    while (true) {
      while (pos_ < n && kStringByte[static_cast<unsigned char>(s[pos_])]) ++pos_;
      // Reaching the end of the text inside a literal is an unexpected end.
      if (pos_ >= n) return eof_error();
      char c = s[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A non-ASCII byte must start a valid UTF-8 sequence, which is skipped whole.
      if (static_cast<unsigned char>(c) >= 0x80) {
        utf8::Rune r = utf8::Decode(std::string_view(s + pos_, n - pos_));
        if (!r.valid) return error("invalid UTF-8 in string literal");
        pos_ += r.width;
        continue;
      }
      // What is left here is a control byte below 0x20.
      if (c != '\\') return bad("in string literal");
      ++pos_;
      if (pos_ >= n) return eof_error();
      switch (s[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          // pos_ is moved onto the missing or bad digit so that the error names it.
          for (size_t i = 1; i <= 4; ++i) {
            if (pos_ + i >= n) {
              pos_ += i;
              return eof_error();
            }
            if (!IsHex(s[pos_ + i])) {
              pos_ += i;
              return bad("in \\u hexadecimal character escape");
            }
          }
          // Past the u and its four digits; surrogate pairing is left to DecodeBody.
          pos_ += 5;
          break;
        default:
          return bad("in string escape code");
      }
    }
  }

  // Opens the table entry of a non-empty container; the caller closes it with its end and count.
  size_t open_node() {
    // The entry is reserved before the children are read, which is what puts the table in
    // preorder.
    if (!build_) return 0;
    nodes_.push_back({});
    return nodes_.size() - 1;
  }
  void close_node(size_t i, uint32_t count) {
    if (!build_) return;
    // The entry stores the end just past the closer, the child count, and the table size now, i.e.
    // the first index after this subtree. For [[1],[2]]: node 0 = {9, 2, 3}, node 1 = {4, 1, 2},
    // node 2 = {8, 1, 3}.
    nodes_[i] = {static_cast<uint32_t>(pos_), count, static_cast<uint32_t>(nodes_.size())};
  }

  bool array(size_t depth) {
    ++pos_;
    skip_space();
    // An empty array gets no table entry, to match kNoNode.
    if (at(']')) {
      ++pos_;
      return true;
    }
    size_t node = open_node();
    uint32_t count = 0;
    while (true) {
      // A trailing comma such as [1,] fails here, with no value where one is looked for.
      if (!value(depth)) return false;
      ++count;
      skip_space();
      if (at(',')) {
        ++pos_;
        skip_space();
        continue;
      }
      if (at(']')) {
        ++pos_;
        break;
      }
      return bad("after array element");
    }
    close_node(node, count);
    return true;
  }

  bool object(size_t depth) {
    ++pos_;
    skip_space();
    if (at('}')) {
      ++pos_;
      return true;
    }
    size_t node = open_node();
    uint32_t count = 0;
    // Name offsets are kept only when duplicates are refused.
    std::vector<std::pair<size_t, size_t>> names;  // for the duplicate check
    while (true) {
      if (!at('"')) return bad("looking for beginning of object key string");
      size_t name = pos_;
      if (!string()) return false;
      if (o_.reject_duplicates) names.emplace_back(name, pos_);
      skip_space();
      if (!at(':')) return bad("after object key");
      ++pos_;
      skip_space();
      if (!value(depth)) return false;
      ++count;
      skip_space();
      if (at(',')) {
        ++pos_;
        skip_space();
        continue;
      }
      if (at('}')) {
        ++pos_;
        break;
      }
      return bad("after object key:value pair");
    }
    // Runs after the whole object has parsed, so a syntax error later in the same object is
    // reported before a duplicate.
    if (o_.reject_duplicates && !unique(names)) return false;
    close_node(node, count);
    return true;
  }

  // Refuses an object with two members of the same (decoded) name, naming the first repeated one.
  bool unique(const std::vector<std::pair<size_t, size_t>>& names) {
    std::vector<std::string> decoded(names.size());
    std::set<std::string_view> seen;
    for (size_t i = 0; i < names.size(); ++i) {
      auto [b, e] = names[i];
      DecodeBody(s_.substr(b + 1, e - b - 2), decoded[i]);
      if (!seen.insert(decoded[i]).second) {
        if (!err_) err_ = Error("json: duplicate member " + Quote(decoded[i], false), kDuplicate);
        return false;
      }
    }
    return true;
  }

  std::string_view s_;
  ParseOptions o_;
  bool build_;
  size_t pos_ = 0;
  size_t values_ = 0;
  std::vector<detail::Node> nodes_;
  std::optional<Error> err_;
};

Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  // The caller's max_size is capped by kMaxInput.
  size_t limit = std::min(opts.max_size, kMaxInput);
  if (text.size() > limit) return fail(SizeError(text.size(), limit));
  Parser p(text, opts, true);
  auto root = p.Run();
  if (!root) return fail(root.error());
  return p.Finish(root->first, root->second);
}

namespace detail {

// Parses with the decode options' limits; strict maps to first_value_only.
Result<Value> ParseForDecode(std::string_view text, const DecodeOptions& o) {
  ParseOptions p;
  p.max_depth = o.max_depth;
  p.max_size = o.max_size;
  p.max_values = o.max_values;
  p.reject_duplicates = o.reject_duplicates;
  p.first_value_only = o.strict;
  return Parse(text, p);
}

// For example: json: cannot unmarshal number 1.5 into field "x" of type int. Only numbers show
// their text.
Error TypeError(const Value& v, std::string_view type, const DecodeContext& ctx) {
  std::string what(v.kind());
  if (v.is_number()) what += " " + v.str();
  std::string into = ctx.path.empty() ? "value" : "field " + Quote(ctx.path, false);
  return Error("json: cannot unmarshal " + what + " into " + into + " of type " + std::string(type), kType);
}

// lo and hi bound narrower types: with -128 and 127, 300 is an error. On any error out is left
// unchanged.
void DecodeInt(const Value& v, int64_t lo, int64_t hi, std::string_view type, int64_t& out,
               DecodeContext& ctx) {
  auto x = v.int64();
  if (!x || *x < lo || *x > hi) return ctx.set(TypeError(v, type, ctx));
  out = *x;
}

void DecodeUint(const Value& v, uint64_t hi, std::string_view type, uint64_t& out, DecodeContext& ctx) {
  auto x = v.uint64();
  if (!x || *x > hi) return ctx.set(TypeError(v, type, ctx));
  out = *x;
}

}  // namespace detail

// Only in strict mode, after an error-free decode: the first member whose name folds to none of
// names_ sets an unknown-field error.
void Fields::finish() {
  if (ctx_.err || !ctx_.strict) return;
  std::string scratch;
  for (const Entry& m : obj_.entries()) {
    std::string_view name = Access::NameOf(m, scratch);
    bool known =
        std::any_of(names_.begin(), names_.end(), [&](std::string_view n) { return EqualFold(n, name); });
    if (!known) return ctx_.set(Error("json: unknown field " + Quote(name, false), kUnknownField));
  }
}

// ---- writing ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          if (escape_html) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

template <class F>
void AppendFloat(std::string& out, F f, Writer& w) {
  // Records the error on the writer and still writes null, so the text stays well formed.
  if (!std::isfinite(f)) {
    w.fail(Error("json: unsupported value: " + std::string(std::isnan(f) ? "NaN"
                                                           : f > 0       ? "+Inf"
                                                                         : "-Inf"),
                 kUnsupported));
    out += "null";
    return;
  }
  char buf[64];
  F a = std::fabs(f);
  // Fixed notation from 1e-6 up to but not including 1e21 (and for zero), scientific outside it;
  // to_chars with a format and no precision gives the shortest digits that read back the same.
  // 1e21 prints as 1e+21.
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r =
      std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" becomes "1e-7", as Go writes it.
    size_t n = s.size();
    // Only a single leading zero of a negative exponent is removed; 1e+21 is left unchanged.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

}  // namespace

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

Result<std::string> Compact(std::string_view text, bool escape_html) {
  // Validated first so that the copy loop below can rely on well-formed text.
  if (text.size() > kCompactMaxSize) return fail(SizeError(text.size(), kCompactMaxSize));
  ParseOptions o;
  o.max_values = SIZE_MAX;
  Parser p(text, o, false);
  if (auto checked = p.Run(); !checked) return fail(checked.error());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      // White space outside strings is dropped; inside them every byte is kept.
      if (IsSpace(static_cast<char>(c))) continue;
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\\') {
      out += static_cast<char>(c);
      // The escape and its byte are copied together, so an escaped quote does not end the string.
      out += text[++i];  // a valid text has the escaped byte
      continue;
    }
    // The closing quote falls through and is copied like any other byte.
    if (c == '"') in_string = false;
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; masking with 0xFE matches
    // both last bytes.
    if (escape_html && c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// first_ holds one flag per open container, true until its first element. For [1,2] the first
// value writes no comma and the second writes one. A value right after key() writes none, since
// key already handled it.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// The pop is skipped when no container is open.
Writer& Writer::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

// Writes the comma itself and sets after_key_ so that the value that follows does not write a
// second one.
Writer& Writer::key(std::string_view k) {
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  AppendQuoted(out_, k, opts_.escape_html);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  AppendQuoted(out_, s, opts_.escape_html);
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  AppendFloat(out_, d, *this);
  return *this;
}

Writer& Writer::value(float f) {
  before_value();
  AppendFloat(out_, f, *this);
  return *this;
}

Writer& Writer::value(int64_t i) {
  before_value();
  out_ += std::to_string(i);
  return *this;
}

Writer& Writer::value(uint64_t u) {
  before_value();
  out_ += std::to_string(u);
  return *this;
}

// before_value runs only once Compact succeeds, because null() on the failure path calls it
// itself.
Writer& Writer::value(const Raw& r) {
  if (r.empty()) return null();
  auto c = Compact(r.text, opts_.escape_html);
  if (!c) {
    fail(Error::Wrap("json: invalid raw value: ", c.error()).with_kind(kUnsupported));
    return null();
  }
  before_value();
  out_ += *c;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return null();
    case Type::kBool:
      return value(v.boolean());
    case Type::kNumber:
      // Numbers keep their source digits: 1.50 is written as 1.50, not reformatted.
      return verbatim(v.raw());
    case Type::kString: {
      std::string_view r = v.raw();
      std::string scratch;
      // raw() spans the whole literal with its quotes, so the offsets run from 0 to its size; the
      // text is decoded and then quoted again with this writer's escaping.
      return value(StringText(r.data(), 0, static_cast<uint32_t>(r.size()), scratch));
    }
    case Type::kArray:
      begin_array();
      for (const Value& e : v.items()) value(e);
      return end_array();
    case Type::kObject: {
      begin_object();
      std::string scratch;
      // scratch is reused for each member; key copies the name into the output before the next
      // member overwrites it.
      for (const Entry& m : v.entries()) key(Access::NameOf(m, scratch)).value(m.value());
      return end_object();
    }
  }
  return *this;
}

Writer& Writer::verbatim(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// Any recorded error wins. Otherwise the buffer is moved out, so the writer's text is handed over
// once.
Result<std::string> Writer::finish() {
  if (err_) return vel::fail(*err_);
  return std::move(out_);
}

}  // namespace vel::json
