#include "lib/json/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace vel::json {

// ---- values ----

namespace {

const std::vector<Value>& NoItems() {
  static const std::vector<Value> none;
  return none;
}
const std::vector<Member>& NoMembers() {
  static const std::vector<Member> none;
  return none;
}
const Value& AbsentValue() {
  static const Value absent;
  return absent;
}

}  // namespace

Value Value::Null() {
  Value v;
  v.absent_ = false;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.absent_ = false;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.absent_ = false;
  v.type_ = Type::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.absent_ = false;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.absent_ = false;
  v.type_ = Type::kArray;
  v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.absent_ = false;
  v.type_ = Type::kObject;
  v.members_ = std::make_shared<const std::vector<Member>>(std::move(members));
  return v;
}

const std::vector<Value>& Value::items() const {
  return items_ ? *items_ : NoItems();
}
const std::vector<Member>& Value::members() const {
  return members_ ? *members_ : NoMembers();
}
size_t Value::size() const {
  return type_ == Type::kArray ? items().size() : members().size();
}

const Value* Value::find(std::string_view name) const {
  const Value* folded = nullptr;
  const Value* exact = nullptr;
  for (const Member& m : members()) {
    if (m.name == name) {
      exact = &m.value;
    } else if (!exact && EqualFold(m.name, name)) {
      folded = &m.value;
    }
  }
  return exact ? exact : folded;
}

const Value& Value::operator[](std::string_view name) const {
  const Value* v = find(name);
  return v ? *v : AbsentValue();
}

const Value& Value::operator[](size_t i) const {
  const auto& list = items();
  return i < list.size() ? list[i] : AbsentValue();
}

std::string_view Value::raw() const {
  if (!source_) return {};
  return std::string_view(*source_).substr(begin_, end_ - begin_);
}

std::string_view Value::kind() const {
  switch (type_) {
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
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<int64_t> Value::int64() const {
  int64_t x = 0;
  if (type_ == Type::kNumber && IntegerLiteral(text_)) {
    auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), x);
    if (ec == std::errc() && p == text_.data() + text_.size()) return x;
  }
  return fail(Error("json: " + std::string(kind()) + " " + text_ + " is not a 64-bit integer", kType));
}

Result<uint64_t> Value::uint64() const {
  uint64_t x = 0;
  if (type_ == Type::kNumber && IntegerLiteral(text_) && text_[0] != '-') {
    auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), x);
    if (ec == std::errc() && p == text_.data() + text_.size()) return x;
  }
  return fail(
      Error("json: " + std::string(kind()) + " " + text_ + " is not an unsigned 64-bit integer", kType));
}

Result<double> Value::float64() const {
  double d = 0;
  if (type_ == Type::kNumber) {
    auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), d);
    if (ec == std::errc() && p == text_.data() + text_.size()) return d;
  }
  return fail(Error("json: " + std::string(kind()) + " " + text_ + " is not a float64", kType));
}

// ---- names ----

namespace {

char32_t FoldLower(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
char32_t FoldUpper(char32_t r) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

bool RuneFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  // Dotted capital I and dotless small i fold only to themselves under simple case folding.
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  return FoldLower(a) == FoldLower(b) || FoldUpper(a) == FoldUpper(b);
}

}  // namespace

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

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A byte as Go's JSON errors show it: the byte taken as a rune (so a byte above 0x7f is the rune of the same
// value) quoted as Go quotes strings, between single quotes; ' is escaped and " is not.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8::Append(rune, c);
  std::string q = vel::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

class Parser {
 public:
  Parser(std::shared_ptr<const std::string> src, const ParseOptions& o)
      : src_(std::move(src)), s_(*src_), o_(o) {}

  Result<Value> Run() {
    Value v;
    skip_space();
    if (!value(v, 0)) return fail(*err_);
    if (!o_.first_value_only) {
      skip_space();
      if (pos_ < s_.size()) {
        error("invalid character " + QuoteChar(s_[pos_]) + " after top-level value");
        return fail(*err_);
      }
    }
    return v;
  }

 private:
  bool error(std::string msg) {
    if (!err_) err_ = Error(std::move(msg), kSyntax);
    return false;
  }
  bool eof_error() { return error("unexpected end of JSON input"); }
  bool bad(std::string_view context) {
    if (pos_ >= s_.size()) return eof_error();
    return error("invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context));
  }
  void skip_space() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  void start(Value& v, Type t, size_t begin) {
    v.type_ = t;
    v.absent_ = false;
    v.source_ = src_;
    v.begin_ = begin;
  }

  bool value(Value& v, size_t depth) {
    if (pos_ >= s_.size()) return eof_error();
    size_t begin = pos_;
    char c = s_[pos_];
    switch (c) {
      case '{': {
        if (depth + 1 > o_.max_depth) return limit();
        start(v, Type::kObject, begin);
        if (!object(v, depth + 1)) return false;
        break;
      }
      case '[': {
        if (depth + 1 > o_.max_depth) return limit();
        start(v, Type::kArray, begin);
        if (!array(v, depth + 1)) return false;
        break;
      }
      case '"':
        start(v, Type::kString, begin);
        if (!string(v.text_)) return false;
        break;
      case 't':
        start(v, Type::kBool, begin);
        v.bool_ = true;
        if (!literal("true")) return false;
        break;
      case 'f':
        start(v, Type::kBool, begin);
        if (!literal("false")) return false;
        break;
      case 'n':
        start(v, Type::kNull, begin);
        if (!literal("null")) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          start(v, Type::kNumber, begin);
          if (!number()) return false;
          v.text_ = s_.substr(begin, pos_ - begin);
          break;
        }
        return bad("looking for beginning of value");
    }
    v.end_ = pos_;
    return true;
  }

  bool limit() {
    if (!err_) err_ = Error("json: exceeded max depth", kLimit);
    return false;
  }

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

  bool number() {
    if (at('-')) {
      ++pos_;
      if (!digit()) return bad("in numeric literal");
    }
    if (at('0')) {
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

  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    return v;
  }

  // Reads a string literal at pos_ (the opening quote) into out, with Go's decoding: invalid UTF-8 and
  // unpaired surrogate escapes become U+FFFD.
  bool string(std::string& out) {
    ++pos_;
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return eof_error();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return eof_error();
        char e = s_[pos_];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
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
            for (size_t i = 1; i <= 4; ++i) {
              if (pos_ + i >= s_.size()) {
                pos_ += i;
                return eof_error();
              }
              char h = s_[pos_ + i];
              if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
                pos_ += i;
                return bad("in \\u hexadecimal character escape");
              }
            }
            char32_t r = static_cast<char32_t>(hex4(pos_ + 1));
            pos_ += 4;
            if (r >= 0xD800 && r < 0xE000) {
              // A high surrogate followed by an escaped low surrogate makes one rune; anything else is
              // U+FFFD.
              if (r < 0xDC00 && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u') {
                int lo = hex4(pos_ + 3);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                  pos_ += 6;
                  utf8::Append(out, r);
                  break;
                }
              }
              r = utf8::kRuneError;
            }
            utf8::Append(out, r);
            break;
          }
          default:
            return bad("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      utf8::Rune r = utf8::Decode(std::string_view(s_).substr(pos_));
      if (r.valid) {
        out.append(s_, pos_, r.width);
      } else {
        utf8::Append(out, utf8::kRuneError);
      }
      pos_ += r.width;
    }
  }

  bool array(Value& v, size_t depth) {
    ++pos_;
    std::vector<Value> items;
    skip_space();
    if (at(']')) {
      ++pos_;
    } else {
      while (true) {
        items.emplace_back();
        if (!value(items.back(), depth)) return false;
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
    }
    v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
    return true;
  }

  bool object(Value& v, size_t depth) {
    ++pos_;
    std::vector<Member> members;
    std::set<std::string_view> seen;
    skip_space();
    if (at('}')) {
      ++pos_;
    } else {
      while (true) {
        if (!at('"')) return bad("looking for beginning of object key string");
        members.emplace_back();
        Member& m = members.back();
        if (!string(m.name)) return false;
        skip_space();
        if (!at(':')) return bad("after object key");
        ++pos_;
        skip_space();
        if (!value(m.value, depth)) return false;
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
    }
    if (o_.reject_duplicates) {
      for (const Member& m : members) {
        if (!seen.insert(m.name).second) {
          if (!err_) err_ = Error("json: duplicate member " + Quote(m.name, false), kDuplicate);
          return false;
        }
      }
    }
    v.members_ = std::make_shared<const std::vector<Member>>(std::move(members));
    return true;
  }

  std::shared_ptr<const std::string> src_;
  const std::string& s_;
  ParseOptions o_;
  size_t pos_ = 0;
  std::optional<Error> err_;
};

Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  if (text.size() > opts.max_size) {
    return fail(Error("json: input of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                          std::to_string(opts.max_size),
                      kLimit));
  }
  Parser p(std::make_shared<const std::string>(text), opts);
  return p.Run();
}

namespace detail {

Result<Value> ParseForDecode(std::string_view text, const DecodeOptions& o) {
  ParseOptions p;
  p.max_depth = o.max_depth;
  p.max_size = o.max_size;
  p.reject_duplicates = o.reject_duplicates;
  p.first_value_only = o.strict;
  return Parse(text, p);
}

Error TypeError(const Value& v, std::string_view type, const DecodeContext& ctx) {
  std::string what(v.kind());
  if (v.is_number()) what += " " + v.str();
  std::string into = ctx.path.empty() ? "value" : "field " + Quote(ctx.path, false);
  return Error("json: cannot unmarshal " + what + " into " + into + " of type " + std::string(type), kType);
}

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

void Fields::finish() {
  if (ctx_.err || !ctx_.strict) return;
  for (const Member& m : obj_.members()) {
    bool known =
        std::any_of(names_.begin(), names_.end(), [&](std::string_view n) { return EqualFold(n, m.name); });
    if (!known) return ctx_.set(Error("json: unknown field " + Quote(m.name, false), kUnknownField));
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
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r =
      std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" becomes "1e-7", as Go writes it.
    size_t n = s.size();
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
  auto v = Parse(text);
  if (!v) return fail(v.error());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      if (IsSpace(static_cast<char>(c))) continue;
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\\') {
      out += static_cast<char>(c);
      out += text[++i];  // a valid text has the escaped byte
      continue;
    }
    if (c == '"') in_string = false;
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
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
      return verbatim(v.str());
    case Type::kString:
      return value(std::string_view(v.str()));
    case Type::kArray:
      begin_array();
      for (const Value& e : v.items()) value(e);
      return end_array();
    case Type::kObject:
      begin_object();
      for (const Member& m : v.members()) key(m.name).value(m.value);
      return end_object();
  }
  return *this;
}

Writer& Writer::verbatim(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

Result<std::string> Writer::finish() {
  if (err_) return vel::fail(*err_);
  return std::move(out_);
}

}  // namespace vel::json
