// The broker's two refusal forms, shared by its endpoints and the git proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/net/server.h"

namespace vel::daemon {

// A JSON refusal: the cloud error record's fields (the status is not written) and "effect".
struct brokerRefusal {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Request = {};
  std::string Number = {};
  int64_t ExpiresIn = 0;
  bool Again = false;
};

// The text refusal: Content-Type text/plain, Cache-Control no-store, "vel: ", the message and a newline.
void refuse(net::ResponseWriter& w, int status, std::string_view message);
// The JSON refusal's body: "error", "message", then "request", "number", "expires_in" and "again" when set,
// and "effect": "known_no_effect"; a newline after it.
std::string refusalJSON(const brokerRefusal& r);
// The JSON refusal, Content-Type application/json, with the refusal's status.
void answer(net::ResponseWriter& w, const brokerRefusal& r);

}  // namespace vel::daemon
