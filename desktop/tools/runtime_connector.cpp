// velmora-runtime's connector requests: the selection record of this HOME
// (companion/connector-reference.json), the installed payloads under "Velmora/Connector/versions" of the
// data home, payload verification, contract and update calls, the projections and
// the account views. `--app=BUNDLE` gives `bundled` the bundle's resources; `--connection-timeout=D` and
// `--call-timeout=D` shorten the payload's time limits.
//
//   {"op":"selected"} -> the record in its written form, or null      {"op":"save","selection":{...}}
//   {"op":"record","kind":"pending|sign_out|update_binding|update_target|bundled_update","text":T} -> text
//   {"op":"contract_call","verb","method","request","read"}   {"op":"update_call","payload","manifest",
//   "arguments","piped"} -> {"ok":reply} | {"error":C,"started":B}
//   {"op":"hold_gate","ms":N}: raises in_flight, takes the gate, answers, lets both go after N ms
//   {"op":"concurrently","requests":[...]} -> the answers in order, each request on a thread of its own
#include "desktop/tools/runtime_connector.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/tools/runtime_tool.h"
#include "lib/base/file.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {
namespace {

namespace cn = connector;
using json::Value;

// Process-wide state of the connector group: the single Connector that every request uses, and the
// threads started by hold_gate, whose list is guarded by mu.
struct State {
  std::unique_ptr<cn::Connector> connector;
  std::mutex mu;
  std::vector<std::thread> holds;  // joined at exit
  // Joining in the destructor makes static destruction wait until each hold has slept, released
  // its permit and finished its token.
  ~State() {
    for (auto& t : holds) t.join();
  }
};

State& S() {
  // The function-local static is built on first use and lives until program exit, so every request
  // and thread shares it.
  static State s;
  return s;
}

cn::Connector& C() {
  // Dereferences without checking, so it may be called only after Start has created the connector.
  return *S().connector;
}

std::string Text(const std::string& s) {
  // Uses json::Quote with its default arguments, unlike Text in runtime_code.cpp, which passes
  // false.
  return json::Quote(s);
}

std::string Fail(const vel::Error& e) {
  return Error(e.message());
}

// A JSON value as the answer's value: the application's free-form values keep their keys sorted.
std::string Answer(const Result<Value>& r) {
  // Failures answer their message. A value that cn::sorted_text cannot render answers bad_reply
  // instead.
  if (!r) return Fail(r.error());
  auto text = cn::sorted_text(*r);
  return text ? Ok(*text) : Error("bad_reply");
}

std::optional<cn::Selection> Sel(const Value& v) {
  return cn::read_selection(v);
}

std::string SelectionJson(const cn::Selection& s) {
  return cn::record_text(s);
}

std::optional<std::string> OptionalText(const Value& v) {
  if (v.is_string()) return v.str();
  return std::nullopt;
}

// Answers the verified payload as {"root":…,"manifest":…}, both quoted strings.
std::string Verified(const Result<cn::Verified>& v) {
  if (!v) return Fail(v.error());
  return Ok("{\"root\":" + Text(v->root) + ",\"manifest\":" + Text(v->manifest) + "}");
}

// Parses text as a generic record, reads it as the named kind, and re-encodes it. For example,
// kind pending with a valid pending record answers that record's JSON encoding, itself quoted as a
// string.
std::string Record(Tool&, const Value& req) {
  if (!req["kind"].is_string() || !req["text"].is_string()) return Error("bad_request");
  auto v = cn::parse_record_text(req["text"].str());
  if (!v) return Error("invalid_record");
  std::string kind = req["kind"].str();
  std::optional<std::string> out;
  // Stores the encoding only when the reader returned a record. A rejected record leaves out
  // empty, and the request answers invalid_record.
  auto write = [&](const auto& rec) {
    if (rec) out = *json::Encode(*rec);
  };
  // Besides the kinds listed in the file header, the kind selection is also accepted. Any other
  // kind is bad_request.
  if (kind == "pending")
    write(cn::read_pending(*v));
  else if (kind == "sign_out")
    write(cn::read_sign_out(*v));
  else if (kind == "update_binding")
    write(cn::read_update_binding(*v));
  else if (kind == "update_target")
    write(cn::read_update_target(*v));
  else if (kind == "bundled_update")
    write(cn::read_bundled_update(*v));
  else if (kind == "selection")
    write(cn::read_selection(*v));
  else
    return Error("bad_request");
  return out ? Ok(Text(*out)) : Error("invalid_record");
}

// Routes one request through the ops() table. A non-object request or a non-string op answers
// bad_request, and an unknown op answers unknown_op. The concurrently request uses this on each of
// its threads.
std::string Dispatch(Tool& t, const Value& req) {
  if (!req.is_object() || !req["op"].is_string()) return Error("bad_request");
  auto it = ops().find(req["op"].str());
  return it == ops().end() ? Error("unknown_op") : it->second(t, req);
}

// The group's starter. It must run before any request, because C() dereferences the connector
// created here.
void Start(Tool& t) {
  std::string versions = JoinPath(t.data_home, std::string(cn::kVersionsDir));
  cn::Limits limits;
  if (auto it = t.options.find("connection-timeout"); it != t.options.end()) {
    // A duration that ParseDuration rejects is ignored, and the default limit stays.
    // `--update-timeout` is read here as well as the two timeouts the header names.
    if (auto d = ParseDuration(it->second)) limits.connection_timeout = *d;
  }
  if (auto it = t.options.find("call-timeout"); it != t.options.end()) {
    if (auto d = ParseDuration(it->second)) limits.call_timeout = *d;
  }
  if (auto it = t.options.find("update-timeout"); it != t.options.end()) {
    if (auto d = ParseDuration(it->second)) limits.update_timeout = *d;
  }
  // The selection record lives at connector-reference.json under the companion directory, and the
  // installed versions under kVersionsDir of the data home.
  S().connector = std::make_unique<cn::Connector>(JoinPath(t.companion, "connector-reference.json"), versions,
                                                  t.blocking.get(), limits);
  if (t.app) {
    // With `--app`, the handle's resources resolve to the bundle's Contents/Resources. This is
    // what the bundled request reads.
    std::string resources = JoinPath(*t.app, "Contents/Resources");
    t.handle.resources = [resources]() -> Result<std::string> { return resources; };
  }
}

// The op table is given together with Start, its starter.
const RuntimeOps kConnectorOps(
    {
        {"settings",
         [](Tool&, const Value&) -> std::string {
           const auto& s = cn::settings();
           return Ok("{\"production_api\":" + Text(s.production_api) +
                     ",\"staging_api\":" + Text(s.staging_api) + ",\"avatar_host\":" + Text(s.avatar_host) +
                     ",\"code_host_site\":" + Text(s.code_host_site) +
                     ",\"picture_domain\":" + Text(s.picture_domain) + "}");
         }},
        {"selected",
         [](Tool&, const Value&) -> std::string {
           // selected gives a result holding an optional record. A failure answers the error, and
           // no record answers null.
           auto s = C().selected();
           if (!s) return Fail(s.error());
           return Ok(*s ? SelectionJson(**s) : "null");
         }},
        {"save",
         [](Tool&, const Value& req) -> std::string {
           // The selection must parse, or the request is bad_request before anything is saved.
           auto s = Sel(req["selection"]);
           if (!s) return Error("bad_request");
           auto r = C().save(*s);
           return r ? Ok("null") : Fail(r.error());
         }},
        {"save_sign_out_transition",
         [](Tool&, const Value& req) -> std::string {
           auto next = Sel(req["next"]);
           auto expected = cn::read_sign_out(req["expected"]);
           // Both the next selection and the expected sign-out record must parse before the
           // transition is attempted.
           if (!next || !expected) return Error("bad_request");
           auto r = C().save_sign_out_transition(*next, *expected);
           return r ? Ok("null") : Fail(r.error());
         }},
        {"binding_identity",
         [](Tool&, const Value& req) -> std::string {
           auto s = Sel(req["selection"]);
           if (!s) return Error("bad_request");
           auto id = s->binding_identity();
           return id ? Ok(Text(*id)) : Fail(id.error());
         }},
        {"same_binding",
         [](Tool&, const Value& req) -> std::string {
           auto a = Sel(req["a"]), b = Sel(req["b"]);
           // Both selections must parse. The answer is a JSON boolean.
           if (!a || !b) return Error("bad_request");
           return Ok(Bool(a->same_binding(*b)));
         }},
        {"record", Record},
        {"blocks",
         [](Tool&, const Value& req) -> std::string {
           auto p = cn::read_pending(req["pending"]);
           return p ? Ok(Bool(p->blocks())) : Error("bad_request");
         }},
        {"binds",
         [](Tool&, const Value& req) -> std::string {
           auto so = cn::read_sign_out(req["sign_out"]);
           return so ? Ok(Bool(so->binds(req["snapshot"]))) : Error("bad_request");
         }},
        {"retain_pending",
         [](Tool&, const Value& req) -> std::string {
           auto s = Sel(req["selection"]);
           if (!s) return Error("bad_request");
           // retain_pending changes only this local copy, which is then answered. Nothing is
           // saved.
           cn::retain_pending(*s);
           return Ok(SelectionJson(*s));
         }},
        {"sign_out",
         [](Tool&, const Value&) -> std::string {
           auto so = C().sign_out();
           if (!so) return Fail(so.error());
           // No sign-out record answers null. Otherwise the record's JSON encoding is answered.
           return Ok(*so ? *json::Encode(**so) : "null");
         }},
        {"verify_payload",
         [](Tool&, const Value& req) -> std::string {
           if (!req["path"].is_string()) return Error("bad_request");
           return Verified(cn::verify_payload(req["path"].str(), OptionalText(req["expected"])));
         }},
        {"file_hash",
         [](Tool&, const Value& req) -> std::string {
           if (!req["path"].is_string()) return Error("bad_request");
           auto h = cn::file_hash(req["path"].str());
           return h ? Ok(Text(*h)) : Fail(h.error());
         }},
        {"payload",
         [](Tool&, const Value& req) -> std::string {
           if (!req["app"].is_string()) return Error("bad_request");
           return Verified(cn::payload(req["app"].str(), OptionalText(req["expected"])));
         }},
        {"bundled",
         [](Tool& t, const Value&) -> std::string {
           auto b = cn::bundled(t.handle);
           if (!b) return Fail(b.error());
           // No bundled payload answers null. Otherwise the answer is its quoted text.
           return Ok(*b ? Text(**b) : "null");
         }},
        {"selected_payload",
         [](Tool&, const Value&) -> std::string {
           std::string answer;
           auto s = stored_selection(answer);
           // Whenever stored_selection returns nullopt, answer already holds the finished error
           // answer, and it is returned as is.
           if (!s) return answer;
           return Verified(cn::selected_payload(*s, C().versions_dir()));
         }},
        {"update_payload",
         [](Tool&, const Value& req) -> std::string {
           auto target = cn::read_update_target(req["target"]);
           // The target is read before app is checked, and both must pass.
           if (!req["app"].is_string() || !target) return Error("bad_request");
           auto r = cn::update_payload(req["app"].str(), *target);
           return r ? Ok(Text(*r)) : Fail(r.error());
         }},
        {"contract_call",
         [](Tool&, const Value& req) -> std::string {
           // request is not type-checked and is passed on as given.
           if (!req["verb"].is_string() || !req["method"].is_string() || !req["read"].is_bool())
             return Error("bad_request");
           std::string answer;
           auto s = stored_selection(answer);
           if (!s) return answer;
           return Answer(C().contract_call(Context::Background(), *s, req["verb"].str(), req["method"].str(),
                                           req["request"], req["read"].boolean()));
         }},
        {"update_call",
         [](Tool&, const Value& req) -> std::string {
           if (!req["payload"].is_string() || !req["manifest"].is_string() || !req["arguments"].is_array() ||
               !req["piped"].is_bool())
             return Error("bad_request");
           std::vector<std::string> args;
           // Any non-string argument rejects the whole call before update_call runs.
           for (const auto& a : req["arguments"].items()) {
             if (!a.is_string()) return Error("bad_request");
             args.push_back(a.str());
           }
           bool started = false;
           // update_call sets started. It runs under the connector's update_timeout limit.
           auto r = cn::update_call(Context::Background(), req["payload"].str(), req["manifest"].str(), args,
                                    started, req["piped"].boolean(), C().limits().update_timeout);
           // A failure is answered as a plain object with the message and the started flag, not
           // through Error, so the caller sees started even on failure.
           if (!r) return "{\"error\":" + Text(r.error().message()) + ",\"started\":" + Bool(started) + "}";
           // Success answers the reply's raw text compacted, or null when compacting fails.
           return Ok(std::string(json::Compact(r->raw()).value_or("null")));
         }},
        {"public",
         [](Tool&, const Value& req) -> std::string { return Answer(cn::public_view(req["value"], 0)); }},
        {"server",
         [](Tool&, const Value& req) -> std::string {
           auto s = cn::server(req["value"]);
           return s ? Ok(Text(*s)) : Fail(s.error());
         }},
        {"fields",
         [](Tool&, const Value& req) -> std::string {
           std::vector<std::string> names;
           // Any non-string name rejects the request before cn::fields runs.
           for (const auto& n : req["names"].items()) {
             if (!n.is_string()) return Error("bad_request");
             names.push_back(n.str());
           }
           return Answer(cn::fields(req["value"], names));
         }},
        {"snapshot_with_options",
         [](Tool&, const Value& req) -> std::string {
           if (!req["options"].is_bool()) return Error("bad_request");
           std::string answer;
           auto s = stored_selection(answer);
           if (!s) return answer;
           return Answer(C().snapshot_with_options(Context::Background(), *s, req["options"].boolean()));
         }},
        {"read_with_options",
         [](Tool&, const Value& req) -> std::string {
           if (!req["options"].is_bool()) return Error("bad_request");
           // Unlike snapshot_with_options, no stored selection is looked up, and nullptr is passed
           // in its place.
           return Answer(C().read_with_options(Context::Background(), nullptr, req["options"].boolean()));
         }},
        {"account_view",
         [](Tool&, const Value&) -> std::string {
           std::string answer;
           auto s = stored_selection(answer);
           if (!s) return answer;
           return Answer(C().account_view(Context::Background(), *s));
         }},
        {"project_account",
         [](Tool&, const Value& req) -> std::string { return Answer(C().project_account(req["view"])); }},
        {"signed_out_view",
         [](Tool&, const Value& req) -> std::string {
           auto so = cn::read_sign_out(req["sign_out"]);
           return so ? Answer(cn::signed_out_view(*so)) : Error("bad_request");
         }},
        {"require_signed_in",
         [](Tool&, const Value&) -> std::string {
           auto r = C().require_signed_in();
           return r ? Ok("null") : Fail(r.error());
         }},
        {"without_account",
         [](Tool&, const Value& req) -> std::string {
           return Ok(Bool(cn::without_account(req["snapshot"])));
         }},
        {"account_profile",
         [](Tool&, const Value& req) -> std::string { return Answer(cn::account_profile(req["details"])); }},
        {"team_valid",
         [](Tool&, const Value& req) -> std::string {
           auto team = cn::Team::read(req["team"]);
           return team ? Ok(Bool(team->valid())) : Error("bad_request");
         }},
        {"remember_console_destination",
         [](Tool&, const Value& req) -> std::string {
           std::string answer;
           auto s = stored_selection(answer);
           if (!s) return answer;
           // Needs a stored selection. The view is passed to the connector without any check here.
           auto r = C().remember_console_destination(*s, req["view"]);
           return r ? Ok("null") : Fail(r.error());
         }},
        {"console_context", [](Tool&, const Value&) -> std::string { return Answer(C().console_context()); }},
        {"hold_gate",
         [](Tool&, const Value& req) -> std::string {
           // Takes the in-flight token before acquiring the gate, so the in-flight count is
           // already raised while the acquire waits.
           auto ms = Uint(req["ms"]);
           if (!ms) return Error("bad_request");
           auto token = std::make_shared<desktop::InFlight::Token>(C().in_flight.enter());
           auto permit = C().operation_gate.acquire(Context::Background());
           if (!permit) return Fail(permit.error());
           // The token and the permit are held through shared_ptr so the hold thread can capture
           // them by copy and end them later.
           auto held = std::make_shared<desktop::Gate::Permit>(std::move(*permit));
           // The lock guards holds, because concurrently can run several hold_gate requests on
           // separate threads.
           std::lock_guard lk(S().mu);
           // The answer returns at once, while this thread keeps the gate for ms milliseconds. It
           // then releases the permit before marking the token done.
           S().holds.emplace_back([token, held, ms = *ms]() mutable {
             std::this_thread::sleep_for(std::chrono::milliseconds(ms));
             held->release();
             token->done();
           });
           return Ok("null");
         }},
        {"concurrently",
         [](Tool& t, const Value& req) -> std::string {
           if (!req["requests"].is_array()) return Error("bad_request");
           std::vector<Value> requests;
           for (const auto& r : req["requests"].items()) requests.push_back(r);
           // Pre-sizing answers gives each thread its own slot. The threads capture requests and
           // answers by reference, which stays valid because every thread is joined before this
           // handler returns.
           std::vector<std::string> answers(requests.size());
           std::vector<std::thread> threads;
           for (size_t i = 0; i < requests.size(); ++i)
             threads.emplace_back([&, i] { answers[i] = Dispatch(t, requests[i]); });
           for (auto& th : threads) th.join();
           std::string out = "[";
           // Each slot is already a full answer string. With two requests, the result is Ok of
           // "[a,b]", in request order.
           for (size_t i = 0; i < answers.size(); ++i) out += (i ? "," : "") + answers[i];
           return Ok(out + "]");
         }},
    },
    Start);

}  // namespace

// Gives the other request groups this group's connector, so gate, in-flight count and caches stay
// shared.
connector::Connector& tool_connector() {
  return C();
}

// Three outcomes: a read failure stores its error answer, a missing record stores
// connector_not_selected, and otherwise the selection is moved out to the caller.
std::optional<cn::Selection> stored_selection(std::string& answer) {
  auto s = C().selected();
  if (!s) {
    answer = Fail(s.error());
    return std::nullopt;
  }
  if (!*s) {
    answer = Error("connector_not_selected");
    return std::nullopt;
  }
  return std::move(**s);
}

}  // namespace vel::velmora::tool
