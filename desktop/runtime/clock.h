// The application's two clocks: the wall clock (milliseconds since the Unix epoch, for times stored in
// records and published state) and the monotonic clock (for intervals between attempts). Every time rule of
// the application reads them through here, never the system clocks directly, so that a test can freeze the
// wall clock or move the monotonic one and check a boundary such as "90,000 ms is fresh, 90,001 ms is stale"
// without waiting for it.
//
//   uint64_t now = clock::wall_ms();
//   if (clock::fresh(status.observed_at_ms, now)) ...
//
//   clock::Manual manual;          // a test's clocks
//   manual.freeze(1'700'000'000'000);
//   clock::Installed use(&manual); // the process reads `manual` until `use` ends
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "lib/base/context.h"

namespace vel::velmora::clock {

// Freshness of a stamped observation (a connection status, a connector view, a core observation).
inline constexpr uint64_t kFreshMs = 90000;

class Source {
 public:
  virtual ~Source() = default;
  // Milliseconds since the Unix epoch; 0 while the clock reads earlier than the epoch.
  virtual uint64_t wall_ms() const = 0;
  virtual TimePoint mono() const = 0;
};

// The system's clocks.
const Source& system();

// Clocks a test sets: the wall clock follows the system's until frozen, the monotonic one is the system's
// shifted by an offset. Safe to change from one thread while others read.
class Manual : public Source {
 public:
  uint64_t wall_ms() const override;
  TimePoint mono() const override;
  void freeze(uint64_t wall_ms);
  void thaw();  // the system's wall clock again
  void set_mono_offset(Duration offset);

 private:
  std::atomic<bool> frozen_{false};
  std::atomic<uint64_t> wall_{0};
  std::atomic<int64_t> offset_ns_{0};
};

// The clocks the process reads: the system's unless `install` named others.
const Source& current();
// Makes `source` the process's clocks (nullptr: the system's again). The source must outlive its use.
void install(const Source* source);

// RAII form of `install` for tests; the previous clocks come back at the end of the scope.
class Installed {
 public:
  explicit Installed(const Source* source);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  const Source* previous_;
};

inline uint64_t wall_ms() {
  return current().wall_ms();
}
inline TimePoint mono() {
  return current().mono();
}

// True when `observed_at_ms` is not 0, not later than `now_ms` and at most kFreshMs older than it.
inline bool fresh(uint64_t observed_at_ms, uint64_t now_ms) {
  return observed_at_ms != 0 && observed_at_ms <= now_ms && now_ms - observed_at_ms <= kFreshMs;
}

}  // namespace vel::velmora::clock
