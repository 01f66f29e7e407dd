/*
 * Derives and publishes remote access's connection state, records and settles each attempt on the
 * connector or the login item, and runs the supervisor that moves both towards the stored intent.
 * observe waits on the published gate and reuses a read that finished after the call began;
 * otherwise ObserveAfresh reads the intent, the connector view, the daemon code and the ownership
 * records, then reads the intent again before publishing. effect saves a "submitted" operation and
 * its pending id before dispatching, so recover can later settle it by asking instead of sending
 * again. restore loops advance under the operation lock, and supervise alternates restore with
 * observe.
 */
#include "desktop/remote_access/remote_access_flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "desktop/runtime/clock.h"
#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/fd.h"

namespace vel::velmora::remote_access {

namespace cs = connection_state;
using runtime_bridge::member;

namespace {

// Returned by Check when the stored intent moved on; observe falls back to the published snapshot
// on it, and restore records it as no error.
constexpr const char* kSuperseded = "remote_access_superseded";
// Used whenever pending operations block progress or a reply names a different operation id.
constexpr const char* kOriginalRequired = "remote_access_original_required";
// Diagnostics key that restore logs with each newly seen failure code.
constexpr const char* kSetupFailed = "connection_setup_failed";

// Matched exactly by approval_error: a different case or an extra suffix does not match.
constexpr std::array<std::string_view, 13> kApprovalCodes = {
    "move_to_applications",
    "no_attachable_runtime",
    "desktop_startup_denied",
    "runtime_setup_required",
    "management_unavailable",
    "account_binding_changed",
    "connector_setup_required",
    "connector_login_required",
    "app_signature_unverified",
    "connector_bundle_required",
    "connector_selection_required",
    "connector_registration_required",
    "desktop_startup_approval_required",
};
// Matched exactly by stop_code; two codes also appear in the approval list, so observation both
// stops on them and shows them as approvals.
constexpr std::array<std::string_view, 4> kStopCodes = {"incompatible_core", "unsafe_local_state",
                                                        "move_to_applications", "app_signature_unverified"};

// Callers compare error().message() against these codes, so the code string is the whole message.
Error Code(std::string code) {
  return Error(std::move(code));
}

// These checks are strict about type: the string "true" or the number 1 is neither true nor false.
bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}
bool IsTrue(const json::Value& v) {
  return v.is_bool() && v.boolean();
}
// Only an explicit false counts, so a missing "selected" member is treated as selected.
bool IsFalse(const json::Value& v) {
  return v.is_bool() && !v.boolean();
}

// A non-negative integer written as one.
std::optional<uint64_t> Whole(const json::Value& v) {
  // Also rejects text values, so a revision sent as the string "3" never matches a numeric
  // revision.
  if (!v.is_number()) return std::nullopt;
  auto raw = v.raw();
  // The raw text is checked for a leading '-' so that negative numbers, "-0" included, are refused
  // before conversion.
  if (raw.empty() || raw[0] == '-') return std::nullopt;
  auto n = v.uint64();
  if (!n) return std::nullopt;
  return *n;
}

// A failed intent read counts as a different intent.
bool SameIntent(const Result<Intent>& a, const Intent& b) {
  return a && *a == b;
}

// Reads the intent: a read failure as it came, another intent as "remote_access_superseded".
Result<void> Check(const RemoteAccess& access, const Intent& intent) {
  auto stored = access.intent();
  // A storage error passes through unchanged, so callers can tell a read failure from a change of
  // intent.
  if (!stored) return fail(stored.error());
  if (*stored != intent) return fail(Code(kSuperseded));
  return {};
}

// A fresh operation id; without randomness remote access is unavailable.
Result<std::string> OperationId() {
  auto id = new_operation_id();
  if (!id) return fail(Code("remote_access_unavailable"));
  return id;
}

// Compact JSON with sorted keys for values written into operation records.
std::string Sorted(std::string_view text) {
  // If sorting fails, the record gets the JSON literal null instead of unsorted text.
  auto s = sorted_json(text);
  return s ? *s : std::string("null");
}
std::string SortedValue(const json::Value& v) {
  // An absent value becomes null, the same text effect uses for an unset result.
  return v.absent() ? std::string("null") : Sorted(v.raw());
}

// Removes every copy of the id, so an owner record that lists one id twice is cleared in a single
// call.
void RemoveAll(std::vector<std::string>& pending, const std::string& id) {
  pending.erase(std::remove(pending.begin(), pending.end(), id), pending.end());
}

// "observed" is final only for recover, which settles a login item it saw enabled; effect itself
// ends only on verified or rejected.
bool Final(const std::string& outcome) {
  return outcome == "verified" || outcome == "rejected" || outcome == "observed";
}

// Clears the active operation when the effect ends in any way.
class ActiveOperation {
 public:
  ActiveOperation(RemoteAccess& access, uint64_t revision, const std::string& id) : access_(access) {
    access_.set_active_operation(std::pair{revision, id});
  }
  ~ActiveOperation() { access_.set_active_operation(std::nullopt); }
  ActiveOperation(const ActiveOperation&) = delete;
  ActiveOperation& operator=(const ActiveOperation&) = delete;

 private:
  RemoteAccess& access_;
};

// The status of an observation, before the intent's third read.
struct Derived {
  cs::State state = cs::State::kOff;
  bool admission_blocked = false;
  bool connector_stopped = false;
  std::optional<std::string> next_action;
  std::optional<std::string> error;
  std::optional<std::string> stop;
};

Result<cs::Snapshot> ObserveAfresh(const Context& ctx, RemoteAccess& access, Driver& driver) {
  // An unreadable intent is published as an error with no revision, because there is nothing to
  // derive against.
  auto intent = access.intent();
  if (!intent) {
    cs::Status s;
    s.state = cs::State::kError;
    s.error = intent.error().message();
    s.observed_at_ms = clock::wall_ms();
    return access.publish_status(std::move(s));
  }
  const bool E = intent->enabled;
  const uint64_t r = intent->revision;

  auto view = driver.connector_status(ctx);
  // When the view failed, ra is an absent value and every member read from it is absent too.
  const json::Value ra = view ? member(*view, "remote_access") : json::Value();
  const bool accepted_view = view && accepted(*view, *intent);

  std::optional<std::string> daemon;
  // The daemon is only asked once the view is at this intent, enabled, and ready; its answer is a
  // failure code, and no answer is needed for kConnected.
  if (view && view->is_object() && E && accepted_view && IsText(member(ra, "state"), "ready")) {
    daemon = driver.code_status(ctx);
    access.note_code(daemon);
  } else {
    // Clearing the noted code when the daemon was not asked keeps an old answer from outliving the
    // state it belonged to.
    access.note_code(std::nullopt);
  }

  auto records = access.ownership_and_active();
  if (!records) return fail(records.error());
  const Ownership& owner = records->first;
  const auto& active = records->second;
  std::optional<std::string> operation_id;
  // The published operation id is the oldest pending one, matching the order in which effect
  // appends ids.
  if (!owner.pending.empty()) operation_id = owner.pending.front();
  const uint64_t now = clock::wall_ms();

  Derived d;
  // A failed view: an update requirement while enabled shows as updating; any other code is an
  // error and is also kept as a stop code when it is one.
  if (!view) {
    const std::string c = view.error().message();
    if (E && c == "product_update_required") {
      d.state = cs::State::kUpdating;
    } else {
      d.state = cs::State::kError;
      d.error = c;
      if (stop_code(c)) d.stop = c;
    }
  } else if (IsFalse(member(*view, "selected"))) {
    if (E || owner.connector_revision != 0 || r != 0) {
      d.state = cs::State::kApprovalRequired;
      d.next_action = "connector_setup";
    } else {
      d.state = cs::State::kOff;
      d.connector_stopped = true;
    }
  } else {
    d.admission_blocked = IsTrue(member(ra, "admission_blocked"));
    d.connector_stopped = IsTrue(member(ra, "connector_stopped"));
    const json::Value state = member(ra, "state");
    // kOff needs the view to be at this intent as well as blocked and stopped, so a blocked,
    // stopped view of an older revision still reads as stopping.
    if (accepted_view && !E && d.admission_blocked && d.connector_stopped) {
      d.state = cs::State::kOff;
    } else if (!accepted_view || !E) {
      d.state = E ? cs::State::kStarting : cs::State::kStopping;
    } else {
      if (IsText(state, "pairing_required"))
        d.state = cs::State::kPairingRequired;
      else if (IsText(state, "ready"))
        d.state = !daemon && !d.admission_blocked && !d.connector_stopped ? cs::State::kConnected
                                                                          : cs::State::kStarting;
      else
        d.state = cs::State::kStarting;
      // The connector's code is surfaced only for states past pairing and starting; in the tests
      // safe_code yields nothing for "Bad Code", so that status carries no error.
      if (!IsText(state, "pairing_required") && !IsText(state, "starting"))
        d.error = runtime_bridge::safe_code(member(ra, "code"));
    }
  }

  const auto update = driver.update_state();
  // The supervisor's last error counts only for this revision, and an "original_update_required"
  // is ignored while an update is already running.
  if (auto last = access.last_error();
      last && last->first == r &&
      !(last->second == "original_update_required" && update == UpdateState::kUpdating)) {
    const std::string& c2 = last->second;
    if (!d.stop && stop_code(c2)) d.stop = c2;
    // The stored error takes over only when the view gave none and the state is neither connected
    // nor a settled off with the intent disabled. Approval codes become the next action; other
    // codes become errors.
    if (!d.error && d.state != cs::State::kConnected && (d.state != cs::State::kOff || E)) {
      const bool approval = approval_error(c2);
      d.state = approval ? cs::State::kApprovalRequired : cs::State::kError;
      d.next_action = approval ? std::optional<std::string>(c2) : std::nullopt;
      d.error = c2;
    }
  }
  bool pending_error = false;
  // Any pending operation while enabled is an error, except exactly one that is the running effect
  // of this revision; that one only holds a connected state back at starting.
  if (E && !owner.pending.empty()) {
    const bool only_active =
        owner.pending.size() == 1 && active && active->second == owner.pending[0] && active->first == r;
    if (!only_active) {
      d.error = kOriginalRequired;
      d.state = cs::State::kError;
      pending_error = true;
    } else if (d.state == cs::State::kConnected) {
      d.state = cs::State::kStarting;
    }
  }
  // These two setup codes ask the person to act, so they show as approval unless a pending error
  // already claimed the state.
  if (E && !pending_error && (d.error == "original_setup_required" || d.error == "runtime_setup_required"))
    d.state = cs::State::kApprovalRequired;
  bool replaced = false;
  if (update) {
    d.state = *update == UpdateState::kUpdating ? cs::State::kUpdating : cs::State::kRecoveryNeeded;
    replaced = true;
  }
  // A stop code acts only while enabled, with no update in progress and no live connection.
  if (!E || replaced || d.state == cs::State::kConnected) d.stop.reset();

  // Reads the intent again: if it changed during the driver calls, the derived status describes an
  // older intent and is not published.
  auto third = access.intent();
  if (!third) return fail(third.error());
  if (*third != *intent) return fail(Code(kSuperseded));
  cs::Status s;
  s.revision = r;
  s.enabled = E;
  s.state = d.state;
  s.connected = d.state == cs::State::kConnected;
  s.admission_blocked = d.admission_blocked;
  s.connector_stopped = d.connector_stopped;
  s.next_action = d.next_action;
  s.error = d.error;
  s.operation_id = operation_id;
  s.stop_code = d.stop;
  s.observed_at_ms = now;
  // The table test shows the effect: the intent moves to the next revision, disabled, and the
  // returned snapshot's stopped field names the code.
  if (s.stop_code) return access.stop_for(r, *s.stop_code);
  return access.publish_status(std::move(s));
}

}  // namespace

bool approval_error(std::string_view code) {
  return std::find(kApprovalCodes.begin(), kApprovalCodes.end(), code) != kApprovalCodes.end();
}

bool stop_code(std::string_view code) {
  return std::find(kStopCodes.begin(), kStopCodes.end(), code) != kStopCodes.end();
}

// Decision order: an active account reports its device error, then needs registration unless a
// sign-in may start; otherwise an account error wins, pending follows may_start, and ended or
// missing accounts need a login.
Result<bool> sign_in_needed(const json::Value& snapshot, bool may_start) {
  const json::Value account = member(snapshot, "account");
  const json::Value status = member(account, "status");
  const json::Value errors = member(snapshot, "errors");
  if (IsText(status, "active")) {
    // A device error is reported only when safe_code accepts it; the tests show "Not A Code" being
    // ignored and the result being true.
    if (auto c = runtime_bridge::safe_code(member(errors, "device"))) return fail(Code(*c));
    if (may_start) return true;
    return fail(Code("connector_registration_required"));
  }
  if (auto c = runtime_bridge::safe_code(member(errors, "account"))) return fail(Code(*c));
  if (IsText(status, "pending")) return may_start;
  if (IsText(status, "sign_out_pending")) return fail(Code("connector_original_required"));
  const bool ended = IsText(status, "denied") || IsText(status, "expired") || IsText(status, "cancelled") ||
                     IsText(status, "signed_out") || !status.is_string();
  // An unknown status text, such as "frozen", is not treated as signed out.
  if (!ended) return fail(Code("connector_invalid_response"));
  // An account object without a status text is malformed; no account at all (absent or null) is signed out.
  if (!account.absent() && !account.is_null() && !status.is_string())
    return fail(Code("connector_invalid_response"));
  if (may_start) return true;
  return fail(Code("connector_login_required"));
}

bool accepted(const json::Value& view, const Intent& intent) {
  // All four conditions must hold; for example, a view at revision 3 with enabled false does not
  // accept an intent {revision 3, enabled true}.
  if (IsFalse(member(view, "selected"))) return false;
  const json::Value ra = member(view, "remote_access");
  if (!IsTrue(member(ra, "managed"))) return false;
  const auto revision = Whole(member(ra, "revision"));
  const json::Value enabled = member(ra, "enabled");
  return revision == intent.revision && enabled.is_bool() && enabled.boolean() == intent.enabled;
}

Result<cs::Snapshot> observe(const Context& ctx, RemoteAccess& access, Driver& driver) {
  // The start time is taken before waiting on the gate, so a run that ends while this call waits
  // counts as fresh enough to reuse.
  const TimePoint asked = clock::mono();
  auto gate = access.published().observe(ctx);
  if (!gate) return fail(gate.error());
  auto first = access.intent();
  // The read is filed under the revision seen before the run; a failed intent read files it under
  // no revision.
  const std::optional<uint64_t> revision = first ? std::optional<uint64_t>(first->revision) : std::nullopt;
  auto& read = gate->read();
  // Reuse requires the same revision and a stored read that ended at or after this call began; a
  // stored failure is returned as its code.
  if (read && read->revision == revision && read->at >= asked) {
    if (const auto* snap = std::get_if<cs::Snapshot>(&read->result)) return *snap;
    return fail(Code(std::get<std::string>(read->result)));
  }

  auto result = ObserveAfresh(ctx, access, driver);
  // A superseded run answers with the already published snapshot, but only when that snapshot
  // belongs to the current revision (or has no revision when the intent cannot be read).
  if (!result && result.error().message() == kSuperseded) {
    auto now_intent = access.intent();
    auto published = access.published().current();
    if (published) {
      const bool belongs =
          now_intent ? published->status.revision == now_intent->revision : !published->status.revision;
      if (belongs) result = *published;
    }
  }
  // Stored under the gate with its end time, so waiters that began before this moment reuse it.
  cs::Read stored;
  stored.revision = revision;
  if (result)
    stored.result = *result;
  else
    stored.result = result.error().message();
  stored.at = clock::mono();
  read = std::move(stored);
  return result;
}

// ---- effects and recovery ----

void settle_owner(Ownership& owner, const Operation& op) {
  // Only verified connector operations can raise the owner's revision; login operations and other
  // outcomes leave it alone.
  if (op.effect != Effect::kConnector || op.outcome != "verified") return;
  auto result = json::Parse(op.result);
  if (!result) return;
  json::Value record = *result;
  std::optional<json::Value> observation;
  // After recovery, the connector's later report of the operation replaces the original reply as
  // the record to read.
  if (op.recovery_observation) {
    if (auto o = json::Parse(*op.recovery_observation);
        o && IsText(member(*o, "source"), "connector_original"))
      record = member(*o, "operation");
  }
  const json::Value inner = member(record, "result");
  // A result the connector marks as superseded applied nothing for this revision.
  if (IsText(member(inner, "status"), "superseded")) return;
  auto revision = Whole(member(member(inner, "remote_access"), "revision"));
  // The revision must be the operation's own; max keeps the value from going down. For example,
  // with op.revision 1, a result revision of 1 raises 0 to 1, while 2 leaves it unchanged.
  if (revision && *revision == op.revision)
    owner.connector_revision = std::max(owner.connector_revision, *revision);
}

namespace {

// The login effect: outcome, result and error of turning the login item on.
void LoginEffect(const Context& ctx, Driver& driver, Operation& op, std::optional<std::string>& error) {
  // Success is verified even when the item still needs approval; any status other than "enabled"
  // is reported as "desktop_startup_approval_required".
  auto status = driver.enable_login(ctx);
  if (status) {
    op.result = Sorted("{\"status\":" + json::Quote(*status) + "}");
    op.outcome = "verified";
    if (*status != "enabled") error = "desktop_startup_approval_required";
    return;
  }
  const std::string code = status.error().message();
  op.result = Sorted("{\"error\":" + json::Quote(code) + "}");
  static constexpr std::array<std::string_view, 5> kFinal = {
      "home_unavailable", "unsupported_host", "move_to_applications", "app_signature_unverified",
      "app_location_unavailable"};
  const bool final_code = std::find(kFinal.begin(), kFinal.end(), code) != kFinal.end();
  // A denial counts as final only when the item is not registered afterwards. Other failures keep
  // the outcome "submitted" for recover to settle from the item's later status.
  if (final_code || (code == "desktop_startup_denied" && driver.login_status() == "not_registered"))
    op.outcome = "rejected";
  error = code;
}

}  // namespace

Result<void> effect(const Context& ctx, RemoteAccess& access, Driver& driver, const Intent& intent,
                    Ownership& owner, Effect kind, const std::optional<json::Value>& view) {
  // The intent is checked before anything is written, so a stale intent leaves no record behind.
  if (auto c = Check(access, intent); !c) return c;
  if (auto idle = driver.require_idle(); !idle) return idle;
  // Fails once pending already holds kMaxPending ids; the pending-limit test admits an eighth but
  // refuses a ninth, before any dispatch.
  if (owner.pending.size() > kMaxPending - 1) return fail(Code(kOriginalRequired));
  auto id = OperationId();
  if (!id) return fail(id.error());
  ActiveOperation active(access, intent.revision, *id);

  // The operation is saved as submitted, and its id added to pending, before anything is sent, so
  // after a crash recover asks about it instead of sending it again.
  Operation op{*id, intent.revision, kind, "submitted", "null", std::nullopt};
  if (auto w = access.save_operation(op); !w) return w;
  owner.pending.push_back(*id);
  if (auto w = access.save_owner(owner); !w) return w;

  // Catches an intent change between the first check and the saves; the operation is then rejected
  // with a record showing it was never dispatched.
  if (auto c = access.current(intent); !c) {
    const std::string code = c.error().message();
    op.outcome = "rejected";
    op.result = Sorted("{\"dispatched\":false,\"error\":" + json::Quote(code) + "}");
    if (auto w = access.save_operation(op); !w) return w;
    RemoveAll(owner.pending, *id);
    if (auto w = access.save_owner(owner); !w) return w;
    return fail(c.error());
  }

  std::optional<std::string> error;
  if (kind == Effect::kLogin) {
    LoginEffect(ctx, driver, op, error);
  } else {
    // The intent file's path, revision and operation id go to the connector with the caller's
    // view, which may be absent.
    auto applied = driver.remote_apply(ctx, access.intent_path(), intent.revision, *id, view);
    // A failed call leaves the outcome "submitted" and the id pending, since the connector may or
    // may not have acted.
    if (!applied) {
      error = applied.error().message();
      op.result = Sorted("{\"error\":" + json::Quote(*error) + "}");
    } else if (!applied->reply) {
      op.outcome = "rejected";
      op.result = Sorted(
          R"({"dispatched":false,"error":"remote_access_superseded","source":"desktop_intent_observation"})");
      error = kSuperseded;
    } else {
      const json::Value& reply = *applied->reply;
      // A reply about another operation is not recorded: the operation stays submitted with a null
      // result for recover to ask about.
      if (!IsText(member(reply, "operation_id"), *id)) return fail(Code(kOriginalRequired));
      op.result = SortedValue(reply);
      const json::Value status = member(reply, "status");
      if (IsText(status, "verified")) {
        op.outcome = "verified";
      } else {
        if (IsText(status, "rejected")) op.outcome = "rejected";
        // A status that is neither verified nor rejected keeps the operation pending; without a
        // usable code it reports "connector_original_required".
        error = runtime_bridge::safe_code(member(reply, "error")).value_or("connector_original_required");
      }
    }
  }

  if (auto w = access.save_operation(op); !w) return w;
  // Only final outcomes are settled and removed from pending; "submitted" ones stay for recover.
  if (op.outcome == "verified" || op.outcome == "rejected") {
    settle_owner(owner, op);
    RemoveAll(owner.pending, *id);
    if (auto w = access.save_owner(owner); !w) return w;
  }
  if (error) return fail(Code(*error));
  // Even a successful attempt fails as superseded if the intent moved on while it ran.
  return Check(access, intent);
}

Result<void> recover(const Context& ctx, RemoteAccess& access, Driver& driver, Ownership& owner) {
  // Iterates over a copy because settling removes ids from owner.pending while the loop runs.
  const std::vector<std::string> ids = owner.pending;
  for (const std::string& id : ids) {
    auto op = access.original(id);
    if (!op) return fail(op.error());
    if (op->outcome == "submitted") {
      if (op->effect == Effect::kLogin) {
        const std::string status = driver.login_status();
        // Login recovery reads the item's status: enabled is observed, not registered or not found
        // is rejected, and any other status keeps it pending.
        if (status == "enabled") {
          op->outcome = "observed";
          op->recovery_observation = R"({"source":"SMAppService","status":"enabled"})";
          if (auto w = access.save_operation(*op); !w) return w;
        } else if (status == "not_registered" || status == "not_found") {
          // No item is registered, so the registration did not take place; the next requested pass
          // registers again. Left "submitted", this operation would hold every enabled pass until the item
          // read "enabled", for good once the person turned launching at login off.
          op->outcome = "rejected";
          op->recovery_observation =
              Sorted("{\"source\":\"SMAppService\",\"status\":" + json::Quote(status) + "}");
          if (auto w = access.save_operation(*op); !w) return w;
        }
      } else {
        auto reply = driver.remote_original(ctx, id);
        if (!reply) return fail(reply.error());
        // A reply naming another id ends recovery before anything is saved, leaving this and later
        // ids pending.
        if (!IsText(member(*reply, "operation_id"), id)) return fail(Code(kOriginalRequired));
        op->recovery_observation =
            Sorted("{\"operation\":" + SortedValue(*reply) + ",\"source\":\"connector_original\"}");
        const json::Value status = member(*reply, "status");
        // The recovery observation is saved only with a final outcome; an unknown status leaves
        // the stored record as it was.
        if (IsText(status, "verified") || IsText(status, "rejected")) {
          op->outcome = status.str();
          if (auto w = access.save_operation(*op); !w) return w;
        }
      }
    }
    // Also settles operations that were already final on disk but still listed, which happens
    // after a crash between the two saves.
    if (Final(op->outcome)) {
      settle_owner(owner, *op);
      RemoveAll(owner.pending, id);
      if (auto w = access.save_owner(owner); !w) return w;
    }
  }
  return {};
}

// ---- the supervisor ----

namespace {

Result<void> DisabledPath(const Context& ctx, RemoteAccess& access, Driver& driver, const Intent& intent,
                          Ownership& owner) {
  auto status = driver.connector_status(ctx);
  if (!status) return fail(status.error());
  const json::Value ra = member(*status, "remote_access");
  // Only an explicit false counts as not selected.
  const bool selected = !IsFalse(member(*status, "selected"));
  // Settled off checks blocked, stopped and the revision, not managed or enabled, so a matching
  // view needs no new effect.
  const bool settled_off = IsTrue(member(ra, "admission_blocked")) &&
                           IsTrue(member(ra, "connector_stopped")) &&
                           Whole(member(ra, "revision")) == intent.revision;
  if (selected && !settled_off) {
    // Settles what it can first; a connector operation of this revision that is still pending
    // means one was already sent, so it is not sent twice.
    if (auto r = recover(ctx, access, driver, owner); !r) return r;
    for (const std::string& id : owner.pending) {
      auto op = access.original(id);
      if (op && op->revision == intent.revision && op->effect == Effect::kConnector)
        return fail(Code("connector_original_required"));
    }
    if (auto e = effect(ctx, access, driver, intent, owner, Effect::kConnector, *status); !e) return e;
  }
  // Runs again so that the effect just made, or earlier ones, are settled before the pass ends.
  if (auto r = recover(ctx, access, driver, owner); !r) return r;
  if (auto c = Check(access, intent); !c) return c;
  // Selection is reported only after recovery, so a deselected connector still has its pending
  // operations settled.
  if (!selected) return fail(Code("connector_selection_required"));
  if (auto a = driver.activate_connector(ctx); !a) return a;
  return Check(access, intent);
}

Result<void> EnabledPath(const Context& ctx, RemoteAccess& access, Driver& driver, const Intent& intent,
                         Ownership& owner, bool requested, const SupervisorTimes& times) {
  // advance already ran recover, so anything still pending could not be settled and blocks the
  // enabled path.
  if (!owner.pending.empty()) return fail(Code(kOriginalRequired));
  // A missing core binding is prepared once and then checked again; a second failure ends the
  // pass.
  if (auto b = driver.core_binding(ctx); !b) {
    if (auto c = Check(access, intent); !c) return c;
    if (auto p = driver.prepare_core(ctx, requested); !p) return p;
    if (auto again = driver.core_binding(ctx); !again) return again;
  }
  if (auto c = Check(access, intent); !c) return c;
  // The login item is registered only on a requested pass, only when it is not registered, and
  // only if login_off() is false. Denial and approval-required errors do not stop the connector
  // work.
  if (requested && driver.login_status() == "not_registered" && !driver.login_off()) {
    auto e = effect(ctx, access, driver, intent, owner, Effect::kLogin, std::nullopt);
    if (!e && e.error().message() != "desktop_startup_denied" &&
        e.error().message() != "desktop_startup_approval_required")
      return e;
  }
  if (auto c = Check(access, intent); !c) return c;

  auto status = driver.connector_status(ctx);
  // An update requirement is met by activating the connector and reading its status once more.
  if (!status && status.error().message() == "product_update_required") {
    if (auto a = driver.activate_connector(ctx); !a) return a;
    if (auto c = Check(access, intent); !c) return c;
    status = driver.connector_status(ctx);
  }
  if (!status) return fail(status.error());
  // An unselected connector is prepared once; if it is still unselected, the person must set it
  // up.
  if (IsFalse(member(*status, "selected"))) {
    if (auto idle = driver.updates_require_idle(); !idle) return idle;
    auto prepared = driver.remote_prepare(ctx);
    if (!prepared) return fail(prepared.error());
    if (IsFalse(member(*prepared, "selected"))) return fail(Code("connector_setup_required"));
    if (auto c = Check(access, intent); !c) return c;
    status = driver.connector_status(ctx);
    if (!status) return fail(status.error());
  }
  if (IsFalse(member(*status, "selected"))) return fail(Code("connector_setup_required"));

  const uint64_t now = clock::wall_ms();
  auto ra = member(*status, "remote_access");
  const json::Value code = member(ra, "code");
  // A start counts as stuck when it is starting with no code while paired and stale_ms have passed
  // since the last attempt. With the last attempt at T0 and stale_ms 30000, T0+29999 is not stale
  // but T0+30000 is. A clock behind the last attempt is never stale.
  const bool stale = IsText(member(ra, "state"), "starting") && (code.absent() || code.is_null()) &&
                     IsTrue(member(*status, "paired")) && now >= owner.last_connector_attempt &&
                     now - owner.last_connector_attempt >= times.stale_ms;
  // Already applied only when the owner's revision, the view's numeric revision and managed all
  // match and the start is not stuck.
  const bool applied = owner.connector_revision == intent.revision &&
                       Whole(member(ra, "revision")) == intent.revision && IsTrue(member(ra, "managed")) &&
                       !stale;
  if (!applied) {
    auto e = effect(ctx, access, driver, intent, owner, Effect::kConnector, *status);
    // The attempt time is stored even when the effect fails, so the next stale measure counts from
    // this try.
    owner.last_connector_attempt = now;
    if (auto w = access.save_owner(owner); !w) return w;
    if (!e) return e;
    // A successful effect marks the revision applied even when its reply carried no result
    // revision for settle_owner.
    owner.connector_revision = intent.revision;
    if (auto w = access.save_owner(owner); !w) return w;
    status = driver.connector_status(ctx);
    if (!status) return fail(status.error());
    ra = member(*status, "remote_access");
  }
  // Everything but pairing is left to the connector; pairing needs the spacing rules below.
  if (!IsText(member(ra, "state"), "pairing_required")) return {};

  // A clock set behind the last attempt counts as recent. For example, with pairing_spacing_ms
  // 15000 and the last attempt at T0, T0+14999 is recent and T0+15000 is not.
  const bool recent =
      now < owner.last_pairing_attempt || now - owner.last_pairing_attempt < times.pairing_spacing_ms;
  // Between spaced attempts, an unrequested pass repeats the stored sign-in code of this revision
  // so the error stays visible; any other stored code ends the pass as success.
  if (!requested && recent) {
    if (auto last = access.last_error();
        last && last->first == intent.revision &&
        (last->second == "account_binding_changed" || last->second == "connector_login_required" ||
         last->second == "connector_registration_required"))
      return fail(Code(last->second));
    return {};
  }
  // The time is stored before pairing so a failed or interrupted attempt still spaces the next
  // one, then stored again afterwards so the spacing runs from when the attempt ended.
  owner.last_pairing_attempt = now;
  if (auto w = access.save_owner(owner); !w) return w;
  if (auto c = Check(access, intent); !c) return c;
  auto paired = driver.pairing(ctx, requested);
  owner.last_pairing_attempt = clock::wall_ms();
  if (auto w = access.save_owner(owner); !w) return w;
  return paired;
}

}  // namespace

Result<void> advance(const Context& ctx, RemoteAccess& access, Driver& driver, const Intent& intent,
                     bool requested, const SupervisorTimes& times) {
  if (auto c = Check(access, intent); !c) return c;
  // Revision 0 is what observation treats as never used, so there is nothing to drive.
  if (intent.revision == 0) return {};
  auto owner = access.ownership();
  if (!owner) return fail(owner.error());
  if (intent.enabled) {
    // Only an enabled pass recovers up front; the disabled path recovers inside its own steps.
    if (auto r = recover(ctx, access, driver, *owner); !r) return r;
  }
  if (auto idle = driver.require_idle(); !idle) {
    // The one idle failure a pass can work around is "original_setup_required", and only on a
    // requested enabled pass, by preparing the core once and checking idle again.
    if (idle.error().message() != "original_setup_required" || !intent.enabled || !requested) return idle;
    if (auto c = access.current(intent); !c) return c;
    if (auto p = driver.prepare_core(ctx, true); !p) return p;
  }
  if (auto idle = driver.require_idle(); !idle) return idle;
  if (!intent.enabled) return DisabledPath(ctx, access, driver, intent, *owner);
  return EnabledPath(ctx, access, driver, intent, *owner, requested, times);
}

void restore(const Context& ctx, RemoteAccess& access, Driver& driver, const SupervisorTimes& times) {
  // If another restore holds the lock, this call returns at once without touching the request.
  auto permit = access.operation_lock().try_acquire();
  if (!permit) return;
  for (;;) {
    // The request is taken before the intent is read, so a request for an older intent ends up not
    // requested and is dropped.
    const auto request = access.take_request();
    auto intent = access.intent();
    if (!intent) {
      // With the intent unreadable, the failure is stored under revision 0.
      access.set_last_error(std::pair<uint64_t, std::string>{0, intent.error().message()});
      return;
    }
    const bool requested = request && *request == *intent;
    auto outcome = advance(ctx, access, driver, *intent, requested, times);
    const std::optional<std::string> failure =
        outcome ? std::nullopt : std::optional<std::string>(outcome.error().message());

    // The outcome is stored only if the intent is unchanged; "remote_access_superseded" is stored
    // as no error.
    if (SameIntent(access.intent(), *intent)) {
      const std::optional<std::string> code = failure == kSuperseded ? std::nullopt : failure;
      const auto last = access.last_error();
      // Logged once per change: the same code for the same revision is not logged again, while a
      // new code or a new revision is.
      if (code && (!last || last->first != intent->revision || last->second != *code))
        diagnostics::record(kSetupFailed, *code);
      access.set_last_error(code ? std::optional(std::pair{intent->revision, *code}) : std::nullopt);
    }
    // A requested pass waiting for runtime setup puts its request back and stops, so the next
    // cycle runs requested again rather than looping now.
    if (requested && failure == "runtime_setup_pending" && SameIntent(access.intent(), *intent) &&
        access.put_back_request(*intent))
      return;
    // A changed intent or a newly queued request gets another pass right away while the lock is
    // held.
    if (!SameIntent(access.intent(), *intent)) continue;
    if (access.pending_request()) continue;
    return;
  }
}

void supervise(const Context& ctx, RemoteAccess& access, Driver& driver, const SupervisorTimes& times) {
  while (!ctx.done()) {
    restore(ctx, access, driver, times);
    (void)observe(ctx, access, driver);
    // Waits until woken or until times.cycle passes; a cancelled context ends the loop at the next
    // check.
    access.wake().wait(ctx, times.cycle);
  }
}

std::thread start_supervisor(Context ctx, RemoteAccess& access, std::shared_ptr<Driver> driver,
                             SupervisorTimes times) {
  // The driver's shared ownership moves into the thread so it lives as long as the task; access is
  // captured by reference.
  return std::thread([ctx = std::move(ctx), &access, driver = std::move(driver), times] {
    supervise(ctx, access, *driver, times);
  });
}

}  // namespace vel::velmora::remote_access
