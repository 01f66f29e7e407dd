// The in-app connector: keeping the selected connector payload in line with the one inside the application
// (`maintain_bundled`, `move_to_bundled`), the payload's own upgrade asked for exactly once per move and
// carried across restarts (`activate_payload`), the update binding and the account authority that every
// committing step re-checks, and the code agent kept in step with the selection (`ensure_code`).
//
// The move's durable record is `bundle_update` in the selection record: written before the upgrade is asked
// for, marked `dispatched` just before "--bundle" is sent, and cleared only by `finish_update` once the new
// payload is proven. A run that stops anywhere leaves it as it was last stored, and the next run resumes
// from it: an undispatched record is dispatched, a dispatched one is never sent "--bundle" again.
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "desktop/code/code_agent.h"
#include "desktop/connector/connector.h"
#include "desktop/remote_access/remote_access.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "platform/bundle/bundle.h"

namespace vel::velmora::connector {

namespace {

using runtime_bridge::member;

Error Code(const char* code) {
  return Error(code);
}

// The largest counted integer: 2^53 - 1.
constexpr uint64_t kMaxCounted = 9007199254740991;

// A text that fails to parse gives a default Value rather than an error, so callers pass only JSON
// text they build themselves.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  return v ? *v : json::Value();
}

bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

bool NonEmptyText(const json::Value& v) {
  return v.is_string() && !v.str().empty();
}

bool IsIntegerOne(const json::Value& v) {
  if (!v.is_number()) return false;
  auto n = v.int64();
  return n && *n == 1;
}

// A JSON integer literal in 1..2^53-1.
bool Counted(const json::Value& v) {
  if (!v.is_number()) return false;
  auto n = v.uint64();
  return n && *n >= 1 && *n <= kMaxCounted;
}

bool IsPairing(std::string_view action) {
  return action == "pair-start" || action == "pair-confirm" || action == "pair-cancel" ||
         action == "pair-restart";
}

// Runs `job` on the blocking pool and waits for it; false when the task ended without a result (the pool
// refused it, or the job failed unexpectedly).
template <class T>
bool Blocking(desktop::WorkerPool* pool, std::optional<T>& out, const std::function<T()>& job) {
  bool threw = false;
  bool ran = runtime_bridge::on_blocking(pool, [&] {
    try {
      out.emplace(job());
    } catch (...) {
      threw = true;
    }
  });
  // All three checks are needed. A refused task leaves ran false. A throwing job sets threw and
  // leaves out empty.
  return ran && !threw && out.has_value();
}

// The in-app connector application, looked up on the blocking pool with a copy of the application handle,
// and its proven payload: "connector_unavailable" when the task ended without a result,
// "connector_bundle_required" when the application carries no connector, or the lookup's own code.
Result<BundledPayload> InAppConnector(const setup::AppHandle& app, desktop::WorkerPool* pool) {
  std::optional<Result<std::optional<BundledPayload>>> found;
  setup::AppHandle copy = app;
  if (!Blocking<Result<std::optional<BundledPayload>>>(pool, found, [copy] { return bundled_payload(copy); }))
    return fail(Code("connector_unavailable"));
  // found is an optional Result holding an optional payload: the first dereference reaches the
  // Result, the second the optional, the third the payload.
  if (!*found) return fail(found->error());
  if (!**found) return fail(Code("connector_bundle_required"));
  return ***found;
}

Result<Verified> PayloadOnPool(desktop::WorkerPool* pool, const std::string& app) {
  std::optional<Result<Verified>> v;
  if (!Blocking<Result<Verified>>(pool, v, [app] { return payload(app, std::nullopt); }))
    return fail(Code("connector_unavailable"));
  return std::move(*v);
}

// The installed core's status reply, through its management script.
Result<json::Value> CoreStatus(const Context& ctx, const runtime_bridge::Attachment& attachment,
                               desktop::WorkerPool* pool) {
  auto out = runtime_bridge::call_management(ctx, attachment, {"status"}, /*piped=*/true, pool);
  if (!out) return fail(out.error());
  return runtime_bridge::management_result(static_cast<uint32_t>(out->code), out->std_out);
}

// The reply's member as a string, or none when it is absent or not a string.
std::optional<std::string> TextOf(const json::Value& reply, std::string_view name) {
  json::Value v = member(reply, name);
  if (!v.is_string()) return std::nullopt;
  return v.str();
}

}  // namespace

// ---- the update authorization ----

Result<std::string> update_authorization(const json::Value& snapshot) {
  // Every refusal about the account or device gives the same code, so callers cannot tell which
  // check failed; only a bad policy gets a code of its own.
  const auto required = [] { return fail(Code("update_authorization_required")); };
  json::Value signed_out = member(snapshot, "local_signed_out");
  // Only an explicit true refuses here; an absent or non-boolean local_signed_out passes this
  // check.
  if (signed_out.is_bool() && signed_out.boolean()) return required();

  json::Value device = member(snapshot, "device");
  json::Value account = member(snapshot, "account");
  json::Value errors = member(snapshot, "errors");
  json::Value principal = member(member(account, "account"), "principal_id");
  json::Value revoked = member(device, "revoked_at");
  json::Value fingerprint = member(device, "key_fingerprint");
  json::Value top_fingerprint = member(snapshot, "key_fingerprint");
  json::Value device_principal = member(device, "principal_id");

  if (!IsText(member(device, "status"), "verified")) return required();
  // revoked_at must be present and null: an absent member refuses just as a timestamp would.
  if (revoked.absent() || !revoked.is_null()) return required();
  for (const char* e : {"device", "account"}) {
    // Errors for device or account may be absent or null; any other value, even false or an empty
    // string, refuses.
    json::Value v = member(errors, e);
    if (!v.absent() && !v.is_null()) return required();
  }
  if (!IsText(member(account, "status"), "active")) return required();
  if (!NonEmptyText(member(account, "session_id"))) return required();
  if (!NonEmptyText(principal)) return required();
  // By this point principal is a non-empty string, so the device must name that same principal
  // exactly.
  if (!device_principal.is_string() || device_principal.str() != principal.str()) return required();
  if (!NonEmptyText(member(device, "device_id")) || !NonEmptyText(member(device, "grant_id")))
    return required();
  // The device fingerprint must pass is_hex64 and equal the snapshot's top-level key_fingerprint.
  if (!fingerprint.is_string() || !runtime_bridge::is_hex64(fingerprint.str()) ||
      !top_fingerprint.is_string() || top_fingerprint.str() != fingerprint.str())
    return required();
  if (!Counted(member(device, "grant_revision"))) return required();

  json::Value policy = member(device, "policy");
  json::Value mode = member(policy, "mode");
  // Counted rejects revision 0 and anything above 2^53-1, so a policy with revision 0 reports
  // cloud_device_policy_unavailable.
  if (!(IsText(mode, "full_access") || IsText(mode, "read_only") || IsText(mode, "workspace")) ||
      !Counted(member(policy, "revision")))
    return fail(Code("cloud_device_policy_unavailable"));

  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_array();
  bool ok = true;
  // These eight values are written in this fixed order, so a change in any one of them, such as a
  // new grant_revision or policy revision, changes the resulting digest.
  for (const json::Value& v :
       {member(snapshot, "binding"), member(account, "session_id"), principal, member(device, "device_id"),
        fingerprint, member(device, "grant_id"), member(device, "grant_revision"), policy}) {
    // Once one write_sorted fails, ok stays false and the short-circuit skips every later value.
    ok = ok && write_sorted(w, v);
  }
  w.end_array();
  auto text = w.finish();
  if (!ok || !text) return fail(Code("connector_invalid_response"));
  // The authorization is the hex SHA-256 of that array text, and it is what
  // require_update_authority compares against later snapshots.
  return crypto::HexEncode(crypto::Sha256(*text));
}

// ---- the update binding and authority ----

Result<std::optional<UpdateBinding>> Connector::update_binding(const Context& ctx,
                                                               const std::optional<std::string>& app) {
  // Returns none only when nothing is selected and the in-app payload's inspect reports
  // not_installed. A selected connector must pass every check below to yield a binding.
  auto stored = selected();
  if (!stored) return fail(stored.error());
  bool started = false;
  if (!*stored) {
    // With no selection, the in-app payload named by app is the only thing to inspect, so without
    // app there is nothing to ask.
    if (!app) return fail(Code("connector_contract_unavailable"));
    auto in_app = PayloadOnPool(blocking_, *app);
    if (!in_app) return fail(in_app.error());
    auto reply = update_call(ctx, in_app->root, in_app->manifest, {"inspect"}, started, /*piped=*/true,
                             limits_.update_timeout);
    if (!reply) return fail(reply.error());
    // Any other inspect status, installed included, means a connector is present but not recorded
    // as selected.
    if (IsText(member(*reply, "status"), "not_installed")) return std::optional<UpdateBinding>();
    return fail(Code("connector_not_selected"));
  }
  const Selection& sel = **stored;
  if (sel.setup_id || sel.bundle_update) return fail(Code("connector_original_required"));
  // Pairing entries are skipped. Every other pending operation must report back under its own id
  // as verified or rejected, so none is still open when the binding is taken.
  for (const Pending& entry : sel.pending) {
    if (IsPairing(entry.action)) continue;
    auto reply = call(ctx, sel, "operation", J("{\"operation_id\":" + json::Quote(entry.id) + "}"), true);
    if (!reply) return fail(reply.error());
    json::Value status = member(*reply, "status");
    if (!IsText(member(*reply, "operation_id"), entry.id) ||
        !(IsText(status, "verified") || IsText(status, "rejected")))
      return fail(Code("connector_original_required"));
  }
  std::optional<Result<Verified>> installed;
  {
    // The selection and versions directory are captured by value, because the lambda runs on the
    // blocking pool.
    Selection copy = sel;
    std::string versions = versions_dir_;
    if (!Blocking<Result<Verified>>(blocking_, installed,
                                    [copy, versions] { return selected_payload(copy, versions); }))
      return fail(Code("connector_unavailable"));
  }
  if (!*installed) return fail(installed->error());
  auto inspect = update_call(ctx, (*installed)->root, (*installed)->manifest, {"inspect"}, started,
                             /*piped=*/true, limits_.update_timeout);
  if (!inspect) return fail(inspect.error());
  auto version = TextOf(*inspect, "version");
  // The installed payload must report installed, a bundle_sha256 equal to the selection's
  // manifest, and a SemVer version. For example, installed with a different digest refuses as
  // unverified.
  if (!IsText(member(*inspect, "status"), "installed") ||
      !IsText(member(*inspect, "bundle_sha256"), sel.manifest) || !version ||
      !bundle::SemVer::Parse(*version))
    return fail(Code("connector_upgrade_unverified"));
  auto snap = call(ctx, sel, "snapshot", J("{}"), true);
  if (!snap) return fail(snap.error());
  json::Value binding = member(*snap, "binding");
  if (!binding.is_string() || !runtime_bridge::is_hex64(binding.str()) ||
      !IsIntegerOne(member(*snap, "protocol")))
    return fail(Code("connector_binding_changed"));
  UpdateBinding out{(*installed)->manifest, *version, binding.str(), std::nullopt};
  // A failing authorization is not an error here. The binding is returned with authorization
  // unset, and require_update_authority then requires a snapshot with no account.
  if (auto auth = update_authorization(*snap)) out.authorization = *auth;
  return std::optional<UpdateBinding>(std::move(out));
}

// Re-reads the selection and a fresh snapshot and checks that they still match what original
// recorded. Each committing step of a move calls this first.
Result<void> Connector::require_update_authority(const Context& ctx, const UpdateBinding& original) {
  auto stored = selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  const Selection& sel = **stored;
  // Without an authorization, only an unsettled sign-out refuses. With one, any sign-out that
  // sign_out() reports refuses.
  if (!original.authorization) {
    if (sel.sign_out && !sel.sign_out->settled) return fail(Code("connector_original_required"));
  } else {
    auto so = sign_out();
    if (!so) return fail(so.error());
    if (*so) return fail(Code("connector_sign_in_required"));
  }
  auto snap = call(ctx, sel, "snapshot", J("{}"), true);
  if (!snap) return fail(snap.error());
  if (auto v = validate_connection_view(sel, *snap); !v) return fail(v.error());
  // The binding is compared before the account, so a changed binding reports
  // update_authorization_changed even when the account changed too.
  if (!IsText(member(*snap, "binding"), original.binding)) return fail(Code("update_authorization_changed"));
  if (!original.authorization) {
    // A binding taken without authorization stays usable only while without_account still holds
    // for the snapshot.
    if (!without_account(*snap)) return fail(Code("update_authorization_required"));
    return {};
  }
  auto auth = update_authorization(*snap);
  if (!auth) return fail(auth.error());
  // A changed grant, session, policy or fingerprint gives a different digest, so the update stops
  // here.
  if (*auth != *original.authorization) return fail(Code("update_authorization_changed"));
  return {};
}

Result<void> Connector::finish_update(const Context& ctx, const UpdateBinding& original,
                                      const UpdateTarget& target) {
  auto stored = selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  // sel is moved out of the stored result, so every change below stays local until save succeeds.
  Selection sel = std::move(**stored);
  // Either the original manifest or the target is accepted, so a finish that runs again after the
  // selection already names the target still passes.
  if (sel.manifest != original.manifest && sel.manifest != target.manifest_sha256)
    return fail(Code("connector_binding_changed"));
  // The target manifest is set first, so the snapshot call below is made against the selection
  // naming the new payload.
  sel.manifest = target.manifest_sha256;
  std::optional<Result<Verified>> proven;
  const std::string copy = versions_dir_ + "/" + target.manifest_sha256;
  const std::string digest = target.manifest_sha256;
  // The target's copy under versions_dir_ is proven against its own digest on the pool before the
  // payload is asked for anything.
  if (!Blocking<Result<Verified>>(blocking_, proven, [copy, digest] { return verify_payload(copy, digest); }))
    return fail(Code("connector_unavailable"));
  if (!*proven) return fail(proven->error());
  auto snap = call(ctx, sel, "snapshot", J("{}"), true);
  if (!snap) return fail(snap.error());
  if (!IsText(member(*snap, "binding"), original.binding) || !IsIntegerOne(member(*snap, "protocol")))
    return fail(Code("connector_binding_changed"));
  // Clearing bundle_update and saving in one write is what ends the move. Any earlier failure
  // leaves the record in place for the next run.
  sel.bundle_update.reset();
  return save(sel);
}

// ---- maintenance and the move ----

Result<void> Connector::maintain_bundled(const Context& ctx, const setup::AppHandle& app) {
  // Once confirmed in this process, later calls return at once without counting or taking the
  // gate.
  if (in_app_confirmed.load()) return {};
  // Counted before waiting for the gate, so that a cached read waiting for no operation in flight cannot
  // slip in between; the permit is given back before the count drops (reverse order of declaration).
  desktop::InFlight::Token counted = in_flight.enter();
  auto permit = operation_gate.acquire(ctx);
  if (!permit) return fail(permit.error());
  // Checked again under the gate, because another caller may have confirmed while this one waited.
  if (in_app_confirmed.load()) return {};
  auto stored = selected();
  if (!stored) return fail(stored.error());
  // With nothing selected there is nothing to keep in line, so this counts as success.
  if (!*stored) return {};
  // The lookup proves the in-app payload on the way; that proof is the payload compared here.
  auto in_app = InAppConnector(app, blocking_);
  if (!in_app) return fail(in_app.error());
  // A mismatch reports product_update_required, which move_to_bundled reads as the signal to carry
  // on with a move.
  if (in_app->payload.manifest != (*stored)->manifest) return fail(Code("product_update_required"));
  // Nothing in this code clears the flag, so the confirmation holds for the rest of the process.
  in_app_confirmed.store(true);
  return {};
}

Result<void> Connector::move_to_bundled(const Context& ctx, const InAppServices& in) {
  auto stored = selected();
  if (!stored) return fail(stored.error());
  // With a move record stored, maintenance is skipped so the recorded move resumes. Otherwise a
  // matching payload ends here, and only product_update_required lets the move go on.
  if (!(*stored && (*stored)->bundle_update)) {
    auto maintained = maintain_bundled(ctx, in.app);
    if (maintained) return {};
    if (maintained.error().message() != "product_update_required") return fail(maintained.error());
  }
  auto attachment = in.observer.binding();
  if (!attachment) return fail(attachment.error());

  std::optional<Result<setup::Bootstrap>> boot;
  {
    setup::AppHandle copy = in.app;
    // The trusted bootstrap is looked up on the pool with a copy of the handle; a task without a
    // result becomes runtime_setup_required.
    if (!Blocking<Result<setup::Bootstrap>>(blocking_, boot,
                                            [copy] { return setup::trusted_bootstrap(copy); }))
      return fail(Code("runtime_setup_required"));
  }
  if (!*boot) return fail(boot->error());
  const setup::Bootstrap& b = **boot;

  auto reply = CoreStatus(ctx, *attachment, blocking_);
  if (!reply) return fail(reply.error());
  // When the installed core can be upgraded to the bundled one, that update runs first. The
  // attachment and status are then read again, since the update can change both.
  if (setup::upgradable(*reply, b)) {
    if (auto e = in.setup.update_to_bundled(ctx, b, *reply, in.observer)) return fail(Error(*e));
    attachment = in.observer.binding();
    if (!attachment) return fail(attachment.error());
    reply = CoreStatus(ctx, *attachment, blocking_);
    if (!reply) return fail(reply.error());
  }

  // exact needs the core installed at the bootstrap's manifest digest, and an attachment managed
  // from that reply equal to the current one. For example, the right digest with a different
  // attachment still fails.
  bool exact = IsText(member(*reply, "status"), "installed") &&
               IsText(member(*reply, "current"), b.identity.manifest_sha256);
  if (exact) {
    auto managed = runtime_bridge::Attachment::managed(*reply, attachment->config, attachment->state);
    if (!managed) return fail(managed.error());
    exact = *managed == *attachment;
  }
  if (!exact) {
    return fail(
        Code(setup::newer_installed(*reply, b) ? "newer_runtime_installed" : "product_update_required"));
  }

  // The in-app connector is looked up again after the core checks and activated through its
  // application path.
  auto in_app = InAppConnector(in.app, blocking_);
  if (!in_app) return fail(in_app.error());
  return activate_payload(ctx, in_app->app, in.remote);
}

// ---- activation ----

Result<void> Connector::activate_payload(const Context& ctx, const std::string& app,
                                         remote_access::RemoteAccess& remote) {
  // Counted and gated the same way as maintain_bundled, and held for the whole activation,
  // including the nested update_binding and authority checks.
  desktop::InFlight::Token counted = in_flight.enter();
  auto permit = operation_gate.acquire(ctx);
  if (!permit) return fail(permit.error());

  auto stored = selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  // A local copy of the selection that store() saves each time the record changes.
  Selection sel = std::move(**stored);

  auto in_app = PayloadOnPool(blocking_, app);
  if (!in_app) return fail(in_app.error());
  const std::string& D = in_app->root;
  const std::string& TGT = in_app->manifest;

  // Only the version is taken from the in-app manifest, read within kManifestLimit; a manifest
  // without a string version refuses as connector_invalid.
  auto manifest_text = runtime_bridge::bounded_file(D + "/manifest.json", kManifestLimit);
  if (!manifest_text) return fail(manifest_text.error());
  auto manifest = json::Parse(*manifest_text, {.max_size = kManifestLimit + 1});
  if (!manifest) return fail(Code("connector_invalid"));
  auto in_app_version = TextOf(*manifest, "version");
  if (!in_app_version) return fail(Code("connector_invalid"));
  const UpdateTarget target{*in_app_version, TGT, 1};

  // Already on the in-app payload with no move recorded, so there is nothing to do.
  if (sel.manifest == TGT && !sel.bundle_update) return {};

  // fresh means no record exists yet: one is created and dispatched. A stored record is resumed
  // instead, and dispatched only if it was never marked.
  const bool fresh = !sel.bundle_update;
  bool needs_dispatch = fresh;
  BundledUpdate record;
  if (!fresh) {
    record = *sel.bundle_update;
    needs_dispatch = !record.dispatched;
  } else {
    // The remote-access intent is read before and after the checks. Any difference means another
    // change overtook this move, and it stops before any record is written.
    auto a = remote.intent();
    if (!a) return fail(a.error());
    auto original = update_binding(ctx, app);
    if (!original) return fail(original.error());
    if (!*original) return fail(Code("connector_not_selected"));
    auto offered = bundle::SemVer::Parse(target.version);
    auto installed = bundle::SemVer::Parse((*original)->version);
    if (!offered || !installed) return fail(Code("connector_invalid"));
    // Downgrades are refused: offered 1.2.0 against installed 1.3.0 compares below zero, while
    // equal versions go on.
    if (offered->compare(*installed) < 0) return fail(Code("newer_connector_installed"));
    if (auto r = require_update_authority(ctx, **original); !r) return fail(r.error());
    auto again = remote.intent();
    if (!again) return fail(again.error());
    if (!(*again == *a)) return fail(Code("remote_access_superseded"));
    auto id = new_operation_id();
    if (!id) return fail(id.error());
    // The record is saved before anything is dispatched, so a stop after this point resumes from
    // the record instead of starting over.
    record = BundledUpdate{*id, **original, target, a->revision, false};
    sel.bundle_update = record;
    if (auto r = save(sel); !r) return fail(r.error());
  }

  const std::string& ID = record.id;
  const std::string& CUR = record.original.manifest;
  // A resumed record must still carry a 32-character lower-hex id and the target the in-app
  // payload offers now, and the selection must name its original or its target. A new application
  // build with another digest fails here.
  if (!runtime_bridge::is_lower_hex(ID, 32) || !(record.target == target) ||
      (sel.manifest != CUR && sel.manifest != TGT))
    return fail(Code("connector_binding_changed"));

  bool started = false;
  const auto store = [&]() -> Result<void> {
    sel.bundle_update = record;
    return save(sel);
  };

  if (needs_dispatch) {
    // Authority and intent are re-checked just before marking; for a fresh record, the intent
    // revision must still be the one written into it.
    if (auto r = require_update_authority(ctx, record.original); !r) return fail(r.error());
    auto b = remote.intent();
    if (!b) return fail(b.error());
    if (fresh && b->revision != record.revision) return fail(Code("remote_access_superseded"));
    // The command names D as text: a folder name that is not UTF-8 cannot be sent, and is refused before
    // the record is marked, so that a later move can still dispatch.
    if (!utf8::Valid(D)) return fail(Code("connector_invalid"));
    record.revision = b->revision;
    record.dispatched = true;
    if (auto r = store(); !r) return fail(r.error());
    // If the intent changes between marking and sending, the mark is taken back, since nothing has
    // been sent yet.
    auto after = remote.intent();
    if (!after) return fail(after.error());
    if (!(*after == *b)) {
      record.dispatched = false;
      if (auto r = store(); !r) return fail(r.error());
      return fail(Code("remote_access_superseded"));
    }
    // update_call sets started once the command actually runs, so it must read false just before
    // this call for the check below to describe this call.
    started = false;
    auto sent = update_call(
        ctx, D, TGT,
        {"upgrade", "--operation-id", ID, "--bundle", D, "--expected-current", CUR, "--expected-target", TGT},
        started, /*piped=*/false, limits_.update_timeout);
    if (!started) {
      // The command never ran: the mark is taken back so that the next move sends it.
      record.dispatched = false;
      if (auto r = store(); !r) return fail(r.error());
    }
    // When the command started but failed, the mark stays, so the next run asks for status instead
    // of sending --bundle again.
    if (!sent) return fail(sent.error());
  }

  const auto ask = [&](json::Value& status, json::Value& inspect) -> Result<void> {
    auto s = update_call(ctx, D, TGT, {"upgrade", "--operation-id", ID, "--status"}, started, /*piped=*/true,
                         limits_.update_timeout);
    if (!s) return fail(s.error());
    auto i = update_call(ctx, D, TGT, {"inspect"}, started, /*piped=*/true, limits_.update_timeout);
    if (!i) return fail(i.error());
    status = std::move(*s);
    inspect = std::move(*i);
    return {};
  };
  json::Value S, I;
  if (auto r = ask(S, I); !r) return fail(r.error());

  // Only a resumed operation that the payload reports as prepared on the old installation,
  // awaiting explicit continuation of this same id, is continued. A dispatch made in this run
  // never is, and any other state falls through to the final check.
  if (!needs_dispatch && IsText(member(S, "operation_id"), ID) && IsText(member(S, "status"), "prepared") &&
      IsText(member(S, "installation"), "old") &&
      IsText(member(S, "recovery"), "explicit_same_operation_only") &&
      IsText(member(I, "status"), "installed") && IsText(member(I, "bundle_sha256"), CUR) &&
      IsText(member(I, "version"), record.original.version)) {
    auto c = remote.intent();
    if (!c) return fail(c.error());
    if (auto r = require_update_authority(ctx, record.original); !r) return fail(r.error());
    // As with the dispatch, the intent revision is stored in the record before the continue
    // command is sent.
    record.revision = c->revision;
    if (auto r = store(); !r) return fail(r.error());
    auto after = remote.intent();
    if (!after) return fail(after.error());
    if (!(*after == *c)) return fail(Code("remote_access_superseded"));
    auto cont = update_call(
        ctx, D, TGT,
        {"upgrade", "--operation-id", ID, "--continue", "--expected-current", CUR, "--expected-target", TGT},
        started, /*piped=*/false, limits_.update_timeout);
    if (!cont) return fail(cont.error());
    if (auto r = ask(S, I); !r) return fail(r.error());
  }

  // Success needs this operation verified at the target, and inspect showing the target digest and
  // version installed. A status still prepared after a failed continue refuses as unverified and
  // keeps the record.
  if (!IsText(member(S, "status"), "verified") || !IsText(member(S, "operation_id"), ID) ||
      !IsText(member(S, "bundle_sha256"), TGT) || !IsText(member(S, "version"), target.version) ||
      !IsText(member(I, "status"), "installed") || !IsText(member(I, "bundle_sha256"), TGT) ||
      !IsText(member(I, "version"), target.version))
    return fail(Code("connector_upgrade_unverified"));

  // Authority is checked once more right before finish_update clears the record.
  if (auto r = require_update_authority(ctx, record.original); !r) return fail(r.error());
  return finish_update(ctx, record.original, record.target);
}

// ---- the code agent ----

Result<bool> daemon_present(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symlink is not regular and gives false. Only a missing path
  // gives false without error; any other lstat failure is an error.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(Code("code_agent_unavailable"));
  }
  return S_ISREG(st.st_mode) != 0;
}

Result<std::optional<std::string>> Connector::ensure_code(const Context&,
                                                          const runtime_bridge::Observer& observer,
                                                          const code_agent::Agent& agent) {
  auto stored = selected();
  if (!stored) return fail(stored.error());
  // No selection, a selection still in setup, or an observer without a binding all give none,
  // meaning nothing was ensured.
  if (!*stored || (*stored)->setup_id) return std::optional<std::string>();
  const Selection sel = **stored;
  auto attachment = observer.binding();
  if (!attachment) return std::optional<std::string>();

  // The key is the JSON array of app, manifest, attachment and agent identity, so it changes
  // whenever any of them changes.
  if (!utf8::Valid(sel.app) || !utf8::Valid(agent.identity)) return fail(Code("code_agent_invalid"));
  auto attachment_text = json::Encode(*attachment);
  if (!attachment_text) return fail(Code("code_agent_invalid"));
  json::Writer w;
  w.begin_array().value(sel.app).value(sel.manifest).value(json::Raw{*attachment_text}).value(agent.identity);
  w.end_array();
  auto key = w.finish();
  if (!key) return fail(Code("code_agent_invalid"));

  {
    auto g = code_service_mutex.lock_or_die();
    // A key equal to the last recorded fingerprint returns at once, without going to the pool.
    if (code_service.last_fingerprint == *key) return std::optional<std::string>(*key);
  }

  std::optional<Result<void>> done;
  const runtime_bridge::Attachment att = *attachment;
  const std::string versions = versions_dir_;
  const code_agent::Agent service = agent;
  // Everything the job needs is copied in, because it runs on the pool; there the attachment is
  // verified first.
  bool ran = Blocking<Result<void>>(blocking_, done, [sel, att, versions, service]() -> Result<void> {
    if (auto v = att.verify(); !v) return v;
    auto p = selected_payload(sel, versions);
    if (!p) return fail(p.error());
    const std::string daemon = p->root + "/vel";
    auto present = daemon_present(daemon);
    if (!present) return fail(present.error());
    // A payload without a regular vel file counts as success, with nothing ensured, and the key is
    // still returned.
    if (!*present) return {};
    auto text = code_agent::definition(service.identity, daemon, att.access_python, att.config, att.state);
    if (!text) return fail(text.error());
    return code_agent::ensure(service, *text);
  });
  if (!ran) return fail(Code("code_agent_unavailable"));
  if (!*done) return fail(done->error());
  return std::optional<std::string>(*key);
}

}  // namespace vel::velmora::connector
