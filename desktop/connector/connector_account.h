// The reader in front of the connector's one-slot account cache, through which every account read of the
// application goes (the command `connector_snapshot` and the menu bar's account refresh).
//
// The cache never answers by age: a caller is served from it only when another read completed after the
// caller started and the selection record is unchanged, so concurrent readers share one payload call while a
// read started later always asks the payload again.
#pragma once

#include "desktop/connector/connector.h"
#include "desktop/remote_access/remote_access.h"

namespace vel::velmora::connector {

Result<json::Value> read_account(const Context& ctx, Connector& connector,
                                 remote_access::RemoteAccess& remote);

}  // namespace vel::velmora::connector
