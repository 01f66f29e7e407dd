// The connector: the Python payload the application asks about sign-in, status, remote access and upgrades.
//
// Which payload is meant, and what the application has asked of it, is the selection record
// `connector-reference.json` (`Selection`, with its `Pending` operations, the recorded `SignOut` and the move
// onto the in-app connector, `BundledUpdate`). Nothing in a payload runs before its tree was proven against
// its `manifest.json` (`verify_payload`, cached by a stamp of the tree's metadata). Every exchange is one
// short-lived process of the payload's own interpreter (`contract_call`, `update_call`); every contract-call
// reply passes the projection `public_view` before anything else sees it. On top of those sit the composite
// reads (`snapshot_with_options`, `read_with_options`) and the checked account views of sign-in.
//
// Failures are short snake_case codes (the Error's message), compared by exact text.
//
//   Connector c(companion + "/connector-reference.json", data_home + "/" + std::string(kVersionsDir));
//   auto sel = c.selected();                  // Result<std::optional<Selection>>
//   auto reply = c.call(ctx, **sel, "snapshot", *json::Parse("{}"), /*read=*/true);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::remote_access {
class RemoteAccess;
}
namespace vel::velmora::code_agent {
struct Agent;
}

namespace vel::velmora::connector {

// ---- settings of the build ----

// The two API origins a payload may report (scheme and host, no path, no trailing slash), the code host's
// avatar host and site (origins), and the bare account-picture domain: a picture host is "lh", one or more
// decimal digits, "." and this domain.
struct Settings {
  std::string production_api;
  std::string staging_api;
  std::string avatar_host;
  std::string code_host_site;
  std::string picture_domain;
};
const Settings& settings();

// ---- limits ----

// The installed payloads' folder below the data home ($XDG_DATA_HOME, else ~/.local/share).
inline constexpr std::string_view kVersionsDir = "Velmora/Connector/versions";
inline constexpr uint64_t kRecordLimit = 16384;        // bytes of connector-reference.json
inline constexpr uint64_t kManifestLimit = 4194304;    // bytes of a payload's manifest.json
inline constexpr size_t kTreeEntryLimit = 40000;       // entries below a payload root
inline constexpr size_t kListedLimit = 20000;          // `files` and `links` together
inline constexpr uint64_t kFileHashLimit = 536870912;  // bytes of one payload file
inline constexpr size_t kHashChunk = 65536;            // bytes read at a time while hashing
inline constexpr size_t kPublicDepth = 10;             // deepest value `public_view` lets through (reply = 0)
inline constexpr size_t kPublicElements = 256;         // elements of one array
inline constexpr size_t kPublicString = 4096;          // bytes of one string

// Time limits of the payload's processes.
struct Limits {
  Duration connection_timeout = std::chrono::seconds(10);  // `companion connection`, piped
  Duration call_timeout = std::chrono::seconds(60);        // every other contract call, detached
  Duration update_timeout = std::chrono::seconds(60);      // `inspect` and `upgrade`, caller's mode
};

// ---- records ----
//
// Every record reads from an object (its keys in any order, each at most once, no other key) or from an array
// of its values in declared order (optional trailing values may be left off); JSON null reads as an absent
// optional value; integers are integer literals in range (1.0 is none). Records are written as compact
// objects, keys in declared order, absent optional keys left out.

struct Pending {
  std::string id;      // operation id given to the payload
  std::string action;  // "login", "sign-out", "remote-access", "pair-start", "pair-confirm", ...
  bool settled = false;
  bool operator==(const Pending&) const = default;

  // Whether this entry keeps a new sign-in from starting: unsettled and no pairing action.
  bool blocks() const;
};

struct SignOut {
  std::string id;
  std::string binding;
  std::string session_id;
  std::string principal_id;
  bool dispatched = false;
  bool settled = false;
  std::optional<std::string> login_operation_id;
  std::optional<std::string> login_session_id;
  std::optional<uint64_t> sign_in_revision;
  bool operator==(const SignOut&) const = default;

  // Whether a connector snapshot still belongs to this sign-out: the same `binding`, or a `key_fingerprint`
  // present and null.
  bool binds(const json::Value& snapshot) const;
};

struct UpdateBinding {
  std::string manifest;
  std::string version;
  std::string binding;
  std::optional<std::string> authorization;
  bool operator==(const UpdateBinding&) const = default;
};

// Written with the mixed-case keys `version`, `manifestSha256`, `companionProtocol`.
struct UpdateTarget {
  std::string version;
  std::string manifest_sha256;
  uint8_t companion_protocol = 0;
  bool operator==(const UpdateTarget&) const = default;
};

struct BundledUpdate {
  std::string id;
  UpdateBinding original;
  UpdateTarget target;
  uint64_t revision = 0;
  bool dispatched = false;
  bool operator==(const BundledUpdate&) const = default;
};

struct Selection {
  std::string app;       // the connector.app folder
  std::string manifest;  // SHA-256 of its payload's manifest.json, 64 lower-case hex digits
  std::vector<Pending> pending;
  std::optional<std::string> setup_id;
  std::optional<SignOut> sign_out;
  std::optional<BundledUpdate> bundle_update;

  // Field by field, `app` by path components (repeated and trailing slashes do not count).
  bool operator==(const Selection& o) const;
  // Equal `app` (by components), `manifest` and `setup_id`.
  bool same_binding(const Selection& o) const;
  // SHA-256 (64 lower-case hex) of the compact array [app, manifest, setup_id|null], strings escaped
  // minimally; "connector_binding_changed" when `app` is not UTF-8.
  Result<std::string> binding_identity() const;
};

void EncodeJson(json::Writer& w, const Pending& r);
void EncodeJson(json::Writer& w, const SignOut& r);
void EncodeJson(json::Writer& w, const UpdateBinding& r);
void EncodeJson(json::Writer& w, const UpdateTarget& r);
void EncodeJson(json::Writer& w, const BundledUpdate& r);
void EncodeJson(json::Writer& w, const Selection& r);

// Strict readers of a parsed value; none when the value is not a valid record.
std::optional<Pending> read_pending(const json::Value& v);
std::optional<SignOut> read_sign_out(const json::Value& v);
std::optional<UpdateBinding> read_update_binding(const json::Value& v);
std::optional<UpdateTarget> read_update_target(const json::Value& v);
std::optional<BundledUpdate> read_bundled_update(const json::Value& v);
std::optional<Selection> read_selection(const json::Value& v);
// The same from a text holding one JSON value and nothing but white space around it (repeated keys refused
// at every depth).
std::optional<json::Value> parse_record_text(std::string_view text, uint64_t limit = kRecordLimit);
std::optional<Selection> parse_selection(std::string_view text);

// The compact text of a record.
std::string record_text(const Selection& s);

// Drops the settled entries, except the one the recorded sign-out's `login_operation_id` names.
void retain_pending(Selection& s);
// The first unsettled "sign-out" entry of a pending list, or none.
const Pending* open_sign_out_entry(const std::vector<Pending>& pending);

// ---- payload verification ----

// A proven payload: its canonical root and the SHA-256 of its manifest.json.
struct Verified {
  std::string root;
  std::string manifest;
  bool operator==(const Verified&) const = default;
};

// One entry below a payload root, from its own metadata (links not followed).
struct TreeEntry {
  enum class Kind { kFile, kFolder, kLink, kOther };
  std::string path;  // absolute
  Kind kind = Kind::kOther;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
};

// The stamp of a walked tree (entries sorted by path, component by component): any change of an entry's
// kind, identity, size or change time, and any added or removed entry, changes it.
std::string payload_stamp(const std::vector<TreeEntry>& sorted_entries);

// Proves the tree at `folder` against its manifest (and the manifest against `expected` when given);
// served from the process-wide cache when the tree's stamp is unchanged.
Result<Verified> verify_payload(const std::string& folder, const std::optional<std::string>& expected);
// SHA-256 of a regular file (read in 64 KiB chunks, at most 512 MiB); "connector_changed" for anything
// that cannot be opened as a regular file without blocking, or read.
Result<std::string> file_hash(const std::string& path);
// The payload of a connector application (canonical folder): Contents/Resources/bundle inside it, proven.
Result<Verified> payload(const std::string& app, const std::optional<std::string>& expected);
// The in-app connector application (canonical), proven; none when the application carries none.
Result<std::optional<std::string>> bundled(const setup::AppHandle& app);
// `bundled` with the proof of its payload.
struct BundledPayload {
  std::string app;
  Verified payload;
};
Result<std::optional<BundledPayload>> bundled_payload(const setup::AppHandle& app);
// The selected payload: its installed copy under `versions` when one exists, else its application's.
Result<Verified> selected_payload(const Selection& selection, const std::string& versions);
// The canonical root of an update target's payload inside `app`, its version and protocol checked.
Result<std::string> update_payload(const std::string& app, const UpdateTarget& target);

// ---- projections ----

// The UI projection of a payload reply (`public`): the 41-key allow-list at every depth, depth, width and
// string limits, `account` objects shown as their profile. "connector_invalid_response" on a limit.
Result<json::Value> public_view(const json::Value& value, size_t depth = 0);
// The value when it is one of the two API origins; "connector_server_unverified" otherwise.
Result<std::string> server(const json::Value& value);
// An object with one member per name: a copy of `value`'s member of that name, or null.
json::Value fields(const json::Value& value, const std::vector<std::string>& names);

// Compact JSON of a free-form value with the keys of every object in ascending byte order; none when an
// object repeats a key.
std::optional<std::string> sorted_text(const json::Value& v);
// The same onto `w` (which sets the escaping); false when an object repeats a key.
bool write_sorted(json::Writer& w, const json::Value& v);

// ---- account views (sign-in) ----

struct Team {
  std::string slug;
  std::string name;
  // Reads `slug` and `name` (both strings); other keys ignored.
  static std::optional<Team> read(const json::Value& v);
  // slug: 1-32 bytes of 0-9, a-z, "-", first and last not "-"; name: 1-80 scalar values, no control one.
  bool valid() const;
};

// The reduced, validated account object the interface shows; null when `details` is not an object.
json::Value account_profile(const json::Value& details);
// {"account":null,"binding":…,"device":null,"errors":{},"local_signed_out":true,"selected":true}
json::Value signed_out_view(const SignOut& so);
// Whether a snapshot shows no account (or an ended one).
bool without_account(const json::Value& snapshot);

// The console destination remembered from the last validated view.
struct ConsoleDestination {
  Selection selection;
  std::string binding;
  std::string server;
};

// A cached read of the connector (connection view, account view) and the selection it belongs to.
struct ReadObservation {
  Selection selection;
  TimePoint stored;
  json::Value view;
};

// An optional ReadObservation behind a lock that may be held while the connector is asked.
struct ObservationCache {
  desktop::Gate lock;
  std::optional<ReadObservation> value;  // read and written only by a holder of `lock`
  std::atomic<size_t> waiting{0};        // callers that found `lock` held and wait for it
};

// The code agent's service state (only in memory).
struct CodeService {
  std::optional<std::string> last_fingerprint;
  std::optional<std::string> last_failure;
  TimePoint failed_at;
};

// The last failed activation of the in-app connector.
struct ActivationFailure {
  std::string code;
  TimePoint at;
  uint64_t revision = 0;
};

// Called with a guarded read's snapshot when a remote-access service was given: carries a completed login
// through to remote access (sign-in's `remember_login` and `complete_sign_in`).
using SignInCompletion =
    std::function<Result<void>(const Context&, const json::Value& snapshot, remote_access::RemoteAccess&)>;

// ---- remote-access operations ----

// A new operation id (remote_access.h).
using remote_access::new_operation_id;

// Whether a connection view offers the remote-access contract: "remote-access" among its `capabilities`
// ("connector_remote_access_unavailable"), and a `remote_access` object whose flags, revision and state have
// the agreed types and values, with a boolean top-level `paired` ("connector_invalid_response").
Result<void> require_remote_contract(const json::Value& view);

// Whether an operation reply answers `operation_id`: the same id, the action "remote-access" (or the
// daemon's admission refusal) and a known status; "connector_original_required" otherwise.
Result<void> verify_remote_operation(const json::Value& reply, std::string_view operation_id);

// Why a remote-access apply gave no reply: a newer intent revision was found before anything was sent
// (`superseded`, not a failure code), or a code.
struct RemoteApplyError {
  bool superseded = false;
  std::string code;  // empty when superseded

  static RemoteApplyError Superseded() { return RemoteApplyError{true, {}}; }
  static RemoteApplyError Code(std::string code) { return RemoteApplyError{false, std::move(code)}; }
  static RemoteApplyError From(const Error& e) { return Code(e.message()); }
};

// What the move onto the in-app connector reaches through the application.
struct InAppServices {
  const setup::AppHandle& app;
  runtime_bridge::Observer& observer;
  setup::Setup& setup;
  remote_access::RemoteAccess& remote;
};

// ---- the connector ----

class Connector {
 public:
  // Touches no file; cannot fail. `blocking` is the pool for file walks and hashing (inline when none).
  Connector(std::string reference_path, std::string versions_dir, desktop::WorkerPool* blocking = nullptr,
            Limits limits = {});
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const std::string& reference_path() const { return reference_path_; }
  const std::string& versions_dir() const { return versions_dir_; }
  const Limits& limits() const { return limits_; }
  desktop::WorkerPool* blocking() const { return blocking_; }

  // ---- the selection record ----

  // The stored selection, none when there is no record. Takes no lock.
  Result<std::optional<Selection>> selected() const;
  // Writes `next` unless it equals `current`. The caller holds `record_lock` and passes what `selected`
  // returned under it.
  Result<void> save_record(const Selection& next, const std::optional<Selection>& current);
  // Writes a selection keeping the stored `sign_out`.
  Result<void> save(const Selection& selection);
  // Writes `next` (its `sign_out` included) only while the stored sign-out equals `expected` and the binding
  // is the same; "connector_sign_out_superseded" otherwise, "connector_not_selected" without a record.
  Result<void> save_sign_out_transition(const Selection& next, const SignOut& expected);
  // The recorded sign-out (none without a record).
  Result<std::optional<SignOut>> sign_out() const;

  // ---- contract calls ----

  // Runs "<payload>/python/bin/python3 -I -B <payload>/entry.py VERB METHOD" of the selected payload with the
  // request on standard input (compact, keys sorted at every depth); the reply after `public_view`.
  Result<json::Value> contract_call(const Context& ctx, const Selection& selection, std::string_view verb,
                                    std::string_view method, const json::Value& request, bool read);
  // `contract_call` with the verb "companion".
  Result<json::Value> call(const Context& ctx, const Selection& selection, std::string_view method,
                           const json::Value& request, bool read);

  // ---- composite reads ----

  // Polls the pending operation entries, saves the selection and takes the account view; `pending` of the
  // result is the first "unknown" reply, else the last one.
  Result<json::Value> snapshot_with_options(const Context& ctx, Selection& selection, bool options);
  // The guarded read of the connector's state: signed out, in setup, or the projected account view.
  Result<json::Value> read_with_options(const Context& ctx, remote_access::RemoteAccess* remote,
                                        bool options);

  // ---- connection view and remote access ----

  // The payload's connection view, validated; a caller that waited for another caller's fresh view (for
  // the same selection) gets a copy of it instead of starting a second `companion connection`.
  Result<json::Value> connection_view(const Context& ctx, const Selection& selection);
  // Checks a connection view: protocol 1 and a 64-hex binding ("connector_binding_changed"), an accepted
  // server, an observation at most 90,000 ms old and not in the future ("connector_observation_stale"), the
  // stored selection still of `selection`'s binding; then remembers its console destination.
  Result<void> validate_connection_view(const Selection& selection, const json::Value& view);
  // The selected connector's remote status: not configured, in setup, or its connection view with
  // `selected` and `desktop_selection` (the binding identity) set.
  Result<json::Value> remote_status(const Context& ctx);
  // Applies intent `revision` (stored at the absolute `intent_path`) as the tracked operation
  // `operation_id`. Its pending entry is saved before `companion remote-access` is sent; a repeated id
  // polls the recorded operation instead of sending again. `view`: a connection view the caller already
  // holds (with its `desktop_selection`), else one is taken.
  Expected<json::Value, RemoteApplyError> remote_apply(const Context& ctx, const std::string& intent_path,
                                                       uint64_t revision, const std::string& operation_id,
                                                       const std::optional<json::Value>& view);
  // Polls a recorded operation and settles its pending entry when the reply is final.
  Result<json::Value> remote_operation(const Context& ctx, const Selection& selection,
                                       const std::string& operation_id);

  // ---- the setup step ----

  // What the remote-access supervisor runs before it acts on the connector: the remote status of a set-up
  // selection; otherwise sets up the in-app connector (a selection with a new `setup_id`, stored before
  // "setup start" is sent) and follows it. While setup is unfinished the answer is
  // {"selected":false,"setup":<status reply>}. "connector_busy" when another operation holds the gate.
  Result<json::Value> remote_prepare(const Context& ctx, const setup::AppHandle& app);
  // The in-app connector application (canonical path), looked up on the blocking pool; none when the
  // application carries none.
  Result<std::optional<std::string>> setup_payload(const setup::AppHandle& app);
  // The setup state machine for the stored selection, or for `candidate` when none is stored. The caller
  // holds `operation_gate`.
  Result<json::Value> setup_locked(const Context& ctx, std::optional<Selection> candidate);

  // ---- account views ----

  // The payload's snapshot, checked (protocol, binding, server, the selection) and adjusted.
  Result<json::Value> account_view(const Context& ctx, const Selection& expected);
  // The operation gate taken once no connector operation is in flight.
  Result<desktop::Gate::Permit> account_read_guard(const Context& ctx);
  // The view to show given the recorded sign-out.
  Result<json::Value> project_account(json::Value snapshot);
  // "connector_sign_in_required" while a sign-out is recorded.
  Result<void> require_signed_in();
  Result<void> remember_console_destination(const Selection& selection, const json::Value& view);
  // {"binding","selected":true,"server"} of the remembered destination.
  Result<json::Value> console_context();

  // ---- the in-app connector: maintenance, move, update binding and authority ----

  // Whether the selected payload is the in-app one: success (also without a selection), or
  // "product_update_required". Asked of the payloads at most until the first success of the run
  // (`in_app_confirmed`); counted in `in_flight` from before it waits for `operation_gate`.
  Result<void> maintain_bundled(const Context& ctx, const setup::AppHandle& app);
  // Makes the selected payload the in-app one: the installed core must be exactly the in-app core (updated
  // through setup when it allows it), then the in-app payload is activated. A recorded move skips the
  // maintenance check, so an interrupted move is always carried on.
  Result<void> move_to_bundled(const Context& ctx, const InAppServices& in);
  // The last step of the move: the payload's own `upgrade`, asked for at most once per move (the durable
  // `bundle_update` record), with the account authority and the remote-access intent re-read around every
  // committing store. `app`: the in-app connector application.
  Result<void> activate_payload(const Context& ctx, const std::string& app,
                                remote_access::RemoteAccess& remote);

  // The `UpdateBinding` of the selected connector; none exactly when nothing is selected and the in-app
  // payload (`app`, the in-app connector application) reports no installed connector.
  Result<std::optional<UpdateBinding>> update_binding(const Context& ctx,
                                                      const std::optional<std::string>& app);
  // Checks that a captured binding still holds: same payload binding, and the same account authority (or,
  // without one, still no usable account).
  Result<void> require_update_authority(const Context& ctx, const UpdateBinding& original);
  // Points the selection at `target` (whose installed copy is proven and answers with `original`'s binding)
  // and clears `bundle_update`. May run again after an interruption: a selection already at the target
  // passes.
  Result<void> finish_update(const Context& ctx, const UpdateBinding& original, const UpdateTarget& target);
  // Keeps the code agent in step with the selection and the attached core: none when there is nothing to run
  // it for, else the change key now in force (the work is skipped while the key equals the one recorded in
  // `code_service`).
  Result<std::optional<std::string>> ensure_code(const Context& ctx, const runtime_bridge::Observer& observer,
                                                 const code_agent::Agent& agent);

  // ---- shared state handed to the other components ----

  // Serialises every read-modify-write of the record; broken: "connector_unavailable".
  desktop::NamedMutex record_lock{"connector record mutex", "connector_unavailable"};
  // Waited for by guarded reads, remote-access apply, policy changes and in-app maintenance; only tried
  // ("connector_busy") by the setup step, the supervisor and restart_to_update.
  desktop::Gate operation_gate;
  // Connector operations under way (`in_flight.enter()`); its idle wait is the idle signal.
  desktop::InFlight in_flight;
  desktop::WakeSignal sign_in_wake;
  ObservationCache connection_cache;
  ObservationCache account_cache;
  desktop::NamedMutex console_mutex{"console destination mutex", "connector_unavailable"};
  std::optional<ConsoleDestination> console_destination;  // under console_mutex
  desktop::NamedMutex code_service_mutex{"code service mutex"};
  CodeService code_service;  // under code_service_mutex
  desktop::NamedMutex activation_mutex{"bundled mutex"};
  std::optional<ActivationFailure> activation_memo;  // under activation_mutex
  std::atomic<bool> in_app_confirmed{false};
  // Set by sign-in: what a guarded read does with a remote-access service (none: nothing is carried).
  SignInCompletion sign_in_completion;

 private:
  std::string reference_path_;
  std::string versions_dir_;
  desktop::WorkerPool* blocking_;
  Limits limits_;
};

// Runs "<payload>/python/bin/python3 -I -B <payload>/entry.py ARGUMENTS" after proving the payload against
// `manifest_sha256`; the reply as parsed (no projection). "connector_upgrade_unverified" without a usable
// code.
Result<json::Value> update_call(const Context& ctx, const std::string& payload,
                                const std::string& manifest_sha256, const std::vector<std::string>& arguments,
                                bool& started, bool piped, Duration timeout = std::chrono::seconds(60));

// The update authorization of a connector snapshot: the lower-case hex SHA-256 of the compact array [binding,
// session, principal, device, key fingerprint, grant, grant revision, device policy] (object keys sorted).
// "update_authorization_required" unless the snapshot shows a signed-in, verified, unrevoked device of the
// active account; "cloud_device_policy_unavailable" for a missing or malformed policy mode or revision.
Result<std::string> update_authorization(const json::Value& snapshot);

// Whether a payload's daemon executable is there to run: true for a regular file, false when there is no
// entry of that name or it is no regular file (a payload without a daemon); "code_agent_unavailable" when
// the entry cannot be examined, so that the code service tries again.
Result<bool> daemon_present(const std::string& path);

}  // namespace vel::velmora::connector
