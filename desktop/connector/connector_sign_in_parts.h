// Small pieces shared by the sign-in and sign-out steps (not part of the connector's interface).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::velmora::connector::sign_in_parts {

Error Code(std::string_view code);
bool IsText(const json::Value& v, std::string_view want);
// A request object of text members.
json::Value Request(const std::vector<std::pair<std::string, std::string>>& texts);
// The context's `capabilities` list names "device-registration".
bool RegistrationSupported(const json::Value& context);

}  // namespace vel::velmora::connector::sign_in_parts
