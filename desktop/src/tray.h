// The menu-bar item and the window services the shell uses: showing `main`, and the quit request that keeps
// the application in the menu bar.
#pragma once

#include "platform/desktop/app.h"

namespace vel::velmora::tray {

inline constexpr const char* kTrayId = "companion";

// Registers the shared `Presentation`, then builds the menu-bar item "companion" with its menu.
Result<void> install(desktop::App& app);
// Failures a test asks for (`--test-fail`): `install` fails after registering `Presentation`; `show` fails.
struct TestFailures {
  bool install = false;
  bool show = false;
};
void fail_for_tests(TestFailures failures);
// Un-minimises, shows and focuses the window `main`; an error when a window request cannot be delivered.
Result<void> show(desktop::App& app);
// Hides `main` while the menu-bar item exists, otherwise shows it; never ends the process.
void request_quit(desktop::App& app);
// The application menu, and its handler.
desktop::Menu application_menu(desktop::App& app);
void handle_menu(desktop::App& app, const std::string& id);

}  // namespace vel::velmora::tray
