// The activity log as the cloud session uploads it: frames of stored records out, confirmations in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"

namespace vel::daemon {

// One upload message of the activity log: its queue, the number of its first record and the records as stored
// (each one JSON text; "null" for an unusable line).
struct UploadFrame {
  std::string Queue;
  int64_t From = 0;
  std::vector<std::string> Records;
};

class ActivityLog {
 public:
  virtual ~ActivityLog() = default;
  struct Next {
    std::optional<UploadFrame> frame;
    // Waits until the log changed after this frame was taken, `timeout` passed or the context ended.
    std::function<void(const Context&, Duration timeout)> wait;
  };
  virtual Next Frame() = 0;
  // The cloud stored every record of `queue` up to and including `through`.
  virtual void Logged(const std::string& queue, int64_t through) = 0;
  // A lease's target asks for a record: start recording.
  virtual void Start() = 0;
};

}  // namespace vel::daemon
