// The install of a downloaded and verified release, the restart into it, and the automatic-update task.
#include "desktop/updates/update_install.h"

#include <unistd.h>

#include "desktop/updates/update_archive.h"
#include "desktop/updates/update_policy.h"

namespace vel::velmora::updates {

namespace rb = runtime_bridge;

namespace {

// Wraps a code string as an Error; each failure in this file is identified by its code alone.
Error Code(std::string code) {
  return Error(std::move(code));
}

// Without remote-access state the install cannot record who authorised it, so it fails with
// "update_authorization_required" instead of going on unrecorded.
Result<AccessIntent> ReadAccess(remote_access::RemoteAccess* remote) {
  if (!remote) return fail(Code("update_authorization_required"));
  return remote->intent();
}

// Compares all three members; used to detect any change in remote access between two reads.
bool SameAccess(const AccessIntent& a, const AccessIntent& b) {
  return a.format == b.format && a.enabled == b.enabled && a.revision == b.revision;
}

}  // namespace

// Appends the fixed relative path of the executable inside a macOS bundle; nothing checks that it
// exists.
std::string bundle_executable(const std::string& bundle) {
  return bundle + "/Contents/MacOS/Velmora";
}

// Sets status, error and continuable under one lock so a reader never sees a new status with an
// old error.
void Updates::mark(const std::string& status, const std::optional<std::string>& error, bool continuable) {
  auto g = mu_.lock_or_die();
  cache_.snapshot.status = status;
  cache_.snapshot.error = error;
  cache_.snapshot.continuable = continuable;
}

void Updates::set_continuable(bool continuable) {
  auto g = mu_.lock_or_die();
  cache_.snapshot.continuable = continuable;
}

// The setup is checked before the connector gate is taken; the permit lives until install returns,
// so the coordinator's gate and observer claim are taken inside it, in the order the header gives.
Result<Snapshot> install_update(const Context& ctx, const Services& s, bool automatic) {
  if (auto r = s.setup->require_idle(); !r) return fail(r.error());
  auto permit = s.connector->operation_gate.try_acquire();
  if (!permit) return fail(Code("connector_busy"));
  return s.updates->install(ctx, s, automatic);
}

Result<Snapshot> Updates::install(const Context& ctx, const Services& s, bool automatic) {
  // Declared in this order so that every way out clears the management flag before the gate is given back.
  auto permit = gate_.try_acquire();
  if (!permit) return fail(Code("update_busy"));
  // The observer's management flag; a second install or pass fails here while the claim is held.
  auto claim = s.observer->claim();
  if (!claim) return fail(claim.error());
  if (auto r = require_idle(); !r) return fail(r.error());
  // A copy, so later checks and the verified archive use one consistent offer and download state.
  const Record copy = record();
  if (!copy.offer || !copy.ready) return fail(Code("update_not_ready"));
  const Offer& offer = *copy.offer;
  auto core = s.observer->snapshot();
  // Only an unknown status with no attachment fails; a known status without an attachment installs
  // with an empty attachment.
  if (!core.attachment && core.status == "unknown") return fail(Code("attachment_unavailable"));
  const std::optional<rb::Attachment> attachment = core.attachment;
  if (auto r = require_product(offer.pair, host_.config.identifier); !r) return fail(r.error());
  if (auto r = admit_offer(host_, offer); !r) return fail(r.error());
  // Starts as a failure so that, if the blocking call does not run the lambda, the result stays an
  // error.
  Result<std::optional<std::string>> located = fail(Code("connector_unavailable"));
  if (!rb::on_blocking(host_.blocking, [&] { located = connector::bundled(s.app); }))
    return fail(Code("connector_unavailable"));
  if (!located) return fail(located.error());
  auto binding = s.connector->update_binding(ctx, *located);
  if (!binding) return fail(binding.error());
  // No binding passes; a binding without an authorization does not.
  if (*binding && !(*binding)->authorization) return fail(Code("update_authorization_required"));
  auto consent = preflight(ctx, offer.pair, attachment, *binding, host_.blocking);
  if (!consent) return fail(consent.error());
  auto access = ReadAccess(s.remote);
  if (!access) return fail(access.error());

  // From here on every failure is recorded in the snapshot.
  begin("verifying");
  auto end = [this](const Error& e) -> Result<Snapshot> { return result(fail(e)); };
  auto updater = configured_updater(host_);
  if (!updater) return end(updater.error());
  // A check error becomes "update_check_failed"; a check that finds nothing means the offer was
  // withdrawn.
  auto found = updater->check(ctx);
  if (!found) return end(Code("update_check_failed"));
  if (!*found) return end(Code("update_offer_changed"));
  auto fresh = from_update(**found);
  if (!fresh) return end(fresh.error());
  if (auto a = admit_offer(host_, *fresh); !a) return end(a.error());
  auto policy = update_policy::Policy::from_config(host_.config);
  if (!policy) return end(policy.error());
  Result<std::string> bytes = fail(Code("update_payload_mismatch"));
  if (!rb::on_blocking(host_.blocking,
                       [&] { bytes = verified_archive(archive(), copy, *fresh, policy->updater.pubkey); }))
    return end(Code("update_payload_mismatch"));
  // A download that fails verification is discarded so it is not reused.
  if (!bytes) {
    discard();
    return end(bytes.error());
  }
  // Binding, consent and access are read again after the long download check and must equal the
  // first reads, so a change made while verifying stops the install before anything is written.
  auto binding_again = s.connector->update_binding(ctx, *located);
  if (!binding_again) return end(binding_again.error());
  if (*binding_again != *binding) return end(Code("update_target_changed"));
  auto consent_again = preflight(ctx, offer.pair, attachment, *binding, host_.blocking);
  if (!consent_again) return end(consent_again.error());
  if (*consent_again != *consent) return end(Code("update_target_changed"));
  auto access_again = ReadAccess(s.remote);
  if (!access_again) return end(access_again.error());
  if (!SameAccess(*access_again, *access)) return end(Code("update_authorization_changed"));
  // An automatic install confirms at the last moment that both automatic choices are still on and
  // the daemon is idle; a missing daemon callback counts as withdrawn.
  if (automatic) {
    const Choices choices = host_.choices();
    if (!s.daemon_busy) return end(Code("automatic_update_withdrawn"));
    auto busy = s.daemon_busy();
    if (!busy) return end(busy.error());
    if (!choices.auto_check_updates || !choices.auto_install_updates || *busy)
      return end(Code("automatic_update_withdrawn"));
  }
  auto id = connector::new_operation_id();
  if (!id) return end(Code("update_unavailable"));

  // The intent is written in phase kDesktop before the bundle is touched, so a crash during
  // replacement leaves a record for the next pass.
  Intent intent;
  intent.offer = offer;
  intent.binding = attachment;
  intent.operation_id = *id;
  intent.phase = Phase::kDesktop;
  intent.core_consent = *consent;
  intent.connector = *binding;
  intent.access = *access;
  intent.halted = false;
  intent.consent = automatic ? Consent::kAutomatic : Consent::kClick;
  Record written = record();
  written.intent = intent;
  // Clearing ready makes a later install fail with "update_not_ready" until a new download is
  // ready.
  written.ready.reset();
  if (auto r = remember(written); !r) return end(r.error());
  set_status("desktop_replacing");

  // Without a bundle callback the install cannot know what to replace and ends as unverified.
  auto bundle = s.bundle ? s.bundle() : Result<std::string>(fail(Code("desktop_update_unverified")));
  Result<void> installed = fail(Code("desktop_update_unverified"));
  if (bundle) {
    if (!rb::on_blocking(host_.blocking, [&] { installed = install_bundle(*bytes, *bundle); }))
      installed = fail(Code("desktop_update_unverified"));
  }
  ::unlink(archive().c_str());
  // The archive is unlinked above whatever the install's outcome, so a failed install still needs
  // a new download.
  if (!installed) return end(Code("desktop_update_unverified"));
  // The replaced application starts and this process ends; nothing after this runs unless that failed.
  if (s.restart) s.restart(bundle_executable(*bundle));
  // Reached only when there is no restart callback or it returned.
  return end(Code("desktop_update_unverified"));
}

// With no recorded access the intent needs no recheck. Otherwise remote access is read before and
// after the connector's authority check and both reads must match the record, so a change during
// that check is caught.
Result<void> recheck_authority(const Context& ctx, const Intent& intent, remote_access::RemoteAccess* remote,
                               connector::Connector& connector) {
  if (!intent.access) return {};
  if (!remote) return fail(Code("update_authorization_required"));
  auto first = remote->intent();
  if (!first) return fail(first.error());
  if (!SameAccess(*first, *intent.access)) return fail(Code("update_authorization_changed"));
  if (intent.connector) {
    if (auto r = connector.require_update_authority(ctx, *intent.connector); !r) return fail(r.error());
  }
  auto second = remote->intent();
  if (!second) return fail(second.error());
  if (!SameAccess(*second, *intent.access)) return fail(Code("update_authorization_changed"));
  return {};
}

Result<void> require_access(const Intent& intent, const AccessIntent& current, bool manual) {
  // A halted intent is blocked only for passes the person did not ask for; the access comparison
  // below applies to every pass.
  if (intent.halted && !manual) return fail(Code("update_authorization_changed"));
  if (!intent.access || !SameAccess(*intent.access, current))
    return fail(Code("update_authorization_changed"));
  return {};
}

// ---- the automatic-update task ----

void automatic_pass(const Context& ctx, const Services& s) {
  Updates& u = *s.updates;
  // The unforced check runs every pass, even when no install follows.
  u.check(ctx, false, false);
  // Without a daemon callback, or when it fails, the pass stops after the check.
  if (!s.daemon_busy) return;
  auto busy = s.daemon_busy();
  if (!busy) return;
  // True while the remote connection is starting or stopping.
  bool transition = false;
  if (s.remote) {
    if (auto snap = s.remote->published().current()) {
      auto state = snap->status.state;
      transition = state == connection_state::State::kStarting || state == connection_state::State::kStopping;
    }
  }
  const Choices choices = u.host().choices();
  const bool setup_idle = s.setup->require_idle().has_value();
  // admit_automatic decides from choices, daemon use, setup state, transition and time; the
  // install's result is dropped because the task publishes the snapshot next.
  if (!u.admit_automatic(choices, *busy, setup_idle, transition, now_ms())) return;
  (void)install_update(ctx, s, true);
}

void automatic_task(const Context& ctx, const Services& s, Duration period) {
  // Each round is pass, publish, rerender; a sleep that returns false ends the task.
  while (!ctx.done()) {
    automatic_pass(ctx, s);
    s.updates->publish();
    if (s.updates->host().rerender) s.updates->host().rerender();
    if (!ctx.sleep(period)) return;
  }
}

}  // namespace vel::velmora::updates
