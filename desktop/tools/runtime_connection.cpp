// velmora-runtime's connector requests of remote access: the connection view and its checks, the remote
// status, the tracked apply of an intent revision and its polling, operation ids and the setup step, all
// through the tool's one connector (so its gate and caches are shared with the connector requests).
//
//   {"op":"connection_view"}   {"op":"validate_connection_view","view":{...},"selection":{...}?}
//       (the stored selection unless one is given)
//   {"op":"require_remote_contract","view":{...}}   {"op":"verify_remote_operation","reply":{...},
//   "operation_id":S}   {"op":"new_operation_id"} -> text
#include "desktop/src/connector.h"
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

std::string Done(const Result<void>& r) {
  return r ? Ok("null") : Fail(r.error());
}

std::optional<cn::Selection> Stored(std::string& answer) {
  auto s = tool_connector().selected();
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

const RuntimeOps kConnectionOps({
    {"validate_connection_view",
     [](Tool&, const Value& req) -> std::string {
       std::optional<cn::Selection> s;
       if (!req["selection"].absent()) {
         s = cn::read_selection(req["selection"]);
         if (!s) return Error("bad_request");
       } else {
         std::string answer;
         s = Stored(answer);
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
    {"new_operation_id",
     [](Tool&, const Value&) -> std::string {
       auto id = cn::new_operation_id();
       return id ? Ok(json::Quote(*id)) : Fail(id.error());
     }},
});

}  // namespace
}  // namespace vel::velmora::tool
