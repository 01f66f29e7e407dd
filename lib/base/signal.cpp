/*
 * Blocking waits for Wake and Broadcast: each wait registers the context's end to notify the
 * signal's own mutex and condition variable, then sleeps until its condition holds, the context
 * ends or the deadline passes.
 */
#include "lib/base/signal.h"

namespace vel {

bool Wake::wait(const Context& ctx, std::optional<Duration> timeout) {
  const bool bounded = timeout.has_value();
  const TimePoint until = bounded ? Clock::now() + *timeout : TimePoint::max();
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  auto ready = [&] { return pending_ || ctx.done(); };
  if (bounded) {
    cv_.wait_until(lk, until, ready);
  } else {
    cv_.wait(lk, ready);
  }
  // Leaves the flag false either way, so a wait ended by ctx or the timeout takes nothing and
  // returns false.
  return std::exchange(pending_, false);
}

uint64_t Broadcast::wait(const Context& ctx, uint64_t seen, std::optional<Duration> timeout) {
  const bool bounded = timeout.has_value();
  const TimePoint until = bounded ? Clock::now() + *timeout : TimePoint::max();
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  auto ready = [&] { return gen_ != seen || ctx.done(); };
  if (bounded) {
    cv_.wait_until(lk, until, ready);
  } else {
    cv_.wait(lk, ready);
  }
  return gen_;
}

}  // namespace vel
