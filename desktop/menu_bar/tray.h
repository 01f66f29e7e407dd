// The menu-bar item "companion" with its status menu, the application menu, and the window services the
// shell uses: showing `main`, and the quit request that keeps the application in the menu bar.
//
// The status menu is drawn by `status_menu::render` on the loop thread from the state gathered there
// (`publish` posts a render from any other thread, so renders never overlap) and handed to the menu backend
// (the recording one, or the Ayatana indicator). Choices come back as actions by name (`act`), also on the
// loop thread.
//
// What other modules provide reaches this one through `Hooks`, which the shell hands to `install` and
// `Presentation` keeps: the connector's remote-access request, the status and account refresh jobs, and the
// update install and recovery passes. Where a hook is empty the action that needs it does what it does when
// that state is missing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/menu_bar/presentation.h"
#include "desktop/menu_bar/status_menu.h"
#include "desktop/menu_bar/tray_state.h"
#include "desktop/updates/updates.h"
#include "lib/json/json.h"
#include "platform/desktop/app.h"

namespace vel::velmora::tray {

inline constexpr const char* kTrayId = "companion";

// Dialog texts.
inline constexpr const char* kToggleFailed =
    "The connection could not be changed. Open the app to check its status.";
inline constexpr const char* kInstallFailed =
    "The update could not be verified. Its original state remains available for recovery.";
inline constexpr const char* kDashboardUnavailable =
    "Dashboard is unavailable. Open the app to sign in or check this device.";
inline constexpr const char* kObserving =
    "Velmora is observing the original update automatically. Keep the app open; do not start a replacement "
    "update.";
inline constexpr const char* kFirstFailed =
    "The original update could not be verified. Keep its record and contact your release administrator.";
inline constexpr const char* kContinuationFailed =
    "The original update cannot continue under the current connection and account. Its record is preserved.";

struct Hooks {
  // The connector's request to turn remote access on or off against the expected intent revision.
  std::function<Result<void>(bool enabled, std::optional<uint64_t> expected)> request_access;
  // The status refresh job: observes remote access once (which publishes a new snapshot); blocking.
  std::function<void(desktop::App& app)> read_status;
  // The account refresh job: reads the connector's account snapshot and hands it, with the generation read
  // before, to the account cache; blocking.
  std::function<void(desktop::App& app)> read_account;
  // Installs the ready update with the automatic flag off: a snapshot (its error set on failure), or an
  // error code; a successful install restarts the application and does not return.
  std::function<Result<updates::Snapshot>()> install_update;
  // One recovery pass of the original update: the person's request (no operation), or the continuation of
  // `operation`.
  std::function<Result<updates::Snapshot>(std::optional<std::string> operation)> resume;
};

// The drawn status menu, kept by `Presentation`; written on the loop thread, read by the test control under
// its mutex.
struct Native {
  std::mutex mu;
  std::optional<status_menu::Drawn> drawn;
};

// Registers the shared `Presentation` (holding `hooks` and the drawn menu), then builds the menu-bar item
// and its status menu on the loop thread ("menu_main_thread_required" elsewhere); starts the snapshot
// observer (before the icon, so the interface hears of snapshots even without an item) and the one-second
// ticker. On failure the item is removed again.
Result<void> install(desktop::App& app, Hooks hooks = {});
// Failures a test asks for (`--test-fail`): `install` fails after registering `Presentation`; `show` fails.
struct TestFailures {
  bool install = false;
  bool show = false;
};
void fail_for_tests(TestFailures failures);

// Draws the status menu from the current state; loop thread.
void render(desktop::App& app);
// Renders now on the loop thread, or posts a render there from any other thread.
void publish(desktop::App& app);
// Asks for the status menu to be shown under the item (where the backend can pop it up); any thread.
void open(desktop::App& app);
// Starts the jobs that are due (with force: the console check, and the account read at most every
// 60,000 ms), then re-renders. Each job runs at most once at a time.
void refresh(desktop::App& app, bool force);

// One action of the status menu by name, with the chosen item (none for the header's switch, the item's
// button and the menu's own open and close); loop thread. Unknown names do nothing.
void act(desktop::App& app, const std::string& action, const desktop::MenuItem* sender);

// Un-minimises, shows and focuses `main` (nothing when it does not exist), then lays out its title bar.
Result<void> show(desktop::App& app);
// Hides `main` while the menu-bar item exists, otherwise shows it; never ends the process.
void request_quit(desktop::App& app);
// Shows `message` in a dialog titled "Velmora" without waiting for it.
void failure(desktop::App& app, const std::string& message);

// The application menu (four menus) and its handler.
desktop::Menu application_menu(desktop::App& app);
void handle_menu(desktop::App& app, const std::string& id);

// The asynchronous actions the menus start (on the worker pool).
void open_download(desktop::App& app);
void open_dashboard(desktop::App& app, std::optional<std::string> machine);
void recover_update(desktop::App& app);
// The one dialog a recovery shows for its first pass and, when that offered a continuation, its second.
std::string recovery_dialog(const Result<updates::Snapshot>& first,
                            const std::optional<Result<updates::Snapshot>>& second);

// The test control's requests of the menu bar: {"op":"menu"}, {"op":"menu_action",…},
// {"op":"quit_event","reason":R|null}. None for other ops. Called on the control socket's threads.
std::optional<std::string> control_request(desktop::App& app, const json::Value& request);

}  // namespace vel::velmora::tray
