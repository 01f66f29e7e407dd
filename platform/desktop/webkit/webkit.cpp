#include "platform/desktop/webkit/webkit.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "lib/base/process.h"
#include "lib/json/json.h"

namespace vel::desktop::webkit {

namespace {

// The custom scheme serving the application's assets; kOrigin is the prefix every own page and
// asset URI starts with.
constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost/";

// ---- run loop ----

class GlibRunLoop : public RunLoop {
 public:
  // owner_ starts as the constructing thread and is replaced by whichever thread calls run().
  GlibRunLoop() : loop_(g_main_loop_new(nullptr, FALSE)), owner_(std::this_thread::get_id()) {}
  ~GlibRunLoop() override { g_main_loop_unref(loop_); }

  void post(std::function<void()> fn) override {
    // A heap copy of fn is run once by Run and deleted by Free; on the thread owning the default
    // context GLib may call it at once instead of queueing it.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &Run, new std::function<void()>(std::move(fn)),
                               &Free);
  }
  void post_after(Duration delay, std::function<void()> fn) override {
    // Truncated to whole milliseconds and clamped at zero, e.g. 1.9 ms runs after 1 ms and -5 ms
    // at once.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(ms, 0)), &Run,
                       new std::function<void()>(std::move(fn)), &Free);
  }
  int run() override {
    owner_ = std::this_thread::get_id();
    g_main_loop_run(loop_);
    return code_;
  }
  void quit(int code) override {
    // Only the first quit sets the exit code: quit(0) then quit(2) still makes run() return 0.
    if (!quitting_.exchange(true)) code_ = code;
    g_main_loop_quit(loop_);
  }
  bool on_loop_thread() const override { return std::this_thread::get_id() == owner_; }

 private:
  static gboolean Run(gpointer p) {
    (*static_cast<std::function<void()>*>(p))();
    // One-shot: the source is removed after a single call, which triggers Free.
    return G_SOURCE_REMOVE;
  }
  static void Free(gpointer p) { delete static_cast<std::function<void()>*>(p); }
  GMainLoop* loop_;
  std::thread::id owner_;
  std::atomic<bool> quitting_{false};
  int code_ = 0;
};

// ---- backend ----

class WebKitBackend;

struct Win {
  WebKitBackend* backend = nullptr;
  std::string label;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WindowState state;
  // A window is put on screen only once its page has first loaded, so that its first paint is the page.
  bool loaded = false;         // its page has finished loading once
  bool show_on_load = false;   // to be shown then
  bool focus_on_load = false;  // and presented
};

// True only for pages under kOrigin; deliver and the ipc handler use it to tell own pages from
// anything else.
bool IsOwnPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && g_str_has_prefix(uri, kOrigin);
}

// "CmdOrCtrl+," → "<Control>comma": the Linux form of an application-menu accelerator.
std::string Accelerator(const std::string& key) {
  const std::string prefix = "CmdOrCtrl+";
  // Only keys with this exact prefix are accepted: "CmdOrCtrl+S" gives "<Control>s", while a
  // longer key such as "CmdOrCtrl+F5" gives an empty string, meaning no accelerator.
  if (key.rfind(prefix, 0) != 0) return {};
  std::string k = key.substr(prefix.size());
  if (k == ",") return "<Control>comma";
  if (k.size() == 1) return "<Control>" + std::string(1, static_cast<char>(std::tolower(k[0])));
  return {};
}

// The icon at every size a desktop commonly asks for, largest last; empty when the file cannot be read.
GList* IconList(const std::string& file) {
  GList* icons = nullptr;
  if (file.empty()) return icons;
  // Sizes that fail to load are skipped, so the list may be short or empty; the list owns the
  // pixbufs, which the backend's destructor frees.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    GdkPixbuf* p = gdk_pixbuf_new_from_file_at_size(file.c_str(), size, size, nullptr);
    if (p) icons = g_list_append(icons, p);
  }
  return icons;
}

class WebKitBackend : public Backend {
 public:
  explicit WebKitBackend(const WindowLook& look) {
    // An empty class leaves GLib's default program name and class.
    if (!look.window_class.empty()) {
      g_set_prgname(look.window_class.c_str());
      gdk_set_program_class(look.window_class.c_str());
    }
    icons_ = IconList(look.icon_file);
    ctx_ = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(ctx_, TRUE);
    webkit_web_context_register_uri_scheme(ctx_, kScheme, &ServeScheme, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  }
  ~WebKitBackend() override { g_list_free_full(icons_, g_object_unref); }

  std::string name() const override { return "webkit"; }
  RunLoop& loop() override { return loop_; }
  Result<void> start(BackendHost& host) override {
    host_ = &host;
    return {};
  }
  void stop() override {}

  Result<void> create_window(const WindowSpec& spec) override {
    // Labels are the unique keys of wins_, so a second window with the same label is refused.
    if (wins_.contains(spec.label)) return fail(Error("window exists: " + spec.label));
    auto w = std::make_unique<Win>();
    w->backend = this;
    w->label = spec.label;
    w->spec = spec;
    w->ucm = webkit_user_content_manager_new();
    // Registered with reply, so a page message to "ipc" gets a promise that OnMessage answers.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "ipc", nullptr);
    // Each signal gets the Win as user data; destroy_window disconnects them by that pointer
    // before the Win is freed.
    g_signal_connect(w->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(&OnMessage), w.get());
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", w->ucm, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    // Developer tools and script access to the clipboard are off in every window.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // The pages are plain documents: drawn without the GPU compositor, their first frame does not wait for
    // a GL context (seconds under a software renderer) and nothing they show needs one.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&OnDecidePolicy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&OnLoadChanged), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(w->window), spec.decorations);
    if (icons_) gtk_window_set_icon_list(GTK_WINDOW(w->window), icons_);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry g{};
      g.min_width = spec.min_width;
      g.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // Only the window labelled "main" gets a menu bar, and only once set_app_menu has given it
    // items.
    if (spec.label == "main" && !app_menu_.items.empty()) {
      // The application menu as the window's menu bar, its accelerators with Ctrl.
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      GtkAccelGroup* accel = gtk_accel_group_new();
      gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
      gtk_box_pack_start(GTK_BOX(box), MenuBar(w.get(), accel), FALSE, FALSE, 0);
      // The window keeps its own reference to the group, so this one is dropped.
      g_object_unref(accel);
      gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(w->window), box);
    } else {
      gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    }
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&OnDelete), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&OnFocus), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&OnFocus), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&OnConfigure), w.get());
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&OnWindowState), w.get());
    // A position is applied only when both coordinates are given; the recorded state uses 0 for a
    // missing one.
    if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(w->window), *spec.x, *spec.y);
    w->state = WindowState{.label = spec.label,
                           .width = spec.width,
                           .height = spec.height,
                           .x = spec.x.value_or(0),
                           .y = spec.y.value_or(0),
                           .title = spec.title};

    std::string url = spec.url;
    while (url.starts_with("/")) url.erase(0, 1);
    std::string uri = std::string(kOrigin) + url + "#label=" + spec.label;
    webkit_web_view_load_uri(w->view, uri.c_str());
    // Stored before show and focus, which look the window up by its label.
    wins_[spec.label] = std::move(w);
    // Not on screen yet: show and focus only mark it here, and OnLoadChanged shows it after the
    // first load.
    if (spec.visible && spec.focus) return focus(spec.label);
    if (spec.visible) return show(spec.label);
    return {};
  }

  Result<void> destroy_window(const std::string& label) override {
    auto it = wins_.find(label);
    if (it == wins_.end()) return fail(Error("no window " + label));
    std::unique_ptr<Win> w = std::move(it->second);
    wins_.erase(it);
    // Handlers are disconnected first, so no callback sees the freed Win while the widgets are
    // destroyed.
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->ucm, w.get());
    gtk_widget_destroy(w->window);
    // Drops the reference from webkit_user_content_manager_new; the view holds its own.
    g_object_unref(w->ucm);
    return {};
  }

  Result<void> show(const std::string& label) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    w->state.visible = true;
    // Before the first load the window only counts as visible.
    if (!w->loaded) {
      w->show_on_load = true;  // visible for everyone asking, on screen when its page has loaded
      return {};
    }
    gtk_widget_show_all(w->window);
    return {};
  }
  Result<void> hide(const std::string& label) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    // Cancels a pending show, so a window hidden before its page loads stays off screen.
    w->show_on_load = w->focus_on_load = false;
    gtk_widget_hide(w->window);
    w->state.visible = false;
    w->state.focused = false;
    return {};
  }
  Result<void> focus(const std::string& label) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    // Focus moves in the recorded state at once, even before the window is on screen.
    set_focused(w);
    if (!w->loaded) {
      w->state.visible = true;
      w->show_on_load = w->focus_on_load = true;
      return {};
    }
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }
  Result<void> unminimize(const std::string& label) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    gtk_window_deiconify(GTK_WINDOW(w->window));
    w->state.minimized = false;
    return {};
  }
  Result<void> set_size(const std::string& label, int width, int height) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    // Clamped to the spec minimum, e.g. 200x100 with a minimum of 400x300 becomes 400x300, and the
    // clamped size is what gets recorded.
    width = std::max(width, w->spec.min_width);
    height = std::max(height, w->spec.min_height);
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
    w->state.width = width;
    w->state.height = height;
    return {};
  }
  Result<void> start_dragging(const std::string& label) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Without a pointer or a realized window nothing is dragged, yet the call still succeeds.
    if (!pointer || !gtk_widget_get_window(w->window)) return {};
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a move as if button 1 had been pressed at the pointer's current root position.
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  Result<void> toggle_maximize(const std::string& label) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
      gtk_window_unmaximize(GTK_WINDOW(w->window));
    } else {
      gtk_window_maximize(GTK_WINDOW(w->window));
    }
    // Flipped locally now; OnWindowState later sets it from the real window state.
    w->state.maximized = !w->state.maximized;
    return {};
  }
  std::optional<Monitor> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m) return std::nullopt;
    GdkRectangle geo{};
    gdk_monitor_get_geometry(m, &geo);  // in logical points
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1) scale = 1;
    // Scaled to device pixels: a 1920x1080 monitor at scale 2 gives 3840x2160 and scale 2.0; a
    // reported scale below 1 counts as 1.
    return Monitor{geo.x * scale, geo.y * scale, geo.width * scale, geo.height * scale, double(scale)};
  }
  std::vector<WindowState> windows() override {
    std::vector<WindowState> out;
    // In label order, since wins_ is a map: "about" comes before "main".
    for (const auto& label : order()) out.push_back(wins_.at(label)->state);
    return out;
  }
  void deliver(const std::string& label, const std::string& event, const std::string& payload_json) override {
    Win* w = find(label);
    // Only pages of the own origin receive events; a window showing anything else gets nothing.
    if (!w || !IsOwnPage(w->view)) return;
    std::string script =
        "window.__velmoraEmit && window.__velmoraEmit(" + Quote(event) + ", " + payload_json + ")";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  Result<void> person(const std::string& label, PersonAct act, int width, int height) override {
    Win* w = find(label);
    if (!w) return fail(Error("no window " + label));
    switch (act) {
      case PersonAct::kMinimize:
        gtk_window_iconify(GTK_WINDOW(w->window));
        w->state.minimized = true;
        w->state.focused = false;
        break;
      case PersonAct::kFocus:
        gtk_window_present(GTK_WINDOW(w->window));
        w->state.visible = true;
        w->state.minimized = false;
        set_focused(w);
        break;
      case PersonAct::kBlur:
        w->state.focused = false;
        break;
      case PersonAct::kResize:
        // Delegated, so a resize by this path is clamped and recorded the same way.
        return set_size(label, width, height);
    }
    return {};
  }
  void eval(const std::string& label, const std::string& script,
            std::function<void(Expected<std::string, std::string>)> done) override {
    Win* w = find(label);
    // An unknown window is answered at once with an error, without touching WebKit.
    if (!w) return done(Unexpected<std::string>("no window " + label));
    // The callback lives on the heap until the async call finishes; the completion lambda takes it
    // back into a unique_ptr, so it is freed on every path.
    auto* cb = new std::function<void(Expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Expected<std::string, std::string>)>> f(
              static_cast<std::function<void(Expected<std::string, std::string>)>*>(data));
          GError* err = nullptr;
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            std::string msg = err ? err->message : "script failed";
            if (err) g_error_free(err);
            return (*f)(Unexpected<std::string>(msg));
          }
          // An undefined result, or one that cannot be turned into JSON, is reported as the text
          // "null".
          std::string out = "null";
          if (!jsc_value_is_undefined(v)) {
            char* json = jsc_value_to_json(v, 0);
            if (json) {
              out = json;
              g_free(json);
            }
          }
          g_object_unref(v);
          (*f)(out);
        },
        cb);
  }
  bool set_clipboard(const std::string& text) override {
    // gtk_clipboard_set_text says nothing of its outcome; set_with_data does (taking the selection can fail).
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return false;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    // The copy lives as long as the clipboard owns it: the clear callback deletes it, and it is
    // deleted here if taking the clipboard fails.
    auto* owned = new std::string(text);
    gboolean ok = gtk_clipboard_set_with_data(
        clipboard, targets, static_cast<guint>(n),
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer p) {
          auto* s = static_cast<std::string*>(p);
          gtk_selection_data_set_text(data, s->c_str(), static_cast<gint>(s->size()));
        },
        [](GtkClipboard*, gpointer p) { delete static_cast<std::string*>(p); }, owned);
    gtk_target_table_free(targets, n);
    if (!ok) delete owned;
    return ok;
  }
  void set_app_menu(const Menu& m) override { app_menu_ = m; }

 private:
  // What a menu-bar item does: a custom item goes to the application by id; a standard one does the
  // window's or the page's own action.
  struct MenuChoice {
    Win* win;
    std::string id;
    std::string action;
  };

  // Dispatches a menu activation: editing commands go to the page, window actions to the GTK
  // window, and ids without the "standard:" prefix to the host; any other "standard:" action does
  // nothing.
  static void Chosen(GtkMenuItem*, gpointer data) {
    auto* c = static_cast<MenuChoice*>(data);
    Win* w = c->win;
    const std::string& a = c->action;
    static const std::map<std::string, const char*> kEditing{
        {"standard:undo", WEBKIT_EDITING_COMMAND_UNDO},
        {"standard:redo", WEBKIT_EDITING_COMMAND_REDO},
        {"standard:cut", WEBKIT_EDITING_COMMAND_CUT},
        {"standard:copy", WEBKIT_EDITING_COMMAND_COPY},
        {"standard:paste", WEBKIT_EDITING_COMMAND_PASTE},
        {"standard:select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto e = kEditing.find(a); e != kEditing.end()) {
      webkit_web_view_execute_editing_command(w->view, e->second);
    } else if (a == "standard:minimize") {
      gtk_window_iconify(GTK_WINDOW(w->window));
    } else if (a == "standard:zoom") {
      if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
        gtk_window_unmaximize(GTK_WINDOW(w->window));
      else
        gtk_window_maximize(GTK_WINDOW(w->window));
    } else if (a == "standard:close") {
      // Closing emits delete-event, so this reaches OnDelete and the host the same way the title
      // bar's close button does.
      gtk_window_close(GTK_WINDOW(w->window));
    } else if (a.rfind("standard:", 0) != 0) {
      w->backend->host_->app_menu_chosen(c->id);
    }
  }

  // Builds one submenu per top-level item; each item's MenuChoice is freed by the closure's
  // destroy notify when the item goes away.
  GtkWidget* MenuBar(Win* w, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const MenuItem& top : app_menu_.items) {
      GtkWidget* head = gtk_menu_item_new_with_label(top.label.c_str());
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), accel);
      for (const MenuItem& i : top.children) {
        // Hiding the application or the others has no counterpart on this desktop.
        if (i.action == "standard:hide" || i.action == "standard:hide_others" ||
            i.action == "standard:show_all")
          continue;
        GtkWidget* item =
            i.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(i.label.c_str());
        if (!i.separator) {
          gtk_widget_set_sensitive(item, i.enabled);
          g_signal_connect_data(
              item, "activate", G_CALLBACK(&WebKitBackend::Chosen), new MenuChoice{w, i.id, i.action},
              +[](gpointer d, GClosure*) { delete static_cast<MenuChoice*>(d); }, GConnectFlags{});
          guint key = 0;
          GdkModifierType mods{};
          std::string accel_text = Accelerator(i.key);
          // Parsed only when Accelerator produced text; a key GTK cannot parse leaves key at 0 and
          // the item with no shortcut.
          if (!accel_text.empty()) gtk_accelerator_parse(accel_text.c_str(), &key, &mods);
          if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
      // A separator left at an end by an omitted item is dropped.
      GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
      // Of two adjacent separators the earlier one is destroyed, so a run left by skipped items
      // collapses to one; kids is a snapshot, so destroying a widget already passed does not
      // disturb the walk.
      GtkWidget* prev = nullptr;
      for (GList* k = kids; k; k = k->next) {
        GtkWidget* cur = GTK_WIDGET(k->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(cur) && prev && GTK_IS_SEPARATOR_MENU_ITEM(prev))
          gtk_widget_destroy(prev);
        prev = cur;
      }
      g_list_free(kids);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(head), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), head);
    }
    return bar;
  }

  Win* find(const std::string& label) {
    auto it = wins_.find(label);
    return it == wins_.end() ? nullptr : it->second.get();
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& [l, _] : wins_) out.push_back(l);
    return out;
  }
  void set_focused(Win* w) {
    // At most one window is focused in the recorded state.
    for (auto& [_, other] : wins_) other->state.focused = false;
    w->state.focused = true;
  }
  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  // The page's message {cmd, args}; answered with {"ok":…} or {"error":"…"} once the command replies.
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* w = static_cast<Win*>(data);
    WebKitBackend* self = w->backend;
    // A missing or non-string cmd leaves it empty; args default to "{}" unless the page gave an
    // object.
    std::string cmd, args = "{}";
    if (jsc_value_is_object(value)) {
      JSCValue* c = jsc_value_object_get_property(value, "cmd");
      if (jsc_value_is_string(c)) {
        char* s = jsc_value_to_string(c);
        cmd = s;
        g_free(s);
      }
      g_object_unref(c);
      JSCValue* a = jsc_value_object_get_property(value, "args");
      if (jsc_value_is_object(a)) {
        char* s = jsc_value_to_json(a, 0);
        if (s) {
          args = s;
          g_free(s);
        }
      }
      g_object_unref(a);
    }
    // Whether the sender is an own page is passed to the host along with the command.
    bool local = IsOwnPage(w->view);
    // The reply and the JS context are kept alive until the answer arrives, and both are released
    // in the posted closure.
    webkit_script_message_reply_ref(reply);
    JSCContext* jsctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    RunLoop* loop = &self->loop_;
    self->host_->ipc(w->label, local, cmd, args, [loop, reply, jsctx](Answer a) {
      // A success wraps the answer's JSON as {"ok":…}; a failure quotes its message as
      // {"error":"…"}.
      std::string envelope = a ? "{\"ok\":" + *a + "}" : "{\"error\":" + Quote(a.error()) + "}";
      // Finished on the run loop through post, whichever thread the host answers on.
      loop->post([reply, jsctx, envelope] {
        JSCValue* v = jsc_value_new_from_json(jsctx, envelope.c_str());
        // If the envelope cannot be parsed, the page gets null rather than a promise left pending.
        if (!v) v = jsc_value_new_null(jsctx);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsctx);
      });
    });
    // TRUE tells WebKit the reply will be given later.
    return TRUE;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // Only navigation within the own origin goes ahead; a new-window request is ignored even for
    // an own URI.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, kOrigin))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    // Ignored http(s) links open in the browser only when the person clicked them and the URI is
    // under 8192 bytes; any other scheme is simply blocked.
    if (uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://")) &&
        std::strlen(uri) < 8192 && webkit_navigation_action_is_user_gesture(action)) {
      OpenInBrowser(uri);
    }
    return TRUE;
  }

  static void OpenInBrowser(const std::string& uri) {
    // Without an executable xdg-open the link is silently not opened.
    if (::access("/usr/bin/xdg-open", X_OK) != 0) return;
    auto p = Spawn(Command{.argv = {"/usr/bin/xdg-open", uri}, .new_session = true});
    if (p) {
      // Reaped by a waiter of its own, so it never stays a zombie.
      std::thread([proc = std::make_shared<Process>(std::move(*p))] {
        (void)proc->Wait(Context::Background(), OnCancel::kLeave);
      }).detach();
    }
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // A commit means a new page in the view, and the host hears of it on every load.
    if (event == WEBKIT_LOAD_COMMITTED) w->backend->host_->page_started(w->label);
    // Finished comes after a failed load too, so a window waiting for its page is always shown.
    if (event == WEBKIT_LOAD_FINISHED && !w->loaded) {
      w->loaded = true;
      if (w->show_on_load) gtk_widget_show_all(w->window);
      // Presented only when focus was asked for before the load.
      if (w->show_on_load && w->focus_on_load) gtk_window_present(GTK_WINDOW(w->window));
      w->show_on_load = w->focus_on_load = false;
    }
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    WindowEvent ev{.kind = WindowEventKind::kCloseRequested, .label = w->label};
    w->backend->host_->window_event(ev);  // destroys the window itself when nobody keeps it
    // TRUE stops GTK from destroying the window itself.
    return TRUE;
  }

  static gboolean OnFocus(GtkWidget*, GdkEventFocus* e, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (e->in) {
      w->backend->set_focused(w);
    } else {
      w->state.focused = false;
    }
    WindowEvent ev{.kind = WindowEventKind::kFocused, .label = w->label, .focused = e->in != 0};
    w->backend->host_->window_event(ev);
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
  }

  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Only real size changes are reported: a configure for a move, or one matching a size set_size
    // already recorded, emits nothing.
    if (e->width != w->state.width || e->height != w->state.height) {
      w->state.width = e->width;
      w->state.height = e->height;
      WindowEvent ev{
          .kind = WindowEventKind::kResized, .label = w->label, .width = e->width, .height = e->height};
      w->backend->host_->window_event(ev);
    }
    return FALSE;
  }

  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Only bits named in changed_mask are applied, so unrelated state changes leave the flags
    // alone.
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      w->state.minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
      w->state.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    }
    return FALSE;
  }

  // app://localhost/<path>: the application's assets, pages with their policy header.
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<AssetResponse> a;
    // Requests outside kOrigin, and those the host has no asset for, fail with not found.
    if (uri && g_str_has_prefix(uri, kOrigin))
      a = self->host_->asset(webkit_uri_scheme_request_get_path(request), {});
    if (!a) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The bytes are a copy of the body, so the stream stays valid after a goes out of scope.
    GBytes* bytes = g_bytes_new(a->body.data(), a->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->body.size()));
    webkit_uri_scheme_response_set_content_type(resp, a->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", a->content_type.c_str());
    // The policy header is added only when the asset carries one.
    if (a->csp) soup_message_headers_append(headers, "Content-Security-Policy", a->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // The request and the response keep what they need, so the local references are dropped here.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  GlibRunLoop loop_;
  GList* icons_ = nullptr;  // GdkPixbuf*, the windows' icon at several sizes
  WebKitWebContext* ctx_ = nullptr;
  BackendHost* host_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> wins_;
  Menu app_menu_;
};

// ---- dialogs ----

// GTK dialogs, each run in its own nested main loop until it is answered, on the main thread (the
// application brings every dialog there). The ones on screen are kept so that the test control can read
// them and answer them as the person would.
class GtkDialogs : public Dialogs {
 public:
  int message(const MessageDialog& d) override {
    // Buttons are added with their index as response id, so the answer is the index of the pressed
    // button.
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                            "%s", d.message.c_str());
    if (!d.informative.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.informative.c_str());
    }
    if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    for (size_t i = 0; i < d.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dlg), d.buttons[i].c_str(), static_cast<gint>(i));
    }
    gint r = Run(Open{.dialog = dlg, .folders = false, .d = d});
    // Any response outside the button indices, such as a negative one from closing the dialog,
    // becomes -1.
    return r >= 0 && static_cast<size_t>(r) < d.buttons.size() ? r : -1;
  }

  std::optional<std::vector<PickedItem>> pick_folders(const std::string& title) override {
    GtkWidget* dlg =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    // Several folders may be picked and non-local locations are allowed, so results are URIs.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), FALSE);
    std::optional<std::vector<PickedItem>> out;
    // A made-up description, so shown() and press() treat the picker as a two-button dialog: index
    // 0 cancels and 1 selects.
    MessageDialog d{.message = "", .informative = "", .buttons = {"Cancel", "Select"}, .title = title};
    gint r = Run(Open{.dialog = dlg, .folders = true, .d = std::move(d)}, [&out](GtkWidget* chooser) {
      out.emplace();
      GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(chooser));
      for (GSList* u = uris; u; u = u->next) {
        out->push_back({PickedItem::Kind::kUrl, static_cast<char*>(u->data)});
        g_free(u->data);
      }
      g_slist_free(uris);
    });
    // Anything but Select, closing included, gives no result.
    if (r != GTK_RESPONSE_ACCEPT) out.reset();
    return out;
  }

  std::string shown() override {
    json::Writer w(json::WriteOptions{.escape_html = false});
    w.begin_array();
    for (const Open* o : open_) {
      w.begin_object();
      w.key("kind").value(o->folders ? "folders" : "message");
      w.key("title").value(o->d.title);
      w.key("message").value(o->d.message);
      w.key("informative").value(o->d.informative);
      w.key("buttons").begin_array();
      for (const auto& b : o->d.buttons) w.value(b);
      w.end_array();
      if (o->folders) {
        w.key("chosen").begin_array();
        // The current selection, read live from the open picker.
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(o->dialog));
        for (GSList* n = names; n; n = n->next) {
          w.value(static_cast<const char*>(n->data));
          g_free(n->data);
        }
        g_slist_free(names);
        w.end_array();
      }
      w.end_object();
    }
    w.end_array();
    return w.text();
  }

  std::optional<std::string> choose(const std::string& path) override {
    // Gives an error text, or nullopt on success; it acts only on the newest dialog.
    if (open_.empty() || !open_.back()->folders) return "no folder picker is shown";
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open_.back()->dialog);
    // The person goes to the folder's folder and picks it there, once the picker has read that folder.
    gchar* parent = g_path_get_dirname(path.c_str());
    gtk_file_chooser_set_current_folder(chooser, parent);
    g_free(parent);
    // The path must be selectable in the picker, otherwise the error names it.
    if (!gtk_file_chooser_select_filename(chooser, path.c_str())) return "cannot choose " + path;
    return std::nullopt;
  }

  std::optional<std::string> press(size_t index) override {
    if (open_.empty()) return "no dialog is shown";
    const Open* o = open_.back();
    if (index >= o->d.buttons.size()) return "no button " + std::to_string(index);
    gint response = static_cast<gint>(index);
    // A folder picker maps index 0 to cancel and any other index to accept, e.g. press(1) selects.
    if (o->folders) response = index == 0 ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT;
    // Emitting the response ends the nested loop in Run.
    gtk_dialog_response(GTK_DIALOG(o->dialog), response);
    return std::nullopt;
  }

 private:
  struct Open {
    GtkWidget* dialog;
    bool folders;
    MessageDialog d;
  };

  // Runs the dialog until it is answered; `accepted` reads it before it goes. Destroys it.
  gint Run(Open o, const std::function<void(GtkWidget*)>& accepted = nullptr) {
    // The address of this local stays valid while gtk_dialog_run's nested loop runs, which is when
    // shown, choose and press can read it.
    open_.push_back(&o);
    gint r = gtk_dialog_run(GTK_DIALOG(o.dialog));
    std::erase(open_, &o);
    // Read before the destroy, because the chooser's selection goes with the widget.
    if (accepted && r == GTK_RESPONSE_ACCEPT) accepted(o.dialog);
    gtk_widget_destroy(o.dialog);
    return r;
  }

  std::vector<Open*> open_;  // on screen, oldest first; main thread only
};

}  // namespace

bool OpenDisplay(int* argc, char*** argv) {
  // False when GTK cannot open a display; GTK may remove its own options from argv.
  return gtk_init_check(argc, argv);
}

std::unique_ptr<Backend> MakeBackend(const WindowLook& look) {
  return std::make_unique<WebKitBackend>(look);
}

std::unique_ptr<RunLoop> MakeGlibRunLoop() {
  return std::make_unique<GlibRunLoop>();
}

std::shared_ptr<Dialogs> MakeGtkDialogs() {
  return std::make_shared<GtkDialogs>();
}

}  // namespace vel::desktop::webkit
