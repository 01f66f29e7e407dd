// Parses arbitrary bytes; whatever parses must re-encode to text that parses to the same shape.
#include <cstdlib>

#include "lib/json/json.h"

using namespace vel::json;

namespace {

void Same(const Value& a, const Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) std::abort();
  if ((a.is_string() || a.is_number()) && a.str() != b.str()) std::abort();
  if (a.is_bool() && a.boolean() != b.boolean()) std::abort();
  for (size_t i = 0; i < a.items().size(); ++i) Same(a.items()[i], b.items()[i]);
  for (size_t i = 0; i < a.members().size(); ++i) {
    if (a.members()[i].name != b.members()[i].name) std::abort();
    Same(a.members()[i].value, b.members()[i].value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseOptions o;
  o.max_depth = 64;
  o.first_value_only = size > 0 && data[0] == ' ';
  auto v = Parse(text, o);
  if (!v) return 0;
  if (text.substr(v->begin_offset(), v->end_offset() - v->begin_offset()) != v->raw()) std::abort();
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
