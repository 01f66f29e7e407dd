/*
 * Builds the menu-bar status menu as plain data and serializes it to JSON. `built` lays out the
 * fixed top-level items once; each `render` pass copies the previous `Drawn`, finds items by id
 * and updates them in place from `Inputs`. The pass compares keys stored in `Drawn::keys` to skip
 * work: the Machines submenu, the avatar and the icon are redone only when their keys differ. The
 * two icon glyphs are rasterized once by supersampled shape tests and cached in function statics.
 * `model_json` and `node_json` write the resulting model recursively.
 */
#include "desktop/menu_bar/status_menu.h"

#include <cmath>

#include "lib/crypto/crypto.h"

namespace vel::velmora::status_menu {

namespace {

using desktop::MenuItem;
using json::Value;
namespace cs = connection_state;

// Separators are disabled and carry an empty id, and `Find` skips them, so they are never matched
// or acted on.
MenuItem Separator() {
  return MenuItem{.enabled = false, .separator = true};
}

// The title is both the label and the single drawn line; an empty action is written out as null by
// `node_json`.
MenuItem Plain(std::string id, std::string title, std::string action, bool enabled) {
  MenuItem i{.id = std::move(id), .label = title, .enabled = enabled};
  i.lines = {std::move(title)};
  i.action = std::move(action);
  return i;
}

// Disabled, and the heading flag makes `node_json` report its kind as "heading".
MenuItem Heading(std::string id, std::string title) {
  MenuItem i{.id = std::move(id), .label = title, .enabled = false};
  i.heading = true;
  i.lines = {std::move(title)};
  return i;
}

// The item's drawn title from its lines and badge: where menus have no badges (here) a badge is the last
// run of the title, three spaces and the text.
void Detailed(MenuItem& item, std::vector<std::string> lines, std::string badge) {
  // Guarantees a last line for the badge to attach to, so an empty list with badge "B" becomes the
  // single line "   B".
  if (lines.empty()) lines.emplace_back();
  // For example, lines {"A"} with badge "B" become {"A   B"}, while `badge` still keeps "B" on its
  // own.
  if (!badge.empty()) lines.back() += std::string(kBadgeGap) + badge;
  item.lines = std::move(lines);
  item.badge = std::move(badge);
}

// Searches only the top level and returns the first match; callers treat nullptr as "leave the
// menu as it is".
MenuItem* Find(std::vector<MenuItem>& items, std::string_view id) {
  for (MenuItem& i : items) {
    if (!i.separator && i.id == id) return &i;
  }
  return nullptr;
}

// The account item's lines when no usable profile exists.
std::pair<std::string, std::string> SignedOutLines(const Value& s) {
  using tray::member;
  const std::pair<std::string, std::string> sign_in{"Sign in\u2026", "Connect this computer"};
  // The checks run in order. A local sign-out, an explicit unselected state or an account status
  // of "signed_out" each offer sign-in.
  Value local = member(s, "local_signed_out"), selected = member(s, "selected");
  if (local.is_bool() && local.boolean()) return sign_in;
  if (selected.is_bool() && !selected.boolean()) return sign_in;
  Value status = member(s, "account.status");
  if (status.is_string() && status.str() == "signed_out") return sign_in;
  // Selected with neither an account nor an account error also means signed out, but an account
  // error present falls through to "unavailable".
  if (selected.is_bool() && selected.boolean() && member(s, "account").is_null() &&
      member(s, "errors.account").is_null())
    return sign_in;
  return {"Account unavailable", "Open app to view account"};
}

MenuItem RowSubmenuOwner(const tray::MachineRow& row, bool dashboard) {
  std::vector<std::string> lines;
  MenuItem item{.id = "machine:" + row.id, .label = row.name, .enabled = true};
  std::string first;
  // The mark appears only when online is known: filled when online, hollow when offline, absent
  // when unknown.
  if (row.online) {
    item.mark = *row.online ? "●" : "○";
    first = *item.mark + " ";
  }
  first += clip(row.name, kMachineClip);
  // Only the row for this Mac gets the "This computer" badge; others get an empty badge, which
  // adds nothing to the line.
  Detailed(item, {first}, row.this_mac ? "This computer" : "");
  item.submenu = true;
  std::vector<MenuItem>& sub = item.children;
  sub.push_back(Heading("name", clip(row.name, kMachineClip)));
  sub.push_back(Separator());
  // This Mac's submenu offers only Permissions; other machines get the copy items and the access
  // line.
  if (row.this_mac) {
    sub.push_back(Plain("permissions", "Permissions…", "permissions", true));
  } else {
    if (row.alias) {
      // `represented` keeps the full command for copying, while the second drawn line is clipped
      // to kCommandClip.
      std::string command = "ssh " + *row.alias + ".vel";
      MenuItem copy = Plain("copy_ssh", "Copy SSH Command", "copy_text", true);
      copy.lines = {"Copy SSH Command", clip(command, kCommandClip)};
      copy.represented = command;
      sub.push_back(std::move(copy));
    } else {
      // Without an alias the item is still listed, but disabled and with no action.
      MenuItem copy = Plain("copy_ssh", "Copy SSH Command", "", false);
      copy.lines = {"Copy SSH Command", "Not ready to connect to yet"};
      sub.push_back(std::move(copy));
    }
    MenuItem name = Plain("copy_name", "Copy Name", "copy_text", true);
    name.represented = row.name;
    sub.push_back(std::move(name));
    if (row.access) {
      // The wording depends on whether the row has a team; the line is informational only, so it
      // is disabled and has no action.
      std::string line = std::string(row.team ? "Your access" : "Permission") + ": " + *row.access;
      sub.push_back(Plain("access", line, "", false));
    }
  }
  sub.push_back(Separator());
  // Enabled only while the dashboard is available; the row id rides in `represented` for the
  // "machine" action.
  MenuItem open = Plain("open_in_dashboard", "Open in Dashboard", "machine", dashboard);
  open.represented = row.id;
  sub.push_back(std::move(open));
  return item;
}

void RebuildMachines(MenuItem& item, const std::optional<tray::Machines>& record, bool dashboard) {
  // The record's summary becomes the badge; with no record the item is just "Machines".
  Detailed(item, {"Machines"}, record ? record->summary : "");
  // Old children are cleared first, so a record that goes away leaves a disabled item with no
  // submenu.
  item.children.clear();
  item.submenu = false;
  item.enabled = record.has_value();
  if (!record) return;
  item.submenu = true;
  std::vector<MenuItem>& sub = item.children;
  const tray::MachineRow* previous = nullptr;
  for (const tray::MachineRow& row : record->rows) {
    // A heading is emitted at the first row and whenever the team differs from the previous row's.
    // For example, teams [none, none, A] give two headings with a separator between them. The
    // heading text comes from `group`.
    if (!previous || previous->team != row.team) {
      if (previous) sub.push_back(Separator());
      MenuItem h = Heading("group", row.group);
      h.lines = {clip(row.group, kMachineClip)};
      sub.push_back(std::move(h));
    }
    sub.push_back(RowSubmenuOwner(row, dashboard));
    // Points into `record->rows`, which outlives the loop.
    previous = &row;
  }
  if (record->hint) {
    sub.push_back(Separator());
    MenuItem hint = Plain("hint", "Other machines appear when you’re connected.", "", false);
    hint.lines = {"Other machines appear", "when you’re connected."};
    sub.push_back(std::move(hint));
  }
}

// ---- glyphs ----

struct Canvas {
  // Starts fully transparent black; only alpha is ever written, so the RGB stays 0.
  std::string px = std::string(kGlyphBytes, '\0');
  void put(int x, int y, double coverage) {
    // Row-major, 4 bytes per pixel, with alpha at +3; pixel (1, 0) has its alpha at byte 7.
    size_t at = (static_cast<size_t>(y) * kGlyphSize + static_cast<size_t>(x)) * 4;
    // Coverage 0.5 gives lround(127.5) = 128.
    px[at + 3] = static_cast<char>(static_cast<unsigned char>(std::lround(coverage * 255.0)));
  }
};

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // `t` is the projection of P onto AB as a fraction of AB. Clamping it to [0, 1] measures to the
  // nearest point on the segment rather than on the infinite line.
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

// Coverage of a pixel by a shape, sampled 16 × 16 (so edges take nearly every alpha value).
template <class Inside>
double Coverage(int x, int y, Inside inside) {
  // Samples sit at the centres of a 16 × 16 sub-grid, so coverage is hits / 256.
  constexpr int kSamples = 16;
  int hits = 0;
  for (int i = 0; i < kSamples; ++i) {
    for (int j = 0; j < kSamples; ++j) {
      if (inside(x + (i + 0.5) / kSamples, y + (j + 0.5) / kSamples)) ++hits;
    }
  }
  return hits / double(kSamples * kSamples);
}

// The glyph: a ring with a V inside it.
bool InV(double x, double y) {
  // The ring is the band of radii 17.2 to 20.6 around (22, 22). The V is two strokes of half-width
  // 2.6 meeting at (22, 31.5).
  const double r = std::hypot(x - 22, y - 22);
  if (r >= 17.2 && r <= 20.6) return true;
  return SegmentDistance(x, y, 13.5, 14, 22, 31.5) <= 2.6 || SegmentDistance(x, y, 22, 31.5, 30.5, 14) <= 2.6;
}

bool InBadge(double x, double y) {
  const double cx = 36, cy = 36;
  // A disc of radius 7.6 around (36, 36) fits inside the badge square starting at kBadgeFrom.
  if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > 7.6 * 7.6) return false;
  // The stem is 2.8 wide. The head's half-width shrinks from 5 at y 35.5 to 0 at y 40.5, so the
  // arrow points down.
  bool stem = x >= 34.6 && x <= 37.4 && y >= 30.5 && y <= 37;
  bool head = y >= 35.5 && y <= 40.5 && std::abs(x - cx) <= (40.5 - y);
  return !(stem || head);  // the arrow is cut out of the disc
}

std::string Draw(bool badge) {
  Canvas c;
  for (int y = 0; y < kGlyphSize; ++y) {
    for (int x = 0; x < kGlyphSize; ++x) {
      // In the badged glyph the whole bottom-right square draws only the badge, so ring and V
      // pixels there are replaced.
      bool in_square = x >= kBadgeFrom && y >= kBadgeFrom;
      if (badge && in_square)
        c.put(x, y, Coverage(x, y, InBadge));
      else
        c.put(x, y, Coverage(x, y, InV));
    }
  }
  return c.px;
}

void WriteLines(json::Writer& w, const std::vector<std::string>& lines) {
  w.begin_array();
  for (const std::string& l : lines) w.value(l);
  w.end_array();
}

void OptText(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.value(*v);
  else
    w.null();
}

}  // namespace

std::string_view word(SwitchImage s) {
  switch (s) {
    case SwitchImage::kOff:
      return "off";
    case SwitchImage::kOn:
      return "on";
    case SwitchImage::kConnected:
      return "connected";
  }
  return "off";
}

std::string clip(std::string_view text, size_t limit) {
  if (tray::scalar_count(text) <= limit) return std::string(text);
  return tray::first_scalars(text, limit < 3 ? 0 : limit - 3) + "...";
}

const std::string& plain_glyph() {
  // Drawn once on first use; C++ guarantees thread-safe initialization of a function-local static.
  static const std::string g = Draw(false);
  return g;
}

const std::string& badged_glyph() {
  static const std::string g = Draw(true);
  return g;
}

std::string icon_image(bool connected, bool ready) {
  // The cached glyph is copied, because dimming modifies the image in place.
  std::string img = ready ? badged_glyph() : plain_glyph();
  if (connected) return img;
  for (int y = 0; y < kGlyphSize; ++y) {
    for (int x = 0; x < kGlyphSize; ++x) {
      // The badge keeps full alpha, so it stays prominent while the rest is dimmed.
      if (ready && x >= kBadgeFrom && y >= kBadgeFrom) continue;
      size_t at = (static_cast<size_t>(y) * kGlyphSize + static_cast<size_t>(x)) * 4 + 3;
      unsigned a = static_cast<unsigned char>(img[at]);
      // round(a × 0.35) with halves away from zero, in integers (0.35 has no exact binary form).
      img[at] = static_cast<char>((a * 35 + 50) / 100);
    }
  }
  return img;
}

Drawn built() {
  Drawn d;
  auto& items = d.model.items;
  items.push_back(Separator());
  items.push_back(Plain("account", "Account", "show_account", true));
  // Machines and Open Dashboard start disabled and the update item hidden; `render` enables or
  // shows them.
  items.push_back(Plain("this_mac", "This computer", "", false));
  items.push_back(Separator());
  items.push_back(Plain("machines", "Machines", "", false));
  items.push_back(Plain("dashboard", "Open Dashboard", "dashboard", false));
  MenuItem settings = Plain("settings", "Settings", "settings", true);
  settings.key = ",";
  items.push_back(std::move(settings));
  MenuItem update = Plain("update", "", "download", true);
  update.visible = false;
  items.push_back(std::move(update));
  items.push_back(Separator());
  MenuItem quit = Plain("quit", "Quit Velmora", "quit", true);
  quit.key = "q";
  items.push_back(std::move(quit));
  // The icon key starts as {2, false}, which never equals a real key, so the first pass always
  // recomputes the icon.
  d.model.icon = Icon{false, false, plain_glyph()};
  return d;
}

Pass render(const Inputs& in, const Drawn& previous) {
  // Starts from a copy of the previous pass, so anything this pass does not touch is drawn as it
  // was.
  Pass pass{previous, std::nullopt, false};
  MenuModel& m = pass.drawn.model;
  Keys& keys = pass.drawn.keys;

  // Header: the status as of now, so a snapshot that is not refreshed turns stale by itself.
  cs::Presentation p;
  p.text = cs::kDisconnected;
  // Without a snapshot the header shows disconnected, with the other presentation fields left at
  // their defaults.
  if (in.snapshot) p = cs::present(in.snapshot->status, in.now_ms);
  m.header.status = p.text;
  // Online wins over enabled: online shows connected, enabled but offline shows on, anything else
  // shows off.
  m.header.image = p.online ? SwitchImage::kConnected : p.enabled ? SwitchImage::kOn : SwitchImage::kOff;
  m.header.enabled = p.actionable;
  m.header.value = p.enabled;

  const std::optional<Value> profile = tray::profile(in.account, in.now_ms);
  const Value& view = in.account.last_snapshot;

  // Account.
  if (MenuItem* a = Find(m.items, "account")) {
    // Without a usable profile, the lines come from the last snapshot's sign-in state.
    auto [first, second] = profile ? tray::account_lines(*profile) : SignedOutLines(view);
    a->label = first;
    a->lines = {clip(first, kAccountTitleClip)};
    if (!second.empty()) a->lines.push_back(clip(second, kAccountSubtitleClip));
  }
  // The avatar key is (URL text, byte length), or none without a profile. A new picture is noticed
  // only when its URL or its length changes.
  std::optional<std::pair<std::string, size_t>> avatar_key;
  if (profile) {
    avatar_key = std::make_pair(tray::display_text(tray::member(*profile, "avatar_url"), ""),
                                in.account.avatar_bytes ? in.account.avatar_bytes->size() : 0);
  }
  if (avatar_key != keys.avatar) {
    // The picture is shown only with both a profile and bytes; otherwise the placeholder is shown.
    m.account_image.avatar = profile && in.account.avatar_bytes ? in.account.avatar_bytes : std::nullopt;
    keys.avatar = avatar_key;
    pass.avatar_changed = true;
  }

  // This Mac.
  if (MenuItem* t = Find(m.items, "this_mac")) {
    std::string name = profile ? tray::display_text(tray::member(view, "device.name"), "Unavailable")
                               : std::string("Unavailable");
    t->label = "This computer: " + clip(name, kThisMacClip);
    t->lines = {t->label};
  }

  // Machines: rebuilt only when its inputs changed, and never while the menu is open.
  std::optional<tray::Machines> record;
  if (profile) {
    // An explicit `online` input overrides the status's online flag for this Mac's row.
    bool online = in.online.value_or(p.online);
    record = tray::machines(view, *profile, in.code_view ? &*in.code_view : nullptr, online);
  }
  auto machines_key = std::make_pair(record, in.flags.dashboard_available);
  // While the menu is open the key is not committed, so the first pass after it closes still sees
  // a difference and rebuilds.
  if (keys.machines != machines_key && !in.flags.menu_open) {
    if (MenuItem* item = Find(m.items, "machines"))
      RebuildMachines(*item, record, in.flags.dashboard_available);
    keys.machines = machines_key;
  }

  if (MenuItem* d = Find(m.items, "dashboard")) d->enabled = in.flags.dashboard_available;

  // The update item.
  std::optional<std::string> ready;
  // "Needs attention" overrides a ready update: `ready` stays empty whenever attention is set.
  if (in.update_view && in.update_view->state == "ready" && !in.attention) ready = in.update_view->version;
  if (MenuItem* u = Find(m.items, "update")) {
    if (in.attention) {
      u->label = "Update needs attention";
      Detailed(*u, {"Update needs attention", "Read the original update status"}, "");
      u->visible = true;
    } else if (ready) {
      u->label = "Velmora " + *ready + " is ready";
      Detailed(*u, {u->label}, "Restart to Update");
      u->visible = true;
    } else {
      u->visible = false;
    }
    // Busy disables the item whether or not it is visible.
    u->enabled = !in.flags.update_busy;
  }

  // The icon: dimmed while not connected, badged while an update is ready.
  std::pair<uint8_t, bool> icon_key{p.online ? 1 : 0, ready.has_value()};
  if (icon_key != keys.icon) {
    m.icon = Icon{p.online, ready.has_value(), icon_image(p.online, ready.has_value())};
    pass.pending_icon = icon_key;
  }
  return pass;
}

void node_json(json::Writer& w, const MenuItem& i) {
  w.begin_object();
  w.key("id").value(i.id);
  w.key("kind").value(i.separator ? "separator" : i.heading ? "heading" : "item");
  w.key("title").value(i.label);
  w.key("lines");
  WriteLines(w, i.lines);
  OptText(w, "mark", i.mark);
  // Empty badge, action and key strings are written as null, the same as an absent mark or
  // represented value.
  OptText(w, "badge", i.badge.empty() ? std::nullopt : std::optional<std::string>(i.badge));
  w.key("enabled").value(i.enabled);
  w.key("visible").value(i.visible);
  OptText(w, "action", i.action.empty() ? std::nullopt : std::optional<std::string>(i.action));
  OptText(w, "represented", i.represented);
  OptText(w, "key", i.key.empty() ? std::nullopt : std::optional<std::string>(i.key));
  w.key("submenu");
  if (i.has_submenu()) {
    w.begin_array();
    for (const MenuItem& c : i.children) node_json(w, c);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
}

std::string model_json(const MenuModel& m, const desktop::Menu& app_menu, bool open) {
  // HTML characters are written without escaping.
  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_object();
  w.key("header").begin_object();
  w.key("status").value(m.header.status);
  w.key("switch").begin_object();
  w.key("image").value(word(m.header.image));
  w.key("enabled").value(m.header.enabled);
  w.key("value").value(m.header.value);
  w.end_object();
  w.end_object();
  w.key("items").begin_array();
  for (const MenuItem& i : m.items) node_json(w, i);
  w.end_array();
  w.key("account_image");
  // Only the picture's length is written, never its bytes.
  if (m.account_image.avatar) {
    w.begin_object().key("avatar_length").value(uint64_t{m.account_image.avatar->size()}).end_object();
  } else {
    w.value("placeholder");
  }
  w.key("icon").begin_object();
  w.key("connected").value(m.icon.connected);
  w.key("ready").value(m.icon.ready);
  // The RGBA bytes are base64-encoded, so the raw alpha values fit in a JSON string.
  w.key("rgba_b64").value(crypto::Base64Encode(m.icon.rgba));
  w.end_object();
  w.key("app").begin_array();
  // Each top-level entry of the application menu is written as its title plus its children; its
  // own other fields are not written.
  for (const MenuItem& menu : app_menu.items) {
    w.begin_object();
    w.key("title").value(menu.label);
    w.key("items").begin_array();
    for (const MenuItem& c : menu.children) node_json(w, c);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("open").value(open);
  w.end_object();
  return w.text();
}

}  // namespace vel::velmora::status_menu
