// Parses arbitrary bytes; whatever parses must re-encode to text that parses to the same shape, and every
// value read by walking the document must be the text at its offsets, found again by index and by name.
#include <cstdlib>

#include "lib/json/json.h"

using namespace vel::json;

namespace {

void Same(const Value& a, const Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) std::abort();
  if ((a.is_string() || a.is_number()) && a.str() != b.str()) std::abort();
  if (a.is_bool() && a.boolean() != b.boolean()) std::abort();
  auto bi = b.items().begin();
  for (const Value& e : a.items()) Same(e, *bi++);
  auto bm = b.entries().begin();
  for (const Entry& m : a.entries()) {
    if (m.name() != bm->name()) std::abort();
    Same(m.value(), bm->value());
    ++bm;
  }
}

// Checks the walks of `v` against the parsed text and against each other.
void Walk(const Value& v, std::string_view text) {
  if (text.substr(v.begin_offset(), v.end_offset() - v.begin_offset()) != v.raw()) std::abort();
  size_t i = 0;
  for (const Value& e : v.items()) {
    if (i < 4 && v[i].raw() != e.raw()) std::abort();
    Walk(e, text);
    ++i;
  }
  if (i != (v.is_array() ? v.size() : 0)) std::abort();
  const auto& members = v.members();
  i = 0;
  for (const Entry& m : v.entries()) {
    if (i >= members.size() || members[i].name != m.name() || members[i].value.raw() != m.value().raw()) {
      std::abort();
    }
    const Value* found = v.find(m.name());
    if (!found || found->raw() != v[m.name()].raw() || !v.has(m.name())) std::abort();
    Walk(m.value(), text);
    ++i;
  }
  if (i != members.size() || i != (v.is_object() ? v.size() : 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseOptions o;
  o.max_depth = 64;
  o.first_value_only = size > 0 && data[0] == ' ';
  o.max_values = size > 1 && data[1] == ' ' ? 16 : kDefaultMaxValues;
  auto v = Parse(text, o);
  if (!v) return 0;
  Walk(*v, text);
  o.max_values = kDefaultMaxValues;
  for (bool html : {true, false}) {
    auto out = Encode(*v, {.escape_html = html});
    if (!out) std::abort();
    auto back = Parse(*out, o);
    if (!back) std::abort();
    Same(*v, *back);
    auto compact = Compact(v->raw(), html);
    if (!compact || !Parse(*compact, o)) std::abort();
  }
  std::map<std::string, Raw> members;
  (void)Decode(text, members, {.strict = true, .reject_duplicates = true});
  return 0;
}
