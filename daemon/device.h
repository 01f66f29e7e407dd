// The daemon as the cloud session drives it: the session reaches the device only through `Device`, never with
// its own lock held.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/lease.h"
#include "lib/base/error.h"

namespace vel::daemon {

class Device {
 public:
  virtual ~Device() = default;
  // No error when peers may be admitted.
  virtual Result<void> Admission() = 0;
  // Applies a new lease; returns when it is in force. The lease is shared and never changed: a device may
  // keep the pointer.
  virtual void Apply(const std::shared_ptr<const Lease>& lease) = 0;
  // The person's GitHub requests changed.
  virtual void Changed() = 0;
  virtual std::optional<Refusal> Folders(const Lease& lease) = 0;
  // Starts a move with the key; true when started.
  virtual bool Move(const std::string& key) = 0;
  // Starts an update; true when started.
  virtual bool Update() = 0;
};

}  // namespace vel::daemon
