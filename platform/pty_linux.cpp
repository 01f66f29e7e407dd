/*
 * Opens the primary side, grants and unlocks its secondary, then looks up the secondary's path and
 * opens it. Each failure returns at once, and the Fd holders close whatever was already opened.
 */
#include <fcntl.h>
#include <stdlib.h>

#include <array>

#include "platform/pty.h"

namespace vel::platform {

Result<PTY> OpenPTY() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail(Error::Sys("open /dev/ptmx", errno));
  if (::grantpt(master.get()) != 0) return fail(Error::Sys("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return fail(Error::Sys("unlockpt", errno));
  std::array<char, 128> name{};
  if (int rc = ::ptsname_r(master.get(), name.data(), name.size()); rc != 0)
    return fail(Error::Sys("ptsname", rc));
  Fd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail(Error::Sys(std::string("open ") + name.data(), errno));
  return PTY{std::move(master), std::move(slave)};
}

}  // namespace vel::platform
