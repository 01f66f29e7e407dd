// velmora-runtime's update requests: the release policy, the signature and archive checks, the update
// coordinator over this HOME's companion/updates.json, the check with its download, and the install of a
// verified archive over the bundle given with --app.
//
// Options: --update-config=FILE (JSON {"updater":…,"velmoraUpdater":…} in place of the built-in blocks),
// --version=V (the running version; default the build's).
//
//   {"op":"policy"} -> null | code        {"op":"admits_version","offered":V}
//   {"op":"admits_download","url":U}
//   {"op":"build"} -> {version, commit, target, identifier}
//   {"op":"verify_signature","path":P,"signature":S,"version":V} {"op":"verify_download","path":P,"offer":O}
//   {"op":"check","forced":B,"wait":B} -> UpdateView    {"op":"update_settle"}    {"op":"view"} -> UpdateView
//   {"op":"snapshot"} -> Snapshot with continuation and recovery_message
//   {"op":"install_bundle"} -> {"restart":EXE} | code   (the verified archive put in place of --app's bundle)
//   {"op":"admit_automatic","choices":{...},"daemon_busy":B,"setup_idle":B,"transition":B,"now":N} -> bool
//   {"op":"install","automatic":B} -> snapshot | code; on success {"restart":EXE}, then the tool exits 0
//   {"op":"resume_update"} -> snapshot | code
//   {"op":"poller_step","interval_ms":N,"floor_ms":N} -> {"busy":B,"snapshot":snapshot}  (floor 15 s unless
//   given)
//   {"op":"automatic_pass"} -> snapshot
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "desktop/app/app_context.h"
#include "desktop/code/code_client.h"
#include "desktop/menu_bar/notifications.h"
#include "desktop/menu_bar/preferences.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/tools/runtime_tool.h"
#include "desktop/updates/update_archive.h"
#include "desktop/updates/update_install.h"
#include "desktop/updates/update_policy.h"
#include "desktop/updates/update_signature.h"
#include "desktop/updates/updates.h"
#include "lib/base/file.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {

namespace {

using json::Value;

// Process-wide state of the update requests. It holds the host the coordinator is built over, the
// coordinator itself, and the JSON of every view the coordinator emits, appended under mu.
struct UpdateState {
  updates::Host host;
  std::unique_ptr<updates::Updates> updates;
  std::mutex mu;
  std::vector<std::string> emitted;
};

UpdateState& State() {
  static UpdateState s;
  return s;
}

// A failure still gives an ok answer, with the quoted error message as its value. Callers
// therefore tell success (null) from a refusal (a code string) inside ok.
std::string VoidAnswer(const Result<void>& r) {
  return r ? Ok("null") : Ok(json::Quote(r.error().message()));
}

// Registered as this group's starter. It builds the host from the generated context, lets
// --version and --update-config override parts of it, and makes the coordinator over
// companion/updates.json only after every host field is set.
void Start(Tool& t) {
  // The notification state first: it outlives the coordinator, whose download posts to it.
  auto* notices = &Notices(t);
  auto& s = State();
  auto config = GenerateContext();
  s.host.config.identifier = config.identifier;
  s.host.config.plugins = config.plugins;
  s.host.running_version = config.version;
  // --version replaces only the running version; the identifier and plugins keep their generated
  // values.
  if (auto it = t.options.find("version"); it != t.options.end()) s.host.running_version = it->second;
  // Both blocks are erased first. A file lacking one block therefore leaves it absent rather than
  // built-in, and an unreadable, unparsable or non-object file leaves both absent.
  if (auto it = t.options.find("update-config"); it != t.options.end()) {
    std::ifstream in(it->second);
    std::stringstream text;
    text << in.rdbuf();
    s.host.config.plugins.erase("updater");
    s.host.config.plugins.erase("velmoraUpdater");
    auto v = json::Parse(text.str());
    if (v && v->is_object()) {
      // Only entries named updater or velmoraUpdater are copied, each as its raw JSON; any other
      // key in the file is ignored.
      for (const auto& e : v->entries()) {
        if (e.name() == "updater" || e.name() == "velmoraUpdater")
          s.host.config.plugins[e.name()] = e.value().raw();
      }
    }
  }
  s.host.blocking = t.blocking.get();
  // The person's update choices: this HOME's preferences file, read whenever they are needed.
  s.host.choices = [path = JoinPath(t.companion, preferences::kFileName)] {
    preferences::Preferences prefs(path);
    const auto c = preferences::read(prefs);
    return updates::Choices{c.notify_updates, c.auto_check_updates, c.auto_install_updates};
  };
  s.host.post_ready = [notices](const std::string& version) {
    notices->post_later(notifications::Notice::UpdateReady(version));
  };
  // s is a function-local static, so the captured reference stays valid. The lock makes emits from
  // different threads append one at a time.
  s.host.emit = [&s](const updates::UpdateView& v) {
    std::lock_guard lk(s.mu);
    s.emitted.push_back(v.json());
  };
  s.updates = std::make_unique<updates::Updates>(JoinPath(t.companion, "updates.json"), s.host);
}

Fd OpenPath(const Value& req) {
  // A missing or non-string path gives an empty Fd, and so does a path open_regular refuses, such
  // as one that is not a regular file. Callers treat both as bad_request.
  return req["path"].is_string() ? updates::open_regular(req["path"].str()) : Fd();
}

// The offer is checked by parsing it as a record's offer field: {"version":…} becomes
// {"offer":{"version":…}}. A value that cannot be compacted, or a record without an offer, gives
// bad_request.
Result<updates::Offer> OfferOf(const Value& v) {
  auto text = json::Compact(v.raw());
  if (!text) return fail(Error("bad_request"));
  auto r = updates::parse_record("{\"offer\":" + *text + "}");
  if (!r || !r->offer) return fail(Error("bad_request"));
  return *r->offer;
}

std::string SnapshotAnswer(const updates::Snapshot& s) {
  // The closing brace is dropped so that two fields can be appended. For example, {"a":1} becomes
  // {"a":1,"continuation":null,"recovery_message":"…"}. This relies on json() ending with '}'.
  std::string j = s.json();
  j.pop_back();
  auto c = s.continuation();
  return j + ",\"continuation\":" + OptString(c) +
         ",\"recovery_message\":" + json::Quote(s.recovery_message()) + "}";
}

// The install and the continuation over the tool's states; the bundle is --app's. The restart answers the
// request with the executable it would start and ends the tool with status 0.
updates::Services ToolServices(Tool& t) {
  updates::Services s;
  s.updates = State().updates.get();
  s.setup = t.setup.get();
  s.observer = t.observer.get();
  s.connector = &tool_connector();
  s.remote = &tool_remote_access();
  s.app = t.handle;
  // Copies t.app when the services are built; without --app, asking for the bundle fails with
  // desktop_update_unverified.
  s.bundle = [app = t.app]() -> Result<std::string> {
    if (!app) return fail("desktop_update_unverified");
    return *app;
  };
  // The answer is written as one full line and flushed before _Exit, which flushes no stdio
  // buffers and runs no destructors. This way the requester still receives it, and the tool ends
  // with status 0.
  s.restart = [](const std::string& executable) {
    std::string answer = Ok("{\"restart\":" + json::Quote(executable) + "}");
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::_Exit(0);
  };
  // A socket that cannot be resolved is an error, not "not busy"; otherwise busy is the daemon
  // status's in_use.
  s.daemon_busy = [home = t.home]() -> Result<bool> {
    auto socket = code_agent::code_socket(home);
    if (!socket) return fail(socket.error());
    return code_agent::status(*socket).in_use;
  };
  return s;
}

std::string SnapshotResult(const Result<updates::Snapshot>& r) {
  return r ? Ok(SnapshotAnswer(*r)) : Error(r.error().message());
}

const RuntimeOps kUpdateOps(
    {
        {"policy",
         [](Tool&, const Value&) -> std::string {
           // The policy is rebuilt from the config on each request, so --update-config applies. A
           // build failure answers ok with the quoted message rather than an error.
           auto p = update_policy::Policy::from_config(State().host.config);
           return p ? Ok("null") : Ok(json::Quote(p.error().message()));
         }},
        {"admits_version",
         [](Tool&, const Value& req) -> std::string {
           // Unlike the policy request, a policy that fails to build is an error answer here. The
           // offer is compared with the running version, which --version may have set.
           auto p = update_policy::Policy::from_config(State().host.config);
           if (!p) return Error(p.error().message());
           if (!req["offered"].is_string()) return Error("bad_request");
           return VoidAnswer(
               update_policy::admits_version(*p, State().host.running_version, req["offered"].str()));
         }},
        {"admits_download",
         [](Tool&, const Value& req) -> std::string {
           auto p = update_policy::Policy::from_config(State().host.config);
           if (!p) return Error(p.error().message());
           if (!req["url"].is_string()) return Error("bad_request");
           return VoidAnswer(update_policy::admits_download(*p, req["url"].str()));
         }},
        {"build",
         [](Tool& t, const Value&) -> std::string {
           // The version comes from the host, so it reflects --version; the identifier is the
           // tool's.
           return Ok("{\"version\":" + json::Quote(State().host.running_version) +
                     ",\"commit\":" + json::Quote(std::string(updates::build_commit())) + ",\"target\":" +
                     json::Quote(updater::kTarget) + ",\"identifier\":" + json::Quote(t.identifier) + "}");
         }},
        // Both checks stream the file, as a stored archive is checked without holding it whole.
        {"verify_signature",
         [](Tool&, const Value& req) -> std::string {
           // The policy's public key checks the signature, and the read is bounded by
           // kArchiveLimit.
           Fd f = OpenPath(req);
           if (!f || !req["signature"].is_string() || !req["version"].is_string())
             return Error("bad_request");
           auto p = update_policy::Policy::from_config(State().host.config);
           if (!p) return Error(p.error().message());
           return VoidAnswer(update_signature::verify_fd(f.get(), req["signature"].str(), p->updater.pubkey,
                                                         req["version"].str(), updates::kArchiveLimit));
         }},
        {"verify_download",
         [](Tool&, const Value& req) -> std::string {
           Fd f = OpenPath(req);
           // Both the file and the offer are checked before anything is verified; either one
           // failing gives bad_request.
           auto offer = OfferOf(req["offer"]);
           if (!f || !offer) return Error("bad_request");
           return VoidAnswer(updates::verify_download_fd(f.get(), *offer));
         }},
        {"check",
         [](Tool&, const Value& req) -> std::string {
           auto& u = *State().updates;
           // forced, and wait on the line below, count only when given as the boolean true.
           bool forced = req["forced"].is_bool() && req["forced"].boolean();
           auto ctx = Context::Background();
           bool started = u.check(ctx, forced);
           // The settle is awaited only when check started work and wait was asked for. Either
           // way, the answer is the current view.
           if (started && req["wait"].is_bool() && req["wait"].boolean()) u.settle(ctx);
           return Ok(u.view(update_policy::configured(State().host.config)).json());
         }},
        {"update_settle",
         [](Tool&, const Value&) -> std::string {
           State().updates->settle(Context::Background());
           return Ok("null");
         }},
        {"view",
         [](Tool&, const Value&) -> std::string {
           return Ok(State().updates->view(update_policy::configured(State().host.config)).json());
         }},
        {"snapshot",
         [](Tool&, const Value&) -> std::string { return Ok(SnapshotAnswer(State().updates->snapshot())); }},
        {"require_idle",
         [](Tool&, const Value&) -> std::string { return VoidAnswer(State().updates->require_idle()); }},
        {"install_bundle",
         [](Tool& t, const Value&) -> std::string {
           auto& u = *State().updates;
           if (!t.app) return Error("bad_request");
           auto p = update_policy::Policy::from_config(State().host.config);
           if (!p) return Error(p.error().message());
           // A permit that cannot be taken right away answers update_busy instead of waiting.
           auto permit = u.gate().try_acquire();
           if (!permit) return Error("update_busy");
           auto record = u.record();
           // The stored record must carry an offer and be marked ready; otherwise there is nothing
           // to install.
           if (!record.offer || !record.ready) return Error("update_not_ready");
           // The stored archive is verified again against the record, its offer and the policy key
           // before installing. A failure discards the download and answers with the error.
           auto bytes = updates::verified_archive(u.archive(), record, *record.offer, p->updater.pubkey);
           if (!bytes) {
             u.discard();
             return Error(bytes.error().message());
           }
           auto installed = updates::install_bundle(*bytes, *t.app);
           ::unlink(u.archive().c_str());
           if (!installed) return Error(installed.error().message());
           // Only names the executable inside the new bundle; unlike install, this request does
           // not end the tool.
           return Ok("{\"restart\":" + json::Quote(*t.app + "/Contents/MacOS/Velmora") + "}");
         }},
        {"install",
         [](Tool& t, const Value& req) -> std::string {
           // automatic is false unless given as the boolean true. Fresh services are built for
           // each request.
           bool automatic = req["automatic"].is_bool() && req["automatic"].boolean();
           return SnapshotResult(updates::install_update(Context::Background(), ToolServices(t), automatic));
         }},
        {"resume_update",
         [](Tool& t, const Value&) -> std::string {
           return SnapshotResult(updates::resume_update(Context::Background(), ToolServices(t)));
         }},
        {"poller_step",
         [](Tool& t, const Value& req) -> std::string {
           // interval_ms is required, while floor_ms falls back to 15000. For example, interval_ms
           // 60000 alone gives a 60 s interval with a 15 s floor.
           auto interval = Uint(req["interval_ms"]);
           if (!interval) return Error("bad_request");
           uint64_t floor = Uint(req["floor_ms"]).value_or(15000);
           bool busy =
               updates::poller_step(Context::Background(), ToolServices(t),
                                    std::chrono::milliseconds(*interval), std::chrono::milliseconds(floor));
           // The snapshot is read after the step, so it reflects what the step did.
           return Ok("{\"busy\":" + Bool(busy) +
                     ",\"snapshot\":" + SnapshotAnswer(State().updates->snapshot()) + "}");
         }},
        {"automatic_pass",
         [](Tool& t, const Value&) -> std::string {
           // The pass's own outcome is not answered; the answer is the snapshot taken after it.
           updates::automatic_pass(Context::Background(), ToolServices(t));
           return Ok(SnapshotAnswer(State().updates->snapshot()));
         }},
        {"admit_automatic",
         [](Tool&, const Value& req) -> std::string {
           // The choices start from their defaults, and only boolean values override them. For
           // example, {"auto_check_updates":true} changes just that field, and notify_updates is
           // never read from the request.
           updates::Choices c;
           Value ch = req["choices"];
           if (ch["auto_check_updates"].is_bool()) c.auto_check_updates = ch["auto_check_updates"].boolean();
           if (ch["auto_install_updates"].is_bool())
             c.auto_install_updates = ch["auto_install_updates"].boolean();
           auto now = Uint(req["now"]);
           // now must be an integer, or the request is bad_request.
           if (!now) return Error("bad_request");
           return Ok(Bool(State().updates->admit_automatic(c, req["daemon_busy"].boolean(),
                                                           req["setup_idle"].boolean(),
                                                           req["transition"].boolean(), *now)));
         }},
    },
    Start);

}  // namespace
}  // namespace vel::velmora::tool
