// The status menu of the menu-bar item as data. `render` is pure: from the state gathered at one moment
// (`Inputs`) and what the last pass drew (`Drawn`) it gives the menu to draw now and the keys that spare
// work on the next pass. A backend (the recording one, the Ayatana indicator) shows the model; the
// application gathers the inputs and runs `render` on the loop thread, so passes never overlap.
//
// Items are updated in place: the Machines submenu is rebuilt only when its inputs changed and never while
// the menu is open (a change that arrives then is drawn by the first pass after it closes); the icon is
// recomputed only when (connected, ready) changed, and its key is committed only once the icon was set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/code/code_view.h"
#include "desktop/menu_bar/tray_state.h"
#include "desktop/remote_access/connection_state.h"
#include "desktop/updates/updates.h"
#include "lib/json/json.h"
#include "platform/desktop/menu.h"

namespace vel::velmora::status_menu {

inline constexpr int kGlyphSize = 44;                               // pixels each way
inline constexpr size_t kGlyphBytes = kGlyphSize * kGlyphSize * 4;  // 7,744
inline constexpr int kBadgeFrom = 28;                               // the badge's square: 28..43
inline constexpr size_t kMenuWidth = 312;                           // points
inline constexpr size_t kAccountTitleClip = 32, kAccountSubtitleClip = 36, kThisMacClip = 32;
inline constexpr size_t kMachineClip = 36, kCommandClip = 40;
inline constexpr std::string_view kBadgeGap = "   ";  // a badge drawn as text where menus have no badges

// Which of the three switch pictures the header shows.
enum class SwitchImage { kOff, kOn, kConnected };
std::string_view word(SwitchImage s);

struct Header {
  std::string status = connection_state::kDisconnected;
  SwitchImage image = SwitchImage::kOff;
  bool enabled = false;  // the switch can act
  bool value = false;    // remote access is on
  bool operator==(const Header&) const = default;
};

// The Account item's picture: the placeholder symbol, or the picture's bytes drawn into a 30-point oval.
struct AccountImage {
  std::optional<std::string> avatar;  // none: the placeholder
  bool operator==(const AccountImage&) const = default;
};

struct Icon {
  bool connected = false;
  bool ready = false;
  std::string rgba;  // kGlyphSize × kGlyphSize, straight RGBA, a template image
  bool operator==(const Icon&) const = default;
};

struct MenuModel {
  Header header;
  std::vector<desktop::MenuItem> items;
  AccountImage account_image;
  Icon icon;
  bool operator==(const MenuModel&) const = default;
};

// What the last pass drew from.
struct Keys {
  // (avatar URL text, picture length); none when the placeholder (or nothing yet) was drawn.
  std::optional<std::pair<std::string, size_t>> avatar;
  // (Machines record, dashboard flag) of the last rebuilt submenu; none: never rendered.
  std::optional<std::pair<std::optional<tray::Machines>, bool>> machines;
  // (connected 0/1, 2 = never drawn; ready) of the icon last set.
  std::pair<uint8_t, bool> icon{2, false};
  bool operator==(const Keys&) const = default;
};

struct Drawn {
  MenuModel model;
  Keys keys;
};

struct Flags {
  bool dashboard_available = false;
  bool update_busy = false;
  bool menu_open = false;
};

// Everything a pass reads, gathered at one moment.
struct Inputs {
  uint64_t now_ms = 0;
  std::optional<connection_state::Snapshot> snapshot;  // the published connection state
  tray::Account account;                               // a copy of the cached account
  std::optional<code_agent::View> code_view;           // the daemon's latest view
  std::optional<bool> online;                          // this Mac's flag for its row; default: the status's
  std::optional<updates::UpdateView> update_view;      // none: no update coordinator
  bool attention = false;                              // remote access needs the original update recovered
  Flags flags;
};

// The menu as built, before the first pass.
Drawn built();

// One pass: the menu to draw now. `pending_icon` is set when the icon must be set again; the caller stores
// it into the keys only once the icon was set, so a failed attempt is retried by the next pass.
struct Pass {
  Drawn drawn;
  std::optional<std::pair<uint8_t, bool>> pending_icon;
  bool avatar_changed = false;
};
Pass render(const Inputs& inputs, const Drawn& previous);

// A text of at most `limit` scalar values: its first limit − 3 followed by "..." when longer.
std::string clip(std::string_view text, size_t limit);

// The two glyphs of the menu-bar icon (plain, and with the download badge in the bottom-right square).
const std::string& plain_glyph();
const std::string& badged_glyph();
// The icon for (connected, ready): the badged glyph when ready; when not connected every alpha becomes
// round(alpha × 0.35), halves away from zero, except the badge's square of the badged glyph.
std::string icon_image(bool connected, bool ready);

// The JSON of a model as the test control shows it (see `node_json`), with the application menu and the
// open flag.
std::string model_json(const MenuModel& model, const desktop::Menu& app_menu, bool open);
void node_json(json::Writer& w, const desktop::MenuItem& item);

}  // namespace vel::velmora::status_menu
