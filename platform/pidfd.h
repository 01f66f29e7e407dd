// Process descriptors: a descriptor that names one process for good, so a signal sent through it can never
// reach another process that was given the same id after the first one was reaped.
#pragma once

#include <sys/types.h>

#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::platform {

// A close-on-exec descriptor for the process `pid`. Open it while the process cannot have been reaped yet
// (a child this process has not waited for).
Result<Fd> OpenPidFD(pid_t pid);
// Sends `sig` to the process; fails with ESRCH once it has ended.
Result<void> SignalPidFD(int pidfd, int sig);

}  // namespace vel::platform
