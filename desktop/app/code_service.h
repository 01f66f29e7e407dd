// The code-service task: keeps the launch agent that runs `vel daemon` in step with what the application has
// selected (the connector payload, whose folder holds `vel`) and the core's attachment (the interpreter,
// configuration and state the daemon hands to the core).
//
// Every pass builds a fingerprint of those inputs and does the work (`Connector::ensure_code`) only when it
// differs from the last one that succeeded. A failure is written to the connection log once per distinct
// code and retried no sooner than 60 whole seconds later, whatever the fingerprint. The record lives in the
// `Connector` (`code_service`, behind "code service mutex"), only in memory, so every launch starts empty.
//
//   code_service::run(ctx, connector, observer, agent);   // the task: a pass now, then every 5 s
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "desktop/code/code_agent.h"
#include "desktop/connector/connector.h"
#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/context.h"

namespace vel::velmora::code_service {

inline constexpr std::chrono::seconds kPeriod{5};              // between the end of a pass and the next
inline constexpr std::chrono::seconds kRetryAfter{60};         // whole seconds after a failure
inline constexpr const char* kFailed = "code_service_failed";  // connection-log kind

struct Pass {
  bool ran = false;                    // false: a recent failure kept the pass from doing anything
  std::optional<std::string> failure;  // the code of a failed pass
};

// One pass against the application's clocks (`clock::mono`).
Pass pass(const Context& ctx, connector::Connector& connector, const runtime_bridge::Observer& observer,
          const code_agent::Agent& agent);

// The task: one pass at once, then one `period` after each pass ended, until the context ends.
void run(const Context& ctx, connector::Connector& connector, const runtime_bridge::Observer& observer,
         const code_agent::Agent& agent, Duration period = kPeriod);

}  // namespace vel::velmora::code_service
