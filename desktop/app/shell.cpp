#include "desktop/app/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/app/code_service.h"
#include "desktop/app/connector_sign_in_app.h"
#include "desktop/app/remote_access_native.h"
#include "desktop/code/code_agent.h"
#include "desktop/code/code_client.h"
#include "desktop/connector/connector.h"
#include "desktop/connector/connector_account.h"
#include "desktop/connector/connector_requests.h"
#include "desktop/connector/connector_sign_in.h"
#include "desktop/menu_bar/background.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/menu_bar/notifications.h"
#include "desktop/menu_bar/preferences.h"
#include "desktop/menu_bar/presentation.h"
#include "desktop/menu_bar/tray.h"
#include "desktop/menu_bar/window_chrome.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/placement.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"
#include "desktop/updates/update_install.h"
#include "desktop/updates/updates.h"
#include "lib/base/fd.h"
#include "lib/base/tasks.h"
#include "platform/executable.h"

namespace vel::velmora::shell {

namespace {

// What the shell keeps for the life of the process: its times, the handle setup works with, and every task's
// thread with the canceler of its Context.
struct Shell {
  Times times;
  setup::AppHandle handle;
  TaskGroup tasks;
  std::mutex mu;
  std::vector<Canceler> cancels;  // under mu
};

Shell& TheShell() {
  static Shell* shell = new Shell;  // lives until _exit; its threads are joined at the application's exit
  return *shell;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// The folder of a path ("a/b/c" gives "a/b").
std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// A Context for a task, which the shell ends at exit, and its canceler.
std::pair<Context, Canceler> TaskContext() {
  Shell& s = TheShell();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::lock_guard lk(s.mu);
  s.cancels.push_back(cancel);
  return {ctx, cancel};
}

// Starts `body` on a thread of its own with a Context the shell ends at exit; returns the canceler.
Canceler StartTask(const std::function<void(const Context&)>& body) {
  auto [ctx, cancel] = TaskContext();
  TheShell().tasks.start([body, ctx = ctx] { body(ctx); });
  return cancel;
}

// A task that runs `pass` at once and then every `period` after the end of the previous pass.
std::function<void(const Context&)> Every(Duration period, std::function<void(const Context&)> pass) {
  return [period, pass = std::move(pass)](const Context& ctx) {
    while (!ctx.done()) {
      pass(ctx);
      if (!ctx.sleep(period)) return;
    }
  };
}

void StopTasks() {
  Shell& s = TheShell();
  std::vector<Canceler> cancels;
  {
    std::lock_guard lk(s.mu);
    cancels = s.cancels;
  }
  for (Canceler& c : cancels) c();
  s.tasks.join();
}

// The notification state; the notification server is used only when this process runs from a bundle.
std::shared_ptr<notifications::Notifications> MakeNotifications(desktop::App& app) {
  std::shared_ptr<notifications::Centre> centre;
  if (placement::RunningBundle()) centre = notifications::libnotify_centre("Velmora");
  desktop::App* a = &app;
  return std::make_shared<notifications::Notifications>(std::move(centre), [a] {
    auto prefs = a->state().get<preferences::Preferences>();
    if (!prefs) return notifications::Gates{};
    const auto c = preferences::read(*prefs);
    return notifications::Gates{c.notify_connection, c.notify_updates};
  });
}

updates::Host UpdatesHost(desktop::App& app) {
  updates::Host host;
  host.config.identifier = app.config().identifier;
  host.config.plugins = app.config().plugins;
  host.running_version = app.config().version;
  desktop::App* a = &app;
  // The person's update choices, read from the preferences file whenever they are needed.
  host.choices = [a] {
    auto prefs = a->state().get<preferences::Preferences>();
    if (!prefs) return updates::Choices{};
    const auto c = preferences::read(*prefs);
    return updates::Choices{c.notify_updates, c.auto_check_updates, c.auto_install_updates};
  };
  host.post_ready = [a](const std::string& version) {
    if (auto n = a->state().get<notifications::Notifications>())
      n->post_later(notifications::Notice::UpdateReady(version));
  };
  host.emit = [a](const updates::UpdateView& v) { a->emit("main", "update-status", v.json()); };
  host.rerender = [a] {
    auto p = a->state().get<tray::Presentation>();
    if (p && p->render_menu) p->render_menu(*a);
  };
  host.blocking = &app.blocking();
  return host;
}

// The arguments this process was started with (argv[0] first), read back from the kernel.
std::vector<std::string> OwnArguments() {
  std::vector<std::string> out;
  Fd f(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!f) return out;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

updates::Services update_services(desktop::App& app) {
  updates::Services s;
  s.updates = app.state().get<updates::Updates>().get();
  s.setup = app.state().get<setup::Setup>().get();
  s.observer = app.state().get<runtime_bridge::Observer>().get();
  s.connector = app.state().get<connector::Connector>().get();
  s.remote = app.state().get<remote_access::RemoteAccess>().get();
  s.app = TheShell().handle;
  if (!s.app.resources && s.app.trusted_app) {
    s.app.resources = [trusted = s.app.trusted_app]() -> Result<std::string> {
      auto bundle = trusted();
      if (!bundle) return fail(bundle.error());
      return *bundle + "/Contents/Resources";
    };
  }
  // The bundle the running executable belongs to is the one an install replaces.
  s.bundle = []() -> Result<std::string> {
    auto bundle = placement::RunningBundle();
    if (!bundle) return fail("desktop_update_unverified");
    return *bundle;
  };
  // The restart: the replaced bundle's executable takes this process's place with the same arguments.
  // Every descriptor is close-on-exec, so nothing of this process is handed on.
  s.restart = [](const std::string& executable) {
    std::vector<std::string> args = OwnArguments();
    if (args.empty()) args.push_back(executable);
    args[0] = executable;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
  };
  s.daemon_busy = [home = s.app.home]() -> Result<bool> {
    auto socket = code_agent::code_socket(home);
    if (!socket) return fail(socket.error());
    return code_agent::status(*socket).in_use;
  };
  return s;
}

Times Times::divided(unsigned divisor) const {
  Times t = *this;
  if (divisor <= 1) return t;
  for (Duration* d :
       {&t.pass, &t.visible, &t.hidden, &t.refresh_floor, &t.watch_reconnect, &t.decide, &t.folders,
        &t.supervisor, &t.code_service, &t.sign_in, &t.automatic_updates, &t.settle_pause, &t.settle_limit}) {
    *d /= divisor;
  }
  return t;
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  bool control = false;
  // Every value is checked, whether or not it is taken.
  for (const std::string& a : args) {
    if (a == "--") break;  // what follows is not an option
    if (a.starts_with("--test-control=")) control = true;
    if (a.starts_with("--time-divisor=")) {
      std::string_view v = std::string_view(a).substr(15);
      unsigned n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 1000)
        return fail("--time-divisor takes a whole number from 1 to 1000");
      o.time_divisor = n;
    }
    if (a.starts_with("--test-fail=")) {
      std::string_view v = std::string_view(a).substr(12);
      if (v != "tray" && v != "tray,show") return fail("--test-fail takes tray or tray,show");
      o.fail_tray = true;
      o.fail_show = v == "tray,show";
    }
  }
  return control ? o : Options{};
}

const Times& times() {
  return TheShell().times;
}

const setup::AppHandle& handle() {
  return TheShell().handle;
}

bool main_visible(desktop::App& app, const Context& ctx) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> visible;
  };
  auto slot = std::make_shared<Slot>();
  desktop::App* a = &app;
  app.post([a, slot] {
    auto w = a->window("main");
    std::lock_guard lk(slot->mu);
    slot->visible = w && w->visible;
    slot->cv.notify_all();
  });
  OnDone wake = ctx.wake_on_done(slot->mu, slot->cv);
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->visible.has_value() || ctx.done(); });
  return slot->visible.value_or(false);
}

void poll_once(desktop::App& app, const Context& ctx) {
  const Times& t = times();
  Duration interval = std::max(main_visible(app, ctx) ? t.visible : t.hidden, t.refresh_floor);
  auto setup = app.state().get<setup::Setup>();
  auto updates = app.state().get<updates::Updates>();
  auto observer = app.state().get<runtime_bridge::Observer>();
  if (setup) setup->restore(ctx, TheShell().handle, interval);
  // The original update is carried on one step per cycle while nothing else of the update subsystem runs.
  bool busy = false;
  if (updates) busy = updates::poller_step(ctx, update_services(app), interval, t.refresh_floor);
  if (!busy && setup && observer) busy = setup->refresh(ctx, *observer, interval);
  if (!busy && observer) observer->refresh(ctx, interval);
  tray::rerender(app);
}

Result<void> set_up(desktop::App& app, const Options& options) {
  Shell& shell = TheShell();
  shell.times = Times{}.divided(options.time_divisor);
  tray::fail_for_tests({.install = options.fail_tray, .show = options.fail_show});
  app.at_exit(StopTasks);

  // 1. The data folder and the companion files beside the attachment.
  auto data = app.paths().app_data_dir();
  if (!data) return fail(data.error());
  const std::string attachment = Join(*data, "companion/attachment.json");
  const std::string companion = Folder(attachment);
  // 2.-5.
  setup::Limits limits;
  limits.refresh_floor = shell.times.refresh_floor;
  limits.settle_pause = shell.times.settle_pause;
  limits.settle_limit = shell.times.settle_limit;
  auto setup = std::make_shared<setup::Setup>(Join(companion, "setup.json"), limits);
  app.manage(setup);
  auto updates = std::make_shared<updates::Updates>(Join(companion, "updates.json"), UpdatesHost(app));
  app.manage(updates);
  app.manage(std::make_shared<preferences::Preferences>(Join(companion, preferences::kFileName)));
  app.manage(MakeNotifications(app));
  // 6. The connector.
  auto home = app.paths().home_dir();
  if (!home) return fail(home.error());
  auto data_home = app.paths().data_home();
  if (!data_home) return fail(data_home.error());
  auto connector = std::make_shared<connector::Connector>(
      Join(companion, "connector-reference.json"), Join(*data_home, std::string(connector::kVersionsDir)),
      &app.blocking());
  app.manage(connector);
  // The connector as the code agent's windows and the menu bar's dashboard reach it.
  app.manage(std::make_shared<code_agent::ConnectorSeam>(
      code_agent::ConnectorSeam{.sign_out_recorded = [connector]() -> Result<bool> {
                                  auto so = connector->sign_out();
                                  if (!so) return fail(so.error());
                                  return so->has_value();
                                },
                                .console_context = [connector]() -> Result<std::string> {
                                  auto c = connector->console_context();
                                  if (!c) return fail(c.error());
                                  return std::string(c->raw());
                                }}));
  // 7. The observer.
  auto observer = std::make_shared<runtime_bridge::Observer>(attachment, &app.blocking());
  app.manage(observer);
  // 8. The connection log.
  auto logs = app.paths().app_log_dir();
  if (!logs) return fail(logs.error());
  diagnostics::install(*logs);
  // 9. Remote access.
  auto data_again = app.paths().app_data_dir();
  if (!data_again) return fail(data_again.error());
  app.manage(
      std::make_shared<remote_access::RemoteAccess>(Join(*data_again, "companion/remote-access.json")));
  // 10. The quit handler (SIGTERM and SIGHUP become an exit request through the framework).
  if (auto r = background::install(app); !r) return r;
  // 11. The title bar.
  window_chrome::schedule(app);
  // 12. The menu-bar item, or the window on screen without it. Its account refresh reads through the same
  // path as the command `connector_snapshot`; its switch goes through the connector's remote-access request;
  // its status read wakes the supervisor, whose observation publishes the new snapshot. Its update item
  // installs the ready update (the person's, so not automatic) and its recovery runs the passes of the
  // original update the person asked for.
  tray::Hooks hooks;
  {
    desktop::App* a = &app;
    hooks.install_update = [a]() {
      return updates::install_update(Context::Background(), update_services(*a), false);
    };
    hooks.resume = [a](std::optional<std::string> operation) {
      const bool proceed = operation.has_value();
      return updates::resume_product_update(Context::Background(), update_services(*a), operation, proceed,
                                            true);
    };
  }
  auto remote = app.state().get<remote_access::RemoteAccess>();
  hooks.request_access = [connector, remote](bool enabled, std::optional<uint64_t> expected) -> Result<void> {
    auto r = connector::request_access(*connector, *remote, enabled, expected);
    if (!r) return fail(r.error());
    return {};
  };
  hooks.read_status = [remote](desktop::App&) { remote->wake().notify(); };
  hooks.read_account = [connector](desktop::App& a) {
    auto remote = a.state().get<remote_access::RemoteAccess>();
    if (!remote) return;
    uint64_t generation = tray::generation(a);
    auto view = connector::read_account(Context::Background(), *connector, *remote);
    tray::observe_account(a, generation, view);
  };
  if (auto r = tray::install(app, std::move(hooks)); !r) {
    std::fputs("tray_unavailable\n", stderr);
    if (auto shown = tray::show(app); !shown) return shown;
  }

  shell.handle.home = *home;
  shell.handle.data_home = *data_home;
  if (auto config = app.paths().config_home()) shell.handle.config_home = *config;
  shell.handle.blocking = &app.blocking();
  shell.handle.trusted_app = [h = *home]() -> Result<std::string> {
    return placement::trusted_app(placement::Places{.applications = {}, .home = h, .public_key = {}});
  };
  shell.handle.updates_require_idle = [updates] { return updates->require_idle(); };
  // Contents/Resources of the bundle this process runs from (the in-app connector lives there).
  shell.handle.resources = []() -> Result<std::string> {
    auto exe = platform::ExecutablePath();
    if (!exe) return fail(exe.error());
    auto bundle = placement::BundleOfExecutable(*exe);
    if (!bundle) return fail("app_location_unavailable");
    return *bundle + "/Contents/Resources";
  };
  desktop::App* a = &app;
  // Sign-in's steps over the states above; a guarded read of the connector carries a completed login through
  // with them. Set before any task can read the connector.
  connector::SignInSteps sign_in_steps = connector::application_sign_in_steps(app, shell.handle);
  connector->sign_in_completion = connector::sign_in_completion(*connector, sign_in_steps);

  // 13. Launch preparation, once.
  StartTask(
      [setup, observer](const Context& ctx) { setup->prepare_at_launch(ctx, TheShell().handle, *observer); });
  // 14. The connector and remote-access supervisor (a cycle at once, then after a wake-up or 5 s).
  StartTask(remote_access::supervisor_task(app, shell.handle, std::nullopt,
                                           remote_access::SupervisorTimes{.cycle = shell.times.supervisor}));
  // 15. The code service.
  auto home_again = app.paths().home_dir();
  if (!home_again) return fail(home_again.error());
  const std::string agent_file = Join(*data_home, std::string(code_agent::kAgentFile));
  auto unit_dir = app.paths().user_unit_dir();
  if (!unit_dir) return fail(unit_dir.error());
  std::optional<std::string> identity;
  if (auto id = code_agent::app_identity()) identity = *id;
  {
    auto trusted = shell.handle.trusted_app;
    code_agent::Agent agent = code_agent::bundled_agent(*unit_dir, *data_home, "/proc/self/exe",
                                                        [trusted]() -> Result<std::string> {
                                                          auto bundle = trusted();
                                                          if (!bundle) return fail(bundle.error());
                                                          return Join(*bundle, "Contents/MacOS/Velmora");
                                                        });
    agent.path = agent_file;
    agent.identity = identity.value_or("");
    StartTask([connector, observer, agent = std::move(agent), period = shell.times.code_service](
                  const Context& ctx) { code_service::run(ctx, *connector, *observer, agent, period); });
  }
  // 16. The code view and the shown requests.
  app.manage(std::make_shared<code_agent::CodeView>());
  app.manage(std::make_shared<code_agent::Shown>());
  // 17. The daemon-socket watch.
  auto socket = code_agent::code_socket(*home_again);
  if (!socket) return fail(socket.error());
  code_agent::WatchLimits watch_limits;
  watch_limits.reconnect = std::chrono::duration_cast<std::chrono::milliseconds>(shell.times.watch_reconnect);
  StartTask([a, path = *socket, watch_limits](const Context& ctx) {
    code_agent::watch_task(*a, ctx, path, watch_limits);
  });
  // 18. The sign-in completion task (a pass at once, then 5 s after each, or earlier when woken).
  connector::start_completion_task(shell.tasks, TaskContext().first, *connector, *remote,
                                   std::move(sign_in_steps), shell.times.sign_in);
  // 19. The automatic-update task (a pass at once, then every 60 s after the previous one ended).
  StartTask([a, period = shell.times.automatic_updates](const Context& ctx) {
    updates::automatic_task(ctx, update_services(*a), period);
  });
  // 20. The refresh poller, whose handle is kept.
  Canceler poller = StartTask(Every(shell.times.pass, [a](const Context& ctx) { poll_once(*a, ctx); }));
  app.manage(std::make_shared<Poller>(std::move(poller)));
  return {};
}

void on_exit(desktop::App& app) {
  if (auto p = app.state().get<Poller>()) p->abort();
}

std::optional<std::string> control_request(desktop::App& app, const json::Value& request) {
  const json::Value* op = request.find("op");
  if (!op || op->str() != "registry") return std::nullopt;
  std::string out = R"({"ok":[)";
  bool first = true;
  for (const std::string& name : app.state().names()) {
    if (!first) out += ',';
    first = false;
    out += json::Quote(name, false);
  }
  return out + "]}";
}

}  // namespace vel::velmora::shell
