// The update check on demand and the restart into a downloaded update.
#include "desktop/app/commands.h"
#include "desktop/app/commands_bodies.h"
#include "desktop/app/shell.h"
#include "desktop/menu_bar/presentation.h"
#include "desktop/runtime/setup.h"
#include "desktop/updates/update_install.h"
#include "desktop/updates/update_policy.h"
#include "desktop/updates/updates.h"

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
  auto c = need<connector::Connector>(call);
  if (!c) return fail(c.error());
  auto o = need<runtime_bridge::Observer>(call);
  if (!o) return fail(o.error());
  // On success the application restarts into the replaced bundle and this never answers.
  auto outcome = updates::install_update(Context::Background(), shell::update_services(call.app), false);
  tray::rerender(call.app);
  if (!outcome) return fail(outcome.error());
  if (outcome->error) return fail(*outcome->error);
  return std::string("null");
}

}  // namespace vel::velmora::commands
