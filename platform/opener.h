// Opening a link in the person's browser: the desktop's opener (`xdg-open`, found in PATH) run in a session
// of its own with the link as its only argument. An opener that is still running after the wait (some stay
// until the browser ends) counts as launched and is reaped when it ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vel::platform {

// Runs `argv` (argv[0] a path, or a name in PATH) the way the opener runs: in a session of its own, waited
// for at most `wait`; one still running then counts as launched and is reaped when it ends. Nothing when it
// exited 0 or still ran; an error when it could not be started or exited otherwise.
Result<void> Launch(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

// The full path of the executable `name` in PATH (none when no folder of PATH holds an executable file of
// that name, or `name` has a slash).
std::optional<std::string> FindInPath(const std::string& name);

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
