// velmora-runtime's connector requests of remote access: the connection view and its checks, the remote
// status, the tracked apply of an intent revision and its polling, operation ids and the setup step, all
// through the tool's one connector (so its gate and caches are shared with the connector requests).
//
//   {"op":"connection_view"}   {"op":"validate_connection_view","view":{...},"selection":{...}?}
//       (the stored selection unless one is given)
//   {"op":"require_remote_contract","view":{...}}   {"op":"verify_remote_operation","reply":{...},
//   "operation_id":S}   {"op":"new_operation_id"} -> text
//   {"op":"remote_status"}   {"op":"remote_operation","operation_id":S}   {"op":"remote_prepare"}
//   {"op":"remote_apply","intent_path":P,"revision":N,"operation_id":S,"view":{...}|null}
//       -> {"ok":reply} | {"superseded":true} | {"error":C}
//   {"op":"release_when_queued","path":P}: once a connection view waits behind another, creates the file P
//       (what lets a held fake payload answer); run it inside "concurrently"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/connector/connector.h"
#include "desktop/tools/runtime_connector.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {
namespace {

namespace cn = connector;
using json::Value;

std::string Fail(const vel::Error& e) {
  return Error(e.message());
}

// A JSON value as the answer's value, its keys sorted as every free-form value of the application.
std::string Answer(const Result<Value>& r) {
  if (!r) return Fail(r.error());
  auto text = cn::sorted_text(*r);
  return text ? Ok(*text) : Error("bad_reply");
}

std::string Done(const Result<void>& r) {
  return r ? Ok("null") : Fail(r.error());
}

const RuntimeOps kConnectionOps({
    {"validate_connection_view",
     [](Tool&, const Value& req) -> std::string {
       std::optional<cn::Selection> s;
       if (!req["selection"].absent()) {
         s = cn::read_selection(req["selection"]);
         if (!s) return Error("bad_request");
       } else {
         std::string answer;
         s = stored_selection(answer);
         if (!s) return answer;
       }
       return Done(tool_connector().validate_connection_view(*s, req["view"]));
     }},
    {"require_remote_contract",
     [](Tool&, const Value& req) -> std::string { return Done(cn::require_remote_contract(req["view"])); }},
    {"verify_remote_operation",
     [](Tool&, const Value& req) -> std::string {
       if (!req["operation_id"].is_string()) return Error("bad_request");
       return Done(cn::verify_remote_operation(req["reply"], req["operation_id"].str()));
     }},
    {"connection_view",
     [](Tool&, const Value&) -> std::string {
       std::string answer;
       auto s = stored_selection(answer);
       if (!s) return answer;
       return Answer(tool_connector().connection_view(Context::Background(), *s));
     }},
    {"remote_status",
     [](Tool&, const Value&) -> std::string {
       return Answer(tool_connector().remote_status(Context::Background()));
     }},
    {"remote_apply",
     [](Tool&, const Value& req) -> std::string {
       auto revision = Uint(req["revision"]);
       if (!req["intent_path"].is_string() || !revision || !req["operation_id"].is_string())
         return Error("bad_request");
       std::optional<Value> view;
       if (!req["view"].absent() && !req["view"].is_null()) view = req["view"];
       auto r = tool_connector().remote_apply(Context::Background(), req["intent_path"].str(), *revision,
                                              req["operation_id"].str(), view);
       if (!r && r.error().superseded) return "{\"superseded\":true}";
       if (!r) return Error(r.error().code);
       return Answer(*r);
     }},
    {"remote_operation",
     [](Tool&, const Value& req) -> std::string {
       if (!req["operation_id"].is_string()) return Error("bad_request");
       std::string answer;
       auto s = stored_selection(answer);
       if (!s) return answer;
       return Answer(tool_connector().remote_operation(Context::Background(), *s, req["operation_id"].str()));
     }},
    {"remote_prepare",
     [](Tool& t, const Value&) -> std::string {
       return Answer(tool_connector().remote_prepare(Context::Background(), t.handle));
     }},
    {"release_when_queued",
     [](Tool&, const Value& req) -> std::string {
       if (!req["path"].is_string()) return Error("bad_request");
       const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       while (tool_connector().connection_cache.waiting.load() == 0) {
         if (std::chrono::steady_clock::now() > deadline) return Error("nobody_queued");
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
       }
       int fd = ::open(req["path"].str().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       if (fd < 0) return Error("release_failed");
       ::close(fd);
       return Ok("null");
     }},
    {"new_operation_id",
     [](Tool&, const Value&) -> std::string {
       auto id = cn::new_operation_id();
       return id ? Ok(json::Quote(*id)) : Fail(id.error());
     }},
});

}  // namespace
}  // namespace vel::velmora::tool
