// Process information: a process's parent, name and arguments, as the calling-app walk reads them.
#pragma once

#include <string>
#include <vector>

namespace vel::platform {

struct ProcessInfo {
  int ppid = 0;
  std::string name;               // the kernel's short command name
  std::vector<std::string> args;  // the argument list
};

// The parent, short name and arguments of process `pid`. (0, "", none) when the process cannot be read; no
// arguments when only the argument list cannot be read. Linux: /proc/<pid>/stat and /proc/<pid>/cmdline.
ProcessInfo process(int pid);

}  // namespace vel::platform
