// Carrying a recorded update intent on after the application was replaced: the core stage through the
// management command line of the core payload inside the new application, then the connector stage through
// the connector payload inside its in-app connector; and the entry points that start those passes (the
// refresh poller's step and the menu bar's recovery).
#include <unistd.h>

#include "desktop/updates/update_archive.h"
#include "desktop/updates/update_install.h"
#include "lib/base/utf8.h"

namespace vel::velmora::updates {

namespace rb = runtime_bridge;
using rb::member;

namespace {

Error Code(std::string code) {
  return Error(std::move(code));
}

// True only for a string value equal to `expected`. Absent, null or non-string values never match,
// so each reply field check below fails closed.
bool IsText(const json::Value& v, std::string_view expected) {
  return v.is_string() && v.str() == expected;
}

// Returns nullopt for anything but a string, so a missing field and a field of the wrong type
// compare the same way, as at the commit check in resume.
std::optional<std::string> Text(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string(v.str());
}

bool SameBinding(const UpdateBinding& a, const UpdateBinding& b) {
  return a.manifest == b.manifest && a.version == b.version && a.binding == b.binding;
}

// Two missing bindings count as the same; one missing and one present never do.
bool SameBinding(const std::optional<UpdateBinding>& a, const std::optional<UpdateBinding>& b) {
  if (!a || !b) return !a && !b;
  return SameBinding(*a, *b);
}

// Both versions must parse. An unparsable value on either side yields false rather than a
// comparison, so resume_product_update refuses it.
bool RunningIs(const std::string& running, const std::string& offered) {
  auto a = bundle::SemVer::Parse(running);
  auto b = bundle::SemVer::Parse(offered);
  return a && b && a->compare(*b) == 0;
}

}  // namespace

// ---- reply checks ----

Result<void> verify_operation(const json::Value& reply, const Intent& intent) {
  // Checks that an operation reply belongs to this intent: its id, the "update" action, the bound
  // config, the payload digest and, when consent was recorded, the selection digest. A missing
  // binding is reported as update_target_changed before any reply field is read.
  if (!intent.binding) return fail(Code("update_target_changed"));
  auto bad = [] { return fail(Code("update_operation_unverified")); };
  const Pair& pair = intent.offer.pair;
  json::Value op = member(reply, "operation");
  json::Value request = member(op, "request");
  if (!IsText(member(op, "operation_id"), intent.operation_id)) return bad();
  if (!IsText(member(request, "action"), "update")) return bad();
  json::Value config = member(request, "config");
  // A config that is valid UTF-8 must come back verbatim. One that is not cannot appear as JSON
  // text, so the reply must then omit config or give null.
  if (utf8::Valid(intent.binding->config)) {
    if (!IsText(config, intent.binding->config)) return bad();
  } else if (!config.absent() && !config.is_null()) {
    return bad();
  }
  if (!IsText(member(request, "payload_sha256"), pair.payloadSha256)) return bad();
  if (intent.core_consent &&
      !IsText(member(request, "selection_sha256"), intent.core_consent->selection_sha256))
    return bad();
  json::Value status = member(reply, "status");
  // Only the two terminal statuses are tied to the operation's phase; for "busy" or
  // "continuation_required" the phase is not compared.
  if (IsText(status, "rejected") || IsText(status, "completed")) {
    if (!IsText(member(op, "phase"), status.str())) return bad();
  }
  return {};
}

Result<void> verify_completed(const json::Value& status, const json::Value& operation, const Intent& intent) {
  // The installed identity must be the 64-digit hex identity the operation prepared, and both the
  // prepared version and the product version must equal the offered core version.
  auto bad = [] { return fail(Code("update_selection_unverified")); };
  const Pair& pair = intent.offer.pair;
  json::Value prepared = member(member(operation, "operation"), "prepared");
  auto identity = Text(member(prepared, "identity"));
  if (!IsText(member(status, "status"), "installed")) return bad();
  if (!identity || !rb::is_hex64(*identity) || !IsText(member(status, "current"), *identity)) return bad();
  if (!IsText(member(prepared, "version"), pair.coreVersion)) return bad();
  if (!IsText(member(status, "product_version"), pair.coreVersion)) return bad();
  // The commit is compared only when the offer names one.
  if (pair.coreCommit && !IsText(member(status, "product_commit"), *pair.coreCommit)) return bad();
  return {};
}

Result<void> verify_rejected(const json::Value& status, const json::Value& operation, const Intent& intent) {
  // A rejected operation must leave the core where consent found it: installed, with current still
  // equal to the consent's recorded current, and the reply's status word matching the operation's
  // phase.
  auto bad = [] { return fail(Code("update_selection_unverified")); };
  if (!intent.core_consent) return bad();
  if (!IsText(member(status, "status"), "installed")) return bad();
  if (!IsText(member(status, "current"), intent.core_consent->current)) return bad();
  json::Value word = member(operation, "status");
  if (!word.is_string() || !IsText(member(member(operation, "operation"), "phase"), word.str())) return bad();
  return {};
}

// ---- one pass ----

Result<Snapshot> Updates::resume(const Context& ctx, const Services& s, setup::Bootstrap b,
                                 const Intent& intent, bool proceed) {
  // Chooses the update target. An offer without a channel or bundle id is only reconciled, never
  // proceeded; otherwise the running bundle's commit and sealed manifest are checked first.
  const Pair& pair = intent.offer.pair;
  std::optional<UpdateTarget> target;
  if (!pair.channel || !pair.bundleId) {
    if (proceed) return fail(Code("update_compatibility_missing"));
    // Without a bundle id no target or connector is resolved, so reconciliation runs directly and
    // without proceeding.
    if (!pair.bundleId) return reconcile(ctx, s, std::move(b), false);
    auto t = require_retained_product(pair, host_.config.identifier);
    if (!t) return fail(t.error());
    target = *t;
  } else {
    // Starts as a failure, so a blocking pass that never assigns it still counts as unverified.
    Result<void> desktop = fail(Code("desktop_update_unverified"));
    bool ran = rb::on_blocking(host_.blocking, [&] {
      desktop = [&]() -> Result<void> {
        if (!s.app.trusted_app) return fail(Code("app_location_unavailable"));
        auto bundle = s.app.trusted_app();
        if (!bundle) return fail(bundle.error());
        // The running build's commit must be the desktop commit the offer names; a missing desktop
        // commit fails the same way.
        if (!pair.desktopCommit || *pair.desktopCommit != build_commit())
          return fail(Code("desktop_update_unverified"));
        auto sealed =
            rb::bounded_file(*bundle + "/Contents/Resources/update-manifest.json", setup::kManifestLimit);
        if (!sealed) return fail(sealed.error());
        return verify_sealed_release(*sealed, intent.offer);
      }();
    });
    if (!ran) return fail(Code("desktop_update_unverified"));
    if (!desktop) return fail(desktop.error());
    auto t = require_product(pair, host_.config.identifier);
    if (!t) return fail(t.error());
    target = *t;
  }
  // Three outcomes: an error, no bundled connector (connector_contract_unavailable), or its path,
  // which selects the connector payload for the target.
  Result<std::optional<std::string>> located = fail(Code("connector_unavailable"));
  if (!rb::on_blocking(host_.blocking, [&] { located = connector::bundled(s.app); }))
    return fail(Code("connector_unavailable"));
  if (!located) return fail(located.error());
  if (!*located) return fail(Code("connector_contract_unavailable"));
  auto payload = connector::update_payload(**located, *target);
  if (!payload) return fail(payload.error());
  auto manifest_text = rb::bounded_file(b.payload + "/manifest.json", setup::kManifestLimit);
  if (!manifest_text) return fail(manifest_text.error());
  json::ParseOptions options;
  options.max_size = setup::kManifestLimit;
  auto manifest = json::Parse(*manifest_text, options);
  if (!manifest) return fail(Code("update_payload_mismatch"));
  // Both sides are optional. A manifest without a string core.commit matches only an offer with no
  // core commit, and the other way round.
  if (Text(member(member(*manifest, "core"), "commit")) != pair.coreCommit)
    return fail(Code("update_payload_mismatch"));

  // Once the core stage has finished and a connector was selected, the core operation is read
  // again and must be completed before the connector stage is reconciled.
  const bool connector_stage = intent.phase == Phase::kConnectorPending ||
                               intent.phase == Phase::kConnector || intent.phase == Phase::kCompleted;
  if (connector_stage && intent.connector) {
    if (!intent.binding) return fail(Code("update_target_changed"));
    // Core calls run with the recorded binding's config and state instead of the bootstrap's own.
    b.config = intent.binding->config;
    b.state = intent.binding->state;
    auto op = b.call(ctx, {"operation", "--operation-id", intent.operation_id}, true);
    if (!op) return fail(op.error());
    if (auto v = verify_operation(*op, intent); !v) return fail(v.error());
    // verify_operation also accepts non-terminal statuses, so completion is demanded separately
    // here.
    if (!IsText(member(*op, "status"), "completed")) return fail(Code("update_selection_unverified"));
    auto status = b.call(ctx, {"status"}, true);
    if (!status) return fail(status.error());
    if (auto v = verify_completed(*status, *op, intent); !v) return fail(v.error());
    return reconcile_connector(ctx, s, *payload, proceed);
  }
  // Before the core stage starts or proceeds, the live connector binding must still equal the one
  // recorded with the intent; both being missing also counts as equal.
  if (intent.phase == Phase::kDesktop || (intent.phase == Phase::kCore && proceed)) {
    auto live = s.connector->update_binding(ctx, *located);
    if (!live) return fail(live.error());
    if (!SameBinding(*live, intent.connector)) return fail(Code("connector_binding_changed"));
  }
  return reconcile(ctx, s, std::move(b), proceed);
}

Result<Snapshot> Updates::reconcile(const Context& ctx, const Services& s, setup::Bootstrap b, bool proceed) {
  auto body = [&]() -> Result<void> {
    // The intent is read again from the record rather than taken from the caller.
    auto recorded = original(std::nullopt);
    if (!recorded) return fail(recorded.error());
    Intent intent = *recorded;
    const Pair& pair = intent.offer.pair;
    // The bootstrap's payload must be the one the offer pairs, with the same manifest digest and
    // the same core version.
    if (b.identity.manifest_sha256 != pair.payloadSha256 || b.identity.version != pair.coreVersion)
      return fail(Code("update_payload_mismatch"));
    // Without a binding there is no core stage: the intent is recorded as completed and the status
    // becomes desktop_updated.
    if (!intent.binding) {
      intent.phase = Phase::kCompleted;
      if (auto w = remember_intent(intent); !w) return w;
      set_status("desktop_updated");
      return {};
    }
    auto saved = s.observer->saved_binding();
    if (!saved) return fail(saved.error());
    // The saved binding must still point at the config and state that the intent recorded.
    if (saved->config != intent.binding->config || saved->state != intent.binding->state)
      return fail(Code("update_target_changed"));
    b.config = intent.binding->config;
    b.state = intent.binding->state;
    if (intent.phase == Phase::kDesktop) {
      if (!intent.core_consent) return fail(Code("update_compatibility_missing"));
      auto consent = preflight(ctx, pair, intent.binding, intent.connector, host_.blocking);
      if (!consent) return fail(consent.error());
      // A preflight that yields no consent, or a different one, means the core target moved since
      // consent was given.
      if (!*consent || **consent != *intent.core_consent) return fail(Code("update_target_changed"));
      // Without proceeding, the stage is only reported as core_pending and continuable.
      if (!proceed) {
        mark("core_pending", std::nullopt, true);
        return {};
      }
      if (auto r = recheck_authority(ctx, intent, s.remote, *s.connector); !r) return r;
      if (!utf8::Valid(b.payload)) return fail(Code("payload_unavailable"));
      // kCore is written before submitting. submission_failed moves it back to kDesktop only when
      // the command never started.
      intent.phase = Phase::kCore;
      if (auto w = remember_intent(intent); !w) return w;
      bool started = false;
      auto submitted = b.call_tracked(
          ctx,
          {"update", "--operation-id", intent.operation_id, "--payload", b.payload, "--sha256",
           pair.payloadSha256, "--expected-selection-sha256", intent.core_consent->selection_sha256},
          started, true);
      if (!submitted) return fail(submission_failed(intent, started, submitted.error()));
      return observe(ctx, s, b, intent);
    }
    // For later phases the operation is observed first. Proceeding further only continues an
    // operation that the snapshot shows as waiting for continuation under this id.
    if (auto o = observe(ctx, s, b, intent); !o) return o;
    if (!proceed) return {};
    if (!intent.core_consent) return fail(Code("update_compatibility_missing"));
    Snapshot now = snapshot();
    if (now.status == "continuation_required" && now.continuation() == intent.operation_id) {
      if (auto r = recheck_authority(ctx, intent, s.remote, *s.connector); !r) return r;
      auto cont = b.call(ctx, {"continue", "--operation-id", intent.operation_id}, true);
      if (!cont) return fail(cont.error());
      // observe may have recorded a new phase, so the intent is read again before observing once
      // more.
      auto again = original(intent.operation_id);
      if (!again) return fail(again.error());
      return observe(ctx, s, b, *again);
    }
    return {};
  };
  return result(body());
}

Error Updates::submission_failed(const Intent& intent, bool started, const Error& error) {
  // Once the command started, the recorded kCore phase is kept; otherwise the intent returns to
  // kDesktop. A failure to record that replaces the submission error.
  if (started) return error;
  Intent back = intent;
  back.phase = Phase::kDesktop;
  if (auto w = remember_intent(back); !w) return w.error();
  return error;
}

Result<void> Updates::observe(const Context& ctx, const Services& s, const setup::Bootstrap& b,
                              const Intent& intent) {
  // Maps the operation's status to the next phase. "busy", "recovery_required" and
  // "continuation_required" stay at kCore; "rejected" and "completed" are first checked against a
  // fresh status reply and attached to the observer; any other word fails.
  auto op = b.call(ctx, {"operation", "--operation-id", intent.operation_id}, true);
  if (!op) return fail(op.error());
  if (auto v = verify_operation(*op, intent); !v) return v;
  json::Value word = member(*op, "status");
  if (!word.is_string()) return fail(Code("update_operation_unverified"));
  const std::string status(word.str());
  Phase next;
  if (status == "busy" || status == "recovery_required" || status == "continuation_required") {
    next = Phase::kCore;
  } else if (status == "rejected" || status == "completed") {
    auto reply = b.call(ctx, {"status"}, true);
    if (!reply) return fail(reply.error());
    auto checked =
        status == "rejected" ? verify_rejected(*reply, *op, intent) : verify_completed(*reply, *op, intent);
    if (!checked) return checked;
    auto attachment = rb::Attachment::managed(*reply, b.config, b.state);
    if (!attachment) return fail(attachment.error());
    if (auto a = s.observer->attach(*attachment); !a) return a;
    // A completed operation moves to kConnectorPending when a connector was selected, and to
    // kCompleted otherwise.
    next = status == "rejected" ? Phase::kRejected
                                : (intent.connector ? Phase::kConnectorPending : Phase::kCompleted);
  } else {
    return fail(Code("update_operation_unverified"));
  }
  // The intent is rewritten only when the phase changes.
  if (next != intent.phase) {
    Intent moved = intent;
    moved.phase = next;
    if (auto w = remember_intent(moved); !w) return w;
  }
  // The outer reason wins; otherwise the inner one is used. The exception is the two inner codes
  // expected while waiting for continuation, which are not reported as errors.
  std::optional<std::string> error = rb::safe_code(member(*op, "reason"));
  if (!error) {
    auto inner = rb::safe_code(member(member(*op, "operation"), "reason"));
    const bool expected_wait =
        status == "continuation_required" &&
        (inner == "maintenance_effect_unverified" || inner == "maintenance_launch_unavailable");
    if (inner && !expected_wait) error = inner;
  }
  if (next == Phase::kConnectorPending) {
    mark("connector_pending", error, !error);
  } else {
    // Continuable only without an error, while waiting for continuation, and with consent
    // recorded; for example, "busy" is never continuable.
    mark(status, error, !error && status == "continuation_required" && intent.core_consent.has_value());
  }
  return {};
}

Result<Snapshot> Updates::reconcile_connector(const Context& ctx, const Services& s,
                                              const std::string& payload, bool proceed) {
  // Kept outside the body so the channel check after it applies even when the body fails.
  std::optional<Pair> pair_seen;
  auto body = [&]() -> Result<void> {
    auto recorded = original(std::nullopt);
    if (!recorded) return fail(recorded.error());
    Intent intent = *recorded;
    const Pair& pair = intent.offer.pair;
    pair_seen = pair;
    if (!pair.channel && proceed) return fail(Code("update_compatibility_missing"));
    if (!intent.connector) return fail(Code("connector_not_selected"));
    if (!pair.connector) return fail(Code("update_compatibility_missing"));
    const UpdateTarget target = *pair.connector;
    // current is the connector manifest recorded with the intent, and wanted is the offered
    // connector's manifest digest; each upgrade call passes both.
    const std::string current = intent.connector->manifest;
    const std::string wanted = target.manifest_sha256;
    const std::string& id = intent.operation_id;

    // The live connector binding must exist and equal the recorded one.
    auto live_matches = [&]() -> Result<void> {
      auto live = s.connector->update_binding(ctx, std::nullopt);
      if (!live) return fail(live.error());
      if (!*live || !SameBinding(**live, *intent.connector)) return fail(Code("connector_binding_changed"));
      return {};
    };
    auto finish = [&]() -> Result<void> {
      // Completion is recorded only after finish_update succeeds, and is never continuable.
      if (auto f = s.connector->finish_update(ctx, *intent.connector, target); !f) return f;
      intent.phase = Phase::kCompleted;
      if (auto w = remember_intent(intent); !w) return w;
      mark("completed", std::nullopt, false);
      return {};
    };
    auto call = [&](const std::vector<std::string>& args, bool& started) {
      // started reports whether the connector command began, which decides below whether a failed
      // upgrade returns to pending.
      return connector::update_call(ctx, payload, wanted, args, started, true);
    };
    auto call_plain = [&](const std::vector<std::string>& args) {
      bool started = false;
      return call(args, started);
    };

    // The connector is already at the wanted manifest, so only the live binding is checked before
    // finishing.
    if (current == wanted) {
      if (auto m = live_matches(); !m) return m;
      return finish();
    }
    if (intent.phase == Phase::kConnectorPending) {
      if (auto m = live_matches(); !m) return m;
      if (!proceed) {
        mark("connector_pending", std::nullopt, true);
        return {};
      }
      if (auto r = recheck_authority(ctx, intent, s.remote, *s.connector); !r) return r;
      // kConnector is recorded before the upgrade command. If the command fails without starting,
      // the intent returns to kConnectorPending.
      intent.phase = Phase::kConnector;
      if (auto w = remember_intent(intent); !w) return w;
      if (!utf8::Valid(payload)) return fail(Code("connector_invalid"));
      bool started = false;
      auto up = call({"upgrade", "--operation-id", id, "--bundle", payload, "--expected-current", current,
                      "--expected-target", wanted},
                     started);
      if (!up) {
        if (!started) {
          intent.phase = Phase::kConnectorPending;
          if (auto w = remember_intent(intent); !w) return w;
        }
        return fail(up.error());
      }
    } else if (proceed) {
      // In kConnector or later, proceeding only continues an upgrade whose status shows this
      // operation as prepared, after authority is checked again.
      auto st = call_plain({"upgrade", "--operation-id", id, "--status"});
      if (!st) return fail(st.error());
      if (!IsText(member(*st, "operation_id"), id) || !IsText(member(*st, "status"), "prepared"))
        return fail(Code("update_not_continuable"));
      if (auto r = recheck_authority(ctx, intent, s.remote, *s.connector); !r) return r;
      auto cont = call_plain({"upgrade", "--operation-id", id, "--continue", "--expected-current", current,
                              "--expected-target", wanted});
      if (!cont) return fail(cont.error());
    }
    // Whichever path came here, the upgrade status decides the outcome: verified finishes,
    // prepared is deferred and continuable, and anything else fails.
    auto st = call_plain({"upgrade", "--operation-id", id, "--status"});
    if (!st) return fail(st.error());
    if (!IsText(member(*st, "operation_id"), id)) return fail(Code("connector_upgrade_unverified"));
    json::Value word = member(*st, "status");
    if (IsText(word, "verified")) {
      auto inspected = call_plain({"inspect"});
      if (!inspected) return fail(inspected.error());
      // Both the status reply and a fresh inspect must report the wanted bundle digest and the
      // target version.
      for (const json::Value* r : {&*st, &*inspected}) {
        if (!IsText(member(*r, "bundle_sha256"), wanted) || !IsText(member(*r, "version"), target.version))
          return fail(Code("connector_upgrade_unverified"));
      }
      if (!IsText(member(*inspected, "status"), "installed"))
        return fail(Code("connector_upgrade_unverified"));
      return finish();
    }
    if (IsText(word, "prepared")) {
      mark("connector_deferred", std::nullopt, true);
      return {};
    }
    return fail(Code("connector_upgrade_unverified"));
  };
  Snapshot out = result(body());
  // An offer without a channel is never left continuable, whatever the body returned.
  if (pair_seen && !pair_seen->channel) {
    set_continuable(false);
    out.continuable = false;
  }
  return out;
}

// ---- the entry points ----

Result<Snapshot> resume_product_update(const Context& ctx, const Services& s,
                                       const std::optional<std::string>& operation_id, bool proceed,
                                       bool manual) {
  Updates& u = *s.updates;
  // Declared in the order taken, so they are given back in the reverse order.
  auto connector_permit = s.connector->operation_gate.try_acquire();
  // Fails at once instead of waiting when another connector or update operation holds a gate.
  if (!connector_permit) return fail(Code("connector_busy"));
  auto update_permit = u.gate().try_acquire();
  if (!update_permit) return fail(Code("update_busy"));
  auto claim = s.observer->claim();
  if (!claim) return fail(claim.error());

  // Proceeding is only for a named operation.
  if (proceed && !operation_id) return fail(Code("update_operation_changed"));
  auto intent = u.original(operation_id);
  if (!intent) return fail(intent.error());
  // Proceeding needs the remote's current intent to grant access. A manual proceed also needs the
  // snapshot to be waiting on this very operation.
  if (proceed) {
    if (!s.remote) return fail(Code("update_authorization_required"));
    auto current = s.remote->intent();
    if (!current) return fail(current.error());
    if (auto r = require_access(*intent, *current, manual); !r) return fail(r.error());
    if (manual && u.snapshot().continuation() != intent->operation_id)
      return fail(Code("update_not_continuable"));
  }
  // The update resumes only once the running application is the offered version. Under SemVer
  // comparison, a running "1.4.0" against an offer of "1.4.0" passes, while "1.3.9" fails.
  if (!RunningIs(u.host().running_version, intent->offer.version))
    return u.result(fail(Code("desktop_update_unverified")));
  // Cleared before work; the marks made during resume decide whether the outcome is continuable
  // again.
  u.set_continuable(false);
  Result<setup::Bootstrap> b = fail(Code("update_unavailable"));
  if (!rb::on_blocking(u.host().blocking, [&] { b = setup::trusted_bootstrap(s.app); }))
    return fail(Code("update_unavailable"));
  if (!b) return fail(b.error());
  auto resumed = u.resume(ctx, s, std::move(*b), *intent, proceed);
  // A failed resume is turned into a snapshot carrying the error rather than returned as a
  // failure.
  Snapshot outcome = resumed ? *resumed : u.result(fail(resumed.error()));
  // After a successful manual proceed, the intent is read again and marked as no longer halted.
  if (proceed && manual && !outcome.error) {
    auto again = u.original(intent->operation_id);
    if (!again) return fail(again.error());
    again->halted = false;
    if (auto w = u.remember_intent(*again); !w) return fail(w.error());
  }
  if (!intent->offer.pair.channel) {
    u.set_continuable(false);
    outcome.continuable = false;
  }
  return outcome;
}

Result<Snapshot> resume_update(const Context& ctx, const Services& s) {
  // A manual first pass reconciles without proceeding. If the snapshot then names a continuation,
  // a second pass proceeds on that operation id.
  auto first = resume_product_update(ctx, s, std::nullopt, false, true);
  if (!first) return first;
  if (auto id = first->continuation()) return resume_product_update(ctx, s, id, true, true);
  return first;
}

bool poller_step(const Context& ctx, const Services& s, Duration interval, Duration floor) {
  // Each intent the refresh hands back is resumed as a non-manual pass, so the snapshot's
  // continuation is not compared.
  return s.updates->refresh(ctx, interval, floor, [&](const Context& c, const Intent& intent, bool proceed) {
    return resume_product_update(c, s, intent.operation_id, proceed, false);
  });
}

}  // namespace vel::velmora::updates
