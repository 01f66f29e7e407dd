/*
 * Keeps the update record in updates.json and coordinates the desktop update around it. `Updates`
 * loads and validates the record at construction and caches it with a `Snapshot` under `mu_`;
 * changes go through `remember`, which saves the file before touching the cache. `check` runs
 * under `gate_`, fetches and admits an offer, and when the offer is new it passes its permit to a
 * background download that verifies and stores the archive and marks the record ready. Free
 * functions validate offers and pairings, question a running Runtime, and reverify a stored
 * archive before use. An unreadable or unsavable record sets `unusable`, which blocks new work.
 */
#include "desktop/updates/updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "desktop/runtime/runtime_bridge.h"
#include "desktop/updates/update_archive.h"
#include "desktop/updates/update_signature.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "platform/bundle/bundle.h"
#include "platform/desktop/paths.h"

namespace vel::velmora::updates {

namespace rb = runtime_bridge;

namespace {

Error Code(std::string code) {
  return Error(std::move(code));
}

// The record file is read up to 64 KiB, automatic checks fall due once a day (86,400,000 ms), and
// automatic installs are spaced at least ten minutes (600,000 ms) apart.
constexpr uint64_t kRecordLimit = 65536;
constexpr uint64_t kDay = 86400000;
constexpr uint64_t kAutomaticSpacing = 600000;

bool IsHex(std::string_view s, size_t n) {
  return rb::is_lower_hex(s, n);
}

std::optional<Notice> NoticeOf(const std::optional<Offer>& o) {
  if (!o) return std::nullopt;
  return Notice{o->version, o->notes, o->pair};
}

// The offer shown after a write: an in-flight intent's, else the record's, else any intent's.
std::optional<Notice> ShownNotice(const Record& r) {
  if (r.intent && r.intent->in_flight()) return NoticeOf(r.intent->offer);
  if (r.offer) return NoticeOf(r.offer);
  if (r.intent) return NoticeOf(r.intent->offer);
  return std::nullopt;
}

// updates.json: an owner-only regular file of this user, opened once without following a link.
Result<std::optional<std::string>> ReadRecordFile(const std::string& path) {
  // `O_NONBLOCK` keeps the open from waiting on a FIFO left at the path; the `fstat` test below
  // then refuses it as not a regular file.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!f) {
    // A missing file means no record yet, not an error; any other open failure, including a link
    // refused by `O_NOFOLLOW`, makes the record unavailable.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Code("update_record_unavailable"));
  }
  struct stat st;
  // The tests run on the opened descriptor, so they describe the same file that is read next:
  // regular, no group or other permission bits, owned by the effective user.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_uid != ::geteuid())
    return fail(Code("update_record_unavailable"));
  auto text = rb::read_bounded_fd(f.get(), kRecordLimit);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// True when `installed` is greater than `release` by SemVer precedence (build metadata ignored).
bool Newer(bundle::SemVer installed, bundle::SemVer release) {
  // The arguments are copies, so clearing build metadata does not touch the caller's values;
  // "1.2.0+a" is not newer than "1.2.0+b".
  installed.build.clear();
  release.build.clear();
  return installed.compare(release) > 0;
}

// The length cap is applied before parsing.
bool Semver80(std::string_view s) {
  return s.size() <= 80 && bundle::SemVer::Parse(s).has_value();
}

}  // namespace

std::string_view build_commit() {
  // `sizeof` of a string literal counts its terminating NUL, so 41 means exactly 40 characters.
  static_assert(sizeof(VELMORA_BUILD_COMMIT) == 41, "the build commit is 40 hexadecimal characters");
  return VELMORA_BUILD_COMMIT;
}

uint64_t now_ms() {
  return rb::now_ms();
}

// ---- Snapshot and view ----

std::optional<std::string> Snapshot::continuation() const {
  // An id is offered only when the snapshot is idle, has no error, is marked continuable, and sits
  // in one of the four waiting statuses.
  if (busy || error || !continuable || !operation_id) return std::nullopt;
  if (status == "core_pending" || status == "connector_pending" || status == "connector_deferred" ||
      status == "continuation_required")
    return operation_id;
  return std::nullopt;
}

std::string Snapshot::recovery_message() const {
  // An error takes precedence over any status; statuses not listed below fall through to the final
  // message.
  if (error)
    return "The original update could not be verified. Keep the update record and contact your release "
           "administrator.";
  if (status == "rejected")
    return "The component owner rejected the update and verified the original selection.";
  if (status == "completed") return "The original update is complete and verified.";
  if (status == "core_pending")
    return "Desktop is updated. The original local Runtime update is ready to continue.";
  if (status == "desktop_updated") return "Desktop is updated. No attached components were changed.";
  if (status == "connector_pending" || status == "connector_deferred")
    return "The original Connector update is ready to continue.";
  if (status == "continuation_required") return "The original local Runtime update is waiting to continue.";
  return "Velmora is observing the original update automatically. Keep the app open; do not start a "
         "replacement update.";
}

std::string Snapshot::json() const {
  json::Writer w;
  w.begin_object().member("checked_at", checked_at).member("status", status).key("notice");
  if (notice) {
    w.begin_object().member("version", notice->version).member("notes", notice->notes).key("pair");
    // The pair is inserted as already-encoded JSON, so it appears as a nested object rather than a
    // string.
    w.verbatim(encode_pair(notice->pair));
    w.end_object();
  } else {
    w.null();
  }
  w.member("operation_id", operation_id)
      .member("error", error)
      .member("busy", busy)
      .member("continuable", continuable)
      .end_object();
  // If the writer fails, the result is the JSON literal null.
  return w.finish().value_or("null");
}

std::string UpdateView::json() const {
  json::Writer w;
  w.begin_object().member("state", state).member("version", version).member("progress", progress);
  w.member("checked_at_ms", checked_at_ms).member("error", error).end_object();
  return w.finish().value_or("null");
}

// ---- offer and pairing checks ----

Result<void> validate(const Offer& o) {
  // Every refusal below carries the same "incompatible_update" code.
  auto bad = [] { return fail(Code("incompatible_update")); };
  auto url = web_url::parse(o.url);
  if (!url) return bad();
  if (!Semver80(o.version) || !Semver80(o.pair.coreVersion)) return bad();
  if (!IsHex(o.pair.payloadSha256, 64) || o.pair.managementContract != 1) return bad();
  if (o.notes.size() > 4096 || !utf8::Valid(o.notes)) return bad();
  // `utf8::Valid` has already passed, so decoding rune by rune is well-formed; C0 controls other
  // than tab and newline, DEL, and the C1 range up to 0x9f are refused.
  for (size_t i = 0; i < o.notes.size();) {
    auto r = utf8::Decode(std::string_view(o.notes).substr(i));
    char32_t c = r.rune;
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c <= 0x9f)) return bad();
    i += r.width;
  }
  if (o.signature.empty() || o.signature.size() > 2048) return bad();
  // The address must be https, at most 2048 bytes, and carry no user name, password or fragment.
  if (o.url.size() > 2048 || url->scheme != "https" || !url->username.empty() || url->password ||
      url->fragment)
    return bad();
  return {};
}

Result<Offer> from_update(const updater::Found& update) {
  Offer o;
  o.version = update.version;
  o.notes = update.notes.value_or("");
  json::Value velmora;
  // The loop does not stop at a match, so if several "velmora" entries were present, the last one
  // would be used.
  for (const auto& e : update.document.entries()) {
    if (e.name() == "velmora") velmora = e.value();
  }
  auto pair = parse_pair(velmora);
  if (!pair) return fail(Code("incompatible_update"));
  o.pair = std::move(*pair);
  auto url = web_url::parse(update.url);
  if (!url) return fail(Code("incompatible_update"));
  // The address is stored in its parsed, re-serialised form, and the assembled offer must still
  // pass `validate`.
  o.url = url->text();
  o.signature = update.signature;
  if (auto v = validate(o); !v) return fail(v.error());
  return o;
}

Result<UpdateTarget> require_product(const Pair& p, std::string_view identifier) {
  auto missing = [] { return fail(Code("update_compatibility_missing")); };
  // Fields checked only for a fresh release: channel production or preview, 40-hex desktop and
  // connector commits, and a target equal to `kTarget`, so an absent target fails.
  if (!p.channel || (*p.channel != "production" && *p.channel != "preview")) return missing();
  if (!p.desktopCommit || !IsHex(*p.desktopCommit, 40) || !p.connectorCommit ||
      !IsHex(*p.connectorCommit, 40))
    return missing();
  if (p.target != std::optional<std::string>(updater::kTarget)) return missing();
  return require_retained_product(p, identifier);
}

// Fields also required of an already retained pairing: a connector, a bundle id equal to
// `identifier`, a 40-hex core commit, and 1 to 32 compatibility rows.
Result<UpdateTarget> require_retained_product(const Pair& p, std::string_view identifier) {
  auto missing = [] { return fail(Code("update_compatibility_missing")); };
  if (!p.connector) return missing();
  if (!p.bundleId || *p.bundleId != identifier) return missing();
  if (!p.coreCommit || !IsHex(*p.coreCommit, 40)) return missing();
  if (p.compatible.empty() || p.compatible.size() > 32) return missing();
  const auto& c = *p.connector;
  if (!IsHex(c.manifest_sha256, 64) || c.companion_protocol != 1 || !Semver80(c.version)) return missing();
  for (const auto& r : p.compatible) {
    // A row names a core version and a core commit together or neither; the connector hash may
    // appear on its own.
    if (r.coreVersion.has_value() != r.coreCommit.has_value()) return missing();
    if (r.coreVersion && !Semver80(*r.coreVersion)) return missing();
    if (r.coreCommit && !IsHex(*r.coreCommit, 40)) return missing();
    if (r.connectorSha256 && !IsHex(*r.connectorSha256, 64)) return missing();
  }
  return c;
}

// A transition is supported only when one row matches all three values exactly, with absent
// matching only absent; (nullopt, nullopt, nullopt) needs a row with none of the three set.
Result<void> supports(const Pair& p, const std::optional<std::string>& core_version,
                      const std::optional<std::string>& core_commit,
                      const std::optional<std::string>& connector_sha256) {
  for (const auto& r : p.compatible) {
    if (r.coreVersion == core_version && r.coreCommit == core_commit && r.connectorSha256 == connector_sha256)
      return {};
  }
  return fail(Code("incompatible_update_transition"));
}

Result<void> admit_offer(const Host& host, const Offer& offer) {
  // Checks run in this order: shape, product fields, configured policy, channel, version step,
  // download address; the first refusal is returned.
  if (auto v = validate(offer); !v) return fail(v.error());
  if (auto r = require_product(offer.pair, host.config.identifier); !r) return fail(r.error());
  auto policy = update_policy::Policy::from_config(host.config);
  if (!policy) return fail(policy.error());
  if (!offer.pair.channel || *offer.pair.channel != policy->channel)
    return fail(Code("incompatible_update_channel"));
  if (auto v = update_policy::admits_version(*policy, host.running_version, offer.version); !v)
    return fail(v.error());
  if (auto d = update_policy::admits_download(*policy, offer.url); !d) return fail(d.error());
  return {};
}

// The Runtime's status reply must match the pair's management contract, report "installed", hold
// the four required capabilities, and not run a product newer than the release.
Result<void> verify_compatibility(const json::Value& status, const Pair& pair) {
  auto incompatible = [] { return fail(Code("incompatible_runtime_update")); };
  const json::Value* contract = status.find("management_contract");
  if (!contract || !contract->is_number()) return incompatible();
  auto n = contract->uint64();
  if (!n || *n != pair.managementContract) return incompatible();
  const json::Value* word = status.find("status");
  if (!word || !word->is_string() || word->str() != "installed") return incompatible();
  const json::Value* caps = status.find("capabilities");
  if (!caps || !caps->is_array()) return incompatible();
  // Each needed capability must appear as a string item; non-string items are ignored.
  for (std::string_view needed : {"update", "update:selection_consent", "operation", "continue"}) {
    bool held = false;
    for (const auto& c : caps->items()) held |= c.is_string() && c.str() == needed;
    if (!held) return incompatible();
  }
  const json::Value* product = status.find("product_version");
  if (!product || !product->is_string()) return incompatible();
  auto installed = bundle::SemVer::Parse(product->str());
  auto release = bundle::SemVer::Parse(pair.coreVersion);
  if (!installed || !release) return incompatible();
  // An installed Runtime equal to the release is accepted; only a strictly newer one is refused,
  // with its own code.
  if (Newer(*installed, *release)) return fail(Code("newer_runtime_installed"));
  return {};
}

Result<CoreConsent> compatible_binding(const Context& ctx, const rb::Attachment& attachment, const Pair& pair,
                                       const std::optional<UpdateBinding>& binding,
                                       desktop::WorkerPool* blocking) {
  // Queries the attached Runtime for its status, checks it against the pair, and requires that the
  // reply still describes the same attachment before reading the consent values.
  auto out = rb::call_management(ctx, attachment, {"status"}, true, blocking);
  if (!out) return fail(out.error());
  auto reply = rb::management_result(out->code, out->std_out);
  if (!reply) return fail(reply.error());
  if (auto v = verify_compatibility(*reply, pair); !v) return fail(v.error());
  auto described = rb::Attachment::managed(*reply, attachment.config, attachment.state);
  if (!described) return fail(described.error());
  if (*described != attachment) return fail(Code("update_target_changed"));
  auto text = [&](const char* name) -> std::optional<std::string> {
    const json::Value* m = reply->find(name);
    if (!m || !m->is_string()) return std::nullopt;
    return m->str();
  };
  std::optional<std::string> manifest;
  if (binding) manifest = binding->manifest;
  std::optional<std::string> release_manifest;
  if (binding && pair.connector) release_manifest = pair.connector->manifest_sha256;
  // Three transitions must be listed: from the installed Runtime and current connector manifest,
  // from the release core with the current manifest, and from the release core with the release
  // manifest, which stays absent when there is no binding.
  if (auto v = supports(pair, text("product_version"), text("product_commit"), manifest); !v)
    return fail(v.error());
  if (auto v = supports(pair, pair.coreVersion, pair.coreCommit, manifest); !v) return fail(v.error());
  if (auto v = supports(pair, pair.coreVersion, pair.coreCommit, release_manifest); !v)
    return fail(v.error());
  // Both consent values must be 64 lowercase hex characters; otherwise the target is treated as
  // changed.
  auto current = text("current"), selection = text("selection_sha256");
  if (!current || !selection || !IsHex(*current, 64) || !IsHex(*selection, 64))
    return fail(Code("update_target_changed"));
  return CoreConsent{*current, *selection};
}

Result<std::optional<CoreConsent>> preflight(const Context& ctx, const Pair& pair,
                                             const std::optional<rb::Attachment>& attachment,
                                             const std::optional<UpdateBinding>& binding,
                                             desktop::WorkerPool* blocking) {
  // A binding whose version is newer than the release's connector is refused before any Runtime is
  // contacted.
  if (!pair.connector) return fail(Code("update_compatibility_missing"));
  if (binding) {
    auto installed = bundle::SemVer::Parse(binding->version);
    auto release = bundle::SemVer::Parse(pair.connector->version);
    if (!installed || !release) return fail(Code("incompatible_update"));
    if (Newer(*installed, *release)) return fail(Code("newer_connector_installed"));
  }
  // Without an attachment, an existing binding means the target changed; otherwise the release
  // must list the transition from nothing at all.
  if (!attachment) {
    if (binding) return fail(Code("update_target_changed"));
    if (auto v = supports(pair, std::nullopt, std::nullopt, std::nullopt); !v) return fail(v.error());
    return std::optional<CoreConsent>();
  }
  auto consent = compatible_binding(ctx, *attachment, pair, binding, blocking);
  if (!consent) return fail(consent.error());
  return std::optional<CoreConsent>(std::move(*consent));
}

Result<updater::Updater> configured_updater(const Host& host) {
  auto policy = update_policy::Policy::from_config(host.config);
  if (!policy) return fail(policy.error());
  return updater::Updater(*policy, host.running_version, host.timeouts);
}

// ---- the coordinator ----

Updates::Updates(std::string path, Host host) : path_(std::move(path)), host_(std::move(host)) {
  // Background tasks run under this cancellable context; the destructor cancels it.
  auto [ctx, stop] = WithCancel(Context::Background());
  ctx_ = ctx;
  stop_ = std::move(stop);
  std::optional<std::string> error;
  Record record;
  auto text = ReadRecordFile(path_);
  // Any load failure becomes the snapshot's error: unreadable file, unparseable record, an offer
  // or intent offer that fails `validate`, or broken intent invariants.
  if (!text) {
    error = text.error().message();
  } else if (*text) {
    auto r = parse_record(**text);
    if (!r) {
      error = "update_record_unavailable";
    } else if (r->offer && !validate(*r->offer)) {
      error = validate(*r->offer).error().message();
    } else if (r->intent && !validate(r->intent->offer)) {
      error = validate(r->intent->offer).error().message();
    } else if (r->intent && !intent_invariants_hold(*r->intent)) {
      error = "update_record_unavailable";
    } else {
      record = std::move(*r);
    }
  }
  // An unusable record is replaced by an empty one in the cache, and the status follows what
  // remains: an intent gives "readback_required", an offer gives "available", otherwise
  // "not_checked".
  cache_.unusable = error.has_value();
  cache_.snapshot.error = error;
  cache_.record = error ? Record{} : record;
  const Record& r = cache_.record;
  cache_.snapshot.status = r.intent ? "readback_required" : (r.offer ? "available" : "not_checked");
  cache_.snapshot.notice = r.intent ? NoticeOf(r.intent->offer) : NoticeOf(r.offer);
  if (r.intent) cache_.snapshot.operation_id = r.intent->operation_id;
  cache_.snapshot.checked_at = r.checked_at;
}

Updates::~Updates() {
  // Cancel first, then join, so running tasks stop and finish before the members they use are
  // destroyed.
  stop_();
  tasks_.join();
}

Record Updates::record() {
  auto g = mu_.lock_or_die();
  return cache_.record;
}

bool Updates::unusable() {
  auto g = mu_.lock_or_die();
  return cache_.unusable;
}

Snapshot Updates::snapshot() {
  auto g = mu_.lock_or_die();
  return cache_.snapshot;
}

std::optional<ConnectionOverride> Updates::connection_state() {
  auto g = mu_.lock_or_die();
  // An unusable record always asks for recovery; an in-flight intent asks for recovery when halted
  // or when the snapshot holds an error, and otherwise reports updating.
  if (cache_.unusable) return ConnectionOverride::kRecoveryNeeded;
  const auto& i = cache_.record.intent;
  if (!i || !i->in_flight()) return std::nullopt;
  if (i->halted || cache_.snapshot.error) return ConnectionOverride::kRecoveryNeeded;
  return ConnectionOverride::kUpdating;
}

Result<void> Updates::require_idle() {
  auto g = mu_.lock_or_die();
  // New work is refused while the record is unusable or an intent is still in flight.
  if (cache_.unusable || (cache_.record.intent && cache_.record.intent->in_flight()))
    return fail(Code("original_update_required"));
  return {};
}

UpdateView Updates::view(bool configured) {
  UpdateView v;
  if (!configured) {
    v.state = "unavailable";
  } else if (auto c = connection_state()) {
    v.state = *c == ConnectionOverride::kUpdating ? "installing" : "attention";
  }
  auto g = mu_.lock_or_die();
  const auto& s = cache_.snapshot;
  if (v.state.empty()) {
    if (s.busy)
      v.state =
          s.status == "checking" ? "checking" : (s.status == "downloading" ? "downloading" : "installing");
    else if (!cache_.record.ready)
      v.state = s.error ? "error" : "current";
    else
      v.state = "ready";
  }
  // The version is shown only for the installing, downloading and ready states, and progress only
  // while downloading.
  if ((v.state == "installing" || v.state == "downloading" || v.state == "ready") && s.notice)
    v.version = s.notice->version;
  if (v.state == "downloading") v.progress = cache_.progress;
  if (v.state == "error") v.error = s.error;
  v.checked_at_ms = cache_.record.checked_at;
  return v;
}

void Updates::publish() {
  UpdateView v = view(update_policy::configured(host_.config));
  {
    auto g = mu_.lock_or_die();
    // Only a view that differs from the last published one is emitted, and `emit` runs outside the
    // lock.
    if (cache_.published && *cache_.published == v) return;
    cache_.published = v;
  }
  if (host_.emit) host_.emit(v);
}

Result<void> Updates::remember(const Record& record) {
  // The file is saved before the lock is taken; the cache changes only after a successful save,
  // while a failed save keeps the old record and marks the store unusable.
  auto text = encode_record(record);
  Result<void> saved = text ? rb::save_private(path_, *text) : Result<void>(fail(Code("x")));
  auto g = mu_.lock_or_die();
  if (!saved) {
    cache_.unusable = true;
    return fail(Code("update_record_unavailable"));
  }
  cache_.record = record;
  cache_.snapshot.checked_at = record.checked_at;
  cache_.snapshot.notice = ShownNotice(record);
  cache_.snapshot.operation_id =
      record.intent ? std::optional<std::string>(record.intent->operation_id) : std::nullopt;
  return {};
}

Result<void> Updates::remember_intent(const Intent& intent) {
  Record copy = record();
  copy.intent = intent;
  return remember(copy);
}

Snapshot Updates::result(const Result<void>& outcome) {
  if (!outcome) {
    std::optional<Intent> intent;
    {
      auto g = mu_.lock_or_die();
      intent = cache_.record.intent;
    }
    // On failure, an in-flight intent that has access and is not yet halted is saved as halted; if
    // that save fails, the store becomes unusable.
    if (intent && intent->in_flight() && intent->access && !intent->halted) {
      intent->halted = true;
      if (!remember_intent(*intent)) {
        auto g = mu_.lock_or_die();
        cache_.unusable = true;
      }
    }
  }
  auto g = mu_.lock_or_die();
  cache_.snapshot.busy = false;
  if (!outcome) {
    cache_.snapshot.error = outcome.error().message();
    cache_.snapshot.continuable = false;
    // On failure the status becomes "recovery_required" when an intent exists, else "failed"; on
    // success the status is left as the caller set it.
    cache_.snapshot.status = cache_.record.intent ? "recovery_required" : "failed";
  }
  return cache_.snapshot;
}

void Updates::refresh_failed(const std::string& code) {
  // Busy refusals leave the snapshot untouched, so a refresh that only collided with other work
  // shows no error.
  if (code == "update_busy" || code == "management_busy" || code == "connector_busy") return;
  result(fail(Code(code)));
}

Result<Intent> Updates::original(const std::optional<std::string>& expected) {
  auto g = mu_.lock_or_die();
  if (cache_.unusable) return fail(Code("update_record_unavailable"));
  if (!cache_.record.intent) return fail(Code("no_update_operation"));
  // A given expected id must match the recorded intent's id.
  if (expected && *expected != cache_.record.intent->operation_id)
    return fail(Code("update_operation_changed"));
  return *cache_.record.intent;
}

std::optional<std::pair<std::string, std::string>> Updates::notes() {
  auto g = mu_.lock_or_die();
  if (!cache_.record.offer) return std::nullopt;
  return std::make_pair(cache_.record.offer->version, cache_.record.offer->notes);
}

void Updates::begin(const std::string& status) {
  auto g = mu_.lock_or_die();
  cache_.snapshot.busy = true;
  cache_.snapshot.error.reset();
  cache_.snapshot.status = status;
}

void Updates::set_status(const std::string& status) {
  auto g = mu_.lock_or_die();
  cache_.snapshot.status = status;
}

namespace {
constexpr char kArchiveName[] = "Velmora.app.tar.gz";
}  // namespace

std::string Updates::archive() const {
  return folder() + "/" + kArchiveName;
}

std::string Updates::folder() const {
  auto slash = path_.rfind('/');
  // The folder is a sibling of the record file; "/home/u/.cfg/updates.json" gives
  // "/home/u/.cfg/update", and a bare file name gives "./update".
  std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  return dir + "/update";
}

// The update folder, opened without following a link: a folder of this user, made private (0700) through
// the descriptor, so that what is done inside it happens there and nowhere else. A link, or anything else,
// in its place is refused; so is a folder of another account. ENOENT when there is none and `create` is
// not set.
Result<Fd> Updates::open_folder(bool create) const {
  auto slash = path_.rfind('/');
  std::string companion = slash == std::string::npos ? "." : path_.substr(0, slash);
  auto d = desktop::OpenPrivateDir(companion, "update", create);
  if (!d) return fail(Error::Wrap("update folder: ", d.error()));
  return d;
}

void Updates::remove_archive() const {
  // Errors are ignored; with no folder there is no archive to remove.
  auto d = open_folder(false);
  if (d) ::unlinkat(d->get(), kArchiveName, 0);
}

// ---- the check ----

bool Updates::check(const Context& ctx, bool forced, bool publish_after) {
  // Returns whether a background download was started; `end` publishes and re-renders when asked,
  // on every exit path.
  bool started = false;
  auto end = [&] {
    if (publish_after) {
      publish();
      if (host_.rerender) host_.rerender();
    }
  };
  // Only one check or download holds the gate at a time; a second caller returns at once.
  auto permit = gate_.try_acquire();
  if (!permit) {
    end();
    return false;
  }
  if (!require_idle()) {
    permit->release();
    end();
    return false;
  }
  Record copy = record();
  uint64_t now = now_ms();
  bool due = forced;
  // With automatic checks on, a check is due when none is recorded, when the clock now reads
  // earlier than the record, or after a full day; for example, checked_at 1000 and now 86,401,000
  // give a difference of exactly `kDay`, so it is due.
  if (!forced && host_.choices().auto_check_updates)
    due = !copy.checked_at || now < *copy.checked_at || now - *copy.checked_at >= kDay;
  if (!due) {
    permit->release();
    end();
    return false;
  }
  auto finish = [&](const Result<void>& r) {
    result(r);
    permit->release();
    end();
    return started;
  };
  auto updater = configured_updater(host_);
  if (!updater) return finish(fail(updater.error()));
  // The check time is saved before the request, so a failed check still waits a day before the
  // next automatic one.
  copy.checked_at = now;
  if (!remember(copy)) return finish(fail(Code("update_record_unavailable")));
  {
    auto g = mu_.lock_or_die();
    cache_.snapshot.busy = true;
    cache_.snapshot.error.reset();
    cache_.snapshot.status = "checking";
    // After a check, a later automatic install is limited only by spacing, not by the version it
    // last took.
    if (cache_.automatic != Cache::Automatic::kNever) cache_.automatic = Cache::Automatic::kWithoutVersion;
  }
  auto found = updater->check(ctx);
  if (!found) return finish(fail(Code("update_check_failed")));
  std::optional<Offer> offer;
  if (*found) {
    auto o = from_update(**found);
    if (!o) return finish(fail(o.error()));
    if (auto a = admit_offer(host_, *o); !a) return finish(fail(a.error()));
    offer = std::move(*o);
  }
  // A different offer, including none, drops the ready mark and the stored archive, since they
  // belonged to the old offer.
  if (offer != copy.offer) {
    copy.ready.reset();
    remove_archive();
  }
  copy.offer = offer;
  if (!remember(copy)) return finish(fail(Code("update_record_unavailable")));
  if (offer && !copy.ready) {
    {
      auto g = mu_.lock_or_die();
      cache_.snapshot.status = "downloading";
      cache_.progress = 0;
    }
    // The check's permit moves into the download, so nothing else runs between the two.
    auto held = std::make_shared<desktop::Gate::Permit>(std::move(*permit));
    auto token = std::make_shared<desktop::InFlight::Token>(downloads_.enter());
    auto up = std::make_shared<updater::Updater>(std::move(*updater));
    auto update = std::make_shared<updater::Found>(std::move(**found));
    started = true;
    // Shared pointers let the task copy its captures; the download itself releases the permit and
    // calls `result`.
    tasks_.start([this, held, token, up, update] {
      download(ctx_, std::move(*held), *up, *update);
      token->done();
    });
    // Returning here skips `finish`, because the background download reports the outcome.
    end();
    return started;
  }
  return finish({});
}

void Updates::download(const Context& ctx, desktop::Gate::Permit permit, updater::Updater up,
                       updater::Found update) {
  auto offer = from_update(update);
  Result<void> outcome;
  if (!offer) {
    outcome = fail(offer.error());
  } else {
    auto bytes =
        up.download(ctx, update, [this, received = uint64_t{0}](size_t chunk, uint64_t length) mutable {
          received += chunk;
          if (length == 0) return;
          double p = std::floor(static_cast<double>(received) / static_cast<double>(length) * 100.0) / 100.0;
          {
            auto g = mu_.lock_or_die();
            if (cache_.progress && *cache_.progress == p) return;
            cache_.progress = p;
          }
          publish();
          if (host_.rerender) host_.rerender();
        });
    if (!bytes) {
      // Each `Failure` maps to one user-facing code.
      switch (updater::failure_of(bytes.error())) {
        case updater::Failure::kTransfer:
          outcome = fail(Code("update_download_failed"));
          break;
        case updater::Failure::kSignature:
          outcome = fail(Code("update_signature_invalid"));
          break;
        case updater::Failure::kOther:
          outcome = fail(Code("update_download_unverified"));
          break;
      }
    } else {
      Result<void> stored = fail(Code("update_download_unverified"));
      // `store` runs on the blocking pool; if it cannot be scheduled, the download counts as
      // unverified.
      if (!rb::on_blocking(host_.blocking, [&] { stored = store(*bytes, *offer); }))
        stored = fail(Code("update_download_unverified"));
      outcome = stored;
    }
  }
  // On success the notice is posted after `result`; on failure the archive and ready mark are
  // discarded before `result` reports the error.
  if (outcome) {
    result(outcome);
    if (ready_notice(host_.choices(), offer->version) && host_.post_ready) host_.post_ready(offer->version);
  } else {
    discard();
    result(outcome);
  }
  // The permit taken over from `check` is held until the very end, so no other check starts
  // mid-download.
  permit.release();
}

Result<void> Updates::store(std::string_view bytes, const Offer& offer) {
  // Checks run before anything is written to disk.
  if (bytes.size() > kArchiveLimit) return fail(Code("update_download_unverified"));
  if (auto v = verify_download(bytes, offer); !v) return fail(v.error());
  auto unavailable = [] { return fail(Code("update_unavailable")); };
  auto dir = open_folder(true);
  if (!dir) return unavailable();
  ::unlinkat(dir->get(), kArchiveName, 0);
  Fd f(::openat(dir->get(), kArchiveName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return unavailable();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(f.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unavailable();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data is flushed to disk before the record calls it ready.
  if (::fsync(f.get()) != 0) return unavailable();
  Record copy = record();
  // The offer may have changed while writing; the record then keeps its current state.
  if (!copy.offer || !(*copy.offer == offer)) return fail(Code("update_offer_changed"));
  // Ready stores the version and the hex SHA-256 of the bytes, which `verified_archive` later
  // compares.
  copy.ready = Ready{offer.version, crypto::HexEncode(crypto::Sha256(bytes))};
  return remember(copy);
}

void Updates::discard() {
  remove_archive();
  Record copy = record();
  if (copy.ready) {
    copy.ready.reset();
    (void)remember(copy);
  }
}

bool Updates::ready_notice(const Choices& choices, const std::string& version) {
  Record copy = record();
  // With both automatic options on, no notice is posted; otherwise one is posted per version, and
  // only when saving the notified version succeeds.
  if (choices.auto_check_updates && choices.auto_install_updates) return false;
  if (copy.notified == version) return false;
  copy.notified = version;
  return remember(copy).has_value();
}

bool Updates::admit_automatic(const Choices& choices, bool daemon_busy, bool setup_idle, bool transition,
                              uint64_t now) {
  // Automatic installs need both automatic options, an idle setup, no busy daemon, no transition,
  // an idle record, a ready archive, and no busy snapshot.
  if (transition || daemon_busy || !setup_idle || !choices.auto_check_updates ||
      !choices.auto_install_updates)
    return false;
  if (!require_idle()) return false;
  auto g = mu_.lock_or_die();
  if (!cache_.record.ready || cache_.snapshot.busy) return false;
  if (cache_.automatic != Cache::Automatic::kNever) {
    // The absolute difference is used, so a clock that moves backwards also has to wait out the
    // spacing.
    uint64_t diff = now > cache_.automatic_at ? now - cache_.automatic_at : cache_.automatic_at - now;
    if (diff < kAutomaticSpacing) return false;
    if (cache_.automatic == Cache::Automatic::kVersion &&
        cache_.automatic_version == cache_.record.ready->version)
      return false;
  }
  cache_.automatic_at = now;
  cache_.automatic = Cache::Automatic::kVersion;
  cache_.automatic_version = cache_.record.ready->version;
  return true;
}

Result<std::string> verified_archive(const std::string& path, const Record& record, const Offer& offer,
                                     std::string_view public_key) {
  // Before use, the stored archive must belong to the current offer, hash to the recorded SHA-256,
  // carry a valid signature for the offer's version, and pass `verify_download`.
  if (!record.ready) return fail(Code("update_not_ready"));
  if (!record.offer || !(*record.offer == offer)) return fail(Code("update_offer_changed"));
  auto bytes = rb::bounded_file(path, kArchiveLimit);
  if (!bytes || crypto::HexEncode(crypto::Sha256(*bytes)) != record.ready->sha256)
    return fail(Code("update_archive_changed"));
  if (auto s = update_signature::verify(*bytes, offer.signature, public_key, offer.version); !s)
    return fail(s.error());
  if (auto v = verify_download(*bytes, offer); !v) return fail(v.error());
  return std::move(*bytes);
}

}  // namespace vel::velmora::updates
