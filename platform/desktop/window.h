// Windows and the backends that show them. A window is known by its label; a backend hosts one page per
// window and carries the page's calls in and the native side's events out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/ipc.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/run_loop.h"

namespace vel::desktop {

struct WindowSpec {
  std::string label = {};
  std::string url = {};  // page path in the assets ("index.html")
  std::string title = {};
  int width = 800, height = 600;
  std::optional<int> x = {}, y = {};  // position in logical points; none: the system's choice
  int min_width = 0, min_height = 0;
  bool visible = true, focus = true;
  bool decorations = true, resizable = true;
};

struct WindowState {
  std::string label = {};
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  int width = 0, height = 0;
  int x = 0, y = 0;  // position in logical points
  std::string title = {};
};

// A monitor in physical pixels, with its scale factor (physical pixels per logical point).
struct Monitor {
  int x = 0, y = 0;
  int width = 0, height = 0;
  double scale = 1;
};

enum class WindowEventKind { kResized, kScaleFactorChanged, kFocused, kCloseRequested, kDestroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kResized;
  std::string label = {};
  bool focused = false;       // kFocused: gained (true) or lost
  int width = 0, height = 0;  // kResized
  bool prevented = false;     // kCloseRequested: a handler keeps the window
  void prevent() { prevented = true; }
};

// The framework as a backend sees it.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A page's call. `local` says the page is one of the application's own. Any thread; `reply` may be
  // called on any thread, once.
  virtual void ipc(const std::string& label, bool local, std::string command, std::string args,
                   Reply reply) = 0;
  // A window's event, on the loop's thread. For kCloseRequested the caller reads `prevented` afterwards.
  virtual void window_event(WindowEvent& ev) = 0;
  // A window's page started anew (its subscriptions end), from a backend that sees page loads (the system
  // web view; the loopback backend cannot tell a load from a reconnect). Loop thread.
  virtual void page_started(const std::string& label) = 0;
  // An asset for a request path, with `extra_connect` added to a page's connect-src. Any thread.
  virtual std::optional<AssetResponse> asset(std::string_view path,
                                             const std::vector<std::string>& extra_connect) = 0;
  // An application-menu item drawn by the backend was chosen. Loop thread.
  virtual void app_menu_chosen(const std::string& id) { (void)id; }
};

// What a person can do to a window that the test control socket acts out (close goes through the host's
// close request instead).
enum class PersonAct { kMinimize, kFocus, kBlur, kResize };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual RunLoop& loop() = 0;
  virtual Result<void> start(BackendHost& host) = 0;
  virtual void stop() = 0;

  // Loop thread only, all of them.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual Result<void> destroy_window(const std::string& label) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> focus(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> set_size(const std::string& label, int width, int height) = 0;
  virtual Result<void> start_dragging(const std::string& label) = 0;
  virtual Result<void> toggle_maximize(const std::string& label) = 0;
  virtual std::vector<WindowState> windows() = 0;
  // Hands an event to the window's page.
  virtual void deliver(const std::string& label, const std::string& event,
                       const std::string& payload_json) = 0;
  // The person's act on a window.
  virtual Result<void> person(const std::string& label, PersonAct act, int width, int height) = 0;
  // Runs `script` (an async function body) in the window's page; `done` gets its JSON result or error text.
  virtual void eval(const std::string& label, const std::string& script,
                    std::function<void(Expected<std::string, std::string>)> done) {
    (void)label;
    (void)script;
    done(Unexpected<std::string>("eval is not supported by the " + name() + " backend"));
  }
  // Puts `text` on the system clipboard, where the backend has one: whether it is there now. Loop thread.
  virtual bool set_clipboard(const std::string& text) {
    (void)text;
    return true;
  }
  // The primary monitor, when the system reports one. Loop thread.
  virtual std::optional<Monitor> primary_monitor() { return std::nullopt; }
  // The application menu, for a backend that draws it in its windows (before any window is created).
  virtual void set_app_menu(const Menu& m) { (void)m; }
};

}  // namespace vel::desktop
