// The broker's two refusal forms, shared by its endpoints and the git proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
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
  std::string Effect = "known_no_effect";
};

// The text refusal: Content-Type text/plain, Cache-Control no-store, "vel: ", the message and a newline.
void refuse(net::ResponseWriter& w, int status, std::string_view message);
// The JSON refusal's body: "error", "message", then "request", "number", "expires_in" and "again" when set,
// and "effect" (the refusal's `Effect`); a newline after it.
std::string refusalJSON(const brokerRefusal& r);
// The JSON refusal, Content-Type application/json, with the refusal's status.
void answer(net::ResponseWriter& w, const brokerRefusal& r);
// The refusal of a failed session check: 401 "code_proof_required" when only the proof was missing, else
// 403 "code_session_unavailable".
void unavailable(net::ResponseWriter& w, const Error& err);
// The refusal of a failed cloud request: a cloud refusal with a 4xx status passed on with its fields,
// anything else 502 "cloud_unavailable".
void cloudFailure(net::ResponseWriter& w, const Error& err);

}  // namespace vel::daemon
