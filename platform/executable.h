// The running program's executable file.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace vel::platform {

// The path the system reports for the running program's executable; the error "cannot find executable path"
// when it reports none. Linux: the target of /proc/self/exe, passed through `UndeletedPath`.
Result<std::string> ExecutablePath();

// The kernel reports a program whose file was removed or replaced after it started as "<path> (deleted)". An
// update puts a new program in the old one's place, so the path without that suffix is used when a regular
// file is there; otherwise the error "cannot find executable path". Any other path is returned as it is.
Result<std::string> UndeletedPath(std::string path);

}  // namespace vel::platform

namespace vel::platform {

// The executable path of process `pid` as the system reports it; empty when it cannot be read (another user's
// process, one that has ended). Linux: the target of /proc/<pid>/exe.
std::string ProcessExecutable(int pid);

}  // namespace vel::platform
