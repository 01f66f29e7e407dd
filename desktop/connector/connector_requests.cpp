/*
 * Carries out two interface requests through the connector: switching remote access on or off, and
 * asking the payload to apply a device policy. Both read the stored sign-out under a connector
 * lock, so the check and the following write see the same record. set_policy reads the account
 * view back when the reply does not settle the outcome, and can turn a failed or unmatched reply
 * into a success. Request JSON is built by splicing quoted texts and then reparsing the result, so
 * any member that is not valid JSON becomes an error instead of being sent.
 */
#include "desktop/connector/connector_requests.h"

#include <utility>

#include "desktop/code/code_client.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/runtime_bridge.h"

namespace vel::velmora::connector {

namespace {

using runtime_bridge::member;

Error Code(const std::string& code) {
  return Error(code);
}

// {"<name>":<value>[,...]} from values of the payload or the account view, keys in ascending order.
Result<json::Value> Object(const std::vector<std::pair<std::string, std::string>>& members) {
  // Each value is spliced in as JSON text that is already encoded, so callers quote strings
  // themselves. Keys are written in the order given and duplicates are not checked.
  std::string text = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) text += ',';
    text += json::Quote(members[i].first) + ":" + members[i].second;
  }
  text += '}';
  auto v = json::Parse(text);
  if (!v) return fail(Code("connector_invalid_response"));
  return std::move(*v);
}

}  // namespace

Result<connection_state::Snapshot> request_access(Connector& connector, remote_access::RemoteAccess& remote,
                                                  bool enabled, std::optional<uint64_t> expected_revision) {
  auto guard = connector.record_lock.lock();
  if (!guard) return fail(guard.error());
  auto so = connector.sign_out();
  if (!so) return fail(so.error());
  // A recorded sign-out blocks switching on. Switching off is still allowed and takes one of the
  // two branches below.
  if (enabled && *so) return fail(Code("connector_sign_in_required"));
  // A sign-out whose login is under way makes the off request ignore expected_revision and pass
  // true as the last argument. Every other request is checked against expected_revision, so a
  // stale revision fails inside change_intent_at.
  Result<remote_access::Intent> changed = !enabled && *so && (*so)->login_operation_id
                                              ? remote.change_intent_at(false, std::nullopt, true)
                                              : remote.change_intent_at(enabled, expected_revision, false);
  if (!changed) return fail(changed.error());
  return remote.acknowledge_request(*changed);
}

bool policy_applied(const json::Value& policy, const std::string& mode,
                    const std::vector<std::string>& folders, uint64_t expected_revision) {
  const json::Value m = member(policy, "mode"), f = member(policy, "folders"), r = member(policy, "revision");
  // Folders compare by position, so requested [a,b] against stored [b,a] is not applied. Equal
  // sizes are checked first, which keeps folders[i++] in range.
  if (!m.is_string() || m.str() != mode || !f.is_array() || f.size() != folders.size()) return false;
  size_t i = 0;
  for (const auto& item : f.items()) {
    if (!item.is_string() || item.str() != folders[i++]) return false;
  }
  // A leading minus is rejected on the raw text. Then only a revision strictly above the expected
  // one passes: expected 7 with stored 8 is true, stored 7 is false.
  if (!r.is_number() || r.raw().empty() || r.raw()[0] == '-') return false;
  auto n = r.uint64();
  return n && *n > expected_revision;
}

Result<json::Value> set_policy(const Context& ctx, Connector& connector, const std::string& socket,
                               const std::string& binding, uint64_t expected_revision,
                               const std::string& mode, std::vector<std::string> folders) {
  if (mode == "workspace") {
    // The daemon vets the folders before the gate is taken; its accepted list replaces the request's.
    auto check = code_agent::folders(socket, folders, {}, ctx);
    if (!check) return fail(check.error());
    // A check that returns no folder list fails with the daemon's own code.
    if (!check->folders) return fail(Code(check->code));
    folders = std::move(*check->folders);
  } else if (mode == "read_only" || mode == "full_access") {
    // Read-only and full-access carry no folders, so any folder given makes the request invalid.
    if (!folders.empty()) return fail(Code("invalid_policy"));
  } else {
    return fail(Code("invalid_policy"));
  }

  // The account read guard is held until return, covering the sign-out check, the call and any
  // read-back.
  auto permit = connector.account_read_guard(ctx);
  if (!permit) return fail(permit.error());
  auto so = connector.sign_out();
  if (!so) return fail(so.error());
  if (*so) return fail(Code("connector_sign_in_required"));
  auto stored = connector.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  const Selection& sel = **stored;
  if (sel.setup_id) return fail(Code("connector_original_required"));

  // Each folder is quoted into a JSON array, and an empty list gives [].
  std::string list = "[";
  for (size_t i = 0; i < folders.size(); ++i) list += (i ? "," : "") + json::Quote(folders[i]);
  list += ']';
  auto request = Object({{"expected_binding", json::Quote(binding)},
                         {"expected_revision", std::to_string(expected_revision)},
                         {"folders", list},
                         {"mode", json::Quote(mode)}});
  if (!request) return fail(Code("connector_invalid_request"));

  auto reply = connector.call(ctx, sel, "policy", *request, false);
  // Holds the code to report if the read-back does not show the policy applied.
  std::string remembered;
  if (reply) {
    if (policy_applied(*reply, mode, folders, expected_revision)) {
      auto text = sorted_text(*reply);
      if (!text) return fail(Code("connector_invalid_response"));
      return Object({{"policy", *text}});
    }
    remembered = "connector_invalid_response";
  } else {
    remembered = reply.error().message();
    // These errors are returned as they came, with no read-back. Any other error, policy_conflict
    // included, falls through to the account view.
    for (const char* final_code : {"invalid_policy", "connector_busy", "device_mismatch", "sign_in_required",
                                   "native_session_inactive", "connector_binding_changed"}) {
      if (remembered == final_code) return fail(reply.error());
    }
  }

  auto view = connector.account_view(ctx, sel);
  if (!view) return fail(view.error());
  const json::Value vb = member(*view, "binding");
  if (!vb.is_string() || vb.str() != binding) return fail(Code("connector_binding_changed"));
  const json::Value policy = member(member(*view, "device"), "policy");
  // An absent device policy is reported as JSON null.
  auto ptext = policy.absent() ? std::optional<std::string>("null") : sorted_text(policy);
  if (!ptext) return fail(Code("connector_invalid_response"));
  // A conflict is answered with the current policy whether or not it matches the request.
  if (remembered == "policy_conflict") return Object({{"error", "\"policy_conflict\""}, {"policy", *ptext}});
  // A reply that failed or did not match may still have been applied. For example, after a failed
  // call, a stored policy with the requested mode and folders and a higher revision still yields
  // success.
  if (policy_applied(policy, mode, folders, expected_revision)) return Object({{"policy", *ptext}});
  // A reply that arrived but did not match reports connector_invalid_response here.
  return fail(Code(remembered));
}

}  // namespace vel::velmora::connector
