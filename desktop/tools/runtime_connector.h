// The connector of velmora-runtime's connector requests, for the request groups that act through it (one
// `Connector` per tool, so its gate, in-flight count and caches are shared by every request).
#pragma once

#include "desktop/connector/connector.h"

namespace vel::velmora::tool {

// Set up by the connector group's starter; valid once the tool has started.
connector::Connector& tool_connector();

}  // namespace vel::velmora::tool
