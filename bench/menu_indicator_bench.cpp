// The subject of bench/menu_indicator.sh: the status menu of an account with N machines drawn by the
// Ayatana indicator backend. Each line "flip" on standard input turns the middle machine offline or back
// online and draws the menu again (the application's render and the backend's in-place update); "ready"
// is printed once the first menu is drawn.
//   menu-indicator-bench N ICON_DIR
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "desktop/code/code_view.h"
#include "desktop/menu_bar/status_menu.h"
#include "platform/desktop/ayatana/ayatana.h"

using namespace vel;
using namespace vel::velmora;

namespace {

// One fixed clock time serves as the render's now and as every observation time, so each pass sees
// the same ages and only the flipped machine changes the menu.
constexpr uint64_t kNow = 1'700'000'000'000;

// State shared by main, Draw and OnInput through the watch's user pointer; drawn holds what was
// last pushed to the backend, so the next render is diffed against it.
struct Subject {
  std::shared_ptr<desktop::MenuBackend> menus;
  status_menu::Drawn drawn = status_menu::built();
  status_menu::Inputs in;
  size_t middle = 0;
};

// Device 0 is "dev_me", matching the account's own device_id. Only the device at index offline is
// offline, so an out-of-range index such as n leaves all online: ViewLine(3, 3) gives dev_me,
// dev_1 and dev_2, all online.
std::string ViewLine(size_t n, size_t offline) {
  std::string devices;
  for (size_t i = 0; i < n; ++i) {
    if (i) devices += ",";
    std::string id = i == 0 ? "dev_me" : "dev_" + std::to_string(i);
    devices += "{\"device_id\":\"" + id + "\",\"name\":\"machine " + std::to_string(i) +
               "\",\"mode\":\"workspace\",\"state\":\"" + (i == offline ? "offline" : "online") +
               "\",\"last_seen_at\":5,\"core_version\":null,\"alias\":\"m" + std::to_string(i) + "\"}";
  }
  return "{\"live\":true,\"device_id\":\"dev_me\",\"account\":{\"principal_id\":\"p1\",\"login\":\"ada\"},"
         "\"policy\":{\"revision\":3,\"mode\":\"workspace\",\"folders\":[\"/w\"]},\"devices\":[" +
         devices + "],\"github\":null}\n";
}

// Sends the backend only what changed since the last pass: the header when it differs, and the
// item list when the items differ.
void Draw(Subject& s) {
  status_menu::Pass pass = status_menu::render(s.in, s.drawn);
  if (pass.drawn.model.header != s.drawn.model.header || s.drawn.keys.icon.first == 2) {
    const auto& h = pass.drawn.model.header;
    (void)s.menus->set_tray_header("companion", {.title = "Velmora",
                                                 .status = h.status,
                                                 .switch_label = "Velmora connection",
                                                 .switch_enabled = h.enabled,
                                                 .switch_on = h.value});
  }
  if (pass.drawn.model.items != s.drawn.model.items)
    (void)s.menus->update_tray("companion", desktop::Menu{pass.drawn.model.items});
  // The pending icon is folded into the keys before drawn is replaced, so the next render treats
  // it as already drawn.
  if (pass.pending_icon) pass.drawn.keys.icon = *pass.pending_icon;
  s.drawn = std::move(pass.drawn);
}

// Any line toggles the machine; its text is never checked. A status other than normal (end of
// input, error or again) quits the main loop, and returning FALSE drops the watch.
gboolean OnInput(GIOChannel* ch, GIOCondition, gpointer data) {
  auto* s = static_cast<Subject*>(data);
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  // True when the machine is online now, so the flip sends it offline.
  bool offline = s->in.code_view->devices[s->middle].state == code_agent::State::kOnline;
  s->in.code_view->devices[s->middle].state =
      offline ? code_agent::State::kOffline : code_agent::State::kOnline;
  Draw(*s);
  g_free(line);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(&argc, &argv)) {
    std::fputs("usage: menu-indicator-bench N ICON_DIR (with a display)\n", stderr);
    return 2;
  }
  Subject s;
  size_t n = std::stoul(argv[1]);
  // For N=5 the middle is index 2; for N=1 it is dev_me itself.
  s.middle = n / 2;
  auto menus = desktop::ayatana::MakeBackend(argv[2]);
  if (!menus) return 1;
  s.menus = *menus;
  s.in.now_ms = kNow;
  connection_state::Snapshot snap;
  snap.status.enabled = true;
  snap.status.revision = 1;
  snap.status.state = connection_state::State::kConnected;
  snap.status.connected = true;
  snap.status.observed_at_ms = kNow;
  s.in.snapshot = snap;
  auto account = json::Parse(
      R"({"selected":true,"binding":"b","local_signed_out":false,"account":{"status":"active","session_id":"s",)"
      R"("account":{"principal_id":"p1","display_name":"Ada","login":"ada","provider":"github"}},)"
      R"("device":{"device_id":"dev_me","name":"machine 0","status":"verified","revoked_at":null},)"
      R"("errors":{"account":null,"device":null}})");
  s.in.account.last_snapshot = *account;
  s.in.account.observed_at = kNow;
  // Index n matches no machine, so every machine starts online.
  s.in.code_view = code_agent::view(ViewLine(n, n));
  s.in.flags.dashboard_available = true;
  if (!s.in.code_view) return 1;
  (void)s.menus->set_tray("companion", "Velmora", desktop::Menu{s.drawn.model.items});
  Draw(s);
  GIOChannel* in = g_io_channel_unix_new(0);
  // Hangup also wakes the watch; the read then fails and the loop ends.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &OnInput, &s);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
