// Peer credentials: who is at the other end of a local stream socket, as the kernel recorded it when the
// connection was made (not what the peer says about itself).
#pragma once

#include <sys/types.h>

#include "lib/base/error.h"

namespace vel::platform {

struct Credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials of the peer of the connected Unix stream socket `fd`. Linux: SO_PEERCRED.
Result<Credentials> PeerCredentials(int fd);

}  // namespace vel::platform
