// The console link and the connector's account snapshot.
#include "desktop/src/code_app.h"
#include "desktop/src/commands.h"
#include "desktop/src/commands_bodies.h"

namespace vel::velmora::commands {

Outcome open_console(const Call& call, const OpenConsole& args) {
  bool github = args.page && *args.page == "github";
  if (auto r = code_agent::open_console(call.app, args.binding, args.device_id, github); !r)
    return fail(r.error());
  return std::string("null");
}

Outcome connector_snapshot(const Call&) {
  // Seam: `Connector::read_account` with the menu bar's generation handshake comes with the connector.
  return fail(std::string(kNotAvailableYet));
}

}  // namespace vel::velmora::commands
