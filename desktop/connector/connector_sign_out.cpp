// Sign-out: the request that records it and turns remote access off, and the steps that settle it with the
// connector payload (dispatch, poll, recovery after the connector's binding moved).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/connector/connector_sign_in.h"
#include "desktop/connector/connector_sign_in_parts.h"
#include "lib/base/utf8.h"

namespace vel::velmora::connector {

namespace sign_in_parts {

using runtime_bridge::member;

// Wraps a code string in an Error so the steps below can fail with the codes the header names.
Error Code(std::string_view code) {
  return Error(std::string(code));
}

// Only a JSON string equal to `want` matches, so a missing member, null or a number is never taken
// for a text value and callers need no separate type check.
bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

// Builds the object as JSON text with each key and value quoted, then parses it; for example
// {{"operation_id","x"}} gives {"operation_id":"x"}. A parse failure yields a default json::Value,
// not an error.
json::Value Request(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ",";
    out += json::Quote(texts[i].first) + ":" + json::Quote(texts[i].second);
  }
  out += "}";
  auto v = json::Parse(out);
  return v ? *v : json::Value();
}

// False when `capabilities` is missing or not an array; one exact string element is enough for
// true.
bool RegistrationSupported(const json::Value& context) {
  json::Value caps = member(context, "capabilities");
  if (!caps.is_array()) return false;
  for (const auto& c : caps.items()) {
    if (IsText(c, "device-registration")) return true;
  }
  return false;
}

}  // namespace sign_in_parts

namespace {

using namespace sign_in_parts;

// 64 bytes, each a digit or a lower-case letter a to f.
bool ValidBinding(std::string_view s) {
  // Upper-case hex is refused: 64 'A' characters fail, 64 'a' characters pass.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// 1 to 256 bytes of UTF-8 without U+0000-U+001F and U+007F-U+009F.
bool ValidId(std::string_view s) {
  // The length limit is in bytes and is checked before decoding, so 86 three-byte characters (258
  // bytes) are refused. Invalid UTF-8, C0 controls, DEL and C1 controls each make the whole id
  // invalid.
  if (s.empty() || s.size() > 256) return false;
  while (!s.empty()) {
    // Decodes one code point from the front; its width advances the view until the input is used
    // up.
    auto r = utf8::Decode(s);
    if (!r.valid || r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// The stored selection under a code when there is none.
Result<Selection> StoredSelection(const Connector& connector) {
  // Keeps the two failures apart: a failed read passes its own error on, while a read that found
  // no selection becomes "connector_not_selected".
  auto stored = connector.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  return std::move(**stored);
}

// Steps 4 to 7 of the finishing attempt, over the reply to "sign-out" or "operation". `working` is the
// selection as last written, `dispatched` its sign-out (dispatched, unsettled).
Result<void> SettleFromReply(Connector& connector, Selection working, const SignOut& dispatched,
                             const json::Value& reply) {
  // A reply about another operation id, or with an action other than "sign-out" or "not-admitted",
  // changes nothing and fails with "connector_original_required".
  json::Value action = member(reply, "action");
  if (!IsText(member(reply, "operation_id"), dispatched.id) ||
      !(IsText(action, "sign-out") || IsText(action, "not-admitted")))
    return fail(Code("connector_original_required"));
  json::Value status = member(reply, "status");
  const bool final = IsText(status, "verified") || IsText(status, "rejected");
  // "verified" and "rejected" are final, so the matching pending entry is marked settled whatever
  // the action.
  if (final) {
    for (auto& p : working.pending) {
      if (p.id == dispatched.id) p.settled = true;
    }
  }
  // Only a verified "sign-out" settles the record, through the compare-and-swap transition against
  // the dispatched state, so a record changed meanwhile is not overwritten.
  if (IsText(status, "verified") && IsText(action, "sign-out")) {
    working.sign_out = dispatched;
    working.sign_out->settled = true;
    return connector.save_sign_out_transition(working, dispatched);
  }
  // The sign-out here is still dispatched and unsettled, so a later pass polls the same id. For
  // example, "verified" with "not-admitted" saves the settled pending entry and then fails with
  // "connector_sign_out_rejected".
  if (auto saved = connector.save(working); !saved) return fail(saved.error());
  if (final) return fail(Code("connector_sign_out_rejected"));
  json::Value error = member(reply, "error");
  for (auto code : kSignOutPassThrough) {
    if (IsText(error, code)) return fail(Code(code));
  }
  return fail(Code("connector_sign_out_pending"));
}

}  // namespace

// The arguments are validated before the record mutex is taken, so a malformed request never waits
// on the lock.
Result<json::Value> request_sign_out(Connector& connector, remote_access::RemoteAccess& remote,
                                     std::string_view binding, std::string_view session_id,
                                     std::string_view principal_id) {
  if (!ValidBinding(binding) || !ValidId(session_id) || !ValidId(principal_id))
    return fail(Code("connector_invalid_request"));
  auto guard = connector.record_lock.lock();
  if (!guard) return fail(guard.error());
  auto stored = connector.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  const Selection& current = **stored;

  // Only one sign-out can be recorded: an identical request with no login started after it answers
  // the same view and wakes the task again, and any other request fails as superseded.
  if (current.sign_out) {
    const SignOut& so = *current.sign_out;
    if (so.binding == binding && so.session_id == session_id && so.principal_id == principal_id &&
        !so.login_operation_id) {
      connector.sign_in_wake.notify();
      return signed_out_view(so);
    }
    return fail(Code("connector_sign_out_superseded"));
  }

  // Remote access goes off before anything is recorded: a sign-out that cannot be written leaves it off.
  if (auto off = remote.request_sign_out(); !off) return fail(off.error());

  SignOut record;
  // An open "sign-out" pending entry means a request already left under that id, so it is reused
  // and marked dispatched; the task then polls it instead of sending a second request.
  if (const Pending* open = open_sign_out_entry(current.pending)) {
    record.id = open->id;
    record.dispatched = true;
  } else {
    auto id = connector::new_operation_id();
    if (!id) return fail(id.error());
    record.id = *id;
  }
  record.binding = std::string(binding);
  record.session_id = std::string(session_id);
  record.principal_id = std::string(principal_id);
  Selection next = current;
  next.sign_out = record;
  // Saved against `current`, so a writer who changed the record since it was read makes this call
  // fail.
  if (auto saved = connector.save_record(next, current); !saved) return fail(saved.error());
  connector.sign_in_wake.notify();
  return signed_out_view(record);
}

Result<void> finish_sign_out(const Context& ctx, Connector& connector) {
  auto so = connector.sign_out();
  if (!so) return fail(so.error());
  // A quick check without the gate, so an absent or settled sign-out costs no gate attempt.
  if (!*so || (*so)->settled) return {};
  // Tries the gate without waiting; when it is taken the pass is skipped and a later pass tries
  // again.
  auto permit = connector.operation_gate.try_acquire();
  if (!permit) return {};
  return finish_sign_out_locked(ctx, connector);
}

Result<void> finish_sign_out_locked(const Context& ctx, Connector& connector) {
  // The record is read again under the gate, because it may have changed since the caller looked
  // at it.
  auto sel = StoredSelection(connector);
  if (!sel) return fail(sel.error());
  if (!sel->sign_out || sel->sign_out->settled) return {};
  const SignOut start = *sel->sign_out;

  if (start.dispatched) {
    auto reply = connector.call(ctx, *sel, "operation", Request({{"operation_id", start.id}}), true);
    if (!reply) return fail(reply.error());
    return SettleFromReply(connector, std::move(*sel), start, *reply);
  }

  // An undispatched sign-out checks the payload's account first, and fails when the account view
  // shows another binding.
  auto snapshot = connector.account_view(ctx, *sel);
  if (!snapshot) return fail(snapshot.error());
  if (!IsText(member(*snapshot, "binding"), start.binding))
    return fail(Code("connector_sign_out_account_changed"));
  json::Value account = member(*snapshot, "account");
  json::Value status = member(account, "status");
  json::Value session = member(account, "session_id");
  // A signed-out account with no session, or with the recorded session, is settled without sending
  // anything.
  if (IsText(status, "signed_out") && (session.is_null() || IsText(session, start.session_id))) {
    // Already signed out of that session: nothing to send.
    Selection next = *sel;
    next.sign_out->settled = true;
    return connector.save_sign_out_transition(next, start);
  }
  // A different session, or an active account of another principal, fails; a "pending" account
  // with the recorded session goes on to dispatch.
  if (!IsText(session, start.session_id) ||
      (IsText(status, "active") &&
       !IsText(member(member(account, "account"), "principal_id"), start.principal_id)))
    return fail(Code("connector_sign_out_account_changed"));
  if (!RegistrationSupported(*snapshot)) return fail(Code("connector_registration_upgrade_required"));

  // Dispatch: the record says "dispatched" on disk before the request leaves, so a crash in between leads to
  // a poll of this id, never to a second request.
  Selection next = *sel;
  retain_pending(next);
  next.pending.push_back(Pending{start.id, "sign-out", false});
  next.sign_out->dispatched = true;
  // When this compare-and-swap save fails, nothing is sent.
  if (auto saved = connector.save_sign_out_transition(next, start); !saved) return fail(saved.error());
  const SignOut dispatched = *next.sign_out;
  auto reply =
      connector.call(ctx, next, "sign-out",
                     Request({{"expected_binding", start.binding}, {"operation_id", start.id}}), false);
  if (!reply) return fail(reply.error());
  return SettleFromReply(connector, std::move(next), dispatched, *reply);
}

Result<void> recover_queued_sign_out_locked(const Context& ctx, Connector& connector) {
  auto sel = StoredSelection(connector);
  if (!sel) return fail(sel.error());
  if (!sel->sign_out) return fail(Code("connector_sign_out_superseded"));
  const SignOut start = *sel->sign_out;
  // A dispatched sign-out, or one with a login tied to it, is not re-examined here; both fail with
  // "connector_sign_out_account_changed".
  if (start.dispatched || start.login_operation_id) return fail(Code("connector_sign_out_account_changed"));

  auto snapshot = connector.account_view(ctx, *sel);
  if (!snapshot) return fail(snapshot.error());
  json::Value binding = member(*snapshot, "binding");
  if (!binding.is_string()) return fail(Code("connector_binding_changed"));
  json::Value account = member(*snapshot, "account");
  json::Value status = member(account, "status");
  json::Value session = member(account, "session_id");
  json::Value principal = member(member(account, "account"), "principal_id");

  static constexpr std::string_view kKnown[] = {"active",  "denied",    "pending",
                                                "expired", "cancelled", "signed_out"};
  const bool known_status = std::any_of(std::begin(kKnown), std::end(kKnown),
                                        [&](std::string_view s) { return IsText(status, s); });
  const bool has_session = session.is_string() && !session.str().empty();
  const bool has_principal = principal.is_string() && !principal.str().empty();
  // The view is refused when it reports an account error or an unknown status, has no session
  // while not signed out, or is active with no principal.
  if (!member(member(*snapshot, "errors"), "account").is_null() || !known_status ||
      (!has_session && !IsText(status, "signed_out")) || (IsText(status, "active") && !has_principal))
    return fail(Code("connector_sign_out_account_changed"));

  bool settled;
  // The recorded session is still current, so the sign-out stays owed and unsettled; a different
  // text principal on that session fails.
  if (IsText(session, start.session_id)) {
    if (principal.is_string() && principal.str() != start.principal_id)
      return fail(Code("connector_sign_out_account_changed"));
    settled = false;
  } else {
    settled = true;
    // The account already moved to another session, which counts as settled. When that account is
    // active, the device must be verified, unrevoked and of the same principal. Under "active" the
    // principal is already a non-empty string, so a device without a text principal_id fails.
    if (IsText(status, "active")) {
      json::Value device = member(*snapshot, "device");
      json::Value device_principal = member(device, "principal_id");
      const bool same_principal = device_principal.is_string()
                                      ? principal.is_string() && device_principal.str() == principal.str()
                                      : !principal.is_string();
      if (!member(member(*snapshot, "errors"), "device").is_null() ||
          !IsText(member(device, "status"), "verified") || !member(device, "revoked_at").is_null() ||
          !same_principal)
        return fail(Code("connector_sign_out_account_changed"));
    }
  }
  // The sign-out moves to the binding the payload reports now and is saved as undispatched,
  // against `start`.
  Selection next = *sel;
  next.sign_out->binding = binding.str();
  next.sign_out->settled = settled;
  next.sign_out->dispatched = false;
  return connector.save_sign_out_transition(next, start);
}

}  // namespace vel::velmora::connector
