// velmora-runtime's code-agent requests: agent.json, the launch agent through the service manager
// (`--systemctl=PROG`, default `systemctl` from PATH), the daemon socket client, the code view and the
// console links.
//
//   {"op":"definition","app","daemon","python","config","state"} -> text
//   {"op":"write_agent","text":T}   {"op":"app_identity"} -> text   {"op":"ensure","text":T}
//   {"op":"daemon_status"} -> {in_use, reason}   {"op":"daemon_folders","folders":[...]} -> FolderCheck body
//   {"op":"decision","view":V|null,"shown":[ids],"request","decision","choice"} -> line
//   {"op":"decide","line":L} -> word   {"op":"parse_view","line_b64":B} -> the written view or null
//   {"op":"machines","line_b64":B} -> [{device_id, name, alias, team: [slug, name]|null, mode_label, online}]
//   {"op":"name_key","text":T} -> [numbers]   {"op":"picker_paths","items":[...]} -> [paths]
//   {"op":"origins"} -> {production: {api, console}, staging: {api, console}}
//   {"op":"console_link","context":C,"binding","device_id","page"} -> the link opened (`--opener=PROG`,
//       `--opener-wait-ms=N`); every device id counts as listed
#include <memory>
#include <string>

#include "desktop/code/code_agent.h"
#include "desktop/code/code_client.h"
#include "desktop/code/code_view.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "platform/launchcontrol.h"
#include "platform/opener.h"

namespace vel::velmora::tool {

namespace {

namespace ca = code_agent;
using json::Value;

// Converts a void result into an answer: success answers JSON null, and failure answers an error
// carrying the failure's message.
std::string Done(const Result<void>& r) {
  return r ? Ok("null") : Error(r.error().message());
}

// On success the string is returned as a JSON string literal from json::Quote, with its second
// argument false. On failure the answer is the error's message.
std::string Text(const Result<std::string>& r) {
  return r ? Ok(json::Quote(*r, false)) : Error(r.error().message());
}

// The executable of the bundle the tool acts as (`--app`), else the tool's own.
std::string Executable(Tool& t) {
  // With `--app=/Apps/Velmora.app` this yields /Apps/Velmora.app/Contents/MacOS/Velmora. Without
  // it, /proc/self/exe names the running process's own executable through procfs.
  if (t.app) return JoinPath(*t.app, "Contents/MacOS/Velmora");
  return "/proc/self/exe";
}

// Builds the code agent from the tool's unit directory, data home and executable. The service
// manager program is the `systemctl` option's value when that option is present, and the plain
// name `systemctl` otherwise.
ca::Agent MakeAgent(Tool& t) {
  std::string systemctl = "systemctl";
  if (auto it = t.options.find("systemctl"); it != t.options.end()) systemctl = it->second;
  // The callback captures a raw pointer to the tool, so the agent can call it only while this Tool
  // is alive.
  Tool* tool = &t;
  return ca::bundled_agent(
      t.unit_dir, t.data_home, Executable(t),
      [tool]() -> Result<std::string> {
        // Each call resolves the trusted bundle through the tool's handle and returns that
        // bundle's Velmora executable. A resolution failure is passed through unchanged.
        auto bundle = tool->handle.trusted_app();
        if (!bundle) return fail(bundle.error());
        return JoinPath(*bundle, "Contents/MacOS/Velmora");
      },
      systemctl);
}

// A failure from code_socket is dropped and an empty path is returned. Every daemon request then
// goes to that empty socket path.
std::string Socket(Tool& t) {
  auto s = ca::code_socket(t.home);
  return s ? *s : std::string();
}

// Only a JSON string yields text. Null, absence and every other type read as no text.
std::optional<std::string> OptText(const Value& v) {
  if (v.is_string()) return v.str();
  return std::nullopt;
}

// Decodes the base64 field line_b64. A non-string field and an undecodable one both give nullopt,
// which the callers answer as bad_request.
std::optional<std::string> Line(const Value& req) {
  if (!req["line_b64"].is_string()) return std::nullopt;
  auto bytes = crypto::Base64Decode(req["line_b64"].str());
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Writes one object per machine, in the order given. team becomes a two-element array of its first
// and second members, or JSON null when unset.
std::string MachinesJson(const std::vector<ca::Machine>& rows) {
  json::Writer w;
  w.begin_array();
  for (const auto& m : rows) {
    w.begin_object();
    w.key("device_id").value(m.device_id);
    w.key("name").value(m.name);
    w.key("alias").value(m.alias);
    w.key("team");
    if (m.team) {
      w.begin_array().value(m.team->first).value(m.team->second).end_array();
    } else {
      w.null();
    }
    w.key("mode_label").value(m.mode_label);
    w.key("online").value(m.online);
    w.end_object();
  }
  w.end_array();
  return w.text();
}

// Each entry maps an op name to a handler that takes the tool and the parsed request and returns a
// complete answer string.
const RuntimeOps kDaemonClientOps({
    {"daemon_status",
     [](Tool& t, const Value&) -> std::string {
       // The status is reported as returned. reason goes through OptString, so an absent reason
       // appears as null.
       auto s = ca::status(Socket(t));
       return Ok("{\"in_use\":" + Bool(s.in_use) + ",\"reason\":" + OptString(s.reason) + "}");
     }},
    {"daemon_folders",
     [](Tool& t, const Value& req) -> std::string {
       std::vector<std::string> list;
       // A non-array folders field, or any non-string element, rejects the whole request, so a
       // partial list never reaches the daemon.
       if (!req["folders"].is_array()) return Error("bad_request");
       for (const Value& f : req["folders"].items()) {
         if (!f.is_string()) return Error("bad_request");
         list.push_back(f.str());
       }
       auto r = ca::folders(Socket(t), list);
       return r ? Ok(r->body()) : Error(r.error().message());
     }},
    {"decision",
     [](Tool&, const Value& req) -> std::string {
       std::optional<ca::View> v;
       // Any view that is not null is parsed from its raw JSON text. A null view stays unset.
       if (!req["view"].is_null()) v = ca::view(req["view"].raw());
       std::set<std::string> shown;
       for (const Value& id : req["shown"].items()) shown.insert(id.str());
       // The string checks on request and decision run only after view and shown have been read.
       // choice is optional text.
       if (!req["request"].is_string() || !req["decision"].is_string()) return Error("bad_request");
       return Text(
           ca::decision(v, shown, req["request"].str(), req["decision"].str(), OptText(req["choice"])));
     }},
    {"decide",
     [](Tool& t, const Value& req) -> std::string {
       if (!req["line"].is_string()) return Error("bad_request");
       return Text(ca::decide(Socket(t), req["line"].str()));
     }},
    {"parse_view",
     [](Tool&, const Value& req) -> std::string {
       auto line = Line(req);
       if (!line) return Error("bad_request");
       // The view is parsed and then written back, so the answer shows what ca::view accepted from
       // the decoded line.
       return Ok(ca::write_view(ca::view(*line)));
     }},
    {"machines",
     [](Tool&, const Value& req) -> std::string {
       auto line = Line(req);
       if (!line) return Error("bad_request");
       auto v = ca::view(*line);
       // Unlike parse_view, a view that ca::view rejects is answered as the error view_rejected.
       if (!v) return Error("view_rejected");
       return Ok(MachinesJson(ca::machines(*v)));
     }},
    {"name_key",
     [](Tool&, const Value& req) -> std::string {
       if (!req["text"].is_string()) return Error("bad_request");
       json::Writer w;
       w.begin_array();
       // Each number from name_key becomes one unsigned array element, in the same order.
       for (uint32_t n : ca::name_key(req["text"].str())) w.value(n);
       w.end_array();
       return Ok(w.text());
     }},
    {"picker_paths",
     [](Tool&, const Value& req) -> std::string {
       auto items = desktop::ParsePickedItems(req["items"].raw());
       if (!items) return Error("bad_request");
       json::Writer w;
       w.begin_array();
       for (const auto& item : *items) {
         // Items that to_path cannot map are skipped, so the answer can hold fewer paths than
         // there were items.
         if (auto p = ca::to_path(item)) w.value(*p);
       }
       w.end_array();
       return Ok(w.text());
     }},
    {"origins",
     [](Tool&, const Value&) -> std::string {
       // The origins come from ca::BuiltOrigins, so no tool option changes them.
       const ca::Origins& o = ca::BuiltOrigins();
       json::Writer w;
       w.begin_object();
       // Each key("console") line closes the nested object that the line before it opened, giving
       // {production:{api,console},staging:{api,console}}.
       w.key("production").begin_object().key("api").value(o.production_api);
       w.key("console").value(o.production_console).end_object();
       w.key("staging").begin_object().key("api").value(o.staging_api);
       w.key("console").value(o.staging_console).end_object();
       w.end_object();
       return Ok(w.text());
     }},
    {"console_link",
     [](Tool& t, const Value& req) -> std::string {
       bool github = false;
       // Only the string github sets the GitHub page. Every other non-null page is bad_request.
       if (req["page"].is_string() && req["page"].str() == "github") {
         github = true;
       } else if (!req["page"].is_null()) {
         return Error("bad_request");
       }
       auto link = ca::console_link(req["context"], OptText(req["binding"]), OptText(req["device_id"]),
                                    github, [](const std::string& id) -> Result<ca::Machine> {
                                      ca::Machine m;
                                      m.device_id = id;
                                      return m;
                                    });
       if (!link) return Error(link.error().message());
       platform::OpenerSettings s;
       // `--opener` replaces the opener program. `--opener-wait-ms=250` sets a wait of 250 ms,
       // read with std::stoll.
       if (auto it = t.options.find("opener"); it != t.options.end()) s.program = it->second;
       if (auto it = t.options.find("opener-wait-ms"); it != t.options.end()) {
         s.wait = std::chrono::milliseconds(std::stoll(it->second));
       }
       // The link is answered only after the opener reports success. Otherwise the answer is
       // help_unavailable.
       if (!platform::BrowserOpener(s).open(*link)) return Error("help_unavailable");
       return Ok(json::Quote(*link, false));
     }},
});

const RuntimeOps kCodeAgentOps({
    {"definition",
     [](Tool&, const Value& req) -> std::string {
       // All five fields must be strings before any of them is passed to ca::definition.
       for (const char* k : {"app", "daemon", "python", "config", "state"}) {
         if (!req[k].is_string()) return Error("bad_request");
       }
       return Text(ca::definition(req["app"].str(), req["daemon"].str(), req["python"].str(),
                                  req["config"].str(), req["state"].str()));
     }},
    {"write_agent",
     [](Tool& t, const Value& req) -> std::string {
       if (!req["text"].is_string()) return Error("bad_request");
       // Only the agent's path is used here: the text is written to that path.
       return Done(ca::write(MakeAgent(t).path, req["text"].str()));
     }},
    {"app_identity",
     [](Tool& t, const Value&) -> std::string { return Text(ca::app_identity_of(Executable(t))); }},
    {"ensure",
     [](Tool& t, const Value& req) -> std::string {
       if (!req["text"].is_string()) return Error("bad_request");
       // Unlike write_agent, ensure receives the whole agent, service manager included.
       return Done(ca::ensure(MakeAgent(t), req["text"].str()));
     }},
});

}  // namespace
}  // namespace vel::velmora::tool
