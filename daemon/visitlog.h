// The activity log as the admission watch uses it: the visits it ends.
#pragma once

#include <string_view>

#include "lib/base/context.h"

namespace vel::daemon {

class VisitLog {
 public:
  virtual ~VisitLog() = default;
  // Ends what is due at `now`.
  virtual void Expire(WallClock::time_point now) = 0;
  // Ends every open visit with `reason` (no lease).
  virtual void CloseVisits(std::string_view reason) = 0;
};

}  // namespace vel::daemon
