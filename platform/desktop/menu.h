// Menus as data: the application menu and the menu-bar item's menu are models (id, label, state,
// children); a backend renders them, and a chosen item comes back by its id. The recording backend keeps what
// it was given, for machines without a status-notifier host and for tests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vel::desktop {

struct MenuItem {
  std::string id = {};
  std::string label = {};  // the plain title
  bool enabled = true;
  std::optional<bool> checked = {};  // a check item when set
  bool separator = false;
  std::vector<MenuItem> children = {};
  // A heading: a title in a stronger face that is never chosen.
  bool heading = false;
  // The title as drawn, one entry a line (the label alone when empty). A backend without rich titles shows
  // these lines joined with line feeds.
  std::vector<std::string> lines = {};
  std::optional<std::string> mark = {};  // a state mark drawn before the first line
  std::string badge = {};                // a short text shown beside the title; empty: none
  bool visible = true;
  std::optional<std::string> represented = {};  // the text the item carries for its action
  std::string action = {};                      // what choosing it does; empty: nothing (then disabled)
  std::string key = {};                         // the key equivalent ("," or "q") or accelerator
  bool submenu = false;  // has a submenu (even an empty one) when set or children exist

  bool has_submenu() const { return submenu || !children.empty(); }
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

// The compact JSON of a menu: [{"id","label","enabled","checked"?,"separator"?,"children"?}].
std::string MenuJson(const Menu& m);

// An item found by the ids along its path (top level first); null when one is missing.
const MenuItem* FindItem(const std::vector<MenuItem>& items, const std::vector<std::string>& path);

// The picture of a menu-bar item: straight RGBA rows, drawn as a template (only its alpha counts) when
// `template_image` is set.
struct TrayIcon {
  int width = 0;
  int height = 0;
  std::string rgba;
  bool template_image = true;
  bool operator==(const TrayIcon&) const = default;
};

// The header of a status menu: a name, a status line and an on/off switch.
struct TrayHeader {
  std::string title;
  std::string status;
  std::string switch_label;  // the switch's accessible name
  bool switch_enabled = false;
  bool switch_on = false;
  bool operator==(const TrayHeader&) const = default;
};

// What a menu-bar item reports back; on the loop thread.
struct TrayEvent {
  enum class Kind { kOpened, kClosed, kItem, kSwitch, kActivate };
  Kind kind = Kind::kItem;
  std::vector<std::string> path = {};  // kItem: the chosen item's ids, top level first
};
using TrayHandler = std::function<void(const TrayEvent&)>;

class MenuBackend {
 public:
  virtual ~MenuBackend() = default;
  virtual void set_app_menu(const Menu& m) = 0;
  // Creates or replaces the menu-bar item `id` with its menu.
  virtual Result<void> set_tray(const std::string& id, const std::string& tooltip, const Menu& m) = 0;
  virtual bool tray_exists(const std::string& id) const = 0;
  virtual void remove_tray(const std::string& id) = 0;
  // A status menu with a header, updated in place: the header, the items and the icon of an existing item.
  // The defaults keep only the menu (set_tray) and ignore the rest.
  virtual Result<void> set_tray_header(const std::string& id, const TrayHeader& header) {
    (void)id;
    (void)header;
    return {};
  }
  virtual Result<void> update_tray(const std::string& id, const Menu& m);
  virtual Result<void> set_tray_icon(const std::string& id, const TrayIcon& icon) {
    (void)id;
    (void)icon;
    return {};
  }
  // Where the item reports opening, closing and choices; loop thread.
  virtual void set_tray_handler(const std::string& id, TrayHandler handler) {
    (void)id;
    (void)handler;
  }
};

class RecordingMenuBackend : public MenuBackend {
 public:
  void set_app_menu(const Menu& m) override;
  Result<void> set_tray(const std::string& id, const std::string& tooltip, const Menu& m) override;
  bool tray_exists(const std::string& id) const override;
  void remove_tray(const std::string& id) override;
  Result<void> set_tray_header(const std::string& id, const TrayHeader& header) override;
  Result<void> update_tray(const std::string& id, const Menu& m) override;
  Result<void> set_tray_icon(const std::string& id, const TrayIcon& icon) override;
  // What the item was last given; none for an item that does not exist.
  std::optional<std::pair<TrayHeader, Menu>> tray(const std::string& id) const;
  std::optional<TrayIcon> tray_icon(const std::string& id) const;
  Menu app_menu() const;
  // {"app":[…],"trays":{"<id>":{"tooltip":…,"menu":[…]}}}
  std::string snapshot_json() const;

 private:
  mutable std::mutex mu_;
  Menu app_;
  struct Tray {
    std::string tooltip;
    Menu menu;
    TrayHeader header = {};
    std::optional<TrayIcon> icon = {};
  };
  std::map<std::string, Tray> trays_;
};

}  // namespace vel::desktop
