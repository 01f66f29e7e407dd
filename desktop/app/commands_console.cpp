// The console link and the connector's account snapshot.
#include <cstdio>

#include "desktop/app/commands.h"
#include "desktop/app/commands_bodies.h"
#include "desktop/code/code_client.h"
#include "desktop/connector/connector_account.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/menu_bar/presentation.h"
#include "desktop/remote_access/remote_access.h"

namespace vel::velmora::commands {

// `github` is true only when the page is given as "github"; success answers the JSON text null.
Outcome open_console(const Call& call, const OpenConsole& args) {
  bool github = args.page && *args.page == "github";
  if (auto r = code_agent::open_console(call.app, args.binding, args.device_id, github); !r)
    return fail(r.error());
  return std::string("null");
}

Outcome connector_snapshot(const Call& call) {
  auto connector = need<connector::Connector>(call);
  if (!connector) return fail(connector.error());
  auto remote = need<remote_access::RemoteAccess>(call);
  if (!remote) return fail(remote.error());
  // The generation is taken before the account read and passed with that read's result to
  // observe_account.
  uint64_t generation = tray::generation(call.app);
  auto view = connector::read_account(call.app.context(), **connector, **remote);
  // Only an error message that passes code_shape reaches standard error; the tray sees success and
  // failure alike before the page gets the error.
  if (!view && code_agent::code_shape(view.error().message()))
    std::fprintf(stderr, "connector_snapshot_failed: %s\n", view.error().message().c_str());
  tray::observe_account(call.app, generation, view);
  if (!view) return fail(view.error());
  return std::string(view->raw());
}

}  // namespace vel::velmora::commands
