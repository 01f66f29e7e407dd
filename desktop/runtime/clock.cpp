/*
 * Implements the clock sources declared in the header. `System` reads the real wall and monotonic
 * clocks, `Manual` overrides them through atomics, and one process-wide atomic slot decides which
 * source `current` returns, with null meaning the system's.
 */
#include "desktop/runtime/clock.h"

namespace vel::velmora::clock {

namespace {

uint64_t SystemWallMs() {
  auto d = WallClock::now().time_since_epoch();
  // A wall clock set before 1970 reads as 0 instead of wrapping around in the unsigned conversion.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class System final : public Source {
 public:
  uint64_t wall_ms() const override { return SystemWallMs(); }
  TimePoint mono() const override { return Clock::now(); }
};

std::atomic<const Source*>& Slot() {
  // The slot starts null, so the system's clocks serve until something is installed.
  static std::atomic<const Source*> slot{nullptr};
  return slot;
}

}  // namespace

const Source& system() {
  static const System clocks;
  return clocks;
}

uint64_t Manual::wall_ms() const {
  return frozen_.load(std::memory_order_acquire) ? wall_.load(std::memory_order_acquire) : SystemWallMs();
}

TimePoint Manual::mono() const {
  return Clock::now() + std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire));
}

void Manual::freeze(uint64_t wall_ms) {
  // The value is stored before the flag, both with release, so a reader that acquires `frozen_` as
  // true also sees this `wall_`.
  wall_.store(wall_ms, std::memory_order_release);
  frozen_.store(true, std::memory_order_release);
}

void Manual::thaw() {
  frozen_.store(false, std::memory_order_release);
}

void Manual::set_mono_offset(Duration offset) {
  offset_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count(),
                   std::memory_order_release);
}

const Source& current() {
  const Source* s = Slot().load(std::memory_order_acquire);
  return s ? *s : system();
}

void install(const Source* source) {
  Slot().store(source, std::memory_order_release);
}

// `exchange` captures the source being replaced, so nested `Installed` scopes restore each other
// in reverse order.
Installed::Installed(const Source* source) : previous_(Slot().exchange(source, std::memory_order_acq_rel)) {}

Installed::~Installed() {
  Slot().store(previous_, std::memory_order_release);
}

}  // namespace vel::velmora::clock
