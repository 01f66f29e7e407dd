/*
 * Builds and drives the menu-bar item. install registers a shared Presentation in the app state,
 * starts an observer thread and a one-second ticker, creates the tray and routes its events
 * through Dispatch into act. Each change of state ends in rerender or publish, which lands on the
 * loop thread in render. render gathers inputs from remote access, the account cache, the code
 * view and updates, lets status_menu produce a Pass, and pushes to the backend only the header,
 * items or icon that differ from the model kept in Native under its mutex. refresh hands the
 * console check and the status and account reads to worker pools, each guarded by an atomic flag
 * so only one of each runs at a time.
 */
#include "desktop/menu_bar/tray.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>

#include "desktop/menu_bar/background.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/menu_bar/notifications.h"
#include "desktop/menu_bar/window_chrome.h"
#include "desktop/remote_access/connection_state.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/clock.h"
#include "desktop/updates/update_policy.h"

namespace vel::velmora::tray {

namespace {

namespace cs = connection_state;
namespace sm = status_menu;
using desktop::MenuItem;

// The ticker wakes once per kTick; each wake offers expiry to the snapshots, feeds the connection
// notices and may ask for a refresh.
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kUnforcedAfter = std::chrono::seconds(60);  // the ticker's first unforced refresh
constexpr auto kControlWait = std::chrono::seconds(30);    // a test control request waits for the loop

// Fetches the shared Presentation from the app state; it is null until install has called manage,
// so every caller checks it.
std::shared_ptr<Presentation> Present(desktop::App& app) {
  return app.state().get<Presentation>();
}

// Returns a copy of the hooks so callers can run them without holding the Presentation; with no
// Presentation or no hooks it gives empty Hooks, whose members all test as empty.
Hooks HooksOf(desktop::App& app) {
  auto p = Present(app);
  return p && p->hooks ? *p->hooks : Hooks{};
}

std::shared_ptr<Native> NativeOf(desktop::App& app) {
  auto p = Present(app);
  return p ? p->native : nullptr;
}

// Set by fail_for_tests and read by install and show; they are atomics so a write on one thread
// and a read on another do not race.
std::atomic<bool> fail_install{false};
std::atomic<bool> fail_show{false};

// Brings main forward first, whatever that returns, then emits navigate with the quoted page name
// so the interface switches page.
void Navigate(desktop::App& app, const char* page) {
  (void)show(app);
  app.emit("main", "navigate", json::Quote(page, false));
}

// The long-running tasks of the item: the snapshot observer and the ticker.
struct Tasks {
  // Both threads wait on this context; the at_exit handler cancels it through the second member,
  // so their waits return and they can be joined.
  std::pair<Context, Canceler> ctx = WithCancel(Context::Background());
  std::vector<std::thread> threads;
};

// Starts a thread that re-renders on each new remote-access snapshot; without a RemoteAccess in
// the state it starts nothing.
void StartObserver(desktop::App& app, Tasks& tasks) {
  auto ra = app.state().get<remote_access::RemoteAccess>();
  if (!ra) return;
  // The subscription starts at the value current now, which counts as seen.
  uint64_t seen = ra->published().borrow().second;
  // A raw pointer is captured; the thread is joined in the at_exit handler that install registers.
  desktop::App* a = &app;
  tasks.threads.emplace_back([a, ra, seen, ctx = tasks.ctx.first]() mutable {
    for (;;) {
      // Blocks until the published version moves past seen or the context ends; an empty result
      // ends the thread.
      auto next = ra->published().changed(ctx, seen);
      if (!next) return;
      // The version advances even when the snapshot itself is empty, so the same change is not
      // waited on again.
      seen = next->second;
      if (!next->first) continue;
      // The interface hears the encoded snapshot before the menu is redrawn.
      a->emit("main", "remote-access-observed", cs::encode(*next->first));
      rerender(*a);
    }
  });
}

void StartTicker(desktop::App& app, Tasks& tasks) {
  desktop::App* a = &app;
  tasks.threads.emplace_back([a, ctx = tasks.ctx.first] {
    const TimePoint started = clock::mono();
    while (ctx.sleep(kTick)) {
      const uint64_t now = clock::wall_ms();
      auto ra = a->state().get<remote_access::RemoteAccess>();
      // Expiry is offered the wall clock on every tick before the Presentation check, so it runs
      // even when no Presentation exists.
      if (ra) ra->published().expire(now);
      auto p = Present(*a);
      if (!p) continue;
      // The connection notices follow the signed-in principal and whether the connection is healthy now.
      if (auto n = a->state().get<notifications::Notifications>()) {
        std::optional<std::string> principal;
        // The principal comes only from a usable profile, so a signed-out, unselected, revoked or
        // inactive account reports none.
        if (auto account = profile(p->copy(), now)) {
          const json::Value id = member(*account, "principal_id");
          if (id.is_string()) principal = id.str();
        }
        const std::optional<cs::Snapshot> snap = ra ? ra->published().current() : std::nullopt;
        const bool enabled = snap && snap->status.enabled.value_or(false);
        const bool healthy = snap && cs::present(snap->status, now).online;
        // Milliseconds since the ticker started, on the monotonic clock, so a wall-clock jump does
        // not change it.
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock::mono() - started);
        n->observe_connection(principal, enabled, healthy, static_cast<uint64_t>(since.count()));
      }
      // Until an account check has run and while the menu is closed, unforced refreshes wait 60 s
      // from start; after that, each tick calls refresh(false), which starts the status read only
      // when status_due says it is due.
      if (p->account_checked_at.load() != 0 || p->menu_open.load() ||
          clock::mono() - started >= kUnforcedAfter)
        refresh(*a, false);
    }
  });
}

// The avatar task: one download of the account picture, kept only when the account it was asked for is still
// the cached, usable one with the same address. Failures are silent (the menu keeps its placeholder).
void AvatarTask(desktop::App& app, const Context& ctx, const std::string& url, const std::string& binding,
                const std::string& account, uint64_t gen) {
  // Any download failure ends the task here, before the lock is taken and without a re-render.
  auto bytes = fetch_avatar(ctx, url);
  if (!bytes) return;
  auto p = Present(app);
  if (!p) return;
  {
    // Comparing and storing both happen under account_mu, so the cache cannot change between the
    // check and the store.
    auto g = p->account_mu.lock_or_die();
    const json::Value& cached = p->account.last_snapshot;
    auto usable = profile(p->account, clock::wall_ms());
    const json::Value address = usable ? member(*usable, "avatar_url") : json::Value();
    // If the generation has moved on, or the binding, the account or the avatar address no longer
    // match the request, the bytes are dropped; the re-render below runs either way.
    if (p->generation.load() == gen && canonical(member(cached, "binding")) == binding &&
        canonical(member(cached, "account")) == account && address.is_string() && address.str() == url)
      p->account.avatar_bytes = std::move(*bytes);
  }
  rerender(app);
}

// Collects every input of one render: the time, the snapshot, a copy of the account, the code
// view, the update view and the flags.
sm::Inputs Gather(desktop::App& app, Presentation& p) {
  sm::Inputs in;
  in.now_ms = clock::wall_ms();
  if (auto ra = app.state().get<remote_access::RemoteAccess>()) in.snapshot = ra->published().current();
  in.account = p.copy();  // "tray account" is released before "code view" is taken
  if (auto cv = app.state().get<code_agent::CodeView>()) {
    // The code view is copied under its own mutex so the render works on a stable value.
    auto g = cv->mu.lock_or_die();
    in.code_view = cv->view;
  }
  if (auto u = app.state().get<updates::Updates>()) {
    // attention flags the menu when the update connection says recovery is needed.
    in.update_view = u->view(update_policy::configured(u->host().config));
    in.attention = u->connection_state() == updates::ConnectionOverride::kRecoveryNeeded;
  }
  in.flags = {p.dashboard_available.load(), p.update_busy.load(), p.menu_open.load()};
  return in;
}

// Maps the status-menu header to the backend's header; only the status, enabled and value fields
// come from the model.
desktop::TrayHeader HeaderOf(const sm::Header& h) {
  return desktop::TrayHeader{.title = "Velmora",
                             .status = h.status,
                             .switch_label = "Velmora connection",
                             .switch_enabled = h.enabled,
                             .switch_on = h.value};
}

// Runs `job` on the loop and waits (bounded) for the reply it gives.
std::optional<std::string> OnLoop(desktop::App& app, std::function<std::string()> job) {
  // The Slot is shared with the posted job, so a reply written after the wait has timed out still
  // lands in live memory.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> reply;
  };
  auto slot = std::make_shared<Slot>();
  app.post([slot, job = std::move(job)] {
    std::string r = job();
    {
      std::lock_guard lk(slot->mu);
      slot->reply = std::move(r);
    }
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  // Waits at most kControlWait; an empty result means the loop did not run the job in time, which
  // callers report as the application ending.
  slot->cv.wait_for(lk, kControlWait, [&] { return slot->reply.has_value(); });
  return slot->reply;
}

const char* kOk = R"({"ok":null})";

// Builds {"error":<quoted text>}, the error form of a control reply beside kOk.
std::string ErrorLine(std::string_view text) {
  return "{\"error\":" + json::Quote(text, false) + "}";
}

// The chosen item along `path`, when every item on the way is shown and enabled.
std::optional<MenuItem> Reachable(const std::vector<MenuItem>& items, const std::vector<std::string>& path) {
  // Walks one level per id: it takes the first non-separator item with that id, then continues
  // among that item's children. Example: the path {"a","b"} needs a shown and enabled "a" before
  // "b" is looked for inside it. An empty path finds nothing.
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
    if (!found || !found->visible || !found->enabled) return std::nullopt;
    level = &found->children;
  }
  if (!found) return std::nullopt;
  return *found;
}

// Turns backend tray events into act calls by name; only item clicks carry a sender.
void Dispatch(desktop::App& app, const desktop::TrayEvent& e) {
  using K = desktop::TrayEvent::Kind;
  switch (e.kind) {
    case K::kOpened:
      act(app, "menu_will_open", nullptr);
      break;
    case K::kClosed:
      act(app, "menu_did_close", nullptr);
      break;
    case K::kSwitch:
      act(app, "toggle_connection", nullptr);
      break;
    case K::kActivate:
      act(app, "open_menu", nullptr);
      break;
    case K::kItem: {
      std::optional<MenuItem> item;
      // The clicked path is resolved against the menu as last drawn, under Native's mutex, so a
      // click on an item the drawn menu shows hidden or disabled does nothing.
      if (auto n = NativeOf(app)) {
        std::lock_guard lk(n->mu);
        if (n->drawn) item = Reachable(n->drawn->model.items, e.path);
      }
      // The item was copied out and the lock has been released, so act can render, which takes
      // Native's mutex again, without blocking on it.
      if (item && !item->action.empty()) act(app, item->action, &*item);
      break;
    }
  }
}

}  // namespace

// Both flags are set together; install and show read them afresh on each call.
void fail_for_tests(TestFailures failures) {
  fail_install = failures.install;
  fail_show = failures.show;
}

Result<void> install(desktop::App& app, Hooks hooks) {
  // The Presentation is complete before manage, so any reader finds native, hooks and callbacks
  // already set.
  auto p = std::make_shared<Presentation>();
  p->native = std::make_shared<Native>();
  p->hooks = std::make_shared<const Hooks>(std::move(hooks));
  // render_menu leads to publish, so a render asked for through it may come from any thread.
  p->render_menu = [](desktop::App& a) { publish(a); };
  auto tasks = std::make_shared<Tasks>();
  // Downloads run on the worker pool and end with the application (the tasks' context).
  p->fetch_avatar = [ctx = tasks->ctx.first](desktop::App& a, const std::string& url,
                                             const std::string& binding, const std::string& account,
                                             uint64_t gen) {
    // The download runs on the worker pool with the app captured by reference; its context is
    // cancelled by the at_exit handler.
    a.workers().submit(
        [&a, ctx, url, binding, account, gen] { AvatarTask(a, ctx, url, binding, account, gen); });
  };
  app.manage(p);
  // Cancels the context first so the observer's wait and the ticker's sleep return, then joins
  // both threads.
  app.at_exit([tasks] {
    tasks->ctx.second();
    for (auto& t : tasks->threads) {
      if (t.joinable()) t.join();
    }
  });
  // The observer runs whatever happens to the icon: the interface hears of every snapshot.
  StartObserver(app, *tasks);
  // This is reached after manage and after the observer has started, so a failing install still
  // leaves the Presentation and the observer in place.
  if (fail_install) return fail(Error("tray_unavailable"));
  // The tray must be created on the loop thread; called from elsewhere, install fails before the
  // backend is touched.
  if (!app.loop().on_loop_thread()) return fail(Error("menu_main_thread_required"));
  // The item starts with the built menu's items; the event handler is attached only after creation
  // succeeded.
  if (auto r = app.set_tray(kTrayId, "Velmora", desktop::Menu{sm::built().model.items}); !r) return r;
  app.menus().set_tray_handler(kTrayId, [&app](const desktop::TrayEvent& e) { Dispatch(app, e); });
  // The first render pushes header, items and icon; only after that does the ticker start.
  rerender(app);
  StartTicker(app, *tasks);
  return {};
}

// Runs on the loop thread only: it gathers state, then holds Native's mutex while it compares with
// the drawn model and replaces it.
void render(desktop::App& app) {
  auto p = Present(app);
  auto native = NativeOf(app);
  if (!p || !native) return;
  // Gather runs before Native's mutex is taken, so the account and code-view locks are never held
  // together with it.
  sm::Inputs in = Gather(app, *p);
  std::lock_guard lk(native->mu);
  // On the first render the built model serves as the previous one, and header and items are
  // pushed whatever they contain.
  const bool first = !native->drawn;
  if (first) native->drawn = sm::built();
  sm::Pass pass = sm::render(in, *native->drawn);
  auto& menus = app.menus();
  // Only parts that differ from the last drawn model reach the backend; the results of these calls
  // are discarded.
  if (first || pass.drawn.model.header != native->drawn->model.header)
    (void)menus.set_tray_header(kTrayId, HeaderOf(pass.drawn.model.header));
  if (first || pass.drawn.model.items != native->drawn->model.items)
    (void)menus.update_tray(kTrayId, desktop::Menu{pass.drawn.model.items});
  // pending_icon carries the key of an icon not yet shown; it goes into keys.icon only when the
  // backend accepted it and the item exists.
  if (pass.pending_icon) {
    const sm::Icon& icon = pass.drawn.model.icon;
    auto set = menus.set_tray_icon(
        kTrayId,
        desktop::TrayIcon{
            .width = sm::kGlyphSize, .height = sm::kGlyphSize, .rgba = icon.rgba, .template_image = true});
    // A failed attempt keeps the old key, so the next render tries again.
    if (set && menus.tray_exists(kTrayId)) pass.drawn.keys.icon = *pass.pending_icon;
  }
  // The new model replaces the old one whatever the backend calls returned.
  native->drawn = std::move(pass.drawn);
}

// On the loop thread it renders at once; elsewhere it posts, so renders always run on the loop one
// after another.
void publish(desktop::App& app) {
  if (app.loop().on_loop_thread()) {
    render(app);
    return;
  }
  desktop::App* a = &app;
  app.post([a] { render(*a); });
}

// The render is posted even from the loop thread; if the menu is open by the time it runs, it is
// skipped.
void open(desktop::App& app) {
  desktop::App* a = &app;
  // The backends here have no pop-up of their own (the indicator's host shows the menu); the render
  // brings the menu up to date for when it is shown.
  app.post([a] {
    auto p = Present(*a);
    if (p && p->menu_open.load()) return;
    render(*a);
  });
}

// A forced refresh comes from the menu opening; the ticker and a switch that cannot act pass
// false.
void refresh(desktop::App& app, bool force) {
  auto p = Present(app);
  if (!p) return;
  desktop::App* a = &app;
  // exchange claims the console check, so a second forced refresh while one is running starts
  // nothing; the flag is cleared only when the check ends.
  if (force && !p->console_checking.exchange(true)) {
    app.blocking().submit([a, p] {
      bool available = false;
      auto seam = a->state().get<code_agent::ConnectorSeam>();
      // The dashboard counts as available only when the console context parses, has a text binding
      // and yields a console environment for it; every other case stores false.
      if (seam && seam->console_context) {
        if (auto text = seam->console_context()) {
          auto ctx = json::Parse(*text);
          if (ctx && member(*ctx, "binding").is_string())
            available = code_agent::console_environment(*ctx, member(*ctx, "binding").str()).has_value();
        }
      }
      p->dashboard_available.store(available);
      p->console_checking.store(false);
      rerender(*a);
    });
  }
  auto ra = app.state().get<remote_access::RemoteAccess>();
  std::optional<cs::Snapshot> snap = ra ? ra->published().current() : std::nullopt;
  uint64_t now = clock::wall_ms();
  // Due when forced, when there is no snapshot, when its time lies in the future, or once its
  // state's interval has passed. Example: a starting connection observed at 10,000 ms is due again
  // at 11,000 ms.
  if (status_due(snap, now, force)) {
    Hooks h = HooksOf(app);
    // At most one status read runs at a time; the worker clears the flag after the job, even when
    // the hook is empty.
    if (!p->status_refreshing.exchange(true)) {
      app.workers().submit([a, p, job = h.read_status] {
        if (job) job(*a);
        p->status_refreshing.store(false);
      });
    }
    // The account read is considered only on a forced refresh, which always finds the status due.
    if (force) {
      const uint64_t last = p->account_checked_at.load();
      now = clock::wall_ms();
      // The check time is stored before the job runs, so forced refreshes within
      // kAccountIntervalMs skip the read even if the job is slow or fails.
      if (account_due(last, now) && !p->account_refreshing.exchange(true)) {
        p->account_checked_at.store(now);
        app.workers().submit([a, p, job = h.read_account] {
          if (job) job(*a);
          p->account_refreshing.store(false);
        });
      }
    }
  }
  // Re-renders whether or not a job started.
  rerender(app);
}

void act(desktop::App& app, const std::string& action, const MenuItem* sender) {
  auto p = Present(app);
  if (!p) return;
  // Opening marks the menu open and forces a refresh; closing clears the mark and publishes.
  if (action == "menu_will_open") {
    p->menu_open.store(true);
    refresh(app, true);
  } else if (action == "menu_did_close") {
    p->menu_open.store(false);
    publish(app);
  } else if (action == "open_menu") {
    open(app);
  } else if (action == "toggle_connection") {
    auto ra = app.state().get<remote_access::RemoteAccess>();
    std::optional<cs::Snapshot> snap = ra ? ra->published().current() : std::nullopt;
    // With no snapshot, or when its status cannot be acted on now, the switch only starts an
    // unforced refresh and requests nothing.
    if (!snap || !cs::present(snap->status, clock::wall_ms()).actionable) {
      refresh(app, false);
      return;
    }
    Hooks h = HooksOf(app);
    // Asks for the opposite of the current enabled state against the snapshot's revision; without
    // the hook the request fails as connector_unavailable.
    Result<void> r = h.request_access
                         ? h.request_access(!snap->status.enabled.value_or(false), snap->status.revision)
                         : Result<void>(fail(Error("connector_unavailable")));
    rerender(app);
    if (r) return;
    // A sign-in error brings up main; any other failure, connector_unavailable included, shows
    // kToggleFailed.
    if (r.error().message() == "connector_sign_in_required")
      (void)show(app);
    else
      failure(app, kToggleFailed);
  } else if (action == "show_account") {
    (void)show(app);
  } else if (action == "settings") {
    Navigate(app, "settings");
  } else if (action == "permissions") {
    Navigate(app, "permissions");
  } else if (action == "dashboard") {
    desktop::App* a = &app;
    app.workers().submit([a] { open_dashboard(*a, std::nullopt); });
  } else if (action == "machine") {
    desktop::App* a = &app;
    // The machine id is the item's represented value; with no sender or no value, the dashboard
    // opens without a machine.
    std::optional<std::string> id = sender ? sender->represented : std::nullopt;
    app.workers().submit([a, id] { open_dashboard(*a, id); });
  } else if (action == "copy_text") {
    if (sender && sender->represented) app.set_clipboard(*sender->represented);
  } else if (action == "download") {
    auto u = app.state().get<updates::Updates>();
    if (!u) return;
    desktop::App* a = &app;
    // When the updater is not idle, a recovery runs instead of the download; update_busy blocks a
    // second one until recover_update clears it.
    if (!u->require_idle()) {
      if (p->update_busy.exchange(true)) return;  // a recovery is already running
      rerender(app);
      app.workers().submit([a] { recover_update(*a); });
      return;
    }
    // The install starts only when the configured update view reads ready.
    if (u->view(update_policy::configured(u->host().config)).state == "ready")
      app.workers().submit([a] { open_download(*a); });
  } else if (action == "quit") {
    app.request_exit(0);
  }
}

// Each step returns its failure at once, so focus is never tried on a window that could not be
// shown.
Result<void> show(desktop::App& app) {
  if (fail_show) return fail(Error("window_unavailable"));
  // A missing main window counts as success.
  if (!app.window("main")) return {};
  if (auto r = app.unminimize("main"); !r) return r;
  if (auto r = app.show("main"); !r) return r;
  if (auto r = app.focus("main"); !r) return r;
  window_chrome::schedule(app);
  return {};
}

void request_quit(desktop::App& app) {
  // While the tray item exists, quitting only hides main and the process keeps running; without an
  // item, main is shown instead.
  if (app.tray_exists(kTrayId)) {
    if (app.window("main")) (void)app.hide("main");
    return;
  }
  (void)show(app);
}

// The dialog has empty informative text and a single OK button.
void failure(desktop::App& app, const std::string& message) {
  app.tell(
      desktop::MessageDialog{.message = message, .informative = "", .buttons = {"OK"}, .title = "Velmora"});
}

desktop::Menu application_menu(desktop::App&) {
  // Custom items go to handle_menu under their id; the third argument is the keyboard shortcut.
  auto custom = [](std::string id, std::string title, std::string key = "") {
    MenuItem i{.id = std::move(id), .label = title};
    i.lines = {std::move(title)};
    i.action = "handle_menu";
    i.key = std::move(key);
    return i;
  };
  // A standard item does the system's own action; the ones the desktop has no counterpart for stay in the
  // model and a backend without them leaves them out.
  auto standard = [](std::string what, std::string title) {
    MenuItem i{.id = what, .label = title};
    i.lines = {std::move(title)};
    i.action = "standard:" + what;
    return i;
  };
  auto sep = [] { return MenuItem{.separator = true}; };
  // A submenu uses its title as both id and label.
  auto menu = [](std::string title, std::vector<MenuItem> items) {
    MenuItem m{.id = title, .label = title, .children = std::move(items)};
    m.lines = {std::move(title)};
    m.submenu = true;
    return m;
  };
  return desktop::Menu{{
      menu("Velmora",
           {custom("vel-about", "About Velmora"), sep(), custom("vel-settings", "Settings", "CmdOrCtrl+,"),
            sep(), standard("hide", "Hide Velmora"), standard("hide_others", "Hide Others"),
            standard("show_all", "Show All"), sep(), custom("vel-quit", "Quit Velmora", "CmdOrCtrl+Q")}),
      menu("Edit", {standard("undo", "Undo"), standard("redo", "Redo"), sep(), standard("cut", "Cut"),
                    standard("copy", "Copy"), standard("paste", "Paste"),
                    standard("select_all", "Select All"), sep(), custom("vel-find", "Find…", "CmdOrCtrl+F")}),
      menu("View", {custom("vel-machines", "Machines", "CmdOrCtrl+1"),
                    custom("vel-permissions", "Permissions", "CmdOrCtrl+2"), sep(),
                    custom("vel-dashboard", "Open Dashboard")}),
      menu("Window", {standard("minimize", "Minimize"), standard("zoom", "Maximize"),
                      standard("close", "Close"), sep(), custom("vel-window", "Velmora", "CmdOrCtrl+0")}),
  }};
}

// Ids not listed here do nothing.
void handle_menu(desktop::App& app, const std::string& id) {
  if (id == "vel-about") {
    Navigate(app, "about");
  } else if (id == "vel-settings") {
    Navigate(app, "settings");
  } else if (id == "vel-quit") {
    app.request_exit(0);
  } else if (id == "vel-find") {
    Navigate(app, "find");
  } else if (id == "vel-machines") {
    Navigate(app, "machines");
  } else if (id == "vel-permissions") {
    Navigate(app, "permissions");
  } else if (id == "vel-dashboard") {
    desktop::App* a = &app;
    app.workers().submit([a] { open_dashboard(*a, std::nullopt); });
  } else if (id == "vel-window") {
    (void)show(app);
  }
}

// Runs on a worker; a successful install restarts the app and does not return, so only failures
// reach the dialog.
void open_download(desktop::App& app) {
  Hooks h = HooksOf(app);
  Result<updates::Snapshot> r = h.install_update ? h.install_update() : fail(Error("update_unavailable"));
  // Failure means either an error result or a snapshot whose error is set.
  if (!r || r->error) failure(app, kInstallFailed);
  rerender(app);
}

// Reads the binding from the console context again at the moment of opening; without one, the
// unavailable dialog shows and nothing opens.
void open_dashboard(desktop::App& app, std::optional<std::string> machine) {
  auto seam = app.state().get<code_agent::ConnectorSeam>();
  std::optional<std::string> binding;
  if (seam && seam->console_context) {
    if (auto text = seam->console_context()) {
      if (auto ctx = json::Parse(*text); ctx && member(*ctx, "binding").is_string())
        binding = member(*ctx, "binding").str();
    }
  }
  if (!binding) {
    failure(app, kDashboardUnavailable);
    return;
  }
  if (!code_agent::open_console(app, binding, machine, false)) failure(app, kDashboardUnavailable);
}

// A busy code at either pass means the update is being observed; a plain failure of the first or
// the second pass gets its own text; otherwise the last pass's recovery message is shown.
std::string recovery_dialog(const Result<updates::Snapshot>& first,
                            const std::optional<Result<updates::Snapshot>>& second) {
  auto busy = [](const Error& e) {
    const std::string& c = e.message();
    return c == "management_busy" || c == "connector_busy" || c == "update_busy";
  };
  // Example: a first pass failing with update_busy gives kObserving, and a successful first pass
  // without a continuation gives its own recovery message.
  if (!first) return busy(first.error()) ? kObserving : kFirstFailed;
  if (!second) return first->recovery_message();
  if (!*second) return busy(second->error()) ? kObserving : kContinuationFailed;
  return (*second)->recovery_message();
}

// Runs on a worker and always ends with a dialog, whether the passes succeeded or not.
void recover_update(desktop::App& app) {
  Hooks h = HooksOf(app);
  Result<updates::Snapshot> first = h.resume ? h.resume(std::nullopt) : fail(Error("update_unavailable"));
  std::optional<Result<updates::Snapshot>> second;
  if (first) {
    // The second pass runs only when the first succeeded and offered a continuation operation.
    if (auto op = first->continuation()) second = h.resume(*op);
  }
  failure(app, recovery_dialog(first, second));
  // Clearing update_busy lets the download action start another recovery.
  if (auto p = Present(app)) p->update_busy.store(false);
  rerender(app);
}

std::optional<std::string> control_request(desktop::App& app, const json::Value& r) {
  const std::string op = r["op"].str();
  if (op == "menu") {
    auto native = NativeOf(app);
    auto p = Present(app);
    // Before install or before the first render, the reply is kOk with a null value.
    if (!native || !p) return std::string(kOk);
    std::optional<sm::MenuModel> model;
    {
      std::lock_guard lk(native->mu);
      if (native->drawn) model = native->drawn->model;
    }
    if (!model) return std::string(kOk);
    desktop::Menu app_menu;
    // A recording backend reports the application menu it was given; for other backends the menu
    // is rebuilt here.
    if (auto* rec = dynamic_cast<desktop::RecordingMenuBackend*>(&app.menus()))
      app_menu = rec->app_menu();
    else
      app_menu = application_menu(app);
    // The reply nests the status model, the application menu and whether the menu is open under
    // ok.
    return "{\"ok\":" + sm::model_json(*model, app_menu, p->menu_open.load()) + "}";
  }
  if (op == "menu_action") {
    // Only one of action, path and app is used, tried in that order.
    const json::Value& action = r["action"];
    const json::Value& path = r["path"];
    const json::Value& app_id = r["app"];
    std::function<std::string()> job;
    if (action.is_string()) {
      // Only the four events the backend itself raises may be named directly; item actions must
      // come through a path, so they obey visibility and enablement.
      static const std::set<std::string> kDirect{"menu_will_open", "menu_did_close", "open_menu",
                                                 "toggle_connection"};
      std::string a = action.str();
      if (!kDirect.contains(a)) return ErrorLine("unknown action " + a);
      job = [&app, a] {
        act(app, a, nullptr);
        return std::string(kOk);
      };
    } else if (path.is_array()) {
      std::vector<std::string> ids;
      for (const json::Value& v : path.items()) ids.push_back(v.str());
      job = [&app, ids] {
        std::optional<MenuItem> item;
        if (auto n = NativeOf(app)) {
          std::lock_guard lk(n->mu);
          if (n->drawn) item = Reachable(n->drawn->model.items, ids);
        }
        // A path that is not reachable in the drawn menu answers disabled.
        if (!item) return ErrorLine("disabled");
        if (!item->action.empty()) act(app, item->action, &*item);
        return std::string(kOk);
      };
    } else if (app_id.is_string()) {
      std::string id = app_id.str();
      job = [&app, id] {
        handle_menu(app, id);
        return std::string(kOk);
      };
    } else {
      return ErrorLine("menu_action needs an action, a path or an app id");
    }
    // The job runs on the loop thread while this control thread waits for its reply.
    auto out = OnLoop(app, std::move(job));
    return out ? *out : ErrorLine("the application is ending");
  }
  if (op == "quit_event") {
    // Any reason that is present and not null counts as true.
    const bool reason = !r["reason"].absent() && !r["reason"].is_null();
    auto out = OnLoop(app, [&app, reason] {
      background::handle_quit(app, reason);
      return std::string(kOk);
    });
    return out ? *out : ErrorLine("the application is ending");
  }
  return std::nullopt;
}

}  // namespace vel::velmora::tray
