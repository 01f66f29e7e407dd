// Small helpers for reading the cloud's JSON the way every reply is read: member names matched without regard
// to letter case (the last matching member wins), unknown members ignored, absent members left at their zero
// value, and a member of the wrong type a decoding error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::daemon::cj {

using Json = nlohmann::ordered_json;

// Parses one JSON text; trailing non-space text is an error.
Result<Json> parse(std::string_view text);
// The member named `name` (case-insensitively, last match), or nullptr.
const Json* member(const Json& obj, std::string_view name);
// Decoders of one member into a field: absent or null leaves the field unchanged; a wrong type is an error.
Result<void> getString(const Json& obj, std::string_view name, std::string& out);
Result<void> getInt(const Json& obj, std::string_view name, int64_t& out);
Result<void> getBool(const Json& obj, std::string_view name, bool& out);
// Strict decoding: every member of `obj` must be one of `names` (compared without regard to case).
Result<void> onlyMembers(const Json& obj, std::initializer_list<std::string_view> names, std::string_view what);
// Compact encoding; `escapeHTML` writes "<", ">" and "&" as \u003c, \u003e and \u0026.
std::string encode(const Json& v, bool escapeHTML = true);

}  // namespace vel::daemon::cj
