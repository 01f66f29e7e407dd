// The commands that talk to the running daemon over daemon.sock, or to the person through the folder picker:
// a GitHub decision and the workspace folders.
#include <chrono>

#include "desktop/app/commands_bodies.h"
#include "desktop/app/shell.h"
#include "desktop/code/code_client.h"
#include "desktop/connector/connector.h"
#include "desktop/connector/connector_requests.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/updates/updates.h"
#include "lib/json/json.h"

namespace vel::velmora::commands {

namespace {

Result<std::string> Socket(const Call& call) {
  auto home = call.app.paths().home_dir();
  return code_agent::code_socket(home ? std::optional<std::string>(*home) : std::nullopt);
}

code_agent::ClientLimits Limits() {
  code_agent::ClientLimits limits;
  limits.decide = std::chrono::duration_cast<std::chrono::milliseconds>(shell::times().decide);
  limits.folders = std::chrono::duration_cast<std::chrono::milliseconds>(shell::times().folders);
  return limits;
}

}  // namespace

Outcome github_decide(const Call& call, const GithubDecide& args) {
  auto seam = call.app.state().get<code_agent::ConnectorSeam>();
  if (seam && seam->sign_out_recorded) {
    auto recorded = seam->sign_out_recorded();
    if (!recorded) return fail(recorded.error());
    if (*recorded) return fail("connector_sign_in_required");
  }
  auto shown = need<code_agent::Shown>(call);
  if (!shown) return fail(shown.error());
  std::optional<code_agent::View> view = code_agent::approval_view(call.app);
  Result<std::string> line = [&] {
    auto g = (*shown)->mu.lock_or_die();
    return code_agent::decision(view, (*shown)->ids, args.request, args.decision, args.choice);
  }();
  if (!line) return fail(line.error());
  auto socket = Socket(call);
  if (!socket) return fail(socket.error());
  auto result = code_agent::decide(*socket, *line, Limits(), call.app.context());
  if (!result) return fail(result.error());
  return json::Quote(*result, false);
}

Outcome pick_workspace_folders(const Call& call) {
  // Where no dialog reaches the person (the loopback window), the page says so instead of nothing happening.
  if (!call.app.dialogs().can_show()) return fail("dialog_unavailable");
  json::Writer w;
  w.begin_array();
  for (const std::string& path : code_agent::pick_workspace_folders(call.app)) w.value(path);
  w.end_array();
  return w.text();
}

Outcome check_workspace_folders(const Call& call, const CheckWorkspaceFolders& args) {
  auto socket = Socket(call);
  if (!socket) return fail(socket.error());
  // The limits, the connect and the exchange: the connect shares the exchange's deadline, so a daemon that
  // no longer accepts connections cannot hold the command.
  auto check = code_agent::folders(*socket, args.folders, Limits(), call.app.context());
  if (!check) return fail(check.error());
  return check->body();
}

Outcome set_device_policy(const Call& call, const SetDevicePolicy& args) {
  auto connector = need<connector::Connector>(call);
  if (!connector) return fail(connector.error());
  auto u = need<updates::Updates>(call);
  if (!u) return fail(u.error());
  // An unfinished update comes first, whatever the request; then the socket, also for the modes that never
  // reach the daemon.
  if (auto idle = (*u)->require_idle(); !idle) return fail(idle.error());
  auto socket = Socket(call);
  if (!socket) return fail(socket.error());
  auto result = connector::set_policy(call.app.context(), **connector, *socket, args.binding,
                                      args.expected_revision, args.mode, args.folders);
  if (!result) return fail(result.error());
  return std::string(result->raw());
}

}  // namespace vel::velmora::commands
