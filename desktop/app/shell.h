// The application shell: the set-up hook that creates the shared state in its fixed order and starts the
// seven background tasks, the runtime refresh poller, and the shell's time settings.
//
// Registration order (the framework's registry keeps it): Setup, Updates, Preferences, Notifications,
// Connector, Observer, RemoteAccess, Presentation (by the menu bar's install), CodeView, Shown, Poller. Every
// object a task or a command looks up is registered before the first task starts, and CodeView and Shown
// before the socket watch that fills them.
//
// Each task runs on a thread of its own with its own Context; the shell keeps every thread and joins them
// when the application exits. Only the poller's handle is registered (`Poller`): the Exit run event cancels
// its Context, so a call it has in flight ends by the runner's rules and no further pass starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/runtime/setup.h"
#include "desktop/updates/update_install.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "platform/desktop/app.h"

namespace vel::velmora::setup {
struct AppHandle;
}

namespace vel::velmora::shell {

using namespace std::chrono_literals;

// Every period and time-out of the shell and of the exchanges its commands make, with the defaults of a
// running application.
struct Times {
  Duration pass = 5s;            // between two poller passes
  Duration visible = 15s;        // the poller's interval while `main` is visible
  Duration hidden = 60s;         // the poller's interval otherwise
  Duration refresh_floor = 15s;  // no step polls the runtime more often than this
  Duration watch_reconnect = 1s;
  Duration decide = 40s;    // a GitHub decision exchange
  Duration folders = 130s;  // a folder check, its connect included
  Duration supervisor = 5s;
  Duration code_service = 5s;
  Duration sign_in = 5s;
  Duration automatic_updates = 60s;
  Duration settle_pause = 1s;    // between the setup's checks while it waits for an installation
  Duration settle_limit = 120s;  // the longest such wait
  // Each duration divided by `divisor` (1 to 1000).
  Times divided(unsigned divisor) const;
};

// The shell's options from the command line (up to a "--"). `--time-divisor=N` and `--test-fail=tray[,show]`
// are taken only together with `--test-control`; a malformed value is an error either way.
struct Options {
  unsigned time_divisor = 1;
  bool fail_tray = false;  // the menu-bar item's install fails after registering `Presentation`
  bool fail_show = false;  // showing `main` fails too
};
// The options of `args` (the arguments after the program); an error text for a malformed one.
Result<Options> parse_options(const std::vector<std::string>& args);

// The process's times; the defaults until the set-up hook runs.
const Times& times();
// The application handle the set-up hook filled (home, blocking pool, trusted application, update idleness)
// for the steps that set up, attach or update the core; commands copy it.
const setup::AppHandle& handle();

// The registered handle of the refresh poller.
class Poller {
 public:
  explicit Poller(Canceler cancel) : cancel_(std::move(cancel)) {}
  // Cancels the poller's Context: it stops at its next suspension point.
  void abort() { cancel_(); }

 private:
  Canceler cancel_;
};

// The set-up hook.
Result<void> set_up(desktop::App& app, const Options& options);
// The Exit run event's part: aborts the poller when it is registered.
void on_exit(desktop::App& app);
// The test control socket's requests of the shell: {"op":"registry"} answers the registered types' names in
// registration order. None for other ops.
std::optional<std::string> control_request(desktop::App& app, const json::Value& request);

// One pass of the poller (exposed for the tests of its order).
void poll_once(desktop::App& app, const Context& ctx);

// What an install and the continuation of an update take from the running application: its shared states,
// its bundle, the restart into the replaced bundle and the code daemon's status.
updates::Services update_services(desktop::App& app);
// Whether `main` is visible, asked on the run loop; false when it is not, when there is no such window, or
// when ctx ends first.
bool main_visible(desktop::App& app, const Context& ctx);

}  // namespace vel::velmora::shell
