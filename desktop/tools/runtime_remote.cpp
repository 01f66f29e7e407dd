// velmora-runtime's remote-access requests: the intent file, the operation records, the requests that change
// the intent and the published connection state, against companion/remote-access.json of this HOME's data
// folder, with the tool's clocks under the test's control.
//
//   {"op":"clock","wall_ms":N|null,"mono_offset_ms":N}   freezes the wall clock (null: the system's again)
//                                                        and shifts the monotonic one
//   {"op":"intent"} -> {format, enabled, revision}
//   {"op":"newer_revision_at","path":P,"revision":N} -> bool
//   {"op":"change_intent_at","enabled":B,"expected":N|null,"force":B} -> intent
//   {"op":"ownership"}   {"op":"save_owner","ownership":{...}}
//   {"op":"operation_path","id":S}   {"op":"save_operation","operation":{...}}   {"op":"original","id":S}
//   {"op":"acknowledge_request","intent":{...}}   {"op":"request_at_revision","revision":N}
//   {"op":"request_sign_out"}   {"op":"stop_for","revision":N,"code":S}   {"op":"current","intent":{...}}
//   {"op":"note_code","code":S|null}   {"op":"publish_status","status":{...}}   {"op":"expire"}
//       snapshots are answered as the compact JSON an IPC reply carries
//   {"op":"published"} -> {snapshot|null, notifications}
//   {"op":"supervisor_take"} -> {woken, request}   what the supervisor's next wait and take would get
#include <memory>

#include "desktop/remote_access/connection_state.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/clock.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/base/file.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {

namespace {

namespace ra = remote_access;
namespace cs = connection_state;
using json::Value;

// Holds the one RemoteAccess that every handler below dereferences. The group's setup builds it
// from the tool's companion folder, so no op may run before that setup has run.
std::unique_ptr<ra::RemoteAccess>& Access() {
  static std::unique_ptr<ra::RemoteAccess> access;
  return access;
}

// Holds one manual clock for the whole process. Its frozen wall time and monotonic offset carry
// over from one "clock" request to the next, and it is never rebuilt.
clock::Manual& Clocks() {
  static clock::Manual manual;
  return manual;
}

// Shared by the ops that return a snapshot. On success the snapshot is encoded as compact JSON, as
// an IPC reply would carry it; on failure the answer is the error's message.
std::string Answer(const Result<cs::Snapshot>& r) {
  return r ? Ok(cs::encode(*r)) : Error(r.error().message());
}

// Non-objects are turned away before parsing, so a string, number or missing intent becomes
// bad_request instead of reaching parse_intent.
std::optional<ra::Intent> IntentArg(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto i = ra::parse_intent(v.raw());
  if (!i) return std::nullopt;
  return *i;
}

// Returns a nested optional with three outcomes. The outer empty means the value is malformed
// (present but not a string). An inner empty means absent or null, which clears the field. For
// example, {"error":null} gives an inner empty, while {"error":3} gives an outer empty and so
// bad_request.
std::optional<std::optional<std::string>> OptText(const Value& v) {
  if (v.absent() || v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::nullopt;
  return std::optional<std::string>(v.str());
}

// Unlike the menu tool's lenient snapshot reader, any field of the wrong type rejects the whole
// status, so a test cannot publish a half-read status by mistake.
std::optional<cs::Status> StatusArg(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  cs::Status s;
  Value enabled = v["enabled"], revision = v["revision"], state = v["state"];
  // A null enabled leaves the default in place; any other value that is not a bool rejects the
  // status.
  if (enabled.is_bool())
    s.enabled = enabled.boolean();
  else if (!enabled.is_null())
    return std::nullopt;
  if (auto n = Uint(revision))
    s.revision = *n;
  else if (!revision.is_null())
    return std::nullopt;
  // The state has no fallback. If it is missing, not a string, or a name parse_state does not
  // know, the status is rejected.
  auto st = state.is_string() ? cs::parse_state(state.str()) : std::nullopt;
  if (!st) return std::nullopt;
  s.state = *st;
  // These three booleans may be omitted, which keeps their defaults. A null or a non-bool value
  // rejects the status.
  for (auto [name, field] :
       {std::pair{"connected", &s.connected}, std::pair{"admission_blocked", &s.admission_blocked},
        std::pair{"connector_stopped", &s.connector_stopped}}) {
    Value b = v[name];
    if (b.is_bool())
      *field = b.boolean();
    else if (!b.absent())
      return std::nullopt;
  }
  // These text fields go through OptText, so null or absent clears the field, and a non-string
  // rejects the whole status.
  for (auto [name, field] :
       {std::pair{"next_action", &s.next_action}, std::pair{"error", &s.error},
        std::pair{"operation_id", &s.operation_id}, std::pair{"stop_code", &s.stop_code}}) {
    auto t = OptText(v[name]);
    if (!t) return std::nullopt;
    *field = *t;
  }
  // observed_at_ms is required, unlike most other fields, and must be an unsigned integer.
  auto at = Uint(v["observed_at_ms"]);
  if (!at) return std::nullopt;
  s.observed_at_ms = *at;
  return s;
}

// wall_ms must be null, which thaws back to system time, or an unsigned number, which freezes the
// clock there. Anything else is bad_request, and in that case the offset is left untouched.
std::string SetClock(Tool&, const Value& req) {
  Value wall = req["wall_ms"];
  auto& c = Clocks();
  if (wall.is_null()) {
    c.thaw();
  } else if (auto n = Uint(wall)) {
    c.freeze(*n);
  } else {
    return Error("bad_request");
  }
  Value offset = req["mono_offset_ms"];
  // The offset is optional and read as a signed int64, so a negative value can shift the monotonic
  // clock backwards.
  if (!offset.absent()) {
    auto ms = offset.int64();
    if (!ms) return Error("bad_request");
    c.set_mono_offset(std::chrono::milliseconds(*ms));
  }
  // Installing the clock on every call means the first "clock" request moves the whole tool,
  // including RemoteAccess's expiry and timestamps, from the system clocks onto this manual one.
  clock::install(&c);
  return Ok("null");
}

// Maps op names to handlers. The trailing setup lambda creates Access() from the companion folder
// joined with the intent file name.
const RuntimeOps kRemoteOps(
    {
        {"clock", SetClock},
        {"intent",
         [](Tool&, const Value&) -> std::string {
           auto r = Access()->intent();
           return r ? Ok(ra::encode(*r)) : Error(r.error().message());
         }},
        {"newer_revision_at",
         [](Tool&, const Value& req) -> std::string {
           auto rev = Uint(req["revision"]);
           if (!req["path"].is_string() || !rev) return Error("bad_request");
           return Ok(Bool(ra::newer_revision_at(req["path"].str(), *rev)));
         }},
        {"change_intent_at",
         [](Tool&, const Value& req) -> std::string {
           std::optional<uint64_t> expected;
           // Only an explicit null passes no expected revision. Any other value must be an
           // unsigned integer.
           if (!req["expected"].is_null()) {
             expected = Uint(req["expected"]);
             if (!expected) return Error("bad_request");
           }
           if (!req["enabled"].is_bool() || !req["force"].is_bool()) return Error("bad_request");
           auto r = Access()->change_intent_at(req["enabled"].boolean(), expected, req["force"].boolean());
           return r ? Ok(ra::encode(*r)) : Error(r.error().message());
         }},
        {"ownership",
         [](Tool&, const Value&) -> std::string {
           auto r = Access()->ownership();
           return r ? Ok(ra::encode(*r)) : Error(r.error().message());
         }},
        {"save_owner",
         [](Tool&, const Value& req) -> std::string {
           // The raw text goes straight to parse_ownership, so a missing or malformed ownership
           // answers bad_request before any file is touched.
           auto o = ra::parse_ownership(req["ownership"].raw());
           if (!o) return Error("bad_request");
           auto r = Access()->save_owner(*o);
           return r ? Ok("null") : Error(r.error().message());
         }},
        {"operation_path",
         [](Tool&, const Value& req) -> std::string {
           if (!req["id"].is_string()) return Error("bad_request");
           auto r = Access()->operation_path(req["id"].str());
           return r ? Ok(json::Quote(*r)) : Error(r.error().message());
         }},
        {"save_operation",
         [](Tool&, const Value& req) -> std::string {
           auto op = ra::parse_operation(req["operation"].raw());
           if (!op) return Error("bad_request");
           auto r = Access()->save_operation(*op);
           return r ? Ok("null") : Error(r.error().message());
         }},
        {"original",
         [](Tool&, const Value& req) -> std::string {
           if (!req["id"].is_string()) return Error("bad_request");
           auto r = Access()->original(req["id"].str());
           return r ? Ok(ra::encode(*r)) : Error(r.error().message());
         }},
        {"acknowledge_request",
         [](Tool&, const Value& req) -> std::string {
           auto i = IntentArg(req["intent"]);
           if (!i) return Error("bad_request");
           return Answer(Access()->acknowledge_request(*i));
         }},
        {"request_at_revision",
         [](Tool&, const Value& req) -> std::string {
           auto rev = Uint(req["revision"]);
           if (!rev) return Error("bad_request");
           return Answer(Access()->request_at_revision(*rev));
         }},
        {"request_sign_out",
         [](Tool&, const Value&) -> std::string { return Answer(Access()->request_sign_out()); }},
        {"stop_for",
         [](Tool&, const Value& req) -> std::string {
           auto rev = Uint(req["revision"]);
           if (!rev || !req["code"].is_string()) return Error("bad_request");
           return Answer(Access()->stop_for(*rev, req["code"].str()));
         }},
        {"current",
         [](Tool&, const Value& req) -> std::string {
           auto i = IntentArg(req["intent"]);
           if (!i) return Error("bad_request");
           auto r = Access()->current(*i);
           return r ? Ok("null") : Error(r.error().message());
         }},
        {"note_code",
         [](Tool&, const Value& req) -> std::string {
           // A null or absent code is passed on as empty, so a noted code can be cleared. A
           // non-string value is rejected.
           auto code = OptText(req["code"]);
           if (!code) return Error("bad_request");
           Access()->note_code(*code);
           return Ok("null");
         }},
        {"publish_status",
         [](Tool&, const Value& req) -> std::string {
           auto s = StatusArg(req["status"]);
           if (!s) return Error("bad_request");
           return Answer(Access()->publish_status(std::move(*s)));
         }},
        {"expire",
         [](Tool&, const Value&) -> std::string {
           // Expiry is judged against clock::wall_ms, so with a frozen clock the test chooses the
           // exact moment a published snapshot is checked.
           Access()->published().expire(clock::wall_ms());
           return Ok("null");
         }},
        {"published",
         [](Tool&, const Value&) -> std::string {
           // borrow yields the snapshot, which may be absent, together with a count that is
           // reported under "notifications".
           auto [snap, version] = Access()->published().borrow();
           return Ok("{\"snapshot\":" + (snap ? cs::encode(*snap) : std::string("null")) +
                     ",\"notifications\":" + std::to_string(version) + "}");
         }},
        {"supervisor_take",
         [](Tool&, const Value&) -> std::string {
           // The wake is taken before the request, in the order the supervisor waits and then
           // takes. "woken" reports whether a wake was pending at that point.
           bool woken = Access()->wake().take();
           auto request = Access()->take_request();
           return Ok(std::string("{\"woken\":") + Bool(woken) +
                     ",\"request\":" + (request ? ra::encode(*request) : std::string("null")) + "}");
         }},
    },
    [](Tool& t) { Access() = std::make_unique<ra::RemoteAccess>(JoinPath(t.companion, ra::kIntentFile)); });

}  // namespace

// Gives other op groups, such as sign-in, this same instance, so they read and publish the same
// intent and snapshots. It is valid only after the remote group's setup has run.
remote_access::RemoteAccess& tool_remote_access() {
  return *Access();
}

}  // namespace vel::velmora::tool
