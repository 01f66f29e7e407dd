/*
 * Reads the kernel's SO_PEERCRED record for a socket; a failing getsockopt, as on a pipe, returns
 * its errno.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/peercred.h"

namespace vel::platform {

Result<Credentials> PeerCredentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(Error::Sys("SO_PEERCRED", errno));
  return Credentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace vel::platform
