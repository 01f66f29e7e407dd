/*
 * Writes menu models as compact JSON, finds items along a path of ids, and provides a recording
 * menu backend that keeps under one mutex whatever it was given. WriteItems recurses through
 * children and serves both MenuJson and snapshot_json, with HTML escaping off. The base class's
 * update_tray rebuilds an existing item through set_tray. The recording backend's setters for
 * header, menu and icon fail for an id that set_tray has not created.
 */
#include "platform/desktop/menu.h"

#include "lib/json/json.h"

namespace vel::desktop {

namespace {
// Only id, label, enabled, checked, separator and children are written. "checked" appears only
// when set, "separator" only when true, and "children" only when non-empty. Recursion goes as deep
// as the menu.
void WriteItems(json::Writer& w, const std::vector<MenuItem>& items) {
  w.begin_array();
  for (const MenuItem& i : items) {
    w.begin_object();
    w.key("id").value(i.id);
    w.key("label").value(i.label);
    w.key("enabled").value(i.enabled);
    if (i.checked) w.key("checked").value(*i.checked);
    if (i.separator) w.key("separator").value(true);
    if (!i.children.empty()) {
      w.key("children");
      WriteItems(w, i.children);
    }
    w.end_object();
  }
  w.end_array();
}
}  // namespace

// Each id is searched at the current level, skipping separators and taking the first match, and
// the search then descends into that item's children. For path {"file","open"}, "open" is sought
// among the children of "file". An empty path returns null.
const MenuItem* FindItem(const std::vector<MenuItem>& items, const std::vector<std::string>& path) {
  const std::vector<MenuItem>* level = &items;
  const MenuItem* found = nullptr;
  for (const std::string& id : path) {
    found = nullptr;
    for (const MenuItem& i : *level) {
      if (!i.separator && i.id == id) {
        found = &i;
        break;
      }
    }
    if (!found) return nullptr;
    level = &found->children;
  }
  return found;
}

Result<void> MenuBackend::update_tray(const std::string& id, const Menu& m) {
  if (!tray_exists(id)) return fail(Error("no menu-bar item " + id));
  // The id is passed as the tooltip, so any earlier tooltip is replaced.
  return set_tray(id, id, m);
}

std::string MenuJson(const Menu& m) {
  json::Writer w(json::WriteOptions{.escape_html = false});
  WriteItems(w, m.items);
  return w.text();
}

void RecordingMenuBackend::set_app_menu(const Menu& m) {
  std::lock_guard lk(mu_);
  app_ = m;
}

Result<void> RecordingMenuBackend::set_tray(const std::string& id, const std::string& tooltip,
                                            const Menu& m) {
  std::lock_guard lk(mu_);
  // A new Tray resets the header and icon to their defaults.
  trays_[id] = Tray{tooltip, m};
  return {};
}

Result<void> RecordingMenuBackend::set_tray_header(const std::string& id, const TrayHeader& header) {
  std::lock_guard lk(mu_);
  auto t = trays_.find(id);
  if (t == trays_.end()) return fail(Error("no menu-bar item " + id));
  t->second.header = header;
  return {};
}

// Unlike the base version, this keeps the tooltip, header and icon and replaces only the menu.
Result<void> RecordingMenuBackend::update_tray(const std::string& id, const Menu& m) {
  std::lock_guard lk(mu_);
  auto t = trays_.find(id);
  if (t == trays_.end()) return fail(Error("no menu-bar item " + id));
  t->second.menu = m;
  return {};
}

Result<void> RecordingMenuBackend::set_tray_icon(const std::string& id, const TrayIcon& icon) {
  std::lock_guard lk(mu_);
  auto t = trays_.find(id);
  if (t == trays_.end()) return fail(Error("no menu-bar item " + id));
  t->second.icon = icon;
  return {};
}

std::optional<std::pair<TrayHeader, Menu>> RecordingMenuBackend::tray(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto t = trays_.find(id);
  if (t == trays_.end()) return std::nullopt;
  // Copies are made under the lock, so the caller gets values that later setters do not change.
  return std::make_pair(t->second.header, t->second.menu);
}

std::optional<TrayIcon> RecordingMenuBackend::tray_icon(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto t = trays_.find(id);
  if (t == trays_.end()) return std::nullopt;
  return t->second.icon;
}

Menu RecordingMenuBackend::app_menu() const {
  std::lock_guard lk(mu_);
  return app_;
}

bool RecordingMenuBackend::tray_exists(const std::string& id) const {
  std::lock_guard lk(mu_);
  return trays_.contains(id);
}

void RecordingMenuBackend::remove_tray(const std::string& id) {
  std::lock_guard lk(mu_);
  trays_.erase(id);
}

// Trays appear in id order because trays_ is a std::map. Headers and icons are left out.
std::string RecordingMenuBackend::snapshot_json() const {
  std::lock_guard lk(mu_);
  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_object();
  w.key("app");
  WriteItems(w, app_.items);
  w.key("trays").begin_object();
  for (const auto& [id, t] : trays_) {
    w.key(id).begin_object();
    w.key("tooltip").value(t.tooltip);
    w.key("menu");
    WriteItems(w, t.menu.items);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.text();
}

}  // namespace vel::desktop
