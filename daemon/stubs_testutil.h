// Test stand-ins for what an Authority needs but a test does not look at.
#pragma once

#include <optional>
#include <string>

#include "daemon/authority.h"

namespace vel::daemon::testing {

// A device that is always admitted, takes every lease and starts nothing.
class NullDevice : public Device {
 public:
  Result<void> Admission() override { return {}; }
  void Apply(const Lease&) override {}
  void Changed() override {}
  std::optional<Refusal> Folders(const Lease&) override { return std::nullopt; }
  bool Move(const std::string&) override { return false; }
  bool Update() override { return false; }
};

// An activity log with nothing to upload; its wait only lets the time pass.
class NullLog : public ActivityLog {
 public:
  Next Frame() override { return {std::nullopt, [](const Context& ctx, Duration d) { ctx.wait_for(d); }}; }
  void Logged(const std::string&, int64_t) override {}
  void Start() override {}
};

}  // namespace vel::daemon::testing
