// Installing a verified release of the application, restarting into it, and carrying the recorded update
// intent on afterwards: the install writes the intent in phase "desktop" before the bundle is replaced;
// every later pass (the refresh poller's, or the recovery the person asks for from the menu bar) reads it,
// takes the next step the phase allows and records the phase around every step that changes something
// outside the application, so a crash anywhere is picked up by the next pass.
//
// Gates: an install and every pass take, without waiting and in this order, the connector's update gate
// ("connector_busy"), the coordinator's gate ("update_busy") and the observer's management-busy flag
// ("management_busy"), and give them back in the reverse order.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/connector/connector.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"
#include "desktop/updates/updates.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::velmora::updates {

// What an install and the continuation take from the application.
struct Services {
  Updates* updates = nullptr;
  setup::Setup* setup = nullptr;
  runtime_bridge::Observer* observer = nullptr;
  connector::Connector* connector = nullptr;
  remote_access::RemoteAccess* remote = nullptr;  // none: no remote-access state
  setup::AppHandle app;
  // The running application's bundle: the one an install replaces.
  std::function<Result<std::string>()> bundle;
  // Ends this process and starts the executable of the replaced bundle; returns only when that failed.
  std::function<void(const std::string& executable)> restart;
  // Whether the code daemon reports itself in use (a failed status request counts as in use); an error
  // when the daemon's socket path cannot be found.
  std::function<Result<bool>()> daemon_busy;
};

// The executable of a bundle.
std::string bundle_executable(const std::string& bundle);

// The install asked for by the person (automatic false) or by the automatic task: the setup must be idle,
// the connector's update gate free. On success it does not return: the application restarts.
Result<Snapshot> install_update(const Context& ctx, const Services& s, bool automatic);

// Confirms that remote access and the connector's update authority are still what the intent recorded.
Result<void> recheck_authority(const Context& ctx, const Intent& intent, remote_access::RemoteAccess* remote,
                               connector::Connector& connector);
// The intent's access record against the current remote-access intent; a halted intent passes only a pass
// the person asked for. "update_authorization_changed".
Result<void> require_access(const Intent& intent, const AccessIntent& current, bool manual);

// The checks of the core's replies during a continuation.
Result<void> verify_operation(const json::Value& reply, const Intent& intent);
Result<void> verify_completed(const json::Value& status, const json::Value& operation, const Intent& intent);
Result<void> verify_rejected(const json::Value& status, const json::Value& operation, const Intent& intent);

// One continuation pass of the recorded intent (its id when given); `proceed` lets it change the core and
// the connector, `manual` says the person asked for it.
Result<Snapshot> resume_product_update(const Context& ctx, const Services& s,
                                       const std::optional<std::string>& operation_id, bool proceed,
                                       bool manual);
// The menu bar's recovery: a pass without proceeding and, when it leaves a continuation, one with it.
Result<Snapshot> resume_update(const Context& ctx, const Services& s);
// The refresh poller's update step; true while product-update work is in hand (the poller then leaves
// the core alone in this cycle).
bool poller_step(const Context& ctx, const Services& s, Duration interval, Duration floor);

// One pass of the automatic-update task without its final publishing step: the unforced check, then an
// install when `admit_automatic` allows it.
void automatic_pass(const Context& ctx, const Services& s);
// The automatic-update task: a pass at once, then one every `period` after the previous one ended.
void automatic_task(const Context& ctx, const Services& s, Duration period);

}  // namespace vel::velmora::updates
