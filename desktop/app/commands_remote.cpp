// The remote-access commands of the main window: the switch and the connection state. Each is a thin body
// over the connector and remote-access services; they hold no lock of their own.
#include <cstdio>

#include "desktop/app/commands_bodies.h"
#include "desktop/app/remote_access_native.h"
#include "desktop/app/shell.h"
#include "desktop/connector/connector.h"
#include "desktop/connector/connector_requests.h"
#include "desktop/remote_access/connection_state.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/remote_access/remote_access_flow.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"

namespace vel::velmora::commands {

Outcome set_remote_access(const Call& call, const SetRemoteAccess& args) {
  auto access = need<remote_access::RemoteAccess>(call);
  if (!access) return fail(access.error());
  auto connector = need<connector::Connector>(call);
  if (!connector) return fail(connector.error());
  auto accepted = connector::request_access(**connector, **access, args.enabled, std::nullopt);
  if (!accepted) return fail(accepted.error());
  // The request published its "starting" or "stopping" snapshot (or kept a fresh settled one); a newer
  // publication may already have replaced it, and the latest is what the page shows.
  auto snapshot = (*access)->published().current();
  if (!snapshot) return fail("remote_access_unavailable");
  return connection_state::encode(*snapshot);
}

Outcome get_remote_access_status(const Call& call) {
  auto access = need<remote_access::RemoteAccess>(call);
  if (!access) return fail(access.error());
  auto driver = remote_access::native_driver(call.app, shell::handle());
  auto observed = remote_access::observe(Context::Background(), **access, *driver);
  if (!observed) {
    const std::string code = observed.error().message();
    // Only a well-formed code reaches standard error; the page gets it either way.
    if (runtime_bridge::is_safe_code(code))
      std::fprintf(stderr, "remote_access_read_failed: %s\n", code.c_str());
    return fail(code);
  }
  return connection_state::encode(*observed);
}

}  // namespace vel::velmora::commands
