/*
 * Finds and checks the runtime payload inside the app bundle, then installs or updates it by
 * running the payload's own Python management command and reading its JSON replies.
 * trusted_bootstrap turns the bundle into a Bootstrap: hashes of the manifest and the interpreter,
 * plus the config and state paths. Bootstrap::call re-hashes the interpreter before each run.
 * Setup keeps an intent record on disk and a cache under mu_; each phase change is saved with
 * remember before the next command runs, so an interrupted operation can be resumed. Methods that
 * cannot acquire gate_ return setup_busy, or in refresh's case do nothing. The last part reads and
 * writes a desktop autostart entry for starting at login.
 */
#include "desktop/runtime/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "desktop/runtime/clock.h"
#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/path_text.h"
#include "desktop/runtime/placement.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/crypto/crypto.h"

namespace vel::velmora::setup {

using runtime_bridge::bounded_file;
using runtime_bridge::executable_hash;
using runtime_bridge::is_hex64;
using runtime_bridge::member;
using runtime_bridge::safe_code;

namespace {

// Errors in this file carry a short machine code as their message; CodeOf reads that code back
// out.
Error Code(std::string code) {
  return Error(std::move(code));
}

std::string CodeOf(const Error& e) {
  return e.message();
}

// 1 to 80 bytes and no control character (below 32, or 127 to 159).
bool ValidVersion(std::string_view v) {
  // The 80 limit counts bytes, so multi-byte UTF-8 characters use several units of it.
  if (v.empty() || v.size() > 80) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 32 || c == 127) return false;
    // C1 controls U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by 0x80 to 0x9F, so they
    // are caught without a full decoder: "\xC2\x85" is rejected, while "\xC2\xA0" passes.
    if (c == 0xc2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9f) return false;
  }
  return true;
}

bool ValidCommit(std::string_view c) {
  return runtime_bridge::is_lower_hex(c, 40);
}

// 32 is the length operation_id produces: 16 random bytes at two hex digits each.
bool IsOperationId(std::string_view s) {
  return runtime_bridge::is_lower_hex(s, 32);
}

bool IsIntegerOne(const json::Value& v) {
  // int64() yields an optional, so a number it cannot read as an integer fails just like any value
  // other than 1.
  if (!v.is_number()) return false;
  auto n = v.int64();
  return n && *n == 1;
}

bool IsString(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

bool HasString(const json::Value& list, std::string_view want) {
  // A non-array, including a missing member, contains nothing, so every capability check against
  // it fails.
  if (!list.is_array()) return false;
  for (const auto& e : list.items()) {
    if (IsString(e, want)) return true;
  }
  return false;
}

// The reply's own reason when it is a safe code, else `fallback`.
Error ReasonOr(const json::Value& reply, const char* fallback) {
  // The reply's reason is used only if safe_code accepts it; otherwise the caller's fallback code
  // is returned.
  if (auto r = safe_code(member(reply, "reason"))) return Code(*r);
  return Code(fallback);
}

}  // namespace

// ---- the payload ----

Result<Bootstrap> trusted_bootstrap(const AppHandle& app) {
  if (!app.trusted_app) return fail(Code("app_location_unavailable"));
  auto bundle = app.trusted_app();
  if (!bundle) return fail(bundle.error());
  const std::string runtime = JoinPath(*bundle, "Contents/Resources/runtime");
  const std::string payload = JoinPath(runtime, "payload");
  char buf[PATH_MAX];
  // realpath resolves symlinks, and the resolved path must still lie under the bundle's runtime
  // directory, so a payload link leading outside it is refused.
  if (!::realpath(payload.c_str(), buf) || !StartsWithComponents(buf, runtime))
    return fail(Code("payload_unavailable"));
  const std::string canonical = buf;
  // Both the read and the parse are capped at kManifestLimit.
  auto bytes = bounded_file(JoinPath(canonical, "manifest.json"), kManifestLimit);
  if (!bytes) return fail(bytes.error());
  auto manifest = json::Parse(*bytes, {.max_size = kManifestLimit});
  if (!manifest) return fail(Code("payload_unavailable"));
  json::Value target = member(*manifest, "target");
  // Only format 1 built for macos/arm64 is accepted; a readable manifest for another target gives
  // incompatible_payload rather than payload_unavailable.
  if (!IsIntegerOne(member(*manifest, "format")) || !IsString(member(target, "os"), "macos") ||
      !IsString(member(target, "arch"), "arm64"))
    return fail(Code("incompatible_payload"));
  json::Value core = member(*manifest, "core");
  json::Value version = member(core, "version"), commit = member(core, "commit");
  if (!version.is_string() || !ValidVersion(version.str()) || !commit.is_string() ||
      !ValidCommit(commit.str()))
    return fail(Code("payload_unavailable"));
  Bootstrap b;
  // The first identity field is the hex SHA-256 of the exact manifest bytes read, so any byte
  // change gives a new identity. It becomes the record's payload_sha256 and is compared with the
  // installed "current".
  b.identity = {crypto::HexEncode(crypto::Sha256(*bytes)), version.str(), commit.str()};
  // Home is checked only after the payload is validated, so a bad payload is reported ahead of a
  // missing home.
  if (!app.home || app.home->empty()) return fail(Code("home_unavailable"));
  // The interpreter's hash is kept so call_tracked can refuse to run it if the file has changed
  // since preparation.
  auto digest = executable_hash(JoinPath(canonical, "python/bin/python3"));
  if (!digest) return fail(digest.error());
  b.python_digest = *digest;
  // With home "/h", config is "/h/.config/velmora/config.toml" and state is
  // "/h/.local/state/velmora".
  b.config = JoinPath(*app.home, ".config/velmora/config.toml");
  b.state = JoinPath(*app.home, ".local/state/velmora");
  b.payload = canonical;
  return b;
}

Result<Bootstrap> Setup::prepare_product(const AppHandle& app) {
  // out starts as a failure so it still holds a value if the lambda never assigns it.
  Result<Bootstrap> out = fail(Code("setup_unavailable"));
  if (!runtime_bridge::on_blocking(app.blocking, [&] { out = trusted_bootstrap(app); }))
    return fail(Code("setup_unavailable"));
  return out;
}

Result<json::Value> Bootstrap::call_tracked(const Context& ctx, const std::vector<std::string>& args,
                                            bool& started, bool piped, Duration timeout) const {
  const Bootstrap& b = *this;
  const std::string python = JoinPath(b.payload, "python/bin/python3");
  // The hash is taken again on every call, and a mismatch with the hash from preparation stops the
  // call with payload_changed.
  auto digest = executable_hash(python);
  if (!digest) return fail(digest.error());
  if (*digest != b.python_digest) return fail(Code("payload_changed"));
  // -I runs Python in isolated mode, ignoring environment variables and the user's site-packages,
  // and -B stops it writing bytecode files; the caller's arguments follow the fixed "manage
  // --contract 1" prefix.
  runtime_bridge::Command cmd{python,
                              {"-I", "-B", "-m", "velmora_access.cli", "--config", b.config, "--state-dir",
                               b.state, "manage", "--contract", "1"}};
  for (const auto& a : args) cmd.args.push_back(a);
  auto out = runtime_bridge::run_command_tracked(ctx, std::move(cmd), timeout, started, piped);
  if (!out) return fail(out.error());
  // The exit code and stdout are turned into the JSON reply, or into a failure, by
  // management_result.
  return runtime_bridge::management_result(static_cast<uint32_t>(out->code), out->std_out);
}

Result<json::Value> Bootstrap::call(const Context& ctx, const std::vector<std::string>& args, bool piped,
                                    Duration timeout) const {
  // Wraps call_tracked for callers that do not need the started flag.
  bool started = false;
  return call_tracked(ctx, args, started, piped, timeout);
}

Result<void> configure(const Context& ctx, const Bootstrap& b, bool verify_existing, Duration timeout) {
  std::vector<std::string> args = {"configure"};
  if (verify_existing) args.push_back("--verify-existing");
  // verify_existing also chooses piped, so a verifying configure runs piped and a first configure
  // does not.
  auto reply = b.call(ctx, args, verify_existing, timeout);
  if (!reply) return fail(reply.error());
  return require_status(*reply, "configured");
}

Result<std::string> operation_id() {
  // O_CLOEXEC keeps this descriptor from being inherited by the child processes that call starts.
  Fd f(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!f) return fail(Code("setup_unavailable"));
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(f.get(), bytes + got, sizeof bytes - got);
    // An interrupted read is retried, short reads add up until 16 bytes are in, and end of file or
    // any other error fails.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Code("setup_unavailable"));
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 becomes "a7".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// ---- the record ----

void EncodeJson(json::Writer& w, const InstallIntent& r) {
  w.begin_object()
      .member("operation_id", r.operation_id)
      .member("payload_sha256", r.payload_sha256)
      .member("config", r.config)
      .member("state", r.state)
      .member("phase", r.phase);
  // Install records leave action out, and parse_intent then keeps InstallIntent's default action;
  // selection is written only when present.
  if (r.action != "install") w.member("action", r.action);
  if (r.selection_sha256) w.member("selection_sha256", *r.selection_sha256);
  w.end_object();
}

Result<InstallIntent> parse_intent(std::string_view text) {
  auto bad = [] { return fail(Code("setup_record_unavailable")); };
  // Duplicate keys are rejected so one record cannot carry two values for the same field.
  auto v = json::Parse(text, {.reject_duplicates = true});
  if (!v) return bad();
  static const std::vector<std::string> kKeys = {"operation_id", "payload_sha256", "config",          "state",
                                                 "phase",        "action",         "selection_sha256"};
  // Values come back in kKeys order; the code treats the first five as required strings, and the
  // last two, action and selection_sha256, as possibly absent.
  auto record = runtime_bridge::ExactRecord(*v, kKeys, 5);
  if (!record) return bad();
  const std::vector<json::Value>& values = *record;
  for (size_t i = 0; i < 5; ++i) {
    if (!values[i].is_string()) return bad();
  }
  InstallIntent r;
  r.operation_id = values[0].str();
  r.payload_sha256 = values[1].str();
  r.config = values[2].str();
  r.state = values[3].str();
  r.phase = values[4].str();
  if (!values[5].absent()) {
    if (!values[5].is_string()) return bad();
    r.action = values[5].str();
  }
  // A selection that is absent and one that is null both mean none.
  if (!values[6].absent() && !values[6].is_null()) {
    if (!values[6].is_string()) return bad();
    r.selection_sha256 = values[6].str();
  }
  if (!IsOperationId(r.operation_id) || !is_hex64(r.payload_sha256)) return bad();
  // config and state must be absolute paths; an empty string fails the first-character test.
  if (r.config.empty() || r.config[0] != '/' || r.state.empty() || r.state[0] != '/') return bad();
  if (r.phase != "configuring" && r.phase != "configured" && r.phase != "submitting" &&
      r.phase != "completed")
    return bad();
  // Action decides the selection: update needs a 64-hex selection, install must have none, and any
  // other action fails. For example, {"action":"update"} without a selection gives
  // setup_record_unavailable.
  if (r.action == "update") {
    if (!r.selection_sha256 || !is_hex64(*r.selection_sha256)) return bad();
  } else if (r.action == "install") {
    if (r.selection_sha256) return bad();
  } else {
    return bad();
  }
  return r;
}

// ---- reply checks ----

Result<void> require_status(const json::Value& reply, std::string_view expected) {
  // On a status mismatch, the reply's own reason is returned when it passes safe_code, else
  // setup_state_unavailable.
  if (IsString(member(reply, "status"), expected)) return {};
  return fail(ReasonOr(reply, "setup_state_unavailable"));
}

Result<void> require_setup_contract(const json::Value& reply) {
  // The core must report not_installed and list all five capabilities; if even one is missing the
  // result is incompatible_core.
  if (auto r = require_status(reply, "not_installed"); !r) return r;
  json::Value caps = member(reply, "capabilities");
  for (const char* c : {"configure", "configure:verify_existing", "install", "operation", "continue"}) {
    if (!HasString(caps, c)) return fail(Code("incompatible_core"));
  }
  return {};
}

Result<void> verify_operation(const json::Value& reply, const InstallIntent& record) {
  // The core's description of the operation must repeat the record: id, action, config, payload
  // hash, and the selection when there is one.
  json::Value op = member(reply, "operation");
  json::Value request = member(op, "request");
  bool ok = IsString(member(op, "operation_id"), record.operation_id) &&
            IsString(member(request, "action"), record.action);
  json::Value config = member(request, "config");
  // A config path that is not valid UTF-8 cannot be matched against a JSON string, so in that case
  // the reply must not give config as a string at all.
  if (ValidUtf8(record.config)) {
    ok = ok && IsString(config, record.config);
  } else {
    ok = ok && !config.is_string();
  }
  ok = ok && IsString(member(request, "payload_sha256"), record.payload_sha256);
  if (record.selection_sha256)
    ok = ok && IsString(member(request, "selection_sha256"), *record.selection_sha256);
  if (ok) return {};
  return fail(ReasonOr(reply, "operation_unverified"));
}

bool continuable(const json::Value& reply) {
  // Continuation applies only to continuation_required with a null top-level reason, and an
  // operation reason that fails safe_code or is one of the two maintenance codes.
  if (!IsString(member(reply, "status"), "continuation_required")) return false;
  if (!member(reply, "reason").is_null()) return false;
  auto op_reason = safe_code(member(member(reply, "operation"), "reason"));
  return !op_reason || *op_reason == "maintenance_launch_unavailable" ||
         *op_reason == "maintenance_effect_unverified";
}

std::optional<std::pair<bundle::SemVer, bundle::SemVer>> versions(const json::Value& reply,
                                                                  std::string_view version) {
  json::Value pv = member(reply, "product_version");
  // Both versions must parse as SemVer; otherwise nullopt makes upgradable and newer_installed
  // return false.
  if (!pv.is_string()) return std::nullopt;
  auto installed = bundle::SemVer::Parse(pv.str());
  auto offered = bundle::SemVer::Parse(version);
  if (!installed || !offered) return std::nullopt;
  return std::pair{*installed, *offered};
}

// Example: installed 1.2.0 with bundled 1.3.0 is upgradable; the same version is upgradable only
// if the commits match while the manifest hashes differ; installed 1.4.0 is not.
bool upgradable(const json::Value& reply, const Bootstrap& b) {
  auto v = versions(reply, b.identity.version);
  if (!v) return false;
  if (!IsString(member(reply, "status"), "installed")) return false;
  // An installed current equal to this manifest's hash means there is nothing to update.
  if (IsString(member(reply, "current"), b.identity.manifest_sha256)) return false;
  int c = v->first.compare(v->second);
  if (c < 0) return true;
  if (c == 0) return IsString(member(reply, "product_commit"), b.identity.commit);
  return false;
}

bool newer_installed(const json::Value& reply, const Bootstrap& b) {
  if (!IsString(member(reply, "status"), "installed")) return false;
  auto v = versions(reply, b.identity.version);
  return v && v->first.compare(v->second) > 0;
}

Result<void> attach(Observer& observer, const Bootstrap& b, const json::Value& reply) {
  // The observer is claimed before the reply is examined, so a failed claim is reported ahead of
  // any status problem.
  auto claim = observer.claim();
  if (!claim) return fail(claim.error());
  if (!IsString(member(reply, "status"), "installed")) return fail(ReasonOr(reply, "no_attachable_runtime"));
  // The attachment is built from the reply together with the bootstrap's config and state paths.
  auto a = runtime_bridge::Attachment::managed(reply, b.config, b.state);
  if (!a) return fail(a.error());
  return observer.attach(*a);
}

// ---- Setup ----

Setup::Setup(std::string record_path, Limits limits) : path_(std::move(record_path)), limits_(limits) {
  // The record may be at most 16384 bytes. A read failure stores its code as the error; a missing
  // file leaves no intent and no error.
  auto got = runtime_bridge::optional_private_file(path_, 16384, "setup_record_unavailable");
  if (!got) {
    cache_.error = got.error().message();
    return;
  }
  if (!*got) return;
  // An unparsable record sets an error, and while it is set install_for_access and require_idle
  // refuse to start new setup.
  auto r = parse_intent(**got);
  if (!r) {
    cache_.error = "setup_record_unavailable";
    return;
  }
  cache_.operation = r->operation_id;
  cache_.intent = std::move(*r);
}

Result<void> Setup::remember(InstallIntent record) {
  // The record is written to disk before the cache changes, so a failed write leaves the cache as
  // it was; a new record also clears awaiting_continuation.
  if (auto w = runtime_bridge::save_private_record(path_, record); !w) return w;
  auto g = mu_.lock_or_die();
  cache_.operation = record.operation_id;
  cache_.intent = std::move(record);
  cache_.awaiting_continuation = false;
  return {};
}

bool Setup::installing() {
  bool held = true;
  // held is true only when the gate cannot be taken; a successful probe releases the permit at the
  // end of this statement.
  if (auto p = gate_.try_acquire()) held = false;
  auto g = mu_.lock_or_die();
  if (cache_.error || cache_.awaiting_continuation || !cache_.intent) return false;
  // A submitting record counts only while a bootstrap is cached, since refresh needs one to poll.
  // A configuring record counts only while another caller holds the gate. configured and completed
  // never count.
  if (cache_.intent->phase == "submitting") return cache_.bootstrap.has_value();
  if (cache_.intent->phase == "configuring") return held;
  return false;
}

bool Setup::unfinished() {
  auto g = mu_.lock_or_die();
  return cache_.intent && cache_.intent->phase != "completed";
}

Result<void> Setup::require_idle() {
  auto g = mu_.lock_or_die();
  // Idle means no record, or a completed one, and no stored error; any error gives
  // original_setup_required.
  if ((!cache_.intent || cache_.intent->phase == "completed") && !cache_.error) return {};
  return fail(Code("original_setup_required"));
}

bool Setup::connection_pending() {
  auto g = mu_.lock_or_die();
  // Reports an operation the core called busy or accepted, with no error and no pause awaiting
  // continuation.
  return cache_.operation && (cache_.status == "busy" || cache_.status == "accepted") && !cache_.error &&
         !cache_.awaiting_continuation;
}

std::optional<std::string> Setup::error() {
  auto g = mu_.lock_or_die();
  return cache_.error;
}

// Caller must hold mu_.
SetupView Setup::viewLocked() const {
  return SetupView{cache_.operation, cache_.status, cache_.error, cache_.awaiting_continuation};
}

SetupView Setup::view() {
  auto g = mu_.lock_or_die();
  return viewLocked();
}

void Setup::store_bootstrap(Bootstrap b) {
  auto g = mu_.lock_or_die();
  cache_.bootstrap = std::move(b);
}

Result<SetupView> Setup::install_for_access(const Context& ctx, const std::optional<Access>& access) {
  // The permit is kept for the whole install, external commands included, so a concurrent install,
  // refresh or resume cannot take the gate meanwhile.
  auto permit = gate_.try_acquire();
  if (!permit) return fail(Code("setup_busy"));
  Bootstrap b;
  {
    auto g = mu_.lock_or_die();
    // Any record, even a completed one, blocks a new install here.
    if (cache_.intent || cache_.error) return fail(Code("original_setup_required"));
    if (!cache_.bootstrap) return fail(Code("setup_unavailable"));
    // The bootstrap is copied out so the commands below run without mu_ held.
    b = *cache_.bootstrap;
  }
  // Status and contract are checked before any record is written, so a failure at this point
  // leaves no record.
  auto reply = b.call(ctx, {"status"}, true, limits_.call_timeout);
  if (!reply) return fail(reply.error());
  if (auto r = require_setup_contract(*reply); !r) return fail(r.error());
  if (access) {
    if (auto r = (*access)(); !r) return fail(r.error());
  }
  auto id = operation_id();
  if (!id) return fail(id.error());
  // A new install starts in the configuring phase with no selection.
  InstallIntent record{*id,         b.identity.manifest_sha256, b.config, b.state, "configuring", "install",
                       std::nullopt};
  if (auto r = remember(record); !r) return fail(r.error());

  // From here on the record exists: failures are reported in the view and kept as the setup error.
  Result<void> step = {};
  // Each step runs only if the one before it succeeded, so step keeps the first failure; access is
  // asked again before configure and before submit.
  if (access) step = (*access)();
  if (step) step = configure(ctx, b, false, limits_.call_timeout);
  if (step && access) step = (*access)();
  if (step) step = submit(ctx, b, record);
  auto g = mu_.lock_or_die();
  // A failure after the record exists is stored as the setup error and shown in the returned view,
  // rather than returned as a failure.
  cache_.error = step ? std::nullopt : std::optional(CodeOf(step.error()));
  // Clearing last_refresh lets the next refresh poll at once instead of waiting out the throttle.
  cache_.last_refresh.reset();
  return viewLocked();
}

Result<void> Setup::submit(const Context& ctx, const Bootstrap& b, InstallIntent& record) {
  // submitting is saved before the command runs, so after an interruption a resume queries the
  // operation by id instead of configuring again.
  record.phase = "submitting";
  if (auto r = remember(record); !r) return r;
  if (!ValidUtf8(b.payload)) return fail(Code("payload_unavailable"));
  std::vector<std::string> args = {record.action, "--operation-id", record.operation_id,  "--payload",
                                   b.payload,     "--sha256",       record.payload_sha256};
  if (record.selection_sha256) {
    args.push_back("--expected-selection-sha256");
    args.push_back(*record.selection_sha256);
  }
  // A reply that does not echo the record fails verification, and the cached status is left
  // unchanged.
  auto reply = b.call(ctx, args, false, limits_.call_timeout);
  if (!reply) return fail(reply.error());
  if (auto r = verify_operation(*reply, record); !r) return r;
  auto g = mu_.lock_or_die();
  // Holds nullopt when the status fails safe_code.
  cache_.status = safe_code(member(*reply, "status"));
  return {};
}

std::optional<std::string> Setup::settle(const Context& ctx, Observer& observer, Duration limit) {
  // The loop stops when nothing is installing, at the deadline, when ctx is done, or when the
  // pause sleep is cut short; the stored error is then returned.
  const TimePoint deadline = Clock::now() + limit;
  while (installing()) {
    if (Clock::now() >= deadline || ctx.done()) break;
    {
      auto g = mu_.lock_or_die();
      // Clearing the throttle makes each pass of the loop actually poll.
      cache_.last_refresh.reset();
    }
    refresh(ctx, observer, Duration::zero());
    if (installing() && !ctx.sleep(limits_.settle_pause)) break;
  }
  return error();
}

bool Setup::refresh(const Context& ctx, Observer& observer, Duration interval) {
  auto permit = gate_.try_acquire();
  // Returns true when another holder has the gate or when polling is throttled; it returns false
  // only when there is no submitting record with a bootstrap.
  if (!permit) return true;
  Bootstrap b;
  InstallIntent record;
  {
    auto g = mu_.lock_or_die();
    if (!cache_.bootstrap || !cache_.intent) return false;
    if (cache_.intent->phase != "submitting") return false;
    auto now = clock::mono();
    // Example: with interval 2s and refresh_floor 5s, a call 3s after the last poll returns true
    // without polling.
    if (cache_.last_refresh && now - *cache_.last_refresh < std::max(interval, limits_.refresh_floor))
      return true;
    cache_.last_refresh = now;
    b = *cache_.bootstrap;
    record = *cache_.intent;
  }
  const std::vector<std::string> query = {"operation", "--operation-id", record.operation_id};
  auto poll = [&]() -> Result<json::Value> {
    auto reply = b.call(ctx, query, true, limits_.call_timeout);
    if (!reply) return reply;
    if (auto r = verify_operation(*reply, record); !r) return fail(r.error());
    // For an update that can continue, continue is sent once, then the operation is queried and
    // verified again.
    if (record.action == "update" && continuable(*reply)) {
      auto cont =
          b.call(ctx, {"continue", "--operation-id", record.operation_id}, false, limits_.call_timeout);
      if (!cont) return cont;
      reply = b.call(ctx, query, true, limits_.call_timeout);
      if (!reply) return reply;
      if (auto r = verify_operation(*reply, record); !r) return fail(r.error());
    }
    auto status = safe_code(member(*reply, "status"));
    // A status that fails safe_code counts as unverified.
    if (!status) return fail(Code("operation_unverified"));
    if (*status == "completed") {
      // On completion, the installed current identity must equal the identity the operation
      // prepared, otherwise installation_selection_changed.
      auto st = b.call(ctx, {"status"}, true, limits_.call_timeout);
      if (!st) return fail(st.error());
      json::Value current = member(*st, "current");
      json::Value prepared = member(member(member(*reply, "operation"), "prepared"), "identity");
      // Compared as JSON values: the same value written compactly (a missing member counts as null).
      auto a = json::Compact(current.absent() ? "null" : current.raw(), false);
      auto p = json::Compact(prepared.absent() ? "null" : prepared.raw(), false);
      if (!a || !p || *a != *p) return fail(Code("installation_selection_changed"));
      // The observer is attached before the record is marked completed. If attach or the save
      // fails, the phase stays submitting and the next refresh repeats this path.
      auto att = runtime_bridge::Attachment::managed(*st, b.config, b.state);
      if (!att) return fail(att.error());
      if (auto r = observer.attach(*att); !r) return fail(r.error());
      record.phase = "completed";
      if (auto r = remember(record); !r) return fail(r.error());
    }
    return reply;
  };
  auto reply = poll();
  auto g = mu_.lock_or_die();
  if (!reply) {
    // After a failed poll the status becomes unknown, the error code is kept, any pause is
    // dropped, and true still reports that a poll took place.
    cache_.status = "unknown";
    cache_.error = CodeOf(reply.error());
    cache_.awaiting_continuation = false;
    return true;
  }
  // poll succeeds only with a status that passes safe_code, so the value is present here.
  std::string status = *safe_code(member(*reply, "status"));
  cache_.awaiting_continuation = status == "continuation_required";
  cache_.status = status;
  // The error comes from the top-level reason first, then the operation's reason, then
  // original_setup_required for recovery_required or rejected, and is cleared otherwise.
  if (auto r = safe_code(member(*reply, "reason"))) {
    cache_.error = r;
  } else if (auto o = safe_code(member(member(*reply, "operation"), "reason"))) {
    cache_.error = o;
  } else if (status == "recovery_required" || status == "rejected") {
    cache_.error = "original_setup_required";
  } else {
    cache_.error.reset();
  }
  return true;
}

Result<SetupView> Setup::resume_with_access(const Context& ctx, Bootstrap b,
                                            const std::optional<Access>& access, bool install) {
  auto permit = gate_.try_acquire();
  if (!permit) return fail(Code("setup_busy"));
  InstallIntent record;
  {
    auto g = mu_.lock_or_die();
    if (!cache_.intent) return fail(Code("no_setup_operation"));
    record = *cache_.intent;
  }
  // If the bundle now points to different paths or a different manifest than the record, resuming
  // stops with setup_target_changed.
  if (record.config != b.config || record.state != b.state ||
      record.payload_sha256 != b.identity.manifest_sha256)
    return fail(Code("setup_target_changed"));
  // Nothing has been submitted yet, so the contract is rechecked and configure runs with
  // --verify-existing.
  if (record.phase == "configuring" || record.phase == "configured") {
    auto reply = b.call(ctx, {"status"}, true, limits_.call_timeout);
    if (!reply) return fail(reply.error());
    if (auto r = require_setup_contract(*reply); !r) return fail(r.error());
    if (auto r = configure(ctx, b, true, limits_.call_timeout); !r) return fail(r.error());
    // Without install the record stops at configured and the view shows configuration_verified
    // awaiting continuation.
    if (!install) {
      record.phase = "configured";
      if (auto r = remember(record); !r) return fail(r.error());
      auto g = mu_.lock_or_die();
      cache_.status = "configuration_verified";
      cache_.awaiting_continuation = true;
    } else {
      if (access) {
        if (auto r = (*access)(); !r) return fail(r.error());
      }
      if (auto r = submit(ctx, b, record); !r) return fail(r.error());
    }
  } else {
    // Once submitting or completed, the existing operation is looked up by its id and verified.
    auto reply =
        b.call(ctx, {"operation", "--operation-id", record.operation_id}, true, limits_.call_timeout);
    if (!reply) return fail(reply.error());
    if (auto r = verify_operation(*reply, record); !r) return fail(r.error());
    auto status = safe_code(member(*reply, "status"));
    {
      auto g = mu_.lock_or_die();
      cache_.status = status;
      // A pause is shown only when the caller is not installing and the core asks for
      // continuation.
      cache_.awaiting_continuation = !install && status == "continuation_required";
    }
    if (install) {
      // Installing from here requires continuation_required; then access is asked and continue is
      // sent.
      if (auto r = require_status(*reply, "continuation_required"); !r) return fail(r.error());
      if (access) {
        if (auto r = (*access)(); !r) return fail(r.error());
      }
      auto cont =
          b.call(ctx, {"continue", "--operation-id", record.operation_id}, false, limits_.call_timeout);
      if (!cont) return fail(cont.error());
    }
  }
  auto g = mu_.lock_or_die();
  // On success the caller's bootstrap replaces the cached one, the error is cleared and the
  // throttle reset.
  cache_.bootstrap = std::move(b);
  cache_.error.reset();
  cache_.last_refresh.reset();
  return viewLocked();
}

Result<SetupView> Setup::resume(const Context& ctx, Bootstrap b) {
  // Resumes without an access callback and without installing.
  return resume_with_access(ctx, std::move(b), std::nullopt, false);
}

void Setup::restore(const Context& ctx, const AppHandle& app, Duration interval) {
  {
    auto g = mu_.lock_or_die();
    auto now = clock::mono();
    // Restores only when no bootstrap is cached and an unfinished record exists, throttled like
    // refresh.
    if (cache_.bootstrap || !cache_.intent || cache_.intent->phase == "completed") return;
    if (cache_.last_refresh && now - *cache_.last_refresh < std::max(interval, limits_.refresh_floor)) return;
    cache_.last_refresh = now;
  }
  auto b = prepare_product(app);
  // Preparing or resuming can fail; either failure becomes the stored setup error.
  Result<SetupView> r = b ? resume(ctx, std::move(*b)) : Result<SetupView>(fail(b.error()));
  if (!r) {
    auto g = mu_.lock_or_die();
    cache_.error = CodeOf(r.error());
  }
}

std::optional<std::string> Setup::update_to_bundled(const Context& ctx, const Bootstrap& b,
                                                    const json::Value& reply, Observer& observer) {
  {
    // The permit lives only in this block, so it is released before settle, whose refresh calls
    // must take gate_ to poll.
    auto permit = gate_.try_acquire();
    if (!permit) return "setup_busy";
    if (auto r = require_idle(); !r) return CodeOf(r.error());
    json::Value selection = member(reply, "selection_sha256");
    json::Value caps = member(reply, "capabilities");
    // The reply must offer a 64-hex selection and list update, update:selection_consent, operation
    // and continue.
    if (!selection.is_string() || !is_hex64(selection.str()) || !HasString(caps, "update") ||
        !HasString(caps, "update:selection_consent") || !HasString(caps, "operation") ||
        !HasString(caps, "continue"))
      return "incompatible_runtime_update";
    if (!upgradable(reply, b)) return "incompatible_core";
    auto id = operation_id();
    if (!id) return CodeOf(id.error());
    // Update records skip configuring and start at submitting with the reply's selection.
    InstallIntent record{
        *id, b.identity.manifest_sha256, b.config, b.state, "submitting", "update", selection.str()};
    if (auto r = remember(record); !r) return CodeOf(r.error());
    {
      auto g = mu_.lock_or_die();
      // The bootstrap is cached so installing() and refresh can poll this operation.
      cache_.bootstrap = b;
    }
    auto s = submit(ctx, b, record);
    auto g = mu_.lock_or_die();
    // A submit failure becomes the stored error; installing() is then false and settle returns
    // that error at once.
    cache_.error = s ? std::nullopt : std::optional(CodeOf(s.error()));
    cache_.last_refresh.reset();
  }
  return settle(ctx, observer, limits_.settle_limit);
}

Result<void> Setup::prepareAtLaunch(const Context& ctx, const AppHandle& app, Observer& observer) {
  {
    auto g = mu_.lock_or_die();
    // A stored record or error means restore or resume handles setup, so launch preparation does
    // nothing.
    if (cache_.intent || cache_.error) return {};
  }
  if (observer.binding()) return {};
  if (app.updates_require_idle) {
    if (auto r = app.updates_require_idle(); !r) return r;
  }
  auto b = prepare_product(app);
  if (!b) return fail(b.error());
  auto reply = b->call(ctx, {"status"}, true, limits_.call_timeout);
  if (!reply) return fail(reply.error());
  // Any status other than not_installed leads to attaching to the runtime instead of installing.
  if (!IsString(member(*reply, "status"), "not_installed")) return attach(observer, *b, *reply);
  if (auto r = require_setup_contract(*reply); !r) return r;
  // install_for_access reads the bootstrap from the cache, so it must be stored first.
  store_bootstrap(*b);
  auto view = install_for_access(ctx, std::nullopt);
  if (!view) return fail(view.error());
  // install_for_access reports a failed step in the view, so it is turned back into a failure
  // here.
  if (view->error) return fail(Code(*view->error));
  if (auto e = settle(ctx, observer, limits_.settle_limit)) return fail(Code(*e));
  return {};
}

void Setup::prepare_at_launch(const Context& ctx, const AppHandle& app, Observer& observer) {
  // Failures are only recorded in diagnostics; launch goes on regardless.
  if (auto r = prepareAtLaunch(ctx, app, observer); !r)
    diagnostics::record("setup_at_launch_failed", CodeOf(r.error()));
}

// ---- login item ----

namespace {

// The program of an Exec value written by placement::exec_value (or a bare first word).
std::string ExecProgram(const std::string& value) {
  std::string s;
  // Example: the value "\\\\x %% y" becomes "\\x % y" before the program is taken from it.
  for (size_t i = 0; i < value.size(); ++i) {  // the string value's escapes
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
      s += '\\';
      ++i;
    } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      s += '%';
      ++i;
    } else {
      s += value[i];
    }
  }
  std::string prog;
  // A quoted program ends at the next quote, with a backslash taking the following character
  // literally; an unquoted one ends at the first space, so "/a/b -x" gives "/a/b".
  if (!s.empty() && s[0] == '"') {
    for (size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      prog += s[i];
    }
  } else {
    prog = s.substr(0, s.find(' '));
  }
  return prog;
}

struct Entry {
  // present means the file exists; turned_off means it exists but is disabled or unreadable; exec
  // holds the raw Exec value.
  bool present = false;
  bool turned_off = false;
  std::string exec;
};

Entry ReadEntry(const std::string& path) {
  Entry e;
  // The file is read only up to 65536 bytes.
  auto text = bounded_file(path, 65536);
  struct stat st;
  if (!text) {
    e.present = ::lstat(path.c_str(), &st) == 0;
    e.turned_off = e.present;  // there, but not ours to read: never overwritten
    return e;
  }
  e.present = true;
  bool in_entry = false;
  size_t pos = 0;
  // Using <= also handles a final line without a newline; after it, pos becomes size plus one and
  // the loop ends.
  while (pos <= text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Section headers switch in_entry, so only keys inside [Desktop Entry] count.
    if (!line.empty() && line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
      size_t b = s.find_first_not_of(" \t");
      return b == std::string::npos ? std::string() : s.substr(b);
    };
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // Either Hidden=true or X-GNOME-Autostart-enabled=false marks the entry off; with repeated
    // Exec lines the last one wins.
    if (key == "Hidden" && value == "true") e.turned_off = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") e.turned_off = true;
    if (key == "Exec") e.exec = value;
  }
  return e;
}

}  // namespace

std::string login_status(const std::string& entry_path) {
  Entry e = ReadEntry(entry_path);
  if (!e.present) return "not_registered";
  if (e.turned_off) return "requires_approval";
  std::string prog = ExecProgram(e.exec);
  struct stat st;
  // The program must be an absolute path that stat, following symlinks, finds as a regular file;
  // otherwise the result is not_found.
  if (prog.empty() || prog[0] != '/' || ::stat(prog.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "not_found";
  return "enabled";
}

std::string login_entry(const std::string& config_home, const std::string& identifier) {
  // Example: "/c" and "id" give "/c/autostart/id.desktop".
  return JoinPath(JoinPath(config_home, "autostart"), identifier + ".desktop");
}

Result<std::string> set_login(const AppHandle& app, const std::string& identifier, bool enable) {
  if (!app.trusted_app) return fail(Code("app_location_unavailable"));
  auto bundle = app.trusted_app();
  if (!bundle) return fail(bundle.error());
  if (!app.config_home || app.config_home->empty()) return fail(Code("home_unavailable"));
  const std::string path = login_entry(*app.config_home, identifier);
  // dir is everything before the last slash, which is the autostart directory.
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string name = identifier + ".desktop";
  bool failed = false;
  Entry e = ReadEntry(path);
  // turned_off also covers existing entries that cannot be read, so neither enabling nor disabling
  // touches them.
  if (e.turned_off) {
    failed = true;  // the person's choice stands; the change is not made
  } else if (enable) {
    auto info = bundle::ReadInfo(*bundle);
    // The executable name comes from the bundle info and defaults to Velmora.
    std::string exe = JoinPath(
        *bundle, "Contents/MacOS/" + (info && info->executable ? *info->executable : std::string("Velmora")));
    auto exec = placement::exec_value(exe);
    if (!exec) {
      failed = true;
    } else {
      std::string text = "[Desktop Entry]\nType=Application\nName=Velmora\nExec=" + *exec +
                         "\nX-GNOME-Autostart-enabled=true\n";
      // The directory is created first and the entry is written through ReplaceFile with mode
      // 0644.
      failed = !MakeDirs(dir) || !ReplaceFile(Env::Default(), dir, name, text, 0644);
      // The application also shows in the launcher, from the same placed copy.
      if (app.data_home && !app.data_home->empty())
        (void)placement::write_launcher_entry(*bundle, *app.data_home);
    }
  } else if (e.present) {
    // A file that is already gone counts as removed.
    failed = ::unlink(path.c_str()) != 0 && errno != ENOENT;
  }
  // The status is read back from disk after the change. requires_approval is returned as a status
  // even when the change was refused.
  std::string status = login_status(path);
  if (!failed || status == "requires_approval") return status;
  return fail(Code("desktop_startup_denied"));
}

}  // namespace vel::velmora::setup
