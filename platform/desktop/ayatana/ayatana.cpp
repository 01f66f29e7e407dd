/*
 * Draws menu-bar items through Ayatana AppIndicator and GTK. Each tray id gets an indicator and a
 * GTK menu; the menu's first rows are a fixed header (title, status line, switch), and the items
 * of a Menu model follow. Openings, closings, switch clicks and item choices are reported to the
 * tray's handler. set_tray creates the indicator on first use and redraws everything, while
 * update_tray draws the new model over the old one, in place where the structure matches. The
 * `drawing` flag is raised around every change made here, so GTK signals caused by drawing are not
 * reported. The tray map is used on the loop thread, while the set of ids sits behind a mutex for
 * tray_exists on any thread.
 */
#include "platform/desktop/ayatana/ayatana.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace vel::desktop::ayatana {

namespace {

// One drawn item and, for an item with a submenu, the items drawn in it.
struct Node {
  // The item's widget. `submenu` is the GtkMenu attached to it, and is null for a leaf or a
  // separator.
  GtkWidget* widget = nullptr;
  GtkWidget* submenu = nullptr;
  std::vector<Node> children;
};

// Owned through a unique_ptr in the backend's map, so its address stays fixed while GTK handlers
// hold it as user data.
struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* title_item = nullptr;
  GtkWidget* status_item = nullptr;
  GtkWidget* check = nullptr;
  std::string id;
  std::string title;
  TrayHeader header;
  // The model is kept so Update can compare the old items with the new ones.
  Menu model;  // what `nodes` show
  std::vector<Node> nodes;
  TrayHandler handler;
  bool drawing = false;  // set while the menu is changed here, so its own signals are not reported
  // Counts pictures so each icon file gets a new name. `icon_file` is the current PNG, deleted
  // when it is replaced or the tray is dropped.
  unsigned icon_serial = 0;
  std::string icon_file;
};

// What an item's "activate" reports: the item's ids along its path.
struct Choice {
  // Ids from the top level down to the chosen item.
  Tray* tray;
  std::vector<std::string> path;
};

void Report(Tray* t, TrayEvent e) {
  if (t->drawing || !t->handler) return;
  t->handler(e);
}

// An item with lines shows them joined by newlines and ignores `label`; e.g. lines {"a","b"} give
// "a\nb".
std::string Label(const MenuItem& i) {
  if (i.lines.empty()) return i.label;
  std::string out;
  for (size_t k = 0; k < i.lines.size(); ++k) {
    if (k) out += '\n';
    out += i.lines[k];
  }
  return out;
}

// Whether two levels have the same shape (kinds, ids, submenus), so one can be drawn over the other.
bool SameShape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
  // Action emptiness matters because it decides whether an activate handler was connected. Labels,
  // enabled, heading and visible may differ, because Update changes those in place.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].separator != b[i].separator || a[i].id != b[i].id || a[i].has_submenu() != b[i].has_submenu() ||
        a[i].action.empty() != b[i].action.empty())
      return false;
  }
  return true;
}

// Declared ahead because Fill and Make call each other for submenus.
void Fill(Tray* t, GtkWidget* menu, const std::vector<MenuItem>& items, std::vector<std::string>& path,
          std::vector<Node>& nodes);

void Look(GtkWidget* w, const MenuItem& i) {
  // A heading is always drawn insensitive, whatever `enabled` says.
  gtk_widget_set_sensitive(w, i.enabled && !i.heading);
  gtk_widget_set_visible(w, i.visible);
}

// `path` is a shared id stack: this item's id is pushed before recursing and popped afterwards, so
// the stack returns as it was given. An item with neither submenu nor action is drawn but reports
// nothing.
Node Make(Tray* t, const MenuItem& i, std::vector<std::string>& path) {
  Node n;
  if (i.separator) {
    n.widget = gtk_separator_menu_item_new();
    gtk_widget_set_visible(n.widget, i.visible);
    return n;
  }
  n.widget = gtk_menu_item_new_with_label(Label(i).c_str());
  path.push_back(i.id);
  if (i.has_submenu()) {
    n.submenu = gtk_menu_new();
    Fill(t, n.submenu, i.children, path, n.children);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(n.widget), n.submenu);
  } else if (!i.action.empty()) {
    // Copies the path at this moment, including this item's own id. The destroy-notify callback
    // frees it when the handler is disconnected.
    auto* choice = new Choice{t, path};
    g_signal_connect_data(
        n.widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* c = static_cast<Choice*>(data);
          Report(c->tray, TrayEvent{.kind = TrayEvent::Kind::kItem, .path = c->path});
        }),
        choice, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
  }
  path.pop_back();
  Look(n.widget, i);
  return n;
}

void Fill(Tray* t, GtkWidget* menu, const std::vector<MenuItem>& items, std::vector<std::string>& path,
          std::vector<Node>& nodes) {
  // The header's items stay; the model's items are replaced.
  GList* drawn = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = drawn; k; k = k->next) {
    GtkWidget* w = GTK_WIDGET(k->data);
    // Header rows carry the "velmora-header" data, so a rebuild removes only the model's items and
    // the header stays on top.
    if (!g_object_get_data(G_OBJECT(w), "velmora-header")) gtk_widget_destroy(w);
  }
  g_list_free(drawn);
  // The nodes are cleared because their widgets were just destroyed.
  nodes.clear();
  for (const MenuItem& i : items) {
    nodes.push_back(Make(t, i, path));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), nodes.back().widget);
  }
}

// Draws `now` over what shows `before`: in place where the shape is the same, a level rebuilt where not.
void Update(Tray* t, GtkWidget* menu, const std::vector<MenuItem>& before, const std::vector<MenuItem>& now,
            std::vector<std::string>& path, std::vector<Node>& nodes) {
  // Any difference in shape at this level rebuilds the whole level. A change inside a submenu only
  // rebuilds that submenu, because the parent level's shape still matches.
  if (!SameShape(before, now) || nodes.size() != now.size()) {
    Fill(t, menu, now, path, nodes);
    return;
  }
  for (size_t k = 0; k < now.size(); ++k) {
    const MenuItem &a = before[k], &b = now[k];
    // Indexes line up here: the shape matched, and the nodes were drawn from `before`.
    Node& n = nodes[k];
    if (b.separator) {
      if (a.visible != b.visible) gtk_widget_set_visible(n.widget, b.visible);
      continue;
    }
    std::string label = Label(b);
    // Only the properties that changed are set on the widget.
    if (Label(a) != label) gtk_menu_item_set_label(GTK_MENU_ITEM(n.widget), label.c_str());
    if (a.enabled != b.enabled || a.heading != b.heading || a.visible != b.visible) Look(n.widget, b);
    if (b.has_submenu()) {
      path.push_back(b.id);
      Update(t, n.submenu, a.children, b.children, path, n.children);
      path.pop_back();
    }
  }
}

GtkWidget* HeaderItem(Tray* t, GtkWidget* item) {
  // The stored value is the tray pointer, but only its presence is tested.
  g_object_set_data(G_OBJECT(item), "velmora-header", t);
  gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), item);
  gtk_widget_show(item);
  return item;
}

// The header: an insensitive title, an insensitive status line and the switch as a check item.
void DrawHeader(Tray* t) {
  // The header rows are created once, on the first draw, and appended first, so they sit above the
  // model's items.
  t->drawing = true;
  if (!t->title_item) {
    t->title_item = HeaderItem(t, gtk_menu_item_new_with_label(""));
    t->status_item = HeaderItem(t, gtk_menu_item_new_with_label(""));
    t->check = HeaderItem(t, gtk_check_menu_item_new_with_label(""));
    gtk_widget_set_sensitive(t->title_item, FALSE);
    gtk_widget_set_sensitive(t->status_item, FALSE);
    g_signal_connect(t->check, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                       auto* tray = static_cast<Tray*>(data);
                       if (tray->drawing) return;
                       // The switch shows the state the application draws, not the click.
                       tray->drawing = true;
                       // GTK toggles the check on click. This sets it back to the application's
                       // switch_on, and the raised flag stops this handler from reporting that
                       // reverting change. The application then flips the switch through the
                       // header.
                       gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), tray->header.switch_on);
                       tray->drawing = false;
                       Report(tray, TrayEvent{.kind = TrayEvent::Kind::kSwitch});
                     }),
                     t);
  }
  const TrayHeader& h = t->header;
  // An empty header title falls back to the tooltip passed to set_tray.
  gtk_menu_item_set_label(GTK_MENU_ITEM(t->title_item), h.title.empty() ? t->title.c_str() : h.title.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(t->status_item), h.status.c_str());
  gtk_widget_set_visible(t->status_item, !h.status.empty());
  gtk_menu_item_set_label(GTK_MENU_ITEM(t->check), h.switch_label.c_str());
  gtk_widget_set_visible(t->check, !h.switch_label.empty());
  // Set only when it differs, and under the raised drawing flag, so the handler above reports
  // nothing for this change.
  if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(t->check)) != h.switch_on)
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(t->check), h.switch_on);
  gtk_widget_set_sensitive(t->check, h.switch_enabled);
  t->drawing = false;
}

// `fresh` rebuilds everything; otherwise Update compares against the stored model. The model is
// replaced afterwards, so the next update compares with what is now drawn.
void DrawItems(Tray* t, const Menu& now, bool fresh) {
  t->drawing = true;
  std::vector<std::string> path;
  if (fresh)
    Fill(t, t->menu, now.items, path, t->nodes);
  else
    Update(t, t->menu, t->model.items, now.items, path, t->nodes);
  t->model = now;
  t->drawing = false;
}

class Backend : public MenuBackend {
 public:
  // The icon folder, also given to each indicator as its icon theme path, so icons are found by
  // name.
  explicit Backend(std::string dir) : dir_(std::move(dir)) {}
  ~Backend() override {
    for (auto& [id, t] : trays_) Drop(*t);
  }

  void set_app_menu(const Menu&) override {}

  Result<void> set_tray(const std::string& id, const std::string& tooltip, const Menu& m) override {
    // operator[] inserts an empty slot. A failed creation erases it again, so the map never keeps
    // a null tray.
    auto& slot = trays_[id];
    if (!slot) {
      slot = std::make_unique<Tray>();
      Tray* t = slot.get();
      t->id = id;
      // The icon name stays empty until set_tray_icon.
      t->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!t->indicator) {
        trays_.erase(id);
        return fail(Error("tray_unavailable"));
      }
      app_indicator_set_icon_theme_path(t->indicator, dir_.c_str());
      t->menu = gtk_menu_new();
      // Takes ownership of the floating menu. Drop later both destroys it and releases this
      // reference.
      g_object_ref_sink(t->menu);
      g_signal_connect(t->menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         Report(static_cast<Tray*>(d), TrayEvent{.kind = TrayEvent::Kind::kOpened});
                       }),
                       t);
      g_signal_connect(t->menu, "hide", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         Report(static_cast<Tray*>(d), TrayEvent{.kind = TrayEvent::Kind::kClosed});
                       }),
                       t);
      app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
      app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
      // The id is added only after the indicator is fully set up, so tray_exists on another thread
      // never sees a tray half made.
      std::lock_guard lk(mu_);
      ids_.insert(id);
    }
    Tray* t = slot.get();
    t->title = tooltip;
    app_indicator_set_title(t->indicator, tooltip.c_str());
    // Every call redraws the header and rebuilds the items from scratch, unlike update_tray.
    DrawHeader(t);
    DrawItems(t, m, true);
    return {};
  }

  bool tray_exists(const std::string& id) const override {
    std::lock_guard lk(mu_);
    return ids_.contains(id);
  }

  // An unknown id is ignored.
  void remove_tray(const std::string& id) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return;
    Drop(*it->second);
    trays_.erase(it);
    std::lock_guard lk(mu_);
    ids_.erase(id);
  }

  Result<void> set_tray_header(const std::string& id, const TrayHeader& header) override {
    Tray* t = Find(id);
    if (!t) return fail(Error("no menu-bar item " + id));
    t->header = header;
    DrawHeader(t);
    return {};
  }

  Result<void> update_tray(const std::string& id, const Menu& m) override {
    Tray* t = Find(id);
    if (!t) return fail(Error("no menu-bar item " + id));
    DrawItems(t, m, false);
    return {};
  }

  Result<void> set_tray_icon(const std::string& id, const TrayIcon& icon) override {
    Tray* t = Find(id);
    if (!t) return fail(Error("no menu-bar item " + id));
    // The rgba data must be exactly width×height×4 bytes; a 22×22 icon needs 1936.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
      return fail(Error("tray icon size"));
    // A new name for every picture, so the host loads it again.
    std::string name = id + "-" + std::to_string(++t->icon_serial);
    std::string file = dir_ + "/" + name + ".png";
    std::string tmp = file + ".tmp";
    // The pixbuf wraps the icon's bytes without copying (no destroy function), so it is released
    // right after saving, while `icon` is still alive.
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr);
    GError* err = nullptr;
    // Writing to a temporary name and renaming means the indicator never loads a partly written
    // file. The owner-only mode is set before the rename.
    gboolean saved = gdk_pixbuf_save(pb, tmp.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!saved) {
      std::string what = err ? err->message : "png";
      if (err) g_error_free(err);
      ::unlink(tmp.c_str());
      return fail(Error("tray icon: " + what));
    }
    if (::chmod(tmp.c_str(), 0600) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(Error::Sys("tray icon", e));
    }
    // The indicator is switched to the new name before the old file is deleted.
    app_indicator_set_icon_full(t->indicator, name.c_str(), t->title.c_str());
    if (!t->icon_file.empty()) ::unlink(t->icon_file.c_str());
    t->icon_file = file;
    return {};
  }

  void set_tray_handler(const std::string& id, TrayHandler handler) override {
    // An unknown id is ignored.
    if (Tray* t = Find(id)) t->handler = std::move(handler);
  }

 private:
  Tray* Find(const std::string& id) {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
  }
  static void Drop(Tray& t) {
    // The handler is cleared first, so signals during destruction report nothing.
    t.handler = nullptr;
    if (t.indicator) {
      app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(t.indicator);
    }
    if (t.menu) {
      gtk_widget_destroy(t.menu);
      g_object_unref(t.menu);
    }
    if (!t.icon_file.empty()) ::unlink(t.icon_file.c_str());
  }

  std::string dir_;
  std::map<std::string, std::unique_ptr<Tray>> trays_;  // loop thread
  mutable std::mutex mu_;
  std::set<std::string> ids_;  // guarded by mu_: what tray_exists answers on any thread
};

}  // namespace

// Asks the session bus whether the StatusNotifierWatcher name has an owner, waiting at most 2000
// ms. Any failure to reach the bus or get an answer counts as absent.
bool WatcherPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    if (err) g_error_free(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

Result<std::shared_ptr<MenuBackend>> MakeBackend(const std::string& icon_dir) {
  // An existing folder is accepted here, then checked below.
  if (::mkdir(icon_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::Sys("mkdir " + icon_dir, errno));
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the folder fails S_ISDIR. The
  // folder must belong to the effective user and grant nothing to group or others.
  if (::lstat(icon_dir.c_str(), &st) != 0) return fail(Error::Sys("stat " + icon_dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(Error("tray icon folder is not an owner-only folder: " + icon_dir));
  return std::shared_ptr<MenuBackend>(std::make_shared<Backend>(icon_dir));
}

}  // namespace vel::desktop::ayatana
