// velmora-runtime's sign-in requests: device sign-in, sign-out, completing sign-in and the completion task,
// over the tool's shared connector and remote-access state (so `hold_gate` of the connector group holds the
// same operation gate these steps try or wait for).
//
//   {"op":"start_device_sign_in"} -> the published snapshot, or a code
//   {"op":"connector_sign_out","binding":B,"session_id":S,"principal_id":P} -> the signed-out view, or a code
//   {"op":"finish_sign_out"} -> null or a code
//   {"op":"sign_out_step","name":"finish_sign_out_locked|recover_queued_sign_out_locked|
//                                  prepare_signed_out_login_locked"} -> null or a code (run under the gate)
//   {"op":"finish_sign_in"} -> bool or a code
//   {"op":"complete_sign_in"} -> bool or a code, over the current account view
//   {"op":"completion_pass"} -> null (one pass, its errors dropped)
//   {"op":"completion_task","period_ms":N?} -> null at once; the task runs on a thread of its own until the
//                                             tool ends
#include <memory>

#include "desktop/connector/connector.h"
#include "desktop/connector/connector_sign_in.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/base/tasks.h"
#include "lib/json/json.h"
#include "platform/opener.h"

// The login handoff and the remote-access requests come with the supervisor's modules; a build without them
// answers "sign_in_unavailable" for the steps that need them.
#if __has_include("desktop/connector/connector_login.h") && \
                  __has_include("desktop/connector/connector_requests.h")
#define VELMORA_TOOL_HANDOFF 1
#include "desktop/connector/connector_login.h"
#include "desktop/connector/connector_requests.h"
#endif

namespace vel::velmora::tool {
namespace {

namespace cn = connector;
namespace ra = remote_access;
namespace cs = connection_state;
using json::Value;

struct State {
  bool started = false;
  Canceler cancel;
  TaskGroup tasks;
  ~State() {
    cancel();
    tasks.join();
  }
};

State& S() {
  static State s;
  return s;
}

std::string Fail(const vel::Error& e) {
  return Error(e.message());
}

std::string Answer(const Result<Value>& r) {
  if (!r) return Fail(r.error());
  auto text = cn::sorted_text(*r);
  return text ? Ok(*text) : Error("bad_reply");
}

std::string Answer(const Result<void>& r) {
  return r ? Ok("null") : Fail(r.error());
}

std::string Answer(const Result<bool>& r) {
  return r ? Ok(Bool(*r)) : Fail(r.error());
}

// The connection view as the payload reports it, with its protocol, binding and server checked.
Result<Value> ConnectionView(const Context& ctx, const cn::Selection& selection) {
  auto view = tool_connector().call(ctx, selection, "connection", *json::Parse("{}"), true);
  if (!view) return fail(view.error());
  Value binding = (*view)["binding"];
  if (!(*view)["protocol"].is_number() || (*view)["protocol"].int64() != 1 || !binding.is_string() ||
      !runtime_bridge::is_hex64(binding.str()))
    return fail(vel::Error("connector_binding_changed"));
  if (auto server = cn::server((*view)["server"]); !server) return fail(server.error());
  return view;
}

cn::SignInSteps Steps(Tool& t) {
  cn::SignInSteps steps;
  Tool* tool = &t;
  steps.settle = [tool](const Context& ctx) {
    tool->setup->settle(ctx, *tool->observer, tool->settle_limit);
  };
  // The native driver's check, from the parts this tool has (no update coordinator runs here).
  steps.require_idle = [tool]() -> Result<void> {
    if (tool->setup->connection_pending()) return fail(vel::Error("runtime_setup_pending"));
    return tool->setup->require_idle();
  };
  // What observation publishes is the supervisor's; the tool answers the snapshot published last.
  steps.observe = [](const Context&) -> Result<cs::Snapshot> {
    auto snap = tool_remote_access().published().current();
    if (!snap) return fail(vel::Error("remote_access_unavailable"));
    return std::move(*snap);
  };
  steps.connection_view = ConnectionView;
  auto opener = std::make_shared<platform::BrowserOpener>();
#ifdef VELMORA_TOOL_HANDOFF
  steps.request_access = [](bool enabled, std::optional<uint64_t> expected) {
    return cn::request_access(tool_connector(), tool_remote_access(), enabled, expected);
  };
  steps.login_handoff_locked = [](const Context& ctx, cn::Selection& working, uint64_t revision,
                                  const Value& context) {
    return cn::login_handoff_locked(ctx, tool_connector(), working, tool_remote_access(), revision, context);
  };
  steps.open_login_url = [opener](const Context&, const std::string& address) {
    return cn::open_login_url(*opener, address);
  };
  steps.remember_login = [](const Value& reply) { return cn::remember_login(tool_connector(), reply); };
  steps.verify_login_context = [](const cn::Selection& working, uint64_t revision) {
    return cn::verify_login_context(tool_connector(), working, tool_remote_access(), revision);
  };
#else
  auto unavailable = [](auto&&...) -> Result<void> { return fail(vel::Error("sign_in_unavailable")); };
  steps.request_access = [](bool, std::optional<uint64_t>) -> Result<cs::Snapshot> {
    return fail(vel::Error("sign_in_unavailable"));
  };
  steps.login_handoff_locked = [](const Context&, cn::Selection&, uint64_t,
                                  const Value&) -> Result<std::optional<std::string> > {
    return fail(vel::Error("sign_in_unavailable"));
  };
  steps.open_login_url = unavailable;
  steps.remember_login = unavailable;
  steps.verify_login_context = unavailable;
  (void)opener;
#endif
  return steps;
}

const RuntimeOps kSignInOps({
    {"start_device_sign_in",
     [](Tool& t, const Value&) -> std::string {
       auto r = cn::sign_in(Context::Background(), tool_connector(), tool_remote_access(), Steps(t));
       return r ? Ok(cs::encode(*r)) : Fail(r.error());
     }},
    {"sign_in_steps",
     [](Tool&, const Value&) -> std::string {
#ifdef VELMORA_TOOL_HANDOFF
       return Ok("true");
#else
       return Ok("false");
#endif
     }},
    {"connector_sign_out",
     [](Tool&, const Value& req) -> std::string {
       Value b = req["binding"], s = req["session_id"], p = req["principal_id"];
       if (!b.is_string() || !s.is_string() || !p.is_string()) return Error("bad_request");
       return Answer(cn::request_sign_out(tool_connector(), tool_remote_access(), b.str(), s.str(), p.str()));
     }},
    {"finish_sign_out",
     [](Tool&, const Value&) -> std::string {
       return Answer(cn::finish_sign_out(Context::Background(), tool_connector()));
     }},
    {"sign_out_step",
     [](Tool&, const Value& req) -> std::string {
       std::string name = req["name"].is_string() ? req["name"].str() : "";
       auto& c = tool_connector();
       auto ctx = Context::Background();
       auto permit = c.operation_gate.acquire(ctx);
       if (!permit) return Fail(permit.error());
       if (name == "finish_sign_out_locked") return Answer(cn::finish_sign_out_locked(ctx, c));
       if (name == "recover_queued_sign_out_locked")
         return Answer(cn::recover_queued_sign_out_locked(ctx, c));
       if (name == "prepare_signed_out_login_locked")
         return Answer(cn::prepare_signed_out_login_locked(ctx, c));
       return Error("bad_request");
     }},
    {"finish_sign_in",
     [](Tool& t, const Value&) -> std::string {
       return Answer(
           cn::finish_sign_in(Context::Background(), tool_connector(), tool_remote_access(), Steps(t)));
     }},
    {"complete_sign_in",
     [](Tool&, const Value&) -> std::string {
       auto& c = tool_connector();
       auto stored = c.selected();
       if (!stored) return Fail(stored.error());
       if (!*stored) return Error("connector_not_selected");
       auto view = c.account_view(Context::Background(), **stored);
       if (!view) return Fail(view.error());
       return Answer(cn::complete_sign_in(c, *view, tool_remote_access()));
     }},
    {"completion_pass",
     [](Tool& t, const Value&) -> std::string {
       cn::completion_pass(Context::Background(), tool_connector(), tool_remote_access(), Steps(t));
       return Ok("null");
     }},
    {"completion_task",
     [](Tool& t, const Value& req) -> std::string {
       Duration period = cn::kCompletionPeriod;
       if (!req["period_ms"].absent()) {
         auto ms = Uint(req["period_ms"]);
         if (!ms) return Error("bad_request");
         period = std::chrono::milliseconds(*ms);
       }
       auto& s = S();
       if (s.started) return Error("task_running");
       auto [ctx, cancel] = WithCancel(Context::Background());
       s.cancel = cancel;
       s.started = true;
       cn::start_completion_task(s.tasks, ctx, tool_connector(), tool_remote_access(), Steps(t), period);
       return Ok("null");
     }},
});

}  // namespace
}  // namespace vel::velmora::tool
