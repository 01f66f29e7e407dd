// The connector's side of remote access: the cached and checked connection view, the remote-access contract,
// the tracked apply of an intent revision with its pending entry, the polling of such operations, and the
// operation ids every tracked operation of the application uses.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "desktop/src/clock.h"
#include "desktop/src/connector.h"

namespace vel::velmora::connector {

namespace {

using runtime_bridge::member;

Error Code(const char* code) {
  return Error(code);
}

bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

bool IsIntegerOne(const json::Value& v) {
  if (!v.is_number()) return false;
  auto n = v.int64();
  return n && *n == 1;
}

// 1 to 80 characters of 0-9, a-z and "_".
bool AcceptableCode(const json::Value& v) {
  if (!v.is_string()) return false;
  std::string s = v.str();
  if (s.empty() || s.size() > 80) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; });
}

bool Final(const json::Value& status) {
  return IsText(status, "verified") || IsText(status, "rejected");
}

}  // namespace

// ---- operation ids ----

Result<std::string> new_operation_id() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Code("connector_random_unavailable"));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

// ---- the remote-access contract ----

Result<void> require_remote_contract(const json::Value& view) {
  json::Value capabilities = member(view, "capabilities");
  bool offered = false;
  if (capabilities.is_array()) {
    for (const auto& c : capabilities.items()) offered = offered || IsText(c, "remote-access");
  }
  if (!offered) return fail(Code("connector_remote_access_unavailable"));

  const auto invalid = [] { return fail(Code("connector_invalid_response")); };
  json::Value ra = member(view, "remote_access");
  json::Value managed = member(ra, "managed"), enabled = member(ra, "enabled");
  json::Value blocked = member(ra, "admission_blocked"), stopped = member(ra, "connector_stopped");
  if (!managed.is_bool() || !enabled.is_bool() || !blocked.is_bool() || !stopped.is_bool() ||
      !member(view, "paired").is_bool())
    return invalid();
  json::Value revision = member(ra, "revision"), state = member(ra, "state");
  const bool no_revision = revision.absent() || revision.is_null();
  if (managed.boolean()) {
    // A managed connector names the revision it applies, unless it is stuck in an error before it could
    // read one: then admission is blocked and the error says why.
    const bool unread_error = no_revision && IsText(state, "error") && !enabled.boolean() &&
                              blocked.boolean() && AcceptableCode(member(ra, "code"));
    if (!unread_error && !(revision.is_number() && revision.uint64())) return invalid();
  } else if (!no_revision) {
    return invalid();
  }
  for (const char* known : {"off", "ready", "error", "starting", "pairing_required"}) {
    if (IsText(state, known)) return {};
  }
  return invalid();
}

Result<void> verify_remote_operation(const json::Value& reply, std::string_view operation_id) {
  json::Value action = member(reply, "action"), status = member(reply, "status");
  const bool refusal = IsText(action, "not-admitted") && IsText(status, "rejected") &&
                       member(reply, "result").is_object() &&
                       IsText(member(member(reply, "result"), "status"), "not_admitted");
  if (!IsText(member(reply, "operation_id"), operation_id) || !(IsText(action, "remote-access") || refusal) ||
      !(IsText(status, "unknown") || Final(status)))
    return fail(Code("connector_original_required"));
  return {};
}

// ---- the connection view ----

Result<void> Connector::validate_connection_view(const Selection& selection, const json::Value& view) {
  json::Value binding = member(view, "binding");
  if (!IsIntegerOne(member(view, "protocol"))) return fail(Code("connector_binding_changed"));
  if (!binding.is_string() || !runtime_bridge::is_hex64(binding.str()))
    return fail(Code("connector_binding_changed"));
  if (auto s = server(member(view, "server")); !s) return fail(s.error());

  // Fresh means observed at most 90,000 ms before now and not after it.
  json::Value observed = member(view, "observed_at_ms");
  auto at = observed.is_number() ? observed.uint64() : Result<uint64_t>(fail(Code("not a number")));
  const uint64_t now = clock::wall_ms();
  if (!at || *at > now || now - *at > clock::kFreshMs) return fail(Code("connector_observation_stale"));

  auto current = selected();
  if (!current) return fail(current.error());
  if (!*current) return fail(Code("connector_not_selected"));
  if (!(*current)->same_binding(selection)) return fail(Code("connector_binding_changed"));
  return remember_console_destination(selection, view);
}

}  // namespace vel::velmora::connector
