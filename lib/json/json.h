// JSON: a document tree that remembers each value's exact source text, record decoding (lenient or strict)
// and a compact writer.
//
// Reading. `Parse` keeps one copy of the text and a small table of its arrays and objects; every value is a
// view into that copy with its raw source bytes and byte offsets, numbers keep their literal text, object
// members stay in document order. A document costs little more than its text (one table entry of 12 bytes
// per non-empty array or object). Member lookup ignores letter case (Unicode simple folding); an exact-case
// match wins over a folded one, and among equals the last member wins. Input is bounded by size (1 MiB unless
// the caller allows more), nesting depth and the number of values.
//
// Records declare their fields once, for both directions:
//
//   struct Source { std::string device_id; int64_t grant_revision = 0; std::vector<std::string> allow;
//                   std::optional<std::string> home; json::Raw policy; };
//   void JsonFields(auto& f, Source& s) {
//     f("device_id", s.device_id);
//     f("grant_revision", s.grant_revision);
//     f("allow", s.allow);
//     f("home", s.home, json::omitempty);
//     f("policy", s.policy);            // any value, kept as its raw text
//   }
//   Source s;
//   auto ok = json::Decode(text, s);                                // lenient
//   auto ok2 = json::Decode(text, s, {.strict = true});             // unknown members refused
//   auto out = json::Encode(s);                                     // Result<std::string>: compact, field
//   order
//
// Lenient decoding: unknown members are ignored, absent members keep their value, null leaves a value as it
// is (but empties an optional, a list or a map), a type mismatch is an error. Strict decoding additionally
// refuses members that the record does not declare (at every level) and reads only the first JSON value of
// the text, ignoring what follows. Either can refuse duplicate member names (`reject_duplicates`).
//
// Writing follows the conventions of Go's encoding/json: compact, members in the order written, map keys
// sorted by bytes, strings escaped with "\u003c", "\u003e", "\u0026" for <, > and & (unless `escape_html`
// is false), U+2028/U+2029 escaped, invalid UTF-8 written as "\ufffd", integers plainly and floating-point
// numbers in the shortest form that reads back the same. An empty list or map is written null (the form of
// an absent value) unless the field asks for `empty_array`; hold it in a std::optional to tell absent (null)
// from present and empty ([] or {}).
//
// Other hooks a type may provide, found by argument-dependent lookup:
//   Result<void> DecodeJson(const json::Value& v, T& out, const json::DecodeOptions& o);
//   void EncodeJson(json::Writer& w, const T& v);
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"

namespace vel::json {

inline const ErrorKind kSyntax{"json syntax error"};
inline const ErrorKind kType{"json type mismatch"};
inline const ErrorKind kUnknownField{"json unknown field"};
inline const ErrorKind kDuplicate{"json duplicate member"};
inline const ErrorKind kLimit{"json limit exceeded"};
inline const ErrorKind kUnsupported{"json unsupported value"};  // NaN or infinity, invalid raw text

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// Input limits. A document is refused before it is read when it is longer than `max_size`; a caller that a
// contract allows more raises it. Offsets are kept in 32 bits, so no limit goes beyond kMaxInput.
inline constexpr size_t kDefaultMaxSize = 1 << 20;    // bytes of input
inline constexpr size_t kDefaultMaxValues = 1 << 20;  // values (scalars, arrays and objects) in one document
inline constexpr size_t kDefaultMaxDepth = 1000;      // nesting of arrays and objects
inline constexpr size_t kMaxInput = (size_t{1} << 31) - 2;

class Value;
class Items;
class Entries;
struct Member;

namespace detail {

struct Access;  // the walks over a document's source (json.cpp)

// A non-empty array or object. The table lists them in document order (a container before what it holds),
// so the containers inside one are the entries that follow it up to `next`.
struct Node {
  uint32_t end;    // offset just past the closing bracket
  uint32_t count;  // elements or members
  uint32_t next;   // the first entry after this container's own
};

// One parsed document, shared by its values.
struct Doc {
  std::atomic<size_t> refs{1};
  std::string src;  // the text up to the end of the value, offsets as in the parsed text
  std::vector<Node> nodes;
  struct Kept;  // what members() and find() hand out by reference, made on first use
  std::atomic<Kept*> kept{nullptr};

  Doc() = default;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc();
  Kept& keep();
};

inline void Retain(Doc* d) noexcept {
  d->refs.fetch_add(1, std::memory_order_relaxed);
}
inline void Release(Doc* d) noexcept {
  if (d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete d;
}

}  // namespace detail

// A value inside a parsed document: a small handle (a reference to the document, the value's offset and the
// end of a scalar or the container's table entry). The document's source is kept once, shared by every value
// taken from it, and a value keeps it alive, so values outlive the text they were parsed from. Strings are
// decoded and names compared from the source when asked for; numbers are their literal text.
//
// Values are immutable and may be read from several threads at once.
class Value {
 public:
  // An absent value: null type, empty raw text. Lookups of missing members return one.
  Value() = default;
  Value(const Value& o) noexcept : doc_(o.doc_), begin_(o.begin_), aux_(o.aux_), owned_(1) {
    if (doc_) detail::Retain(doc_);
  }
  Value(Value&& o) noexcept : doc_(o.doc_), begin_(o.begin_), aux_(o.aux_), owned_(o.owned_) {
    o.doc_ = nullptr;
    o.owned_ = 0;
  }
  Value& operator=(const Value& o) noexcept {
    Value copy(o);
    return *this = std::move(copy);
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      drop();
      doc_ = o.doc_;
      begin_ = o.begin_;
      aux_ = o.aux_;
      owned_ = o.owned_;
      o.doc_ = nullptr;
      o.owned_ = 0;
    }
    return *this;
  }
  ~Value() { drop(); }

  Type type() const {
    if (!doc_) return Type::kNull;
    switch (doc_->src[begin_]) {
      case '{':
        return Type::kObject;
      case '[':
        return Type::kArray;
      case '"':
        return Type::kString;
      case 't':
      case 'f':
        return Type::kBool;
      case 'n':
        return Type::kNull;
      default:
        return Type::kNumber;
    }
  }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  // True for a default-constructed value: a missing member, not a literal null.
  bool absent() const { return doc_ == nullptr; }

  bool boolean() const;
  // The decoded text of a string; the literal text of a number; empty otherwise.
  std::string str() const;
  // A number as an integer or float, with Go's rules: an integer literal only ("1.0" and "1e2" are not
  // integers), within the type's range.
  Result<int64_t> int64() const;
  Result<uint64_t> uint64() const;
  Result<double> float64() const;

  // Array elements in order (empty for other types). Walking them is linear; items()[i] walks i elements.
  Items items() const;
  // Object members in document order (empty for other types), read from the source as they are walked.
  Entries entries() const;
  // The same members as a list kept with the document: built on the first call for this object and kept
  // until the document is released, so it costs memory in proportion to the members; entries() does not.
  const std::vector<Member>& members() const;
  size_t size() const;  // elements or members

  // The member `name` matched regardless of case (exact case preferred; the last of equals), or nullptr. The
  // value pointed to is kept with the document (as members() keeps its list), so it stays valid while any
  // value of the document is held.
  const Value* find(std::string_view name) const;
  bool has(std::string_view name) const;
  // The member (as find chooses it), or an absent value.
  Value operator[](std::string_view name) const;
  Value operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  // The element, or an absent value.
  Value operator[](size_t i) const;

  // The exact source bytes of this value (no surrounding white space); empty for an absent value.
  std::string_view raw() const;
  // Byte offsets of raw() within the parsed text.
  size_t begin_offset() const { return begin_; }
  size_t end_offset() const;

  // The kind word used in error messages: "string", "number", "bool", "array", "object", "null".
  std::string_view kind() const;

 private:
  friend class Parser;
  friend class Items;
  friend class Entries;
  friend struct detail::Access;

  // A value held by its document (in the lists of members() and find()): it does not keep the document
  // alive, which would keep it forever. Copies of it are ordinary values.
  static Value Held(detail::Doc* doc, uint32_t begin, uint32_t aux) {
    Value v;
    v.doc_ = doc;
    v.begin_ = begin;
    v.aux_ = aux;
    v.owned_ = 0;
    return v;
  }
  void drop() noexcept {
    if (doc_ && owned_) detail::Release(doc_);
    doc_ = nullptr;
  }
  const char* src() const { return doc_->src.data(); }
  bool lookup(std::string_view name, uint32_t& begin, uint32_t& aux) const;

  detail::Doc* doc_ = nullptr;
  uint32_t begin_ = 0;  // offset of the value's first byte
  // Scalars: the offset just past the value. Arrays and objects: their entry in the document's table of
  // non-empty containers, or kNoNode when they are empty.
  uint32_t aux_ : 31 = 0;
  uint32_t owned_ : 1 = 0;  // holds a reference to doc_
  static constexpr uint32_t kNoNode = 0x7fffffff;
};

struct Member {
  std::string name;
  Value value;
};

namespace detail {
// Walks the children of one array or object in the source of a document.
struct Walk {
  uint32_t pos = 0;        // where the next child's text starts (or, after the last, anything)
  uint32_t next_node = 0;  // the table entry of the next non-empty child container
  uint32_t left = 0;       // children not yet taken
};
}  // namespace detail

// The elements of an array: iterate (`for (const Value& e : v.items())`), or size() and operator[].
class Items {
 public:
  // An input iterator; the value it points to is replaced by the next element on ++.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const Value*;
    using reference = const Value&;
    const Value& operator*() const { return cur_; }
    const Value* operator->() const { return &cur_; }
    iterator& operator++() {
      next();
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      next();
      return was;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class Items;
    void next();
    Value cur_;
    detail::Walk walk_;
    bool done_ = true;
  };
  iterator begin() const;
  std::default_sentinel_t end() const { return {}; }
  size_t size() const { return array_.size(); }
  bool empty() const { return size() == 0; }
  Value operator[](size_t i) const { return array_[i]; }

 private:
  friend class Value;
  explicit Items(Value v) : array_(std::move(v)) {}
  Value array_;  // absent when the value is not an array
};

// One member of an object as Entries walks it.
class Entry {
 public:
  std::string name() const;  // decoded
  const Value& value() const { return value_; }

 private:
  friend class Entries;
  friend struct detail::Access;
  Value value_;
  uint32_t name_begin_ = 0, name_end_ = 0;  // the name's literal, quotes included
};

// The members of an object in document order: `for (const Entry& m : v.entries())`.
class Entries {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;
    const Entry& operator*() const { return cur_; }
    const Entry* operator->() const { return &cur_; }
    iterator& operator++() {
      next();
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      next();
      return was;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class Entries;
    void next();
    Entry cur_;
    detail::Walk walk_;
    bool done_ = true;
  };
  iterator begin() const;
  std::default_sentinel_t end() const { return {}; }
  size_t size() const { return object_.size(); }
  bool empty() const { return size() == 0; }

 private:
  friend class Value;
  explicit Entries(Value v) : object_(std::move(v)) {}
  Value object_;  // absent when the value is not an object
};

// A member kept as its raw JSON text. Empty when the member was absent; "null" for a literal null.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

struct ParseOptions {
  size_t max_depth = kDefaultMaxDepth;    // nesting of arrays and objects
  size_t max_size = kDefaultMaxSize;      // bytes of input
  size_t max_values = kDefaultMaxValues;  // values in the document
  bool reject_duplicates = false;         // an object with two members of exactly the same name is an error
  bool first_value_only = false;          // stop after the first value; what follows is not looked at
};

// Parses a whole text (white space around the value allowed) into a tree.
Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});

// Case-insensitive comparison of member names, as the lookup uses it.
bool EqualFold(std::string_view a, std::string_view b);

// The text of a valid JSON value with insignificant white space removed and strings left as written, except
// that with escape_html <, >, & and U+2028/U+2029 are escaped. An error if the text is not one JSON value.
Result<std::string> Compact(std::string_view text, bool escape_html = true);

// Go's string escaping, with the surrounding quotes.
std::string Quote(std::string_view s, bool escape_html = true);

// ---- decoding ----

struct DecodeOptions {
  bool strict = false;  // unknown members refused; only the first value of the text is read
  bool reject_duplicates = false;
  size_t max_depth = kDefaultMaxDepth;
  size_t max_size = kDefaultMaxSize;
  size_t max_values = kDefaultMaxValues;
};

// Field options, for JsonFields declarations.
enum FieldFlags : unsigned {
  omitempty =
      1,  // writing: leave the member out when the value is empty (false, 0, "", empty list/map, none)
  empty_array = 2,  // writing: an empty list is written [] rather than null
};

class Fields;
class Writer;

namespace detail {

struct DecodeContext {
  bool strict = false;
  std::string path;  // dotted field path for error messages
  std::optional<Error> err;
  void set(Error e) {
    if (!err) err = std::move(e);
  }
};

Error TypeError(const Value& v, std::string_view type, const DecodeContext& ctx);
void DecodeInt(const Value& v, int64_t lo, int64_t hi, std::string_view type, int64_t& out,
               DecodeContext& ctx);
void DecodeUint(const Value& v, uint64_t hi, std::string_view type, uint64_t& out, DecodeContext& ctx);

template <class T>
concept HasFields = requires(Fields& f, T& t) {
  JsonFields(f, t);
};
template <class T>
concept HasDecode = requires(const Value& v, T& t, const DecodeOptions& o) {
  { DecodeJson(v, t, o) } -> std::same_as<Result<void>>;
};
template <class T>
concept HasEncode = requires(Writer& w, const T& t) {
  EncodeJson(w, t);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_signed_v<T>)
    return "int";
  else
    return "uint";
}

template <class T>
void DecodeInto(const Value& v, T& out, DecodeContext& ctx);

}  // namespace detail

// The decoder side of JsonFields: each call decodes one declared member of the object into its destination.
class Fields {
 public:
  Fields(const Value& object, detail::DecodeContext& ctx) : obj_(object), ctx_(ctx) {}

  template <class T>
  Fields& operator()(std::string_view name, T& dest, unsigned flags = 0) {
    (void)flags;
    names_.push_back(name);
    if (ctx_.err) return *this;
    Value v = obj_[name];
    if (v.absent()) return *this;
    size_t keep = ctx_.path.size();
    if (!ctx_.path.empty()) ctx_.path += '.';
    ctx_.path += name;
    detail::DecodeInto(v, dest, ctx_);
    ctx_.path.resize(keep);
    return *this;
  }

  // Declares a member decoded by hand: fn(value) runs when the member is present; its error is kept.
  template <class F>
  requires std::invocable<F, const Value&> Fields& custom(std::string_view name, F&& fn) {
    names_.push_back(name);
    if (ctx_.err) return *this;
    if (Value v = obj_[name]; !v.absent()) {
      Result<void> r = fn(v);
      if (!r) ctx_.set(r.error());
    }
    return *this;
  }

  const Value& object() const { return obj_; }
  bool strict() const { return ctx_.strict; }
  // Records an error (for checks that go beyond types); the first one is reported.
  void fail(Error e) { ctx_.set(std::move(e)); }

  // Checks members against the declared names (strict only). Called by the decoder after JsonFields.
  void finish();

 private:
  const Value& obj_;
  detail::DecodeContext& ctx_;
  std::vector<std::string_view> names_;
};

namespace detail {

template <class T>
void DecodeInto(const Value& v, T& out, DecodeContext& ctx) {
  if (ctx.err) return;
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      if (!out) out.emplace();
      DecodeInto(v, *out, ctx);
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = std::string(v.raw());
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (HasDecode<T>) {
    DecodeOptions o;
    o.strict = ctx.strict;
    Result<void> r = DecodeJson(v, out, o);
    if (!r) ctx.set(r.error());
  } else if (v.is_null()) {
    // null empties lists and maps and leaves every other value as it is.
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return ctx.set(TypeError(v, "bool", ctx));
    out = v.boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return ctx.set(TypeError(v, "string", ctx));
    out = v.str();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    DecodeInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), IntName<T>(), x, ctx);
    if (!ctx.err) out = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    DecodeUint(v, std::numeric_limits<T>::max(), IntName<T>(), x, ctx);
    if (!ctx.err) out = static_cast<T>(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr std::string_view name = sizeof(T) == 4 ? "float32" : "float64";
    if (!v.is_number()) return ctx.set(TypeError(v, name, ctx));
    auto d = v.float64();
    if (!d || (sizeof(T) == 4 && (*d > 3.4028234663852886e38 || *d < -3.4028234663852886e38))) {
      return ctx.set(TypeError(v, name, ctx));
    }
    out = static_cast<T>(*d);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return ctx.set(TypeError(v, "list", ctx));
    T result;
    result.resize(v.size());
    size_t i = 0;
    for (const Value& e : v.items()) {
      DecodeInto(e, result[i++], ctx);
      if (ctx.err) return;
    }
    out = std::move(result);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return ctx.set(TypeError(v, "map", ctx));
    for (const Entry& m : v.entries()) {
      if (ctx.err) return;
      DecodeInto(m.value(), out[m.name()], ctx);
    }
  } else if constexpr (HasFields<T>) {
    if (!v.is_object()) return ctx.set(TypeError(v, "object", ctx));
    Fields f(v, ctx);
    JsonFields(f, out);
    f.finish();
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from JSON: give it JsonFields or DecodeJson");
  }
}

Result<Value> ParseForDecode(std::string_view text, const DecodeOptions& o);

}  // namespace detail

// Decodes a tree into `out`.
template <class T>
Result<void> DecodeValue(const Value& v, T& out, const DecodeOptions& o = {}) {
  detail::DecodeContext ctx;
  ctx.strict = o.strict;
  detail::DecodeInto(v, out, ctx);
  if (ctx.err) return fail(*ctx.err);
  return {};
}

// Parses `text` and decodes it into `out`. Lenient: the whole text must be one value. Strict: see above.
template <class T>
Result<void> Decode(std::string_view text, T& out, const DecodeOptions& o = {}) {
  auto v = detail::ParseForDecode(text, o);
  if (!v) return fail(v.error());
  return DecodeValue(*v, out, o);
}

// ---- writing ----

struct WriteOptions {
  bool escape_html = true;
};

class Writer {
 public:
  explicit Writer(WriteOptions o = {}) : opts_(o) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& value(bool b);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(double d);
  Writer& value(float f);
  Writer& value(int64_t i);
  Writer& value(uint64_t u);
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
           !std::is_same_v<T, uint64_t>) Writer& value(T i) {
    if constexpr (std::is_signed_v<T>)
      return value(static_cast<int64_t>(i));
    else
      return value(static_cast<uint64_t>(i));
  }
  // Raw JSON text, compacted and escaped like strings; empty raw text is written null; invalid text is an
  // error.
  Writer& value(const Raw& r);
  Writer& value(const Value& v);
  template <class T>
  Writer& value(const std::optional<T>& o) {
    if (!o) return null();
    // A present list or map is written as one even when empty; only an absent one is null.
    if constexpr (detail::IsVector<T>::value) {
      return value(*o, empty_array);
    } else if constexpr (detail::IsMap<T>::value) {
      if (o->empty()) return begin_object().end_object();
      return value(*o);
    } else {
      return value(*o);
    }
  }
  template <class T, class A>
  Writer& value(const std::vector<T, A>& list, unsigned flags = 0) {
    if (list.empty() && !(flags & empty_array)) return null();
    begin_array();
    for (const auto& e : list) value(e);
    return end_array();
  }
  template <class V, class C, class A>
  Writer& value(const std::map<std::string, V, C, A>& m) {
    if (m.empty()) return null();
    begin_object();
    for (const auto& [k, v] : m) key(k).value(v);
    return end_object();
  }
  template <class V, class H, class E, class A>
  Writer& value(const std::unordered_map<std::string, V, H, E, A>& m) {
    if (m.empty()) return null();
    std::vector<const std::pair<const std::string, V>*> sorted;
    for (const auto& e : m) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    begin_object();
    for (auto* e : sorted) key(e->first).value(e->second);
    return end_object();
  }
  template <class T>
  requires(detail::HasEncode<T> || detail::HasFields<T>) Writer& value(const T& v);

  // key(k).value(v), honouring the field flags.
  template <class T>
  Writer& member(std::string_view k, const T& v, unsigned flags = 0);

  // Appends already-encoded JSON text as a value, as it is (the caller vouches for it).
  Writer& verbatim(std::string_view json);

  // Records a failure; finish() reports the first.
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  bool ok() const { return !err_.has_value(); }
  const std::string& text() const { return out_; }
  Result<std::string> finish();
  const WriteOptions& options() const { return opts_; }

 private:
  void before_value();
  WriteOptions opts_;
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  std::optional<Error> err_;
};

// True for the values that omitempty leaves out: false, 0, "", an empty list, map or raw, an absent optional.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (detail::IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> || detail::IsVector<T>::value ||
                     detail::IsMap<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, Value>)
    return v.absent();
  else
    return false;
}

// The writer side of JsonFields.
class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}
  template <class T>
  FieldWriter& operator()(std::string_view name, const T& v, unsigned flags = 0) {
    w_.member(name, v, flags);
    return *this;
  }
  Writer& writer() { return w_; }
  bool strict() const { return false; }
  void fail(Error e) { w_.fail(std::move(e)); }

 private:
  Writer& w_;
};

namespace detail {
template <class T>
concept HasWriteFields = requires(FieldWriter& f, T& t) {
  JsonFields(f, t);
};
}  // namespace detail

template <class T>
requires(detail::HasEncode<T> || detail::HasFields<T>) Writer& Writer::value(const T& v) {
  if constexpr (detail::HasEncode<T>) {
    EncodeJson(*this, v);
  } else {
    static_assert(detail::HasWriteFields<T>, "JsonFields must accept any field visitor (use `auto& f`)");
    FieldWriter f(*this);
    begin_object();
    // JsonFields takes the record by non-const reference so that one declaration serves both directions;
    // the writer only reads it.
    JsonFields(f, const_cast<T&>(v));
    end_object();
  }
  return *this;
}

template <class T>
Writer& Writer::member(std::string_view k, const T& v, unsigned flags) {
  if ((flags & omitempty) && IsEmpty(v)) return *this;
  key(k);
  if constexpr (detail::IsVector<T>::value)
    return value(v, flags);
  else
    return value(v);
}

// Encodes a value compactly.
template <class T>
Result<std::string> Encode(const T& v, WriteOptions o = {}) {
  Writer w(o);
  w.value(v);
  return w.finish();
}

}  // namespace vel::json
