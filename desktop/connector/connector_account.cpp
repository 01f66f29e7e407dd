/*
 * Serves an account read from the connector's one-slot cache under the cache lock. Otherwise it
 * reads through the connector and stores the new view only if the selection record was the same
 * before and after that read.
 */
#include "desktop/connector/connector_account.h"

#include "desktop/runtime/clock.h"

namespace vel::velmora::connector {

Result<json::Value> read_account(const Context& ctx, Connector& connector,
                                 remote_access::RemoteAccess& remote) {
  TimePoint started = clock::mono();
  auto permit = connector.account_cache.lock.acquire(ctx);
  if (!permit) return fail(permit.error());
  auto& slot = connector.account_cache.value;
  auto before = connector.selected();
  if (!before) return fail(before.error());
  if (slot && slot->stored >= started && *before && **before == slot->selection)
    return connector.project_account(slot->view);
  auto view = connector.read_with_options(ctx, &remote, true);
  if (!view) return fail(view.error());
  auto after = connector.selected();
  if (!after) return fail(after.error());
  // If the selection changed during the read, the view may belong to the old record, so the slot
  // is emptied rather than filled.
  if (*before && *after && **before == **after) {
    slot = ReadObservation{.selection = **before, .stored = clock::mono(), .view = *view};
  } else {
    slot.reset();
  }
  return view;
}

}  // namespace vel::velmora::connector
