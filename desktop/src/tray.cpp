/*
 * Sets up the menu-bar item and routes window and menu requests to the window `main`. `install`
 * registers the shared `Presentation` before it creates the tray item. `show`, `request_quit` and
 * `handle_menu` all reopen the window through the same un-minimise, show and focus chain. Two
 * process-wide switches, set by `fail_for_tests`, let a test make `install` or `show` fail.
 */
#include "desktop/src/tray.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "desktop/src/presentation.h"

namespace vel::velmora::tray {

namespace {
// Only `fail_for_tests` writes these switches, and `install` and `show` read them on each call.
// Being atomic, they can be set from one thread and read from another without a data race.
std::atomic<bool> fail_install{false};
std::atomic<bool> fail_show{false};

desktop::Menu TrayMenu() {
  return desktop::Menu{{
      {.id = "open", .label = "Open Velmora"},
      {.separator = true},
      {.id = "quit", .label = "Quit Velmora"},
  }};
}
}  // namespace

void fail_for_tests(TestFailures failures) {
  fail_install = failures.install;
  fail_show = failures.show;
}

Result<void> install(desktop::App& app) {
  app.manage(std::make_shared<Presentation>());
  // This check comes after `manage`, so a forced failure still leaves `Presentation` registered.
  if (fail_install) return fail("tray_unavailable");
  return app.set_tray(kTrayId, "Velmora", TrayMenu());
}

Result<void> show(desktop::App& app) {
  if (fail_show) return fail("window_unavailable");
  // Each step returns its error at once, so a failed un-minimise skips both show and focus.
  if (auto r = app.unminimize("main"); !r) return r;
  if (auto r = app.show("main"); !r) return r;
  return app.focus("main");
}

void request_quit(desktop::App& app) {
  if (app.tray_exists(kTrayId)) {
    // A failed hide is only reported on stderr, and the request still returns.
    if (!app.hide("main")) std::fputs("window_hide_failed\n", stderr);
    return;
  }
  if (!show(app)) std::fputs("window_unavailable\n", stderr);
}

desktop::Menu application_menu(desktop::App&) {
  return desktop::Menu{{
      {.id = "app", .label = "Velmora", .children = {{.id = "quit", .label = "Quit Velmora"}}},
  }};
}

void handle_menu(desktop::App& app, const std::string& id) {
  if (id == "open") {
    if (!show(app)) std::fputs("window_unavailable\n", stderr);
  } else if (id == "quit") {
    // Only this menu entry ends the process, with exit code 0. Ids other than "open" and "quit"
    // are ignored.
    app.request_exit(0);
  }
}

}  // namespace vel::velmora::tray
