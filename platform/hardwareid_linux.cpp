/*
 * Reads the machine id from the first of the two files that opens; a read failure there ends the
 * search instead of trying the next file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/fd.h"
#include "platform/hardwareid.h"

namespace vel::platform {

Result<std::string> MachineID() {
  Error last("no machine id");
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    Fd f(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!f) {
      last = Error::Sys(std::string("open ") + path, errno);
      continue;
    }
    char buf[128];
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) return fail(Error::Sys(std::string("read ") + path, errno));
    // Returned as read, trailing line feed included.
    return std::string(buf, static_cast<size_t>(n));
  }
  return fail(last);
}

}  // namespace vel::platform
