// velmora-runtime's menu-bar requests: the status menu drawn from given inputs, the menu-bar glyphs, the
// title-bar geometry and the account-picture download.
//
//   {"op":"menu_render","inputs":{now_ms, snapshot, account {last_snapshot, observed_at, avatar_b64},
//        code_view, online, update_view, attention, flags {dashboard_available, update_busy, menu_open}},
//        "reset":B}
//       -> the drawn menu as the test control's "menu" answers it (without "app" entries, "open" false),
//          plus "pending_icon"; the keys of one pass are kept for the next (reset: start from the built menu)
//   {"op":"menu_glyphs"} -> {plain_b64, badged_b64}
//   {"op":"title_layout","height":H,"spacing":D,"button_height":B,"full_screen":F}
//       -> {container:[y,height], origins:[[x,y]…]} or null
//   {"op":"fetch_avatar","url":U} -> {length, sha256} or the error code
#include "desktop/code/code_view.h"
#include "desktop/menu_bar/status_menu.h"
#include "desktop/menu_bar/tray_state.h"
#include "desktop/menu_bar/window_chrome.h"
#include "desktop/remote_access/connection_state.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace vel::velmora::tool {

namespace {

namespace cs = connection_state;
namespace sm = status_menu;
using json::Value;

std::optional<sm::Drawn>& Kept() {
  static std::optional<sm::Drawn> drawn;
  return drawn;
}

std::optional<std::string> OptionalText(const Value& v) {
  if (v.is_string()) return v.str();
  return std::nullopt;
}

// A published snapshot in the form the interface receives it.
std::optional<cs::Snapshot> SnapshotArg(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  cs::Snapshot snap;
  cs::Status& s = snap.status;
  if (v["enabled"].is_bool()) s.enabled = v["enabled"].boolean();
  s.revision = Uint(v["revision"]);
  auto state = v["state"].is_string() ? cs::parse_state(v["state"].str()) : std::nullopt;
  s.state = state.value_or(cs::State::kOff);
  s.connected = v["connected"].is_bool() && v["connected"].boolean();
  s.admission_blocked = v["admission_blocked"].is_bool() && v["admission_blocked"].boolean();
  s.connector_stopped = v["connector_stopped"].is_bool() && v["connector_stopped"].boolean();
  s.next_action = OptionalText(v["next_action"]);
  s.error = OptionalText(v["error"]);
  s.operation_id = OptionalText(v["operation_id"]);
  s.observed_at_ms = Uint(v["observed_at_ms"]).value_or(0);
  snap.sequence = Uint(v["sequence"]).value_or(1);
  return snap;
}

std::string Render(Tool&, const Value& req) {
  Value in = req["inputs"];
  sm::Inputs inputs;
  inputs.now_ms = Uint(in["now_ms"]).value_or(0);
  inputs.snapshot = SnapshotArg(in["snapshot"]);
  Value account = in["account"];
  if (account.is_object()) {
    // A copy of the snapshot's own text, so the account outlives this request's document.
    if (!account["last_snapshot"].absent()) {
      auto doc = json::Parse(account["last_snapshot"].raw());
      if (doc) inputs.account.last_snapshot = *doc;
    }
    inputs.account.observed_at = Uint(account["observed_at"]).value_or(0);
    if (account["avatar_b64"].is_string()) {
      auto bytes = crypto::Base64Decode(account["avatar_b64"].str());
      if (!bytes) return Error("avatar_b64 is not base64");
      inputs.account.avatar_bytes = *bytes;
    }
  }
  if (in["code_view"].is_object()) {
    auto v = code_agent::view(std::string(in["code_view"].raw()) + "\n");
    if (!v) return Error("code_view is not a view the daemon could send");
    inputs.code_view = std::move(*v);
  }
  if (in["online"].is_bool()) inputs.online = in["online"].boolean();
  if (in["update_view"].is_object()) {
    updates::UpdateView u;
    u.state = in["update_view"]["state"].str();
    u.version = OptionalText(in["update_view"]["version"]);
    inputs.update_view = u;
  }
  inputs.attention = in["attention"].is_bool() && in["attention"].boolean();
  Value flags = in["flags"];
  auto flag = [&](const char* name) { return flags[name].is_bool() && flags[name].boolean(); };
  inputs.flags = {flag("dashboard_available"), flag("update_busy"), flag("menu_open")};

  auto& kept = Kept();
  if (!kept || (req["reset"].is_bool() && req["reset"].boolean())) kept = sm::built();
  sm::Pass pass = sm::render(inputs, *kept);
  // The icon is set at once here (no menu-bar item to refuse it), so its key is committed.
  if (pass.pending_icon) pass.drawn.keys.icon = *pass.pending_icon;
  kept = pass.drawn;
  std::string body = sm::model_json(pass.drawn.model, desktop::Menu{}, false);
  body.pop_back();
  body += ",\"pending_icon\":" + Bool(pass.pending_icon.has_value());
  body += ",\"avatar_changed\":" + Bool(pass.avatar_changed) + "}";
  return Ok(body);
}

std::string Glyphs(Tool&, const Value&) {
  return Ok("{\"plain_b64\":" + json::Quote(crypto::Base64Encode(sm::plain_glyph())) +
            ",\"badged_b64\":" + json::Quote(crypto::Base64Encode(sm::badged_glyph())) + "}");
}

std::string TitleLayout(Tool&, const Value& req) {
  auto number = [&](const char* name) { return req[name].float64().value_or(0); };
  auto l = window_chrome::layout(number("height"), number("spacing"), number("button_height"),
                                 req["full_screen"].is_bool() && req["full_screen"].boolean());
  if (!l) return Ok("null");
  json::Writer w;
  w.begin_object();
  w.key("container").begin_array().value(l->container_y).value(l->container_height).end_array();
  w.key("origins").begin_array();
  for (auto [x, y] : l->origins) w.begin_array().value(x).value(y).end_array();
  w.end_array();
  w.end_object();
  return Ok(w.text());
}

std::string FetchAvatar(Tool&, const Value& req) {
  auto bytes = tray::fetch_avatar(Context::Background(), req["url"].str());
  if (!bytes) return Error(bytes.error().message());
  return Ok("{\"length\":" + std::to_string(bytes->size()) +
            ",\"sha256\":" + json::Quote(crypto::HexEncode(crypto::Sha256(*bytes))) + "}");
}

const RuntimeOps kMenuOps({
    {"menu_render", Render},
    {"menu_glyphs", Glyphs},
    {"title_layout", TitleLayout},
    {"fetch_avatar", FetchAvatar},
});

}  // namespace

}  // namespace vel::velmora::tool
