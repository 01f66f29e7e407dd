// The connector's side of remote access: the cached and checked connection view, the remote-access contract,
// the tracked apply of an intent revision with its pending entry, the polling of such operations, and the
// operation ids every tracked operation of the application uses.

#include <algorithm>
#include <cerrno>

#include "desktop/connector/connector.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/clock.h"
#include "desktop/runtime/path_text.h"

namespace vel::velmora::connector {

namespace {

using runtime_bridge::member;

Error Code(const char* code) {
  return Error(code);
}

// A value from JSON text the caller vouches for.
json::Value J(std::string_view text) {
  // A parse failure yields a default `json::Value` instead of an error, so only text built in this
  // file is passed here.
  auto v = json::Parse(text);
  return v ? *v : json::Value();
}

// Quoting and then parsing turns any text into a JSON string value.
json::Value Text(std::string_view s) {
  return J(json::Quote(s));
}

// An object with the members of `base` (an object, or none) and `set` put in place, keys in ascending order
// at every depth (the form every free-form value of the application is written in).
Result<json::Value> WithMembers(const json::Value& base,
                                const std::vector<std::pair<std::string, json::Value>>& set) {
  // Members of `base` whose names also appear in `set` are dropped, then all members are sorted by
  // name. For example, base `{"b":1,"a":2}` with set `a=3` gives `{"a":3,"b":1}`. A `base` that is
  // not an object contributes nothing.
  std::vector<std::pair<std::string, json::Value>> members;
  if (base.is_object()) {
    for (const auto& e : base.entries()) {
      std::string name = e.name();
      if (std::none_of(set.begin(), set.end(), [&](const auto& m) { return m.first == name; }))
        members.emplace_back(std::move(name), e.value());
    }
  }
  members.insert(members.end(), set.begin(), set.end());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [name, value] : members) {
    auto text = sorted_text(value);
    // A value that `sorted_text` cannot write makes the whole object fail as an invalid response.
    if (!text) return fail(Code("connector_invalid_response"));
    // `out` starts as `{` (size 1), so a comma goes only before the second and later members.
    if (out.size() > 1) out += ',';
    out += json::Quote(name) + ":" + *text;
  }
  return J(out + "}");
}

bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

bool IsIntegerOne(const json::Value& v) {
  if (!v.is_number()) return false;
  auto n = v.int64();
  return n && *n == 1;
}

// 1 to 80 characters of 0-9, a-z and "_".
bool AcceptableCode(const json::Value& v) {
  // Uppercase letters, `-` and the empty string are all refused.
  if (!v.is_string()) return false;
  std::string s = v.str();
  if (s.empty() || s.size() > 80) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; });
}

// Only "verified" and "rejected" are final. "unknown" leaves an operation open.
bool Final(const json::Value& status) {
  return IsText(status, "verified") || IsText(status, "rejected");
}

}  // namespace

// ---- the remote-access contract ----

Result<void> require_remote_contract(const json::Value& view) {
  // The view must list "remote-access" among its capabilities before the `remote_access` object is
  // checked at all.
  json::Value capabilities = member(view, "capabilities");
  bool offered = false;
  if (capabilities.is_array()) {
    for (const auto& c : capabilities.items()) offered = offered || IsText(c, "remote-access");
  }
  if (!offered) return fail(Code("connector_remote_access_unavailable"));

  const auto invalid = [] { return fail(Code("connector_invalid_response")); };
  json::Value ra = member(view, "remote_access");
  json::Value managed = member(ra, "managed"), enabled = member(ra, "enabled");
  json::Value blocked = member(ra, "admission_blocked"), stopped = member(ra, "connector_stopped");
  // All four `remote_access` flags and the top-level `paired` must be booleans.
  if (!managed.is_bool() || !enabled.is_bool() || !blocked.is_bool() || !stopped.is_bool() ||
      !member(view, "paired").is_bool())
    return invalid();
  json::Value revision = member(ra, "revision"), state = member(ra, "state");
  const bool no_revision = revision.absent() || revision.is_null();
  if (managed.boolean()) {
    // A managed connector names the revision it applies, unless it is stuck in an error before it could
    // read one: then admission is blocked and the error says why.
    const bool unread_error = no_revision && IsText(state, "error") && !enabled.boolean() &&
                              blocked.boolean() && AcceptableCode(member(ra, "code"));
    // Apart from the unread-error case, a managed connector must give a revision that `uint64()`
    // can read.
    if (!unread_error && !(revision.is_number() && revision.uint64())) return invalid();
  } else if (!no_revision) {
    return invalid();
  }
  // Even when every earlier check passes, an unknown state rejects the view.
  for (const char* known : {"off", "ready", "error", "starting", "pairing_required"}) {
    if (IsText(state, known)) return {};
  }
  return invalid();
}

Result<void> verify_remote_operation(const json::Value& reply, std::string_view operation_id) {
  json::Value action = member(reply, "action"), status = member(reply, "status");
  // A refusal needs all four parts: action "not-admitted", status "rejected", an object `result`,
  // and that result's status "not_admitted".
  const bool refusal = IsText(action, "not-admitted") && IsText(status, "rejected") &&
                       member(reply, "result").is_object() &&
                       IsText(member(member(reply, "result"), "status"), "not_admitted");
  // The reply must echo this operation id, have an accepted action, and carry a status of
  // "unknown" or a final one. Any mismatch is reported as `connector_original_required`.
  if (!IsText(member(reply, "operation_id"), operation_id) || !(IsText(action, "remote-access") || refusal) ||
      !(IsText(status, "unknown") || Final(status)))
    return fail(Code("connector_original_required"));
  return {};
}

// ---- the connection view ----

Result<void> Connector::validate_connection_view(const Selection& selection, const json::Value& view) {
  json::Value binding = member(view, "binding");
  // The view must speak protocol 1 and carry a 64-hex-digit binding before the server and
  // freshness checks run.
  if (!IsIntegerOne(member(view, "protocol"))) return fail(Code("connector_binding_changed"));
  if (!binding.is_string() || !runtime_bridge::is_hex64(binding.str()))
    return fail(Code("connector_binding_changed"));
  if (auto s = server(member(view, "server")); !s) return fail(s.error());

  // Fresh means observed at most 90,000 ms before now and not after it.
  json::Value observed = member(view, "observed_at_ms");
  std::optional<uint64_t> at;
  if (observed.is_number()) {
    if (auto n = observed.uint64()) at = *n;
  }
  const uint64_t now = clock::wall_ms();
  // A time later than `now` is stale, and ruling that out first keeps `now - *at` from wrapping.
  // For example, with now 1,000,000, a view observed at 905,000 is 95,000 ms old and is refused.
  if (!at || *at > now || now - *at > clock::kFreshMs) return fail(Code("connector_observation_stale"));

  // The record is re-read, so a view taken for a selection that has since been removed or rebound
  // is refused.
  auto current = selected();
  if (!current) return fail(current.error());
  if (!*current) return fail(Code("connector_not_selected"));
  if (!(*current)->same_binding(selection)) return fail(Code("connector_binding_changed"));
  return remember_console_destination(selection, view);
}

Result<json::Value> Connector::connection_view(const Context& ctx, const Selection& selection) {
  // Taken before any waiting, so a cache entry stored after this moment is newer than this
  // request.
  const TimePoint asked = clock::mono();
  // The permit is tried without waiting first. Only callers that must queue are counted in
  // `waiting` while they wait.
  std::optional<desktop::Gate::Permit> permit = connection_cache.lock.try_acquire();
  if (!permit) {
    connection_cache.waiting.fetch_add(1);
    auto queued = connection_cache.lock.acquire(ctx);
    connection_cache.waiting.fetch_sub(1);
    if (!queued) return fail(queued.error());
    permit = std::move(*queued);
  }

  // A view stored while this caller waited answers it too: one `companion connection` serves every caller
  // that queued behind it.
  if (const auto& cached = connection_cache.value;
      cached && cached->stored >= asked && cached->selection == selection) {
    // Even a shared view is validated again, so it still has to be fresh and match the stored
    // selection.
    json::Value view = cached->view;
    if (auto valid = validate_connection_view(selection, view); !valid) return fail(valid.error());
    return view;
  }
  auto view = call(ctx, selection, "connection", J("{}"), true);
  if (!view) return fail(view.error());
  if (auto valid = validate_connection_view(selection, *view); !valid) return fail(valid.error());
  // The view is cached only after it validates, stamped after the call. Callers that queued during
  // the call therefore see `stored >= asked`.
  connection_cache.value = ReadObservation{selection, clock::mono(), *view};
  return *view;
}

// ---- remote status and apply ----

Result<json::Value> Connector::remote_status(const Context& ctx) {
  // Returns one of three answers: not configured, setup required, or the payload's view merged
  // with this side's fields.
  auto stored = selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return J(R"({"selected":false,"status":"not_configured"})");
  const Selection& sel = **stored;
  // While setup is in progress, the payload is not asked. The setup id is reported as the
  // operation to follow.
  if (sel.setup_id) {
    return WithMembers(json::Value(), {{"operation_id", Text(*sel.setup_id)},
                                       {"selected", J("false")},
                                       {"status", Text("setup_required")}});
  }
  auto view = connection_view(ctx, sel);
  if (!view) return fail(view.error());
  if (auto contract = require_remote_contract(*view); !contract) return fail(contract.error());
  auto identity = sel.binding_identity();
  if (!identity) return fail(identity.error());
  // Adds `selected` and the binding identity to the view's members. `remote_apply` later expects
  // this identity back as `desktop_selection`.
  return WithMembers(*view, {{"selected", J("true")}, {"desktop_selection", Text(*identity)}});
}

Expected<json::Value, RemoteApplyError> Connector::remote_apply(const Context& ctx,
                                                                const std::string& intent_path,
                                                                uint64_t revision,
                                                                const std::string& operation_id,
                                                                const std::optional<json::Value>& view) {
  using Out = Expected<json::Value, RemoteApplyError>;
  const auto code = [](const Error& e) -> Out {
    return Unexpected<RemoteApplyError>(RemoteApplyError::From(e));
  };
  const auto named = [](const char* c) -> Out {
    return Unexpected<RemoteApplyError>(RemoteApplyError::Code(c));
  };

  // The path goes to the payload as JSON text, so it must be text.
  if (intent_path.empty() || intent_path.front() != '/' || !ValidUtf8(intent_path) || revision == 0 ||
      !runtime_bridge::is_lower_hex(operation_id, 32))
    return named("connector_invalid_request");

  // Raised before waiting for the gate, so that guarded reads and policy changes arriving now let this
  // apply go first; lowered only after the gate is given back (the permit is destroyed first).
  desktop::InFlight::Token in_flight_token = in_flight.enter();
  auto permit = operation_gate.acquire(ctx);
  if (!permit) return code(permit.error());

  // The selection is read after the gate is taken, so the pending list checked below cannot change
  // under this apply.
  auto stored = selected();
  if (!stored) return code(stored.error());
  if (!*stored) return named("connector_not_selected");
  Selection sel = std::move(**stored);

  // Any pending entry with this id, settled or not, turns the call into a poll. A known id whose
  // entry is of another action is refused.
  auto recorded = std::find_if(sel.pending.begin(), sel.pending.end(),
                               [&](const Pending& p) { return p.id == operation_id; });
  if (recorded != sel.pending.end()) {
    // A retry of an operation already handed to the payload: ask about it, never send it again.
    if (recorded->action != "remote-access") return named("connector_original_required");
    auto polled = remote_operation(ctx, sel, operation_id);
    if (!polled) return code(polled.error());
    return *polled;
  }
  const auto unsettled =
      std::count_if(sel.pending.begin(), sel.pending.end(), [](const Pending& p) { return !p.settled; });
  // Refused while setup is in progress, or once 8 entries are already unsettled.
  if (sel.setup_id || unsettled >= 8) return named("connector_original_required");
  // A newer revision recorded at the path wins before the payload is contacted.
  if (remote_access::newer_revision_at(intent_path, revision))
    return Unexpected<RemoteApplyError>(RemoteApplyError::Superseded());

  json::Value current;
  // A view supplied by the caller must carry the identity that `remote_status` put into it for
  // this very selection. It is then checked for freshness again.
  if (view) {
    auto identity = sel.binding_identity();
    if (!identity) return code(identity.error());
    if (!IsText(member(*view, "desktop_selection"), *identity)) return named("connector_binding_changed");
    if (auto valid = validate_connection_view(sel, *view); !valid) return code(valid.error());
    current = *view;
  } else {
    auto taken = connection_view(ctx, sel);
    if (!taken) return code(taken.error());
    current = std::move(*taken);
  }
  if (auto contract = require_remote_contract(current); !contract) return code(contract.error());

  // The entry is on disk before the payload hears of the operation: whatever happens to this process
  // from here on, a later apply with the same id polls it instead of sending it again.
  retain_pending(sel);
  sel.pending.push_back(Pending{operation_id, "remote-access", false});
  // `save` keeps the stored sign-out, so this write only adds the pending entry.
  if (auto saved = save(sel); !saved) return code(saved.error());

  // `expected_binding` is taken from the view just checked. The revision is written as a bare JSON
  // number.
  auto request = WithMembers(json::Value(), {{"expected_binding", member(current, "binding")},
                                             {"intent_path", Text(intent_path)},
                                             {"operation_id", Text(operation_id)},
                                             {"revision", J(std::to_string(revision))}});
  if (!request) return code(request.error());
  auto reply = call(ctx, sel, "remote-access", *request, false);
  if (!reply) return code(reply.error());
  if (auto verified = verify_remote_operation(*reply, operation_id); !verified) return code(verified.error());
  // Only a final status settles the entry. An "unknown" status leaves it open, so a later apply
  // with the same id polls it through `remote_operation`.
  if (Final(member(*reply, "status"))) {
    for (auto& p : sel.pending) {
      if (p.id == operation_id) p.settled = true;
    }
    if (auto saved = save(sel); !saved) return code(saved.error());
  }
  return *reply;
}

// Asks the payload about an operation and copies the outcome onto matching pending entries. A
// reply of "unknown" sets `settled` back to false. The record is written only when an entry with
// this id exists, and `save` skips the write if nothing changed.
Result<json::Value> Connector::remote_operation(const Context& ctx, const Selection& selection,
                                                const std::string& operation_id) {
  auto request = WithMembers(json::Value(), {{"operation_id", Text(operation_id)}});
  if (!request) return fail(request.error());
  auto reply = call(ctx, selection, "operation", *request, true);
  if (!reply) return fail(reply.error());
  if (auto verified = verify_remote_operation(*reply, operation_id); !verified) return fail(verified.error());
  Selection next = selection;
  bool recorded = false;
  for (auto& p : next.pending) {
    if (p.id == operation_id) {
      p.settled = Final(member(*reply, "status"));
      recorded = true;
    }
  }
  if (recorded) {
    if (auto saved = save(next); !saved) return fail(saved.error());
  }
  return *reply;
}

// ---- the setup step ----

Result<std::optional<std::string>> Connector::setup_payload(const setup::AppHandle& app) {
  // If the blocking task runs but never assigns `found`, the preset `connector_unavailable` error
  // is returned.
  Result<std::optional<std::string>> found = fail(Code("connector_unavailable"));
  // A local copy is made for the lambda that runs on the blocking pool.
  setup::AppHandle handle = app;
  if (!runtime_bridge::on_blocking(blocking_, [&] { found = bundled(handle); }))
    return fail(Code("connector_unavailable"));
  return found;
}

Result<json::Value> Connector::remote_prepare(const Context& ctx, const setup::AppHandle& app) {
  auto stored = selected();
  if (!stored) return fail(stored.error());
  if (*stored) {
    // A record with no setup id is already fully selected, so only its status is reported.
    if (!(*stored)->setup_id) return remote_status(ctx);
    auto read = read_with_options(ctx, nullptr, false);
    if (!read) return fail(read.error());
    json::Value setup = member(*read, "setup");
    json::Value can_continue = member(setup, "can_continue");
    // A setup that can neither continue nor be replaced after rejection is reported as read,
    // without taking the gate.
    if (!(can_continue.is_bool() && can_continue.boolean()) && !IsText(member(setup, "status"), "rejected"))
      return read;
  }

  // Another operation holding the gate gives `connector_busy` at once instead of a wait.
  auto permit = operation_gate.try_acquire();
  if (!permit) return fail(Code("connector_busy"));

  // The record is read again under the gate, because another caller may have stored a selection
  // since the first read.
  auto again = selected();
  if (!again) return fail(again.error());
  if (*again) return setup_locked(ctx, std::nullopt);

  auto app_path = setup_payload(app);
  if (!app_path) return fail(app_path.error());
  if (!*app_path) return fail(Code("connector_bundle_required"));
  auto verified = payload(**app_path, std::nullopt);
  if (!verified) return fail(verified.error());
  auto bytes = runtime_bridge::bounded_file(verified->root + "/manifest.json", kManifestLimit);
  if (!bytes) return fail(bytes.error());
  auto manifest = json::Parse(*bytes, {.max_size = kManifestLimit + 1});
  if (!manifest) return fail(Code("connector_invalid"));
  // Only a bundle whose manifest declares setup protocol 1 can be set up.
  if (!IsIntegerOne(member(*manifest, "setup_protocol"))) return fail(Code("connector_setup_unavailable"));

  Selection candidate;
  candidate.app = **app_path;
  candidate.manifest = verified->manifest;
  return setup_locked(ctx, std::move(candidate));
}

// `remote_prepare` calls this while holding `operation_gate`. It resolves the stored selection, or
// the candidate when nothing is stored, and then starts, continues, restarts or finishes setup.
Result<json::Value> Connector::setup_locked(const Context& ctx, std::optional<Selection> candidate) {
  auto stored = selected();
  if (!stored) return fail(stored.error());
  const bool is_stored = stored->has_value();
  if (!is_stored && !candidate) return fail(Code("connector_not_selected"));
  Selection s = is_stored ? std::move(**stored) : std::move(*candidate);

  auto status_of = [&](const std::string& id) -> Result<json::Value> {
    auto request = WithMembers(json::Value(), {{"operation_id", Text(id)}});
    if (!request) return fail(request.error());
    auto reply = contract_call(ctx, s, "setup", "status", *request, true);
    if (!reply) return fail(reply.error());
    // A status reply about a different operation is refused.
    if (!IsText(member(*reply, "operation_id"), id)) return fail(Code("connector_original_required"));
    return *reply;
  };
  auto unfinished = [](const json::Value& reply) {
    return WithMembers(json::Value(), {{"selected", J("false")}, {"setup", reply}});
  };

  std::string method, id;
  bool replace = !is_stored;  // a new setup: for the candidate, or in place of a rejected one
  if (s.setup_id) {
    // A rejected setup is replaced with a new id. One that can continue is continued under its own
    // id. Anything else is returned unfinished.
    auto reply = status_of(*s.setup_id);
    if (!reply) return fail(reply.error());
    if (IsText(member(*reply, "status"), "rejected")) {
      replace = true;
    } else {
      json::Value can_continue = member(*reply, "can_continue");
      if (!(can_continue.is_bool() && can_continue.boolean())) return unfinished(*reply);
      method = "continue";
      id = *s.setup_id;
    }
  } else if (!replace) {
    // A stored selection without a setup id is already set up, so only its snapshot is returned.
    return snapshot_with_options(ctx, s, false);
  }
  if (replace) {
    auto fresh = new_operation_id();
    if (!fresh) return fail(fresh.error());
    // Stored before the payload is asked to start, so a restart finds the setup and asks about it.
    s.setup_id = *fresh;
    if (auto saved = save(s); !saved) return fail(saved.error());
    method = "start";
    id = *fresh;
  }

  auto request = WithMembers(json::Value(), {{"operation_id", Text(id)}});
  if (!request) return fail(request.error());
  // After "start" or "continue", the status is asked again. Only "verified" completes setup.
  if (auto sent = contract_call(ctx, s, "setup", method, *request, false); !sent) return fail(sent.error());
  auto reply = status_of(id);
  if (!reply) return fail(reply.error());
  if (!IsText(member(*reply, "status"), "verified")) return unfinished(*reply);

  auto snapshot = snapshot_with_options(ctx, s, false);
  if (!snapshot) return fail(snapshot.error());
  // `setup_id` is cleared only after the snapshot succeeds. If the snapshot fails, the id stays in
  // the record and a later prepare asks about it again.
  s.setup_id.reset();
  if (auto saved = save(s); !saved) return fail(saved.error());
  return snapshot;
}

}  // namespace vel::velmora::connector
