// The two requests a person makes in the interface that go through the connector first: switching remote
// access on or off (`request_access`) and changing this Mac's device policy (`set_policy`).
//
// `request_access` holds the connector's record mutex around the sign-out check and the intent change, so a
// sign-out cannot be recorded between them (lock order: record mutex, then the intent lock). `set_policy`
// has the daemon vet workspace folders before it takes the operation gate (the check may take minutes), then
// asks the payload and, when the answer is not conclusive, reads the account view back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/connector/connector.h"
#include "desktop/remote_access/connection_state.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::velmora::remote_access {
class RemoteAccess;
}

namespace vel::velmora::connector {

// Writes the new intent (against `expected_revision` when given) and acknowledges it: the immediate
// "starting"/"stopping" snapshot. "connector_sign_in_required" when switching on while a sign-out is
// recorded; switching off after the sign-out's login started forces a new "off" revision.
Result<connection_state::Snapshot> request_access(Connector& connector, remote_access::RemoteAccess& remote,
                                                  bool enabled, std::optional<uint64_t> expected_revision);

// A policy object is the requested one applied: `mode` the requested text, `folders` the requested list (same
// order and texts), `revision` an unsigned integer greater than `expected_revision`.
bool policy_applied(const json::Value& policy, const std::string& mode,
                    const std::vector<std::string>& folders, uint64_t expected_revision);

// Asks the payload to apply the policy: {"policy":P}, {"error":"policy_conflict","policy":P} (a success that
// carries the current policy) or a code. `socket` is the daemon's control socket for the folder check.
Result<json::Value> set_policy(const Context& ctx, Connector& connector, const std::string& socket,
                               const std::string& binding, uint64_t expected_revision,
                               const std::string& mode, std::vector<std::string> folders);

}  // namespace vel::velmora::connector
