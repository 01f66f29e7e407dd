// The models channel: one HTTP/1.1 request from another machine's gateway to the AI model servers that run
// here, answered with the list of models or forwarded to the server that offers the requested model. Also the
// request check (`modelRequest`) and the model-name comparison (`answers`) that this machine's own gateway
// shares; the loopback dialling (`loopbacks`, `dial`) comes from daemon/discovery/loopback.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/discovery/loopback.h"
#include "daemon/lease.h"
#include "daemon/ssh/splice.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/net/message.h"

namespace vel::daemon {

// The SSH channel type that carries one models request; the gateway's dialler opens the same type.
inline constexpr std::string_view kModelsChannel = "models@velmora.app";

inline constexpr size_t kModelsReadLimit = 34603008;  // bytes read from the channel for one request (33 MiB)
inline constexpr size_t kModelsBodyLimit = 33554432;  // bytes of a request body (32 MiB)

// The model API paths that are forwarded (POST only).
inline constexpr std::string_view kModelPaths[] = {
    "/v1/chat/completions",      "/v1/completions", "/v1/responses",    "/v1/messages",
    "/v1/messages/count_tokens", "/v1/embeddings",  "/v1/audio/speech",
};

// The outcome of checking one model API request. On success status is 0; otherwise status and message are
// the answer (404, 413 or 400). `unreadable`: the body could not be read to its end (the source failed or
// ended early); such a request gets no answer and nothing of it is sent anywhere.
struct ModelRequest {
  std::string body;  // the whole body as received
  std::string name;  // the decoded value of the body's "model"
  size_t start =
      0;  // byte offsets of that value's JSON string in body, opening quote to past the closing one
  size_t end = 0;
  int status = 0;
  std::string message;
  bool unreadable = false;
};

// Checks a request whose head has been read; `readBody` hands out its body (0 at its end).
ModelRequest modelRequest(const net::RequestHead& head,
                          const std::function<Result<size_t>(char*, size_t)>& readBody);

// True when the served id answers to the requested name: equal bytes; or, when loose, equal after both are
// lower-cased and each loses one trailing ":latest" (texts of seven bytes or more that end with it).
bool answers(std::string_view served, std::string_view requested, bool loose);

// Answers the one request on `ch` from `services`; `reached` is told the port of a model server once it has
// been dialled. `dialTimeout` bounds reaching the server. `ch` is closed when this returns.
void ServeModels(ByteStream& ch, const std::vector<Service>& services,
                 const std::function<void(int port)>& reached,
                 Duration dialTimeout = std::chrono::seconds(10));

// The answers ServeModels builds itself: status line, JSON content type and length, "Connection: close",
// body.
std::string modelsAnswer(int status, std::string_view json);
// {"error":{"message":text}}
std::string modelsError(std::string_view message);

}  // namespace vel::daemon
