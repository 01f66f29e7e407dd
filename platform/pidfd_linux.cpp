/*
 * Thin wrappers over the pidfd_open and pidfd_send_signal system calls, called through syscall(),
 * each turning a failing return into an error carrying errno.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/pidfd.h"

namespace vel::platform {

Result<Fd> OpenPidFD(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // pidfd descriptors are close-on-exec
  if (fd < 0) return fail(Error::Sys("pidfd_open", errno));
  return Fd(static_cast<int>(fd));
}

Result<void> SignalPidFD(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0)
    return fail(Error::Sys("pidfd_send_signal", errno));
  return {};
}

}  // namespace vel::platform
