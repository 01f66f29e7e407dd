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

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* check = nullptr;
  std::string id;
  std::string title;
  TrayHeader header;
  Menu model;
  TrayHandler handler;
  bool drawing = false;  // set while the menu is changed here, so its own signals are not reported
  unsigned icon_serial = 0;
  std::string icon_file;
};

// What an item's "activate" reports: the item's ids along its path.
struct Choice {
  Tray* tray;
  std::vector<std::string> path;
};

void Report(Tray* t, TrayEvent e) {
  if (t->drawing || !t->handler) return;
  t->handler(e);
}

std::string Label(const MenuItem& i) {
  if (i.lines.empty()) return i.label;
  std::string out;
  for (size_t k = 0; k < i.lines.size(); ++k) {
    if (k) out += '\n';
    out += i.lines[k];
  }
  return out;
}

void Fill(Tray* t, GtkWidget* menu, const std::vector<MenuItem>& items, std::vector<std::string>& path) {
  for (const MenuItem& i : items) {
    GtkWidget* w;
    if (i.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(Label(i).c_str());
      gtk_widget_set_sensitive(w, i.enabled && !i.heading);
      path.push_back(i.id);
      if (i.has_submenu()) {
        GtkWidget* sub = gtk_menu_new();
        Fill(t, sub, i.children, path);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else if (!i.action.empty()) {
        auto* choice = new Choice{t, path};
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* c = static_cast<Choice*>(data);
              Report(c->tray, TrayEvent{.kind = TrayEvent::Kind::kItem, .path = c->path});
            }),
            choice, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
      }
      path.pop_back();
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    gtk_widget_set_visible(w, i.visible);
  }
}

// Rebuilds the menu's items inside the same GtkMenu: the header's three items, then the model.
void Draw(Tray* t) {
  t->drawing = true;
  GList* children = gtk_container_get_children(GTK_CONTAINER(t->menu));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  GtkWidget* title =
      gtk_menu_item_new_with_label(t->header.title.empty() ? t->title.c_str() : t->header.title.c_str());
  gtk_widget_set_sensitive(title, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), title);
  if (!t->header.status.empty()) {
    GtkWidget* status = gtk_menu_item_new_with_label(t->header.status.c_str());
    gtk_widget_set_sensitive(status, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), status);
  }
  t->check = nullptr;
  if (!t->header.switch_label.empty()) {
    t->check = gtk_check_menu_item_new_with_label(t->header.switch_label.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(t->check), t->header.switch_on);
    gtk_widget_set_sensitive(t->check, t->header.switch_enabled);
    g_signal_connect(t->check, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                       auto* tray = static_cast<Tray*>(data);
                       if (tray->drawing) return;
                       // The switch shows the state the application draws, not the click.
                       tray->drawing = true;
                       gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), tray->header.switch_on);
                       tray->drawing = false;
                       Report(tray, TrayEvent{.kind = TrayEvent::Kind::kSwitch});
                     }),
                     t);
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), t->check);
  }
  std::vector<std::string> path;
  Fill(t, t->menu, t->model.items, path);
  gtk_widget_show_all(t->menu);
  // show_all shows hidden items too: hide them again.
  GList* drawn = gtk_container_get_children(GTK_CONTAINER(t->menu));
  size_t header_items = t->header.status.empty() ? 1 : 2;
  if (t->check) ++header_items;
  size_t k = 0;
  for (GList* c = drawn; c; c = c->next, ++k) {
    if (k >= header_items && k - header_items < t->model.items.size())
      gtk_widget_set_visible(GTK_WIDGET(c->data), t->model.items[k - header_items].visible);
  }
  g_list_free(drawn);
  t->drawing = false;
}

class Backend : public MenuBackend {
 public:
  explicit Backend(std::string dir) : dir_(std::move(dir)) {}
  ~Backend() override {
    for (auto& [id, t] : trays_) Drop(*t);
  }

  void set_app_menu(const Menu&) override {}

  Result<void> set_tray(const std::string& id, const std::string& tooltip, const Menu& m) override {
    auto& slot = trays_[id];
    if (!slot) {
      slot = std::make_unique<Tray>();
      Tray* t = slot.get();
      t->id = id;
      t->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!t->indicator) {
        trays_.erase(id);
        return fail(Error("tray_unavailable"));
      }
      app_indicator_set_icon_theme_path(t->indicator, dir_.c_str());
      t->menu = gtk_menu_new();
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
      std::lock_guard lk(mu_);
      ids_.insert(id);
    }
    Tray* t = slot.get();
    t->title = tooltip;
    app_indicator_set_title(t->indicator, tooltip.c_str());
    t->model = m;
    Draw(t);
    return {};
  }

  bool tray_exists(const std::string& id) const override {
    std::lock_guard lk(mu_);
    return ids_.contains(id);
  }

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
    Draw(t);
    return {};
  }

  Result<void> update_tray(const std::string& id, const Menu& m) override {
    Tray* t = Find(id);
    if (!t) return fail(Error("no menu-bar item " + id));
    t->model = m;
    Draw(t);
    return {};
  }

  Result<void> set_tray_icon(const std::string& id, const TrayIcon& icon) override {
    Tray* t = Find(id);
    if (!t) return fail(Error("no menu-bar item " + id));
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
      return fail(Error("tray icon size"));
    // A new name for every picture, so the host loads it again.
    std::string name = id + "-" + std::to_string(++t->icon_serial);
    std::string file = dir_ + "/" + name + ".png";
    std::string tmp = file + ".tmp";
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr);
    GError* err = nullptr;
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
    app_indicator_set_icon_full(t->indicator, name.c_str(), t->title.c_str());
    if (!t->icon_file.empty()) ::unlink(t->icon_file.c_str());
    t->icon_file = file;
    return {};
  }

  void set_tray_handler(const std::string& id, TrayHandler handler) override {
    if (Tray* t = Find(id)) t->handler = std::move(handler);
  }

 private:
  Tray* Find(const std::string& id) {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
  }
  static void Drop(Tray& t) {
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
  if (::mkdir(icon_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::Sys("mkdir " + icon_dir, errno));
  struct stat st;
  if (::lstat(icon_dir.c_str(), &st) != 0) return fail(Error::Sys("stat " + icon_dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(Error("tray icon folder is not an owner-only folder: " + icon_dir));
  return std::shared_ptr<MenuBackend>(std::make_shared<Backend>(icon_dir));
}

}  // namespace vel::desktop::ayatana
