// The refresh poller's product-update step of the update coordinator.
#include <algorithm>

#include "desktop/runtime/clock.h"
#include "desktop/updates/updates.h"

namespace vel::velmora::updates {

// Returns whether product-update work is in hand, so each early true means work remains even when
// nothing is resumed now.
bool Updates::refresh(const Context& ctx, Duration interval, Duration floor, const Resume& resume) {
  std::optional<Intent> copy;
  {
    auto permit = gate_.try_acquire();
    // Another task holds the gate, so work is in hand exactly when require_idle reports an error.
    if (!permit) return !require_idle();
    auto g = mu_.lock_or_die();
    if (cache_.unusable || !cache_.record.intent || !cache_.record.intent->in_flight()) return false;
    auto now = clock::mono();
    // Attempts are spaced by the larger bound: an interval of 5 s with a floor of 30 s waits 30 s,
    // and the step still reports work in hand.
    if (cache_.resumed_at && now - *cache_.resumed_at < std::max(interval, floor)) return true;
    if (!resume) return true;
    // The stamp is set before resume runs, so a failing attempt also waits out the spacing.
    cache_.resumed_at = now;
    copy = *cache_.record.intent;
  }
  // Runs with neither the permit nor the mutex held, both released at the close of the block
  // above.
  auto outcome = resume(ctx, *copy, false);
  if (!outcome) {
    refresh_failed(outcome.error().message());
    return true;
  }
  if (!outcome->continuation()) return true;
  // The intent is read again by its operation id, since the observing pass may have changed the
  // record.
  auto again = original(copy->operation_id);
  if (!again || !again->access || again->halted) return true;
  auto second = resume(ctx, *again, true);
  if (!second) refresh_failed(second.error().message());
  return true;
}

}  // namespace vel::velmora::updates
