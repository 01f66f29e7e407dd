/*
 * Runs the login handoff for the selected connector record: it builds the requests sent to the
 * payload, checks that each reply belongs to the login it asked about, and turns a verified reply
 * into a console sign-in address. login_handoff_locked either polls an existing "login" entry of
 * `working.pending` with "operation" or saves a new unsettled entry and then sends "login". It
 * calls verify_login_context before its first change and after every save and payload call. Once a
 * reply is verified or rejected, the entry is settled and saved. remember_login then writes the
 * new session into the sign-out by compare-and-swap, and the stored record is read back and
 * adopted as `working`.
 */
#include "desktop/connector/connector_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/web_url.h"
#include "lib/base/fd.h"

namespace vel::velmora::connector {

namespace {

using runtime_bridge::member;

// These pairing actions never block a login: they are skipped when the handoff looks for the
// newest non-pairing entry and when it looks for unsettled work before starting a new login.
constexpr std::string_view kPairingActions[] = {"pair-start", "pair-confirm", "pair-cancel", "pair-restart"};

// The code text becomes the error's message; the tests compare it with error().message().
Error Code(const char* code) {
  return Error(code);
}

bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

bool IsPairing(std::string_view action) {
  for (auto a : kPairingActions)
    if (a == action) return true;
  return false;
}

// A companion request: the operation id and the context's binding as it came (null when it has none).
Result<json::Value> LoginRequest(const std::string& id, const json::Value& binding) {
  // The binding's raw text is spliced in unchanged, so re-parsing the whole object is the check
  // that turns a binding text that breaks the object into "connector_invalid_request". For
  // example, id "abc" with no binding gives {"expected_binding":null,"operation_id":"abc"}.
  std::string text = "{\"expected_binding\":" + std::string(binding.absent() ? "null" : binding.raw()) +
                     ",\"operation_id\":" + json::Quote(id) + "}";
  auto v = json::Parse(text);
  if (!v) return fail(Code("connector_invalid_request"));
  return std::move(*v);
}

// A poll names only the operation; the payload is expected to answer for that id.
Result<json::Value> OperationRequest(const std::string& id) {
  auto v = json::Parse("{\"operation_id\":" + json::Quote(id) + "}");
  if (!v) return fail(Code("connector_invalid_request"));
  return std::move(*v);
}

// The reply belongs to the login `id`: its id, and the action "login" (or "not-admitted" with "rejected").
Result<void> CheckReply(const json::Value& reply, const std::string& id) {
  // Two reply shapes are accepted: action "login" with any status, or action "not-admitted" with
  // status "rejected".
  const json::Value action = member(reply, "action");
  const bool admitted = IsText(action, "login");
  const bool refused = IsText(action, "not-admitted") && IsText(member(reply, "status"), "rejected");
  // A missing or different operation_id fails the same way, and so does "not-admitted" with a
  // status such as "pending".
  if (!IsText(member(reply, "operation_id"), id) || (!admitted && !refused))
    return fail(Code("connector_original_required"));
  return {};
}

}  // namespace

bool valid_login_session(std::string_view id) {
  // The length is checked first, so an empty id or a 42- or 44-character id is refused without
  // scanning.
  if (id.size() != 43) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> login_url(std::string_view srv, std::string_view session_id,
                              const code_agent::Origins& origins) {
  std::string console;
  if (srv == origins.staging_api)
    console = origins.staging_console;
  else if (srv == origins.production_api)
    console = origins.production_console;
  else
    return fail(Code("connector_server_unverified"));
  // The server is checked before the id, so an unknown server reports
  // "connector_server_unverified" even when the id is also bad.
  if (!valid_login_session(session_id)) return fail(Code("connector_login_required"));
  auto url = web_url::parse(console + "/login");
  if (!url) return fail(Code("connector_server_unverified"));
  // The form encoding of "/native-login?id=<id>": the id's own characters need no escaping.
  url->query = "return_to=%2Fnative-login%3Fid%3D" + std::string(session_id);
  // For id X the query becomes return_to=%2Fnative-login%3Fid%3DX, the form encoding of
  // "/native-login?id=X".
  return url->text();
}

Result<std::optional<std::string>> login_destination(const json::Value& context, const json::Value& reply) {
  // Any reply that is not a verified login, including a rejected one, counts as still pending
  // here.
  if (!IsText(member(reply, "action"), "login") || !IsText(member(reply, "status"), "verified"))
    return fail(Code("connector_sign_in_pending"));
  const json::Value result = member(reply, "result");
  const json::Value status = member(result, "status");
  // An active account needs no sign-in page, so success carries no address.
  if (IsText(status, "active")) return std::optional<std::string>();
  const json::Value session = member(result, "session_id");
  // Any other result status, such as "waiting", or a pending result without a text session id, is
  // still pending.
  if (!IsText(status, "pending") || !session.is_string()) return fail(Code("connector_sign_in_pending"));
  // The context's server goes through server() first and login_url second, and each step's error
  // is passed on as it is; login_url uses the built-in origins.
  auto srv = server(member(context, "server"));
  if (!srv) return fail(srv.error());
  auto url = login_url(*srv, session.str());
  if (!url) return fail(url.error());
  return std::optional<std::string>(std::move(*url));
}

Result<void> require_registration_support(const json::Value& context) {
  const json::Value caps = member(context, "capabilities");
  // The capabilities must be an array holding exactly "device-registration"; a bare string, a
  // missing member or different letter case fails.
  if (caps.is_array()) {
    for (const auto& c : caps.items())
      if (IsText(c, "device-registration")) return {};
  }
  return fail(Code("connector_registration_upgrade_required"));
}

Result<void> open_login_url(const platform::BrowserOpener& opener, const std::string& address) {
  // The address is built here from a verified console origin; it must not be readable as an option.
  if (!address.starts_with("https://")) return fail(Code("help_unavailable"));
  // Every opener failure is reported under the same code.
  if (auto r = opener.open(address); !r) return fail(Code("help_unavailable"));
  return {};
}

Result<void> remember_login(Connector& connector, const json::Value& reply) {
  auto stored = connector.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  // Without a recorded sign-out there is nothing to remember, and that counts as success.
  if (!(*stored)->sign_out) return {};
  const SignOut expected = *(*stored)->sign_out;
  const json::Value id = member(reply, "operation_id");
  // The reply belongs to the sign-out's login only when the ids are equal; a reply without a text
  // id belongs only when the sign-out names no login.
  const bool ours = id.is_string() ? expected.login_operation_id == id.str() : !expected.login_operation_id;
  if (!ours) return {};
  // A reply for this login that is not yet verified is skipped without error, so a later reply can
  // still be recorded.
  if (!IsText(member(reply, "action"), "login") || !IsText(member(reply, "status"), "verified")) return {};
  const json::Value session = member(member(reply, "result"), "session_id");
  // An empty session, or the very session being signed out, is no new sign-in.
  if (!session.is_string() || session.str().empty() || session.str() == expected.session_id)
    return fail(Code("connector_sign_in_pending"));
  // A different session recorded earlier means another login won; the same session is saved again
  // unchanged.
  if (expected.login_session_id && *expected.login_session_id != session.str())
    return fail(Code("connector_sign_out_superseded"));
  Selection next = **stored;
  next.sign_out->login_session_id = session.str();
  // The old sign-out is passed as the expected value, so the save takes effect only while the
  // stored sign-out is still the one that was read.
  return connector.save_sign_out_transition(next, expected);
}

Result<void> verify_login_context(Connector& connector, const Selection& working,
                                  remote_access::RemoteAccess& remote, uint64_t revision) {
  // The record is read from storage, not from `working`, because sign-out and the intent can
  // change outside the caller's gate.
  auto stored = connector.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  if (!(*stored)->same_binding(working)) return fail(Code("connector_binding_changed"));
  // The sign-out must be equal as a whole, so a change in any of its fields counts as superseded.
  if ((*stored)->sign_out != working.sign_out) return fail(Code("connector_sign_out_superseded"));
  auto intent = remote.intent();
  if (!intent) return fail(intent.error());
  // An intent moved to another revision since the caller read it means this handoff is stale.
  if (intent->revision != revision) return fail(Code("remote_access_superseded"));
  return {};
}

Result<std::optional<std::string>> login_handoff_locked(const Context& ctx, Connector& connector,
                                                        Selection& working,
                                                        remote_access::RemoteAccess& remote,
                                                        uint64_t revision, const json::Value& context) {
  // The lambda is re-run after every save and payload call below, so a change made meanwhile stops
  // the run before its next step.
  auto verify = [&]() { return verify_login_context(connector, working, remote, revision); };
  if (auto v = verify(); !v) return fail(v.error());
  // A record that is still in setup takes no login.
  if (working.setup_id) return fail(Code("connector_original_required"));
  if (working.sign_out) {
    if (!working.sign_out->settled) return fail(Code("connector_sign_out_pending"));
    if (!working.sign_out->binds(context)) return fail(Code("connector_binding_changed"));
  }
  // This is the login id the sign-out expects; it is none when no sign-out is recorded.
  const std::optional<std::string> named =
      working.sign_out ? working.sign_out->login_operation_id : std::optional<std::string>();
  const json::Value account = member(context, "account");
  const bool account_pending = IsText(member(account, "status"), "pending");

  std::optional<size_t> newest;
  // The loop counts down from the end to find the newest non-pairing entry; for [login,
  // pair-start] that is index 0.
  for (size_t i = working.pending.size(); i-- > 0;) {
    if (!IsPairing(working.pending[i].action)) {
      newest = i;
      break;
    }
  }
  std::optional<size_t> resume;
  // The first "login" entry is resumed when it is unsettled, when the sign-out names it, or when
  // it is the newest entry while the account is still pending.
  for (size_t i = 0; i < working.pending.size(); ++i) {
    const Pending& p = working.pending[i];
    if (p.action != "login") continue;
    if (!p.settled || p.id == named || (newest == i && account_pending)) {
      resume = i;
      break;
    }
  }

  std::string id;
  json::Value reply;
  bool start = !resume;
  if (resume) {
    id = working.pending[*resume].id;
    auto request = OperationRequest(id);
    if (!request) return fail(request.error());
    // An existing operation is polled, never sent as "login" again.
    auto polled = connector.call(ctx, working, "operation", *request, true);
    if (!polled) return fail(polled.error());
    if (auto c = CheckReply(*polled, id); !c) return fail(c.error());
    // This tells whether the polled id was already settled in the working record before this run.
    const bool settled_here = std::any_of(working.pending.begin(), working.pending.end(),
                                          [&](const Pending& p) { return p.id == id && p.settled; });
    // A login that was settled earlier, came back rejected and is not the sign-out's own is given
    // up. A rejected reply for an unsettled entry is kept instead, so it is settled below and then
    // ends as pending.
    if (IsText(member(*polled, "status"), "rejected") && settled_here && named != id)
      start = true;  // given up: a new login follows
    else
      reply = std::move(*polled);
  }
  if (start) {
    if (auto r = require_registration_support(context); !r) return fail(r.error());
    // A new login may not start while any non-pairing operation is unsettled.
    for (const Pending& p : working.pending)
      if (!p.settled && !IsPairing(p.action)) return fail(Code("connector_original_required"));
    // The server is checked here only to fail early; the address is built from the reply later.
    if (auto s = server(member(context, "server")); !s) return fail(s.error());
    auto fresh = new_operation_id();
    if (!fresh) return fail(fresh.error());
    id = *fresh;
    // The sign-out is captured before `working` changes, so it serves as the compare-and-swap's
    // expected value.
    const std::optional<SignOut> expected = working.sign_out;
    if (auto v = verify(); !v) return fail(v.error());
    retain_pending(working);
    // The entry is saved before the payload is asked, so a run that stops after the call polls the
    // same id instead of starting another login.
    working.pending.push_back(Pending{id, "login", false});
    if (!expected) {
      if (auto w = connector.save(working); !w) return fail(w.error());
    } else {
      // With a sign-out, the new login id and the revision it was started under are written into
      // it, because the final checks below require both.
      working.sign_out->login_operation_id = id;
      working.sign_out->sign_in_revision = revision;
      if (auto w = connector.save_sign_out_transition(working, *expected); !w) return fail(w.error());
    }
    if (auto v = verify(); !v) return fail(v.error());
    auto request = LoginRequest(id, member(context, "binding"));
    if (!request) return fail(request.error());
    // The request only reaches the payload after the save has succeeded and the record has been
    // verified again.
    auto sent = connector.call(ctx, working, "login", *request, false);
    if (!sent) return fail(sent.error());
    if (auto c = CheckReply(*sent, id); !c) return fail(c.error());
    reply = std::move(*sent);
  }

  if (auto v = verify(); !v) return fail(v.error());
  const json::Value status = member(reply, "status");
  // Only a final status settles the entry; the settled flag is saved before anything depends on
  // it.
  if (IsText(status, "verified") || IsText(status, "rejected")) {
    for (Pending& p : working.pending)
      if (p.id == id) p.settled = true;
    if (auto w = connector.save(working); !w) return fail(w.error());
    if (auto v = verify(); !v) return fail(v.error());
  }
  // A rejected reply ends here after being settled, and so does any reply that is not a verified
  // login.
  if (!IsText(status, "verified") || !IsText(member(reply, "action"), "login"))
    return fail(Code("connector_sign_in_pending"));
  // The destination is worked out before anything is remembered, so an unknown result kind changes
  // no stored record.
  auto destination = login_destination(context, reply);
  if (!destination) return fail(destination.error());
  const json::Value session = member(member(reply, "result"), "session_id");
  if (!session.is_string() || session.str().empty()) return fail(Code("connector_sign_in_pending"));
  const std::string s = session.str();

  // `after` is the sign-out that remember_login should have stored: the same as before, with this
  // session added.
  std::optional<SignOut> after = working.sign_out;
  if (after) after->login_session_id = s;
  if (auto r = remember_login(connector, reply); !r) return fail(r.error());
  auto stored = connector.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  // A stored record that differs from `after` means another writer changed the sign-out between
  // the save and this read.
  if (!(*stored)->same_binding(working) || (*stored)->sign_out != after)
    return fail(Code("connector_sign_out_superseded"));
  // From here on the record as stored is adopted, so the caller sees what was saved.
  working = std::move(**stored);
  if (auto v = verify(); !v) return fail(v.error());

  if (working.sign_out) {
    const SignOut& so = *working.sign_out;
    // The sign-out must still name this login and session, must not be signing out that same
    // session, and must come from this revision.
    if (so.login_operation_id != id || so.login_session_id != s || so.session_id == s ||
        so.sign_in_revision != revision)
      return fail(Code("connector_sign_out_superseded"));
  }
  // A pending account must be waiting for exactly this session.
  if (account_pending && !IsText(member(account, "session_id"), s))
    return fail(Code("connector_binding_changed"));
  // An account already active with this session and holding an account object needs no sign-in
  // page.
  if (IsText(member(account, "status"), "active") && IsText(member(account, "session_id"), s) &&
      member(account, "account").is_object())
    return std::optional<std::string>();
  return std::move(*destination);
}

}  // namespace vel::velmora::connector
