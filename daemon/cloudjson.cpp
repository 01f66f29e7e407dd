/*
 * Implements the cj helpers on nlohmann::ordered_json. parse turns the library's exceptions into
 * errors, member does the case-insensitive lookup that getString, getInt and getBool build on, and
 * onlyMembers and encode serve strict decoding and output. Errors from these helpers use a "json:
 * ..." wording.
 */
#include "daemon/cloudjson.h"

#include <cctype>

namespace vel::daemon::cj {
namespace {

// A byte-by-byte ASCII case fold; the cast to unsigned char keeps tolower defined for bytes above
// 127.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Error typeError(std::string_view name, const Json& v, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + std::string(name) +
               "\" of type " + std::string(want));
}

}  // namespace

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // An empty or all-whitespace text gets its own message, apart from malformed text.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return fail(Error("unexpected end of JSON input"));
    }
    return fail(Error(std::string("invalid JSON: ") + e.what()));
  }
}

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  // The scan never stops early, and exact and case-insensitive matches assign alike, so order
  // decides: in {"Error":"a","error":"b"} the name "error" finds "b", and in
  // {"error":"b","ERROR":"a"} it finds "a".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) {
      found = &it.value();
    } else if (iequal(it.key(), name)) {
      found = &it.value();
    }
  }
  return found;
}

Result<void> getString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(name, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Result<void> getInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    // An unsigned integer above INT64_MAX, such as 9223372036854775808, does not fit and is a type
    // error.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return fail(typeError(name, *v, "int64"));
    }
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float is taken only when it is whole and within about ±9.2e18, so 3.0 gives 3 while 3.5 is
    // a type error.
    if (d == double(int64_t(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = int64_t(d);
      return {};
    }
  }
  return fail(typeError(name, *v, "int64"));
}

Result<void> getBool(const Json& obj, std::string_view name, bool& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(name, *v, "bool"));
  out = v->get<bool>();
  return {};
}

Result<void> onlyMembers(const Json& obj, std::initializer_list<std::string_view> names, std::string_view what) {
  // A value that is not an object has no members to reject.
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (auto n : names) known = known || iequal(it.key(), n);
    if (!known) return fail(Error("json: unknown field \"" + it.key() + "\" in " + std::string(what)));
  }
  return {};
}

std::string encode(const Json& v, bool escapeHTML) {
  // Indent -1 gives compact output, and invalid UTF-8 is replaced rather than thrown.
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!escapeHTML) return s;
  std::string out;
  out.reserve(s.size());
  // '<', '>' and '&' never occur in JSON outside strings, so replacing them everywhere escapes only strings.
  for (char c : s) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vel::daemon::cj
