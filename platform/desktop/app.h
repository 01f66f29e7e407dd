// The application object of the desktop framework: windows by label, the IPC router with its grants and
// built-in commands, events to windows, the state registry, paths, worker pools, dialogs, menus, clipboard
// and the run loop with its events. It knows nothing of any particular application: the application hands
// its configuration, assets and callbacks to a Builder.
//
// Threads: the run loop owns the main thread; window operations, the IPC dispatcher, the set-up hook and
// every callback run there. Calls marked "any thread" post to it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/config.h"
#include "platform/desktop/dialogs.h"
#include "platform/desktop/ipc.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/paths.h"
#include "platform/desktop/registry.h"
#include "platform/desktop/run_loop.h"
#include "platform/desktop/single_instance.h"
#include "platform/desktop/sync.h"
#include "platform/desktop/window.h"

namespace vel::desktop {

enum class RunEventKind { kReady, kReopen, kExitRequested, kExit };

struct RunEvent {
  RunEventKind kind = RunEventKind::kReady;
  std::optional<int> exit_code = std::nullopt;  // kExitRequested: the code asked for, if any
  bool prevented = false;
  // Cancels an exit request that carries no code (one with a code always goes ahead).
  void prevent_exit() { prevented = true; }
};

class App;
// The application's command handler: answers through `reply` and returns true when it takes the command;
// false leaves the call to the framework's command-not-found answer (and `reply` unused).
using InvokeHandler = std::function<bool(App& app, const std::string& command, const std::string& label,
                                         const json::Value& args, const Reply& reply)>;
using RunHandler = std::function<void(App&, RunEvent&)>;

struct Plugin {
  std::string name;
  std::function<Result<void>(App&)> init;
};

class ControlServer;

class App : public BackendHost {
 public:
  ~App() override;

  const AppConfig& config() const { return config_; }
  const PathResolver& paths() const { return paths_; }
  StateRegistry& state() { return registry_; }
  EventHub& events() { return events_; }
  RunLoop& loop() { return backend_->loop(); }
  Backend& backend() { return *backend_; }
  WorkerPool& workers() { return *workers_; }    // asynchronous commands and tasks
  WorkerPool& blocking() { return *blocking_; }  // file walks, pickers and other blocking work
  // The dialog service; loop thread only: a dialog used from any other thread ends the process.
  Dialogs& dialogs() { return *dialogs_; }
  // Native dialogs from any thread, shown on the loop thread. `ask` and `pick_folders` wait for the
  // person's answer (off the loop thread; on it they show the dialog at once); without an answer because the
  // application ended first they give -1 and none. `tell` shows a message and returns at once.
  int ask(const MessageDialog& d);
  std::optional<std::vector<PickedItem>> pick_folders(const std::string& title);
  void tell(const MessageDialog& d);
  // The application's context: it ends when the run loop has ended, before the Exit event, so that the
  // asynchronous commands still in flight stop waiting. Any thread.
  const Context& context() const { return life_.first; }
  MenuBackend& menus() { return *menus_; }

  // Registers application state (the first registration of a type stays).
  template <class T>
  bool manage(std::shared_ptr<T> v) {
    return registry_.manage(std::move(v));
  }

  // Window operations; loop thread.
  Result<void> create_window(const WindowSpec& spec);
  Result<void> show(const std::string& label) { return backend_->show(label); }
  Result<void> hide(const std::string& label) { return backend_->hide(label); }
  Result<void> focus(const std::string& label) { return backend_->focus(label); }
  Result<void> unminimize(const std::string& label) { return backend_->unminimize(label); }
  std::optional<WindowState> window(const std::string& label);
  std::vector<WindowState> windows() { return backend_->windows(); }
  // A close request as if the person closed the window: the window-event handler may keep it.
  void request_close(const std::string& label);

  // Sends an event to the window `label`, which hears it only while its page listens to it. Any thread.
  void emit(const std::string& label, const std::string& event, const std::string& payload_json);
  // The last kEmittedKept events given to `emit` for `label` (window or not), oldest first: event, payload.
  static constexpr size_t kEmittedKept = 256;
  std::vector<std::pair<std::string, std::string>> emitted(const std::string& label) const;

  // The test control socket's requests that the application answers itself: the reply line ({"ok":…} or
  // {"error":…}), or none for an op it does not know. Called on the control socket's threads.
  using ControlHook = std::function<std::optional<std::string>(const json::Value& request)>;
  void set_control_hook(ControlHook hook);
  std::optional<std::string> control_hook(const json::Value& request) const;
  // Asks the application to end, with an exit code or without one (then the run handler may cancel). Any
  // thread.
  void request_exit(std::optional<int> code);
  // The application was activated again (dock icon, launcher). Any thread.
  void reopen();
  // Posts `fn` to the loop. Any thread.
  void post(std::function<void()> fn) { backend_->loop().post(std::move(fn)); }

  // The clipboard's text (kept here for every backend; a backend with a system clipboard gets it too). Any
  // thread; off the loop thread it waits for the loop (at most kClipboardWait). Whether the text is on the
  // clipboard now: false when the system clipboard refused it or the loop did not get to it.
  static constexpr std::chrono::seconds kClipboardWait{5};
  bool set_clipboard(const std::string& text);
  std::optional<std::string> clipboard() const;
  // Test control: a clipboard that refuses every write from now on (false), or takes them again.
  void set_clipboard_available(bool available) { clipboard_available_ = available; }

  // The menu-bar item and its menu, by id; and the application menu.
  Result<void> set_tray(const std::string& id, const std::string& tooltip, const Menu& m);
  bool tray_exists(const std::string& id) const { return menus_->tray_exists(id); }
  // A chosen menu item. Any thread.
  void menu_event(const std::string& id);

  // Second launch: registered by the single-instance plugin. Loop thread.
  void set_second_instance_handler(std::function<void(App&, const Launch&)> fn) { second_ = std::move(fn); }
  void second_instance(Launch l);

  // Gives the main thread to the run loop: creates the configured windows, runs the set-up hook, delivers
  // Ready, and ends the process with the code the loop ends with (after the Exit event).
  [[noreturn]] void run(RunHandler handler);

  // BackendHost
  void ipc(const std::string& label, bool local, std::string command, std::string args, Reply reply) override;
  void window_event(WindowEvent& ev) override;
  void page_started(const std::string& label) override;
  void app_menu_chosen(const std::string& id) override { menu_event(id); }
  std::optional<AssetResponse> asset(std::string_view path,
                                     const std::vector<std::string>& extra_connect) override;

  // The dispatcher itself, on the loop thread (ipc() posts here).
  void dispatch(const std::string& label, bool local, const std::string& command, const std::string& args,
                const Reply& reply);

 private:
  friend class Builder;
  App() = default;
  void builtin(const std::string& label, const std::string& command, const json::Value& args,
               const Reply& reply);
  [[noreturn]] void exit_now(int code);

  AppConfig config_;
  AssetTable assets_;
  PathResolver paths_{"", std::nullopt};
  StateRegistry registry_;
  EventHub events_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<WorkerPool> blocking_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<MenuBackend> menus_;
  InvokeHandler invoke_;
  std::function<void(App&, const std::string&)> menu_handler_;
  std::function<Result<void>(App&)> setup_;
  std::function<void(App&, WindowEvent&)> window_handler_;
  std::function<void(App&, const Launch&)> second_;
  RunHandler run_handler_;
  std::optional<std::string> control_path_;
  std::unique_ptr<ControlServer> control_;
  mutable std::mutex emitted_mu_;
  std::map<std::string, std::deque<std::pair<std::string, std::string>>> emitted_;
  mutable std::mutex hook_mu_;
  ControlHook control_hook_;
  mutable std::mutex clip_mu_;
  std::optional<std::string> clipboard_;
  std::atomic<bool> clipboard_available_{true};
  std::atomic<bool> exiting_{false};
  std::pair<Context, Canceler> life_ = WithCancel(Context::Background());
  std::vector<std::function<void()>> on_exit_;  // plugins' clean-up, in reverse order of registration

 public:
  // Registers clean-up to run after the Exit event (a plugin's sockets, say).
  void at_exit(std::function<void()> fn) { on_exit_.push_back(std::move(fn)); }
};

struct BuildOptions {
  std::unique_ptr<Backend> backend;
  std::shared_ptr<Dialogs> dialogs;           // default: scripted, answering -1
  std::shared_ptr<MenuBackend> menus;         // default: recording
  std::optional<std::string> control_socket;  // the test control socket's path
  std::optional<std::string> home;            // default: $HOME
  size_t worker_threads = 4;
  size_t blocking_threads = 4;
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& invoke_handler(InvokeHandler h);
  Builder& menu(std::function<Menu(App&)> fn);
  Builder& on_menu_event(std::function<void(App&, const std::string&)> fn);
  Builder& setup(std::function<Result<void>(App&)> fn);
  Builder& on_window_event(std::function<void(App&, WindowEvent&)> fn);
  // Initialises the plugins in the order of registration (an error stops the build) and builds the
  // application menu.
  Result<std::unique_ptr<App>> build(AppConfig config, AssetTable assets, BuildOptions opts);

 private:
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_;
  std::function<Menu(App&)> menu_;
  std::function<void(App&, const std::string&)> menu_handler_;
  std::function<Result<void>(App&)> setup_;
  std::function<void(App&, WindowEvent&)> window_handler_;
};

// Catches SIGTERM and SIGHUP from now on; App::run turns them into an exit request with code 0, the form a
// session's logout or shutdown takes (one that came before App::run is honoured when it starts). Call first
// in main.
void BlockQuitSignals();

// The single-instance plugin: the first launch keeps running and hears later ones through `cb` (on the loop
// thread); a later launch hands over `args` (its arguments) and working folder and ends the process with
// status 0.
Plugin SingleInstancePlugin(std::vector<std::string> args, std::function<void(App&, const Launch&)> cb);

}  // namespace vel::desktop
