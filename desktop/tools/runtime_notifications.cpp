// velmora-runtime's notification requests: the notification state as the application holds it, over the
// recording centre (default) or the desktop's notification server through libnotify. The tool runs from a
// bundle when it was given --app; otherwise it has no centre, as the application run from a bare executable.
//
// Options: --notifier=record|libnotify
//
//   {"op":"post","notice":{"kind":"offline"|"back_online"|"update_ready"|"activity","version"?,
//                          "identifier"?,"title"?,"body"?}}   (answers when the post has ended)
//   {"op":"observe_connection","principal":S|null,"enabled":B,"connected":B,"now_ms":N}
//   {"op":"observe_github","notices":[GithubNotice...]}
//   {"op":"authorization"} -> "authorized" | "denied" | "not_determined"
//   {"op":"turn_on"} -> bool
//   {"op":"delivered"} -> [{identifier, title, body}] of the recording centre, in order, once no posting
//                         task runs
#include <memory>
#include <mutex>

#include "desktop/menu_bar/notifications.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {

namespace {

namespace nt = notifications;
using json::Value;

struct NoticeState {
  std::once_flag once;
  std::shared_ptr<nt::RecordingCentre> recording;
  std::unique_ptr<nt::Notifications> notifications;
};

NoticeState& NState() {
  static NoticeState s;
  return s;
}

std::optional<nt::Notice> NoticeArg(const Value& v) {
  if (!v.is_object() || !v["kind"].is_string()) return std::nullopt;
  std::string kind = v["kind"].str();
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!v[name].is_string()) return std::nullopt;
    return v[name].str();
  };
  if (kind == "offline") return nt::Notice::Offline();
  if (kind == "back_online") return nt::Notice::BackOnline();
  if (kind == "update_ready") {
    auto version = text("version");
    if (!version) return std::nullopt;
    return nt::Notice::UpdateReady(*version);
  }
  if (kind == "activity") {
    auto id = text("identifier"), title = text("title"), body = text("body");
    if (!id || !title || !body) return std::nullopt;
    return nt::Notice::Activity(*id, *title, *body);
  }
  return std::nullopt;
}

const RuntimeOps kNotificationOps({
    {"post",
     [](Tool& t, const Value& req) -> std::string {
       auto notice = NoticeArg(req["notice"]);
       if (!notice) return Error("bad_request");
       Notices(t).post(Context::Background(), *notice);
       return Ok("null");
     }},
    {"observe_connection",
     [](Tool& t, const Value& req) -> std::string {
       auto now = Uint(req["now_ms"]);
       Value p = req["principal"];
       if (!now || !req["enabled"].is_bool() || !req["connected"].is_bool() ||
           !(p.is_string() || p.is_null()))
         return Error("bad_request");
       std::optional<std::string> principal;
       if (p.is_string()) principal = p.str();
       Notices(t).observe_connection(principal, req["enabled"].boolean(), req["connected"].boolean(), *now);
       return Ok("null");
     }},
    {"observe_github",
     [](Tool& t, const Value& req) -> std::string {
       if (!req["notices"].is_array()) return Error("bad_request");
       auto github = json::Parse("{\"requests\":[],\"notices\":" + std::string(req["notices"].raw()) + "}");
       if (!github) return Error("bad_request");
       auto part = code_agent::lenient(*github);
       if (!part) return Error("bad_request");
       Notices(t).observe_github(part->notices);
       return Ok("null");
     }},
    {"authorization",
     [](Tool& t, const Value&) -> std::string {
       return Ok(json::Quote(Notices(t).authorization(Context::Background())));
     }},
    {"turn_on",
     [](Tool& t, const Value&) -> std::string {
       return Ok(Bool(Notices(t).turn_on(Context::Background())));
     }},
    {"delivered",
     [](Tool& t, const Value&) -> std::string {
       auto& n = Notices(t);
       if (!NState().recording) return Error("notifier_not_recording");
       n.settle(Context::Background());
       std::string out = "[";
       for (const auto& s : NState().recording->delivered()) {
         if (out.size() > 1) out += ",";
         out += "{\"identifier\":" + json::Quote(s.identifier) + ",\"title\":" + json::Quote(s.title) +
                ",\"body\":" + json::Quote(s.body) + "}";
       }
       return Ok(out + "]");
     }},
});

}  // namespace

notifications::Notifications& Notices(Tool& t) {
  auto& s = NState();
  std::call_once(s.once, [&] {
    std::string kind = "record";
    if (auto it = t.options.find("notifier"); it != t.options.end()) kind = it->second;
    std::shared_ptr<nt::Centre> centre;
    if (kind == "libnotify") {
      centre = nt::libnotify_centre("Velmora");
    } else {
      s.recording = std::make_shared<nt::RecordingCentre>();
      centre = s.recording;
    }
    // Only a process running from a bundle has a centre.
    if (!t.app) centre.reset();
    s.notifications = std::make_unique<nt::Notifications>(centre, [] { return nt::Gates{}; });
  });
  return *s.notifications;
}

}  // namespace vel::velmora::tool
