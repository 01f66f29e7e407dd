// Pieces of the git proxy with contracts of their own.
#pragma once

#include <functional>
#include <string_view>

#include "daemon/github/pkt.h"
#include "lib/net/http.h"
#include "lib/net/server.h"

namespace vel::daemon {

// Refuses a git request. When the client announced side-band-64k, the message goes into the reply's error
// band (one pkt-line on band 3 carrying "vel: ", the message and a newline, then a flush packet) and the
// status stays 200 (or what was sent already); otherwise it is the text refusal with `status`.
void refusePush(net::ResponseWriter& w, const pushCapabilities& caps, int status, std::string_view message);

// Copies a reply to the client in reads of up to 32 KiB, each written at once, until it ends or a write
// fails. `beforeWrite` (when set) runs once, after the first read and before anything is written.
void copyFlushing(net::ResponseWriter& w, net::StreamedResponse& from,
                  const std::function<void()>& beforeWrite = {});

}  // namespace vel::daemon
