// The four synchronous commands, run on the main thread: the code view, the update status and the two
// clipboard copies.
#include "desktop/app/commands_bodies.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/menu_bar/presentation.h"
#include "desktop/updates/update_policy.h"
#include "desktop/updates/updates.h"

namespace vel::velmora::commands {

Result<void> require_signed_in(desktop::App& app) {
  auto seam = app.state().get<code_agent::ConnectorSeam>();
  if (!seam || !seam->sign_out_recorded) return {};
  auto recorded = seam->sign_out_recorded();
  if (!recorded) return fail(recorded.error());
  if (*recorded) return fail("connector_sign_in_required");
  return {};
}

Outcome code_view(const Call& call) {
  if (call.label == code_agent::kApprovalLabel)
    return code_agent::write_view(code_agent::approval_view(call.app));
  auto cv = need<code_agent::CodeView>(call);
  if (!cv) return fail(cv.error());
  // Not signed in: no view, and no error either.
  if (!require_signed_in(call.app)) return std::string("null");
  std::optional<code_agent::View> copy;
  {
    auto g = (*cv)->mu.lock_or_die();
    copy = (*cv)->view;
  }
  return code_agent::write_view(copy);
}

Outcome update_status(const Call& call) {
  auto u = need<updates::Updates>(call);
  if (!u) return fail(u.error());
  return (*u)->view(update_policy::configured((*u)->host().config)).json();
}

Outcome copy_device_id(const Call& call) {
  if (auto r = require_signed_in(call.app); !r) return fail(r.error());
  auto id = tray::device_id(call.app);
  if (!id) return fail("device_unavailable");
  if (!call.app.set_clipboard(*id)) return fail("clipboard_unavailable");
  return std::string("null");
}

Outcome copy_ssh_command(const Call& call, const CopySshCommand& args) {
  if (auto r = require_signed_in(call.app); !r) return fail(r.error());
  auto row = tray::listed(call.app, args.device_id);
  // The text is pasted into a shell: only a DNS-name alias goes into it.
  if (!row || !row->alias || !code_agent::valid_alias(*row->alias)) return fail("machine_unavailable");
  if (!call.app.set_clipboard("ssh " + *row->alias + ".vel")) return fail("clipboard_unavailable");
  return std::string("null");
}

}  // namespace vel::velmora::commands
