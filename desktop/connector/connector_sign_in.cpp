// Device sign-in, completing a sign-in after a sign-out, and the completion task.
#include "desktop/connector/connector_sign_in.h"

#include <algorithm>
#include <memory>

#include "desktop/connector/connector_sign_in_parts.h"

namespace vel::velmora::connector {

namespace {

using namespace sign_in_parts;
using runtime_bridge::member;
namespace cs = connection_state;

// Pairing actions are skipped when start_existing_login looks for the latest relevant pending
// action.
bool IsPairing(std::string_view action) {
  return action == "pair-start" || action == "pair-confirm" || action == "pair-cancel" ||
         action == "pair-restart";
}

// Holds the count of calls in flight and the operation gate, in that order, until destroyed; the gate is
// given back before the count drops, so a reader woken by the count finds the gate free.
struct GateHold {
  desktop::InFlight::Token token;
  desktop::Gate::Permit permit;
  ~GateHold() {
    permit.release();
    token.done();
  }
};

Result<std::unique_ptr<GateHold>> WaitForGate(const Context& ctx, Connector& connector) {
  // The count is entered before waiting, so the wait itself counts as in flight. If acquiring
  // fails, the partly built hold is destroyed and its token ends.
  auto hold = std::make_unique<GateHold>();
  hold->token = connector.in_flight.enter();
  auto permit = connector.operation_gate.acquire(ctx);
  if (!permit) return fail(permit.error());
  hold->permit = std::move(*permit);
  return hold;
}

// Copies the stored selection out, turning no selection into connector_not_selected.
Result<Selection> StoredSelection(const Connector& connector) {
  auto stored = connector.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  return std::move(**stored);
}

// The stored selection with its sign-out: "connector_not_selected", "connector_sign_out_superseded".
Result<Selection> StoredWithSignOut(const Connector& connector) {
  auto sel = StoredSelection(connector);
  if (!sel) return fail(sel.error());
  if (!sel->sign_out) return fail(Code("connector_sign_out_superseded"));
  return sel;
}

// The snapshot most recently published; none yet gives remote_access_unavailable.
Result<cs::Snapshot> Published(remote_access::RemoteAccess& remote) {
  auto snap = remote.published().current();
  if (!snap) return fail(Code("remote_access_unavailable"));
  return std::move(*snap);
}

}  // namespace

// ---- completing sign-in ----

Result<bool> complete_sign_in(Connector& connector, const json::Value& view,
                              remote_access::RemoteAccess& remote) {
  // Everything below runs under the record lock. A view that does not yet show the sign-in
  // finished returns false rather than an error, so callers can try again with a fresher view.
  auto guard = connector.record_lock.lock();
  if (!guard) return fail(guard.error());
  auto stored = StoredSelection(connector);
  if (!stored) return fail(stored.error());
  // current is the record last saved. It is passed to each save_record and moved to next after a
  // save.
  std::optional<Selection> current = *stored;
  Selection next = *stored;
  if (!next.sign_out) return false;
  SignOut& so = *next.sign_out;

  json::Value account = member(view, "account");
  json::Value details = member(account, "account");
  json::Value device = member(view, "device");
  json::Value session = member(account, "session_id");
  // The login operation must appear as a settled pending entry with the same id.
  const bool login_settled =
      so.login_operation_id && std::any_of(next.pending.begin(), next.pending.end(), [&](const Pending& p) {
        return p.action == "login" && p.settled && p.id == *so.login_operation_id;
      });
  // All must hold: a sign-in revision, a settled sign-out, an active account with details, and a
  // verified, unrevoked device. The account's session must also be the login's session and differ
  // from the signed-out one, so the old session showing up again never counts.
  if (!so.sign_in_revision || !so.settled || !IsText(member(account, "status"), "active") ||
      !details.is_object() || !IsText(member(device, "status"), "verified") ||
      !member(device, "revoked_at").is_null() || !so.login_operation_id || !so.login_session_id ||
      !IsText(session, *so.login_session_id) || *so.login_session_id == so.session_id || !login_settled)
    return false;

  json::Value binding = member(view, "binding");
  if (!IsText(binding, so.binding)) {
    // A new binding is taken over only for the same device key and the same person.
    json::Value device_principal = member(device, "principal_id");
    json::Value device_key = member(device, "key_fingerprint");
    json::Value key = member(view, "key_fingerprint");
    if (!device_principal.is_string() || !IsText(member(details, "principal_id"), device_principal.str()) ||
        !device_key.is_string() || !IsText(key, device_key.str()))
      return false;
    // Device principal and key already match here, so a binding that is not text is an error
    // rather than a reason to wait.
    if (!binding.is_string()) return fail(Code("connector_binding_changed"));
    so.binding = binding.str();
    // The new binding is saved at once, so a later failure still keeps it.
    if (auto saved = connector.save_record(next, current); !saved) return fail(saved.error());
    current = next;
  }

  const uint64_t revision = *so.sign_in_revision;
  auto intent = remote.intent();
  if (!intent) return fail(intent.error());
  // If the intent moved since the sign-in began, the newer request wins and access is not switched
  // on.
  if (intent->revision != revision) return fail(Code("remote_access_superseded"));

  // The sign-out is dropped before remote access is asked: should that fail, remote access stays off
  // rather than on for an account that is not this sign-in's.
  next.sign_out.reset();
  if (auto saved = connector.save_record(next, current); !saved) return fail(saved.error());
  if (auto on = remote.request_at_revision(revision); !on) return fail(on.error());
  return true;
}

SignInCompletion sign_in_completion(Connector& connector, SignInSteps steps) {
  // The connector is captured by reference and must outlive the callback. A missing pending list
  // is remembered as JSON null, and whether completion actually finished is ignored.
  return [&connector, steps = std::move(steps)](const Context&, const json::Value& snapshot,
                                                remote_access::RemoteAccess& remote) -> Result<void> {
    json::Value pending = member(snapshot, "pending");
    if (pending.absent()) pending = *json::Parse("null");
    if (auto remembered = steps.remember_login(pending); !remembered) return fail(remembered.error());
    auto completed = complete_sign_in(connector, snapshot, remote);
    if (!completed) return fail(completed.error());
    return {};
  };
}

// ---- the completion task ----

Result<bool> finish_sign_in(const Context& ctx, Connector& connector, remote_access::RemoteAccess& remote,
                            const SignInSteps& steps) {
  auto so = connector.sign_out();
  if (!so) return fail(so.error());
  // Without a login in flight there is nothing to finish.
  if (!*so || !(*so)->login_operation_id) return false;
  const std::string login = *(*so)->login_operation_id;
  // If another operation holds the gate, this pass yields false and a later pass tries again.
  auto permit = connector.operation_gate.try_acquire();
  if (!permit) return false;

  auto sel = StoredSelection(connector);
  if (!sel) return fail(sel.error());
  auto reply = connector.call(ctx, *sel, "operation", Request({{"operation_id", login}}), true);
  if (!reply) return fail(reply.error());
  // Anything but a verified login reply for this operation id counts as still pending.
  if (!IsText(member(*reply, "operation_id"), login) || !IsText(member(*reply, "action"), "login") ||
      !IsText(member(*reply, "status"), "verified"))
    return fail(Code("connector_sign_in_pending"));
  if (auto remembered = steps.remember_login(*reply); !remembered) return fail(remembered.error());
  auto snapshot = connector.snapshot_with_options(ctx, *sel, false);
  if (!snapshot) return fail(snapshot.error());
  return complete_sign_in(connector, *snapshot, remote);
}

void completion_pass(const Context& ctx, Connector& connector, remote_access::RemoteAccess& remote,
                     const SignInSteps& steps) {
  (void)finish_sign_out(ctx, connector);
  auto completed = finish_sign_in(ctx, connector, remote, steps);
  // observe runs only when a completion actually happened.
  if (completed && *completed) (void)steps.observe(ctx);
}

void completion_task(const Context& ctx, Connector& connector, remote_access::RemoteAccess& remote,
                     const SignInSteps& steps, Duration period) {
  // A pass runs at once, then the task waits up to period or until sign_in_wake is notified. The
  // loop ends when ctx is done.
  while (!ctx.done()) {
    completion_pass(ctx, connector, remote, steps);
    connector.sign_in_wake.wait(ctx, period);
  }
}

void start_completion_task(TaskGroup& group, const Context& ctx, Connector& connector,
                           remote_access::RemoteAccess& remote, SignInSteps steps, Duration period) {
  // ctx, steps and period are copied into the task. connector and remote are referenced and must
  // outlive the group.
  group.start([ctx, &connector, &remote, steps = std::move(steps), period] {
    completion_task(ctx, connector, remote, steps, period);
  });
}

// ---- device sign-in ----

Result<void> prepare_signed_out_login_locked(const Context& ctx, Connector& connector) {
  auto so = connector.sign_out();
  if (!so) return fail(so.error());
  // A sign-out that is settled but not dispatched, with no login, is recovered before finishing.
  if (*so && (*so)->settled && !(*so)->dispatched && !(*so)->login_operation_id) {
    if (auto r = recover_queued_sign_out_locked(ctx, connector); !r) return fail(r.error());
  }
  auto finished = finish_sign_out_locked(ctx, connector);
  if (finished) return {};
  const std::string code = finished.error().message();
  // A rejected sign-out is retried once under a new operation id, but only if the pending list
  // shows the previous id settled. Otherwise the rejection is returned.
  if (code == "connector_sign_out_rejected") {
    auto sel = StoredWithSignOut(connector);
    if (!sel) return fail(sel.error());
    const SignOut previous = *sel->sign_out;
    const bool settled_entry = std::any_of(sel->pending.begin(), sel->pending.end(), [&](const Pending& p) {
      return p.settled && p.id == previous.id;
    });
    if (!settled_entry) return finished;
    auto id = connector::new_operation_id();
    if (!id) return fail(id.error());
    Selection next = *sel;
    // dispatched is cleared so finish_sign_out_locked sends it again. The previous sign-out is
    // passed so the transition is saved against it.
    next.sign_out->id = *id;
    next.sign_out->dispatched = false;
    if (auto saved = connector.save_sign_out_transition(next, previous); !saved) return fail(saved.error());
    return finish_sign_out_locked(ctx, connector);
  }
  if (code == "connector_sign_out_account_changed") {
    // After recovery the sign-out is finished once more, and a second failure is returned as it
    // is.
    if (auto r = recover_queued_sign_out_locked(ctx, connector); !r) return fail(r.error());
    return finish_sign_out_locked(ctx, connector);
  }
  return finished;
}

Result<bool> start_existing_login(const Context& ctx, Connector& connector,
                                  [[maybe_unused]] remote_access::RemoteAccess& remote, uint64_t revision,
                                  const SignInSteps& steps) {
  auto first = connector.selected();
  if (!first) return fail(first.error());
  // No selection, or a setup selection, returns false before waiting on the gate. The same check
  // repeats once the gate is held, since the record may change while waiting.
  if (!*first || (*first)->setup_id) return false;

  auto hold = WaitForGate(ctx, connector);
  if (!hold) return fail(hold.error());
  auto sel = StoredSelection(connector);
  if (!sel) return fail(sel.error());
  if (sel->setup_id) return false;
  // A sign-out recorded while waiting supersedes this path.
  if (sel->sign_out) return fail(Code("connector_sign_out_superseded"));

  bool snapshot = false;
  // The scan runs from newest to oldest and skips pairing actions. A snapshot is taken when the
  // latest other action is a login or any other action is unsettled; otherwise the connection view
  // is used. For example, [login settled, pair-start] takes a snapshot.
  for (size_t i = sel->pending.size(); i-- > 0;) {
    if (!IsPairing(sel->pending[i].action)) {
      snapshot = sel->pending[i].action == "login";
      break;
    }
  }
  snapshot = snapshot || std::any_of(sel->pending.begin(), sel->pending.end(),
                                     [](const Pending& p) { return !IsPairing(p.action) && !p.settled; });
  auto context =
      snapshot ? connector.snapshot_with_options(ctx, *sel, false) : steps.connection_view(ctx, *sel);
  if (!context) return fail(context.error());

  // An address, when given, is opened for the person. With none, nothing is opened.
  auto address = steps.login_handoff_locked(ctx, *sel, revision, *context);
  if (!address) return fail(address.error());
  if (*address) {
    if (auto opened = steps.open_login_url(ctx, **address); !opened) return fail(opened.error());
  }
  // The login context is verified after the address opens and before access is requested.
  if (auto same = steps.verify_login_context(*sel, revision); !same) return fail(same.error());
  if (auto on = steps.request_access(true, revision); !on) return fail(on.error());
  return true;
}

Result<bool> start_signed_out_login(const Context& ctx, Connector& connector,
                                    remote_access::RemoteAccess& remote, uint64_t revision,
                                    const SignInSteps& steps) {
  {
    auto hold = WaitForGate(ctx, connector);
    if (!hold) return fail(hold.error());
    if (auto prepared = prepare_signed_out_login_locked(ctx, connector); !prepared)
      return fail(prepared.error());

    auto working = StoredWithSignOut(connector);
    if (!working) return fail(working.error());
    SignOut so = *working->sign_out;

    const bool any_blocks = std::any_of(working->pending.begin(), working->pending.end(),
                                        [](const Pending& p) { return p.blocks(); });
    // A connection view is enough only for a settled, dispatched sign-out with no login and
    // nothing pending that blocks. Any other case takes a snapshot.
    auto context = so.settled && so.dispatched && !so.login_operation_id && !any_blocks
                       ? steps.connection_view(ctx, *working)
                       : connector.snapshot_with_options(ctx, *working, false);
    if (!context) return fail(context.error());
    if (!so.binds(*context)) return fail(Code("connector_binding_changed"));
    json::Value account = member(*context, "account");
    json::Value status = member(account, "status");
    json::Value session = member(account, "session_id");

    // An earlier login is looked up first. Only a login or not-admitted action with verified or
    // rejected status is conclusive.
    if (so.login_operation_id) {
      const std::string login = *so.login_operation_id;
      auto reply = connector.call(ctx, *working, "operation", Request({{"operation_id", login}}), true);
      if (!reply) return fail(reply.error());
      json::Value action = member(*reply, "action");
      json::Value reply_status = member(*reply, "status");
      if (!IsText(member(*reply, "operation_id"), login) ||
          !(IsText(action, "login") || IsText(action, "not-admitted")) ||
          !(IsText(reply_status, "verified") || IsText(reply_status, "rejected")))
        return fail(Code("connector_sign_in_pending"));
      if (IsText(reply_status, "verified")) {
        if (auto remembered = steps.remember_login(*reply); !remembered) return fail(remembered.error());
      }
      // The record is read again so that the changes below build on what is stored now.
      auto again = StoredWithSignOut(connector);
      if (!again) return fail(again.error());
      *working = std::move(*again);
      const SignOut s2 = *working->sign_out;
      // A terminal status ends the login only for its own session, or when the status is
      // signed_out with no session. Expired with session_id equal to login_session_id ends it;
      // expired for another session does not.
      const bool ended_status = IsText(status, "denied") || IsText(status, "expired") ||
                                IsText(status, "cancelled") || IsText(status, "signed_out");
      const bool ended = ended_status && ((s2.login_session_id && IsText(session, *s2.login_session_id)) ||
                                          (IsText(status, "signed_out") && session.is_null()));
      // An ended or rejected login is marked settled, and its ids and revision are cleared so that
      // a new login can start.
      if (ended || IsText(reply_status, "rejected")) {
        for (auto& p : working->pending) {
          if (s2.login_operation_id && p.id == *s2.login_operation_id) p.settled = true;
        }
        working->sign_out->login_operation_id.reset();
        working->sign_out->login_session_id.reset();
        working->sign_out->sign_in_revision.reset();
      }
      if (auto saved = connector.save_sign_out_transition(*working, s2); !saved) return fail(saved.error());
      so = *working->sign_out;
    }

    // No login in flight and an active account fails here if the sign-out is dispatched, is
    // unsettled, or the account still shows the signed-out session.
    if (!so.login_operation_id && IsText(status, "active") &&
        (so.dispatched || !so.settled || IsText(session, so.session_id)))
      return fail(Code("connector_sign_out_account_changed"));

    auto stored = StoredSelection(connector);
    if (!stored) return fail(stored.error());
    // The stored record must still hold this exact sign-out for the same binding; anything else
    // means another write came in between.
    if (!stored->same_binding(*working) || !stored->sign_out || !(*stored->sign_out == so))
      return fail(Code("connector_sign_out_superseded"));
    *working = std::move(*stored);

    auto address = steps.login_handoff_locked(ctx, *working, revision, *context);
    if (!address) return fail(address.error());
    if (*address) {
      if (auto opened = steps.open_login_url(ctx, **address); !opened) return fail(opened.error());
    } else {
      // With no address to open, the sign-in may already be complete. Completion is tried on the
      // context, then on a fresh account view, and the result is pending if neither completes.
      auto completed = complete_sign_in(connector, *context, remote);
      if (!completed) return fail(completed.error());
      if (!*completed) {
        auto view = connector.account_view(ctx, *working);
        if (!view) return fail(view.error());
        auto again = complete_sign_in(connector, *view, remote);
        if (!again) return fail(again.error());
        if (!*again) return fail(Code("connector_sign_in_pending"));
      }
    }
  }
  // Wakes the completion task early instead of waiting for its period.
  connector.sign_in_wake.notify();
  return true;
}

Result<cs::Snapshot> sign_in(const Context& ctx, Connector& connector, remote_access::RemoteAccess& remote,
                             const SignInSteps& steps) {
  // This revision is carried through as the one both login paths and the direct access request act
  // on.
  auto intent = remote.intent();
  if (!intent) return fail(intent.error());
  const uint64_t revision = intent->revision;
  steps.settle(ctx);
  // Pending work is settled before the idle check, so the check sees its outcome.
  if (auto idle = steps.require_idle(); !idle) return fail(idle.error());
  auto so = connector.sign_out();
  if (!so) return fail(so.error());
  if (*so) {
    auto started = start_signed_out_login(ctx, connector, remote, revision, steps);
    if (!started) return fail(started.error());
    // On the signed-out path the result is the observed state rather than the published snapshot.
    return steps.observe(ctx);
  }
  auto started = start_existing_login(ctx, connector, remote, revision, steps);
  if (!started) return fail(started.error());
  // false means no login could start (no selection, or a setup selection), so remote access is
  // requested directly at the same revision.
  if (!*started) {
    if (auto on = steps.request_access(true, revision); !on) return fail(on.error());
  }
  return Published(remote);
}

}  // namespace vel::velmora::connector
