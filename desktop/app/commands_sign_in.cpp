// Device sign-in and sign-out, called by the main window's page.
#include "desktop/app/commands_bodies.h"
#include "desktop/app/connector_sign_in_app.h"
#include "desktop/app/shell.h"
#include "desktop/connector/connector.h"
#include "desktop/connector/connector_sign_in.h"
#include "desktop/menu_bar/presentation.h"
#include "desktop/remote_access/connection_state.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/diagnostics.h"

namespace vel::velmora::commands {

// Waits for the setup, finishes a recorded sign-out, starts or resumes the login and opens it in the browser;
// answers the published remote-access snapshot. A failure is also written to the connection log.
Outcome start_device_sign_in(const Call& call) {
  auto connector = need<connector::Connector>(call);
  if (!connector) return fail(connector.error());
  auto remote = need<remote_access::RemoteAccess>(call);
  if (!remote) return fail(remote.error());
  const connector::SignInSteps steps = connector::application_sign_in_steps(call.app, shell::handle());
  auto snapshot = connector::sign_in(Context::Background(), **connector, **remote, steps);
  if (!snapshot) {
    diagnostics::record("sign_in_failed", snapshot.error().message());
    return fail(snapshot.error());
  }
  return connection_state::encode(*snapshot);
}

// Records the sign-out (remote access off first) and answers the signed-out account view; the menu bar drops
// the account it holds only when the request was accepted.
Outcome sign_out_device(const Call& call, const SignOutDevice& args) {
  auto connector = need<connector::Connector>(call);
  if (!connector) return fail(connector.error());
  auto remote = need<remote_access::RemoteAccess>(call);
  if (!remote) return fail(remote.error());
  auto view =
      connector::request_sign_out(**connector, **remote, args.binding, args.session_id, args.principal_id);
  if (!view) return fail(view.error());
  tray::invalidate_account(call.app);
  return std::string(view->raw());
}

}  // namespace vel::velmora::commands
