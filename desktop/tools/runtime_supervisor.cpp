// velmora-runtime's supervisor requests: the preferences record, the native driver's answers and the switch
// of remote access through the connector, against this HOME's companion folder (`--app=BUNDLE` places the
// application for the login item).
//
//   {"op":"preferences"} -> the stored choices             {"op":"set_preference","key":K,"value":B} -> the
//                                                          written choices
//   {"op":"driver","name":"login_status|login_off|code_status|require_idle"} -> its answer (null: none)
//   {"op":"set_remote_access","enabled":B,"expected_revision":N|null} -> the snapshot
//   {"op":"set_policy","binding":B,"revision":N,"mode":M,"folders":[...]} -> the policy answer; the
//       daemon's socket is this HOME's
//   {"op":"observe"} -> the published snapshot          {"op":"supervise","passes":N} -> the last error code
//       after N passes of restore and observe, or null
//   {"op":"pairing","requested":B} -> null or the code; the sign-in page goes to `--opener=PROG`
//       (`--opener-wait-ms=N`)
#include <memory>
#include <mutex>

#include "desktop/app/remote_access_native.h"
#include "desktop/code/code_client.h"
#include "desktop/connector/connector.h"
#include "desktop/connector/connector_requests.h"
#include "desktop/menu_bar/preferences.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/remote_access/remote_access_flow.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/base/file.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {
namespace {

namespace ra = remote_access;
using json::Value;

// Process-wide state for the supervisor requests. It holds the preferences record that Start opens
// and the native driver that Driver builds on first need. It is reached only through S().
struct State {
  std::unique_ptr<preferences::Preferences> prefs;
  // Guards the driver's construction in Driver, so it is built at most once. The opener options
  // read at that moment stay fixed for the rest of the tool's life.
  std::once_flag made;
  // The parts given to this driver point into prefs and into the Tool's setup and observer, so it
  // relies on all of them living as long as it does.
  std::unique_ptr<ra::NativeDriver> driver;
};

// A function-local static, so the state is built on first call and not during namespace-scope
// initialisation, when kSupervisorOps registers itself.
State& S() {
  static State s;
  return s;
}

// Registered as this group's starter, so it runs after Tool::start has set companion. The
// preference requests dereference prefs, and Driver hands its pointer to the driver, so it must
// have run before either.
void Start(Tool& t) {
  S().prefs = std::make_unique<preferences::Preferences>(JoinPath(t.companion, preferences::kFileName));
}

// The native driver over the tool's one remote-access state and one connector, as the application's; made on
// the first request that needs it, once every group of requests has started.
ra::NativeDriver& Driver(Tool& t) {
  auto& s = S();
  std::call_once(s.made, [&] {
    ra::NativeParts parts;
    parts.access = &tool_remote_access();
    parts.connector = &tool_connector();
    parts.setup = t.setup.get();
    parts.observer = t.observer.get();
    parts.preferences = s.prefs.get();
    parts.app = t.handle;
    parts.identifier = t.identifier;
    // The operations take the same connector, observer, setup and remote-access state that the
    // parts above point at, so the driver and its operations act on one shared state.
    parts.ops = ra::native_ops(tool_connector(), t.handle, *t.observer, *t.setup, tool_remote_access());
    platform::OpenerSettings opener;
    if (auto it = t.options.find("opener"); it != t.options.end()) opener.program = it->second;
    // The value is read as milliseconds: --opener-wait-ms=1500 gives a wait of 1500 ms. Without
    // the option, OpenerSettings keeps its own wait.
    if (auto it = t.options.find("opener-wait-ms"); it != t.options.end())
      opener.wait = std::chrono::milliseconds(std::stoll(it->second));
    parts.opener = platform::BrowserOpener(opener);
    s.driver = std::make_unique<ra::NativeDriver>(std::move(parts));
  });
  return *s.driver;
}

// Registers this group's requests and Start in the shared table when constructed. Because the
// first registration of a name stays, a name another group registered earlier keeps that group's
// handler.
const RuntimeOps kSupervisorOps(
    {
        {"preferences",
         [](Tool&, const Value&) { return Ok(preferences::encode(preferences::read(*S().prefs))); }},
        {"set_preference",
         [](Tool&, const Value& req) -> std::string {
           // A missing key, a non-string key and a key that parse_key rejects all end as nullopt,
           // so each gives bad_request on the next line.
           auto key = req["key"].is_string() ? preferences::parse_key(req["key"].str()) : std::nullopt;
           // The value must be a JSON boolean; the string "true" or the number 1 is refused.
           if (!key || !req["value"].is_bool()) return Error("bad_request");
           // On success the written choices are encoded as the answer; on failure the error's
           // message becomes the error code.
           auto w = preferences::set(*S().prefs, *key, req["value"].boolean());
           return w ? Ok(preferences::encode(*w)) : Error(w.error().message());
         }},
        {"driver",
         [](Tool& t, const Value& req) -> std::string {
           // The driver is built before the name is checked, so even a request with a bad name
           // triggers the one-time construction.
           auto& d = Driver(t);
           // A missing or non-string name becomes empty. That matches no case below and falls
           // through to bad_request.
           const std::string name = req["name"].is_string() ? req["name"].str() : "";
           auto ctx = Context::Background();
           if (name == "login_status") return Ok(json::Quote(d.login_status()));
           if (name == "login_off") return Ok(Bool(d.login_off()));
           // OptString gives null when the driver reports no status.
           if (name == "code_status") return Ok(OptString(d.code_status(ctx)));
           if (name == "require_idle") {
             auto r = d.require_idle();
             return r ? Ok("null") : Error(r.error().message());
           }
           return Error("bad_request");
         }},
        {"set_policy",
         [](Tool& t, const Value& req) -> std::string {
           // Uint yields nothing for a missing or non-integer revision. The revision is refused
           // together with the other malformed fields in the next check.
           auto revision = Uint(req["revision"]);
           if (!req["binding"].is_string() || !revision || !req["mode"].is_string() ||
               !req["folders"].is_array())
             return Error("bad_request");
           std::vector<std::string> folders;
           // The first folder entry that is not a string rejects the whole request before the
           // daemon's socket is looked up.
           for (const auto& f : req["folders"].items()) {
             if (!f.is_string()) return Error("bad_request");
             folders.push_back(f.str());
           }
           // The socket comes from this tool's HOME, never from the request.
           auto socket = code_agent::code_socket(t.home);
           if (!socket) return Error(socket.error().message());
           auto r =
               connector::set_policy(Context::Background(), tool_connector(), *socket, req["binding"].str(),
                                     *revision, req["mode"].str(), std::move(folders));
           if (!r) return Error(r.error().message());
           // When the connector's reply cannot be turned into sorted text, the answer is bad_reply
           // and not the connector's own error.
           auto text = connector::sorted_text(*r);
           return text ? Ok(*text) : Error("bad_reply");
         }},
        {"observe",
         [](Tool& t, const Value&) -> std::string {
           auto r = ra::observe(Context::Background(), tool_remote_access(), Driver(t));
           return r ? Ok(connection_state::encode(*r)) : Error(r.error().message());
         }},
        {"supervise",
         [](Tool& t, const Value& req) -> std::string {
           // A passes value of 0 is accepted. The loop then does nothing, and the answer is just
           // the current last error.
           auto passes = Uint(req["passes"]);
           if (!passes) return Error("bad_request");
           auto ctx = Context::Background();
           // Each pass runs restore, then observe, over the shared state. With passes=2 the order
           // is restore, observe, restore, observe. Observe's result is dropped, because only the
           // state's last error is answered.
           for (uint64_t i = 0; i < *passes; ++i) {
             ra::restore(ctx, tool_remote_access(), Driver(t));
             (void)ra::observe(ctx, tool_remote_access(), Driver(t));
           }
           auto last = tool_remote_access().last_error();
           // The second member of the last error is quoted into the answer; with no last error the
           // answer is null.
           return Ok(last ? json::Quote(last->second) : "null");
         }},
        {"pairing",
         [](Tool& t, const Value& req) -> std::string {
           if (!req["requested"].is_bool()) return Error("bad_request");
           // A successful pairing call answers null; a failure answers with its error message.
           auto r = Driver(t).pairing(Context::Background(), req["requested"].boolean());
           return r ? Ok("null") : Error(r.error().message());
         }},
        {"set_remote_access",
         [](Tool&, const Value& req) -> std::string {
           if (!req["enabled"].is_bool()) return Error("bad_request");
           // An absent or null expected_revision leaves this empty, and an integer sets it. For
           // example, 7 gives expected 7, while "7" or true gives bad_request.
           std::optional<uint64_t> expected;
           if (auto n = Uint(req["expected_revision"]))
             expected = *n;
           else if (!req["expected_revision"].absent() && !req["expected_revision"].is_null())
             return Error("bad_request");
           // Unlike the other remote-access requests, this one calls the connector directly and
           // never builds the native driver.
           auto r = connector::request_access(tool_connector(), tool_remote_access(),
                                              req["enabled"].boolean(), expected);
           return r ? Ok(connection_state::encode(*r)) : Error(r.error().message());
         }},
    },
    Start);

}  // namespace
}  // namespace vel::velmora::tool
