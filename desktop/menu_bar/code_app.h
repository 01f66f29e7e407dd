// The code view inside the application: the managed states `CodeView` and `Shown`, the daemon view watch and
// its callback, the GitHub approval window, console links and the workspace folder picker.
//
// The connector (sign-in records, console context) reaches this module through `ConnectorSeam`, which the
// set-up hook registers as application state; the menu bar's account through `tray::current` and
// `tray::listed`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/code/code_agent.h"
#include "desktop/code/code_client.h"
#include "desktop/code/code_view.h"
#include "platform/desktop/app.h"
#include "platform/desktop/sync.h"
#include "platform/opener.h"

namespace vel::velmora::code_agent {

// The latest view from the daemon; written only by the watch.
struct CodeView {
  desktop::NamedMutex mu{"code view"};
  std::optional<View> view;
};

// The ids of the GitHub requests already offered in the approval window.
struct Shown {
  desktop::NamedMutex mu{"shown requests"};
  std::set<std::string> ids;
};

// The connector as this module and the menu bar need it, registered by the set-up hook right after the
// connector. Until it is registered the approval window, the code view event, console links and the
// dashboard behave as they do without a connector.
struct ConnectorSeam {
  // Whether a sign-out is recorded: false with no selection or no record; an error code when it cannot be
  // read.
  std::function<Result<bool>()> sign_out_recorded;
  // The remembered console context {"binding","selected","server"} as JSON text, or an error code.
  std::function<Result<std::string>()> console_context;
};

// The opener of console links and of every other address the application hands to the browser.
const platform::BrowserOpener& opener();

// The approval window's geometry.
inline constexpr int kApprovalSize = 400;  // logical points, both ways
inline constexpr int kApprovalTop = 48;    // logical points below the monitor's top
inline constexpr std::string_view kApprovalLabel = "github-approval";

// Runs the daemon view watch on `socket` with the view callback until ctx ends (the socket-watch task).
void watch_task(desktop::App& app, const Context& ctx, const std::string& socket,
                const WatchLimits& limits = {});

// The test control socket's requests of this module: {"op":"account","device_id":D|null,"principal_id":P}
// hands the menu bar an account snapshot of that device and principal, as its account refresh would (null
// invalidates the account). None for other ops.
std::optional<std::string> control_request(desktop::App& app, const json::Value& request);

// The view callback: stores the view, sends `code-view` to `main` unless a sign-out is recorded, updates the
// approval window.
void on_view(desktop::App& app, std::optional<View> v);
// A copy of the current view when the approval window may show it.
std::optional<View> approval_view(desktop::App& app);
// The menu bar's row for a machine (`tray::listed`), or "connector_sign_in_required" / "machine_unavailable"
// / a code.
Result<Machine> listed_machine(desktop::App& app, const std::string& device_id);
// Sends the approval view to the approval window, and opens the window for a request not offered before.
void sync_github(desktop::App& app);
// Where the approval window goes on a monitor (logical points).
std::pair<int, int> approval_position(const desktop::Monitor& m);
// Hands the view's GitHub notices to the notification state.
void observe_github(desktop::App& app, const std::vector<GithubNotice>& notices);

// Whether the context is the staging environment for this binding, or "help_context_changed" /
// "help_context_unavailable".
Result<bool> console_environment(const json::Value& context, const std::string& binding,
                                 const Origins& origins = BuiltOrigins());
// The console link for a context (as `console_context` gives it): the GitHub page, the machines list or one
// machine's page; `listed` finds a machine the menu bar lists.
Result<std::string> console_link(const json::Value& context, const std::optional<std::string>& binding,
                                 const std::optional<std::string>& device_id, bool github_page,
                                 const std::function<Result<Machine>(const std::string&)>& listed,
                                 const Origins& origins = BuiltOrigins());
// Builds the link from the connector's console context and opens it ("help_unavailable" when the browser
// cannot be opened).
Result<void> open_console(desktop::App& app, const std::optional<std::string>& binding,
                          const std::optional<std::string>& device_id, bool github_page);

// A picked item as a path text: a path that is valid UTF-8, or a file URL of no host or "localhost" whose
// decoded path is valid UTF-8; none otherwise (also for a path holding a NUL byte).
std::optional<std::string> to_path(const desktop::PickedItem& item);
// Shows the folder picker on the main thread, waits for the person and answers the chosen folders' paths;
// empty when cancelled or failed.
std::vector<std::string> pick_workspace_folders(desktop::App& app);

}  // namespace vel::velmora::code_agent
