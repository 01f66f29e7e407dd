// The hardware id: the text that names this machine for as long as its system is installed.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace vel::platform {

// The machine's id as the system stores it (at most 128 bytes read). Linux: the machine id, from
// /etc/machine-id or, on systems without one, from D-Bus's copy in /var/lib/dbus/machine-id: 32 hex digits
// and a line feed. Without either file, the error of the last one tried.
Result<std::string> MachineID();

}  // namespace vel::platform
