// The code-service task: a fingerprint check, the work on a change, and the failure record with its 60 s
// back-off and once-per-code log line.
#include "desktop/app/code_service.h"

#include "desktop/runtime/clock.h"
#include "desktop/runtime/diagnostics.h"

namespace vel::velmora::code_service {

Pass pass(const Context& ctx, connector::Connector& connector, const runtime_bridge::Observer& observer,
          const code_agent::Agent& agent) {
  {
    auto g = connector.code_service_mutex.lock_or_die();
    const auto& s = connector.code_service;
    if (s.last_failure &&
        std::chrono::duration_cast<std::chrono::seconds>(clock::mono() - s.failed_at) < kRetryAfter)
      return Pass{};
  }
  auto key = connector.ensure_code(ctx, observer, agent);
  auto g = connector.code_service_mutex.lock_or_die();
  connector::CodeService& s = connector.code_service;
  if (key) {
    // None (nothing selected, a selection in setup, no core attached) empties the record, so the next pass
    // with a selection and an attachment does the work.
    s.last_fingerprint = *key;
    s.last_failure.reset();
    return Pass{true, std::nullopt};
  }
  std::string code = key.error().message();
  if (!s.last_failure || *s.last_failure != code) diagnostics::record(kFailed, code);
  s.last_fingerprint.reset();
  s.last_failure = code;
  s.failed_at = clock::mono();
  return Pass{true, code};
}

void run(const Context& ctx, connector::Connector& connector, const runtime_bridge::Observer& observer,
         const code_agent::Agent& agent, Duration period) {
  while (!ctx.done()) {
    pass(ctx, connector, observer, agent);
    if (!ctx.sleep(period)) return;
  }
}

}  // namespace vel::velmora::code_service
