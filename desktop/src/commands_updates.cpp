// The update check on demand and the restart into a downloaded update.
#include "desktop/src/commands.h"
#include "desktop/src/commands_bodies.h"
#include "desktop/src/presentation.h"
#include "desktop/src/setup.h"
#include "desktop/src/update_policy.h"
#include "desktop/src/updates.h"

namespace vel::velmora::commands {

Outcome check_for_updates(const Call& call) {
  auto u = need<updates::Updates>(call);
  if (!u) return fail(u.error());
  // Forced: neither the automatic-check choice nor the day between checks holds it back; it does nothing
  // while another holder has the update gate or an update is unfinished.
  (*u)->check(call.app.context(), true, false);
  tray::rerender(call.app);
  return (*u)->view(update_policy::configured((*u)->host().config)).json();
}

Outcome restart_to_update(const Call& call) {
  auto setup = need<setup::Setup>(call);
  if (!setup) return fail(setup.error());
  auto u = need<updates::Updates>(call);
  if (!u) return fail(u.error());
  if (auto r = (*setup)->require_idle(); !r) return fail(r.error());
  // Seam: the connector's operation gate is tried ("connector_busy") and the install runs once the
  // connector and the update install are part of the application.
  return fail(std::string(kNotAvailableYet));
}

}  // namespace vel::velmora::commands
