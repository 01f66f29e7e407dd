// Opening a link in the person's browser: the desktop's opener (`xdg-open`, found in PATH) run in a session
// of its own with the link as its only argument. An opener that is still running after the wait (some stay
// until the browser ends) counts as launched and is reaped when it ends.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/error.h"

namespace vel::platform {

struct OpenerSettings {
  std::string program = "xdg-open";
  std::chrono::milliseconds wait{10000};  // for the opener to exit
};

class BrowserOpener {
 public:
  explicit BrowserOpener(OpenerSettings s = {}) : s_(std::move(s)) {}
  // Nothing when the opener exited 0, or still ran, within the wait; an error when it could not be started
  // or exited otherwise.
  Result<void> open(const std::string& link) const;

 private:
  OpenerSettings s_;
};

}  // namespace vel::platform
