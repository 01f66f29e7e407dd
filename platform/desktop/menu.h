// Menus as data: the application menu and the menu-bar item's menu are models (id, label, state,
// children); a backend renders them, and a chosen item comes back by its id. The recording backend keeps what
// it was given, for machines without a status-notifier host and for tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vel::desktop {

struct MenuItem {
  std::string id = {};
  std::string label = {};
  bool enabled = true;
  std::optional<bool> checked = {};  // a check item when set
  bool separator = false;
  std::vector<MenuItem> children = {};
};

struct Menu {
  std::vector<MenuItem> items;
};

// The compact JSON of a menu: [{"id","label","enabled","checked"?,"separator"?,"children"?}].
std::string MenuJson(const Menu& m);

class MenuBackend {
 public:
  virtual ~MenuBackend() = default;
  virtual void set_app_menu(const Menu& m) = 0;
  // Creates or replaces the menu-bar item `id` with its menu.
  virtual Result<void> set_tray(const std::string& id, const std::string& tooltip, const Menu& m) = 0;
  virtual bool tray_exists(const std::string& id) const = 0;
  virtual void remove_tray(const std::string& id) = 0;
};

class RecordingMenuBackend : public MenuBackend {
 public:
  void set_app_menu(const Menu& m) override;
  Result<void> set_tray(const std::string& id, const std::string& tooltip, const Menu& m) override;
  bool tray_exists(const std::string& id) const override;
  void remove_tray(const std::string& id) override;
  // {"app":[…],"trays":{"<id>":{"tooltip":…,"menu":[…]}}}
  std::string snapshot_json() const;

 private:
  mutable std::mutex mu_;
  Menu app_;
  struct Tray {
    std::string tooltip;
    Menu menu;
  };
  std::map<std::string, Tray> trays_;
};

}  // namespace vel::desktop
