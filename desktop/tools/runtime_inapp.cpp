// velmora-runtime's in-app connector requests: the maintenance and the move onto the connector inside
// `--app=BUNDLE`, the update binding and authority, and the code service, against this HOME's selection
// record, versions folder, setup record, runtime observer and remote-access intent. The code agent's
// service manager is `--systemctl=PROG` (default `systemctl` from PATH); the `clock` request sets the clocks
// the code service reads.
//
//   {"op":"maintain_bundled"}   {"op":"move_to_bundled"}   {"op":"activate_payload","app":A}   -> null
//   {"op":"update_authorization","snapshot":S} -> hex
//   {"op":"update_binding","app":A|null} -> UpdateBinding | null
//   {"op":"require_update_authority","binding":B}   {"op":"finish_update","original":B,"target":T} -> null
//   {"op":"ensure_code"} -> key | null   {"op":"code_service_pass"} -> {ran, result: null | code}
//   {"op":"in_app_confirmed"} -> bool
#include <optional>
#include <string>

#include "desktop/app/code_service.h"
#include "desktop/code/code_agent.h"
#include "desktop/connector/connector.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/base/file.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {
namespace {

namespace cn = connector;
using json::Value;

std::string Done(const Result<void>& r) {
  return r ? Ok("null") : Error(r.error().message());
}

// The code agent of the bundle the tool acts as (`--app`), else of the tool's own executable.
code_agent::Agent Agent(Tool& t) {
  std::string systemctl = "systemctl";
  if (auto it = t.options.find("systemctl"); it != t.options.end()) systemctl = it->second;
  std::string executable = t.app ? JoinPath(*t.app, "Contents/MacOS/Velmora") : "/proc/self/exe";
  Tool* tool = &t;
  return code_agent::bundled_agent(
      t.unit_dir, t.data_home, executable,
      [tool]() -> Result<std::string> {
        auto bundle = tool->handle.trusted_app();
        if (!bundle) return fail(bundle.error());
        return JoinPath(*bundle, "Contents/MacOS/Velmora");
      },
      systemctl);
}

std::string Optional(const Result<std::optional<std::string>>& r) {
  if (!r) return Error(r.error().message());
  return Ok(OptString(*r));
}

const RuntimeOps kInAppOps({
    {"maintain_bundled",
     [](Tool& t, const Value&) -> std::string {
       return Done(tool_connector().maintain_bundled(Context::Background(), t.handle));
     }},
    {"move_to_bundled",
     [](Tool& t, const Value&) -> std::string {
       cn::InAppServices in{t.handle, *t.observer, *t.setup, tool_remote_access()};
       return Done(tool_connector().move_to_bundled(Context::Background(), in));
     }},
    {"activate_payload",
     [](Tool&, const Value& req) -> std::string {
       if (!req["app"].is_string()) return Error("bad_request");
       return Done(
           tool_connector().activate_payload(Context::Background(), req["app"].str(), tool_remote_access()));
     }},
    {"in_app_confirmed",
     [](Tool&, const Value&) -> std::string { return Ok(Bool(tool_connector().in_app_confirmed.load())); }},
    {"update_authorization",
     [](Tool&, const Value& req) -> std::string {
       auto r = cn::update_authorization(req["snapshot"]);
       return r ? Ok(json::Quote(*r)) : Error(r.error().message());
     }},
    {"update_binding",
     [](Tool&, const Value& req) -> std::string {
       std::optional<std::string> app;
       if (req["app"].is_string())
         app = req["app"].str();
       else if (!req["app"].is_null())
         return Error("bad_request");
       auto r = tool_connector().update_binding(Context::Background(), app);
       if (!r) return Error(r.error().message());
       return Ok(*r ? *json::Encode(**r) : "null");
     }},
    {"require_update_authority",
     [](Tool&, const Value& req) -> std::string {
       auto b = cn::read_update_binding(req["binding"]);
       if (!b) return Error("bad_request");
       return Done(tool_connector().require_update_authority(Context::Background(), *b));
     }},
    {"finish_update",
     [](Tool&, const Value& req) -> std::string {
       auto original = cn::read_update_binding(req["original"]);
       auto target = cn::read_update_target(req["target"]);
       if (!original || !target) return Error("bad_request");
       return Done(tool_connector().finish_update(Context::Background(), *original, *target));
     }},
    {"ensure_code",
     [](Tool& t, const Value&) -> std::string {
       return Optional(tool_connector().ensure_code(Context::Background(), *t.observer, Agent(t)));
     }},
    {"code_service_pass",
     [](Tool& t, const Value&) -> std::string {
       auto p = code_service::pass(Context::Background(), tool_connector(), *t.observer, Agent(t));
       return Ok("{\"ran\":" + Bool(p.ran) + ",\"result\":" + OptString(p.failure) + "}");
     }},
});

}  // namespace
}  // namespace vel::velmora::tool
