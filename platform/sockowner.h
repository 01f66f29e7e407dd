// Socket owners: which account holds the other end of a TCP connection made on this machine, as the kernel
// records it (not what the peer says about itself). A server on loopback uses it to serve only its own
// user's programs: every local account can connect to a loopback port.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <span>
#include <vector>

#include "lib/base/error.h"

namespace vel::platform {

// The owner of the TCP socket on this machine whose local address is `local` and whose remote address is
// `remote` (both IPv4 or both IPv6, with their ports): the exact four-tuple, never a listener or a socket
// that has ended (one in TIME-WAIT has no owner). Linux: sock_diag (NETLINK_SOCK_DIAG, INET_DIAG); the
// tables /proc/net/tcp and tcp6 only when sock_diag cannot answer (its "no such socket", ENOENT, stands).
Result<uid_t> SocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote);

// The owner of the socket at the other end of the accepted (or connected) TCP socket `fd`, which must be on
// this machine: SocketOwner with fd's peer address as local and its own address as remote.
Result<uid_t> PeerSocketOwner(int fd);

// PeerSocketOwner for several sockets at once, one answer each in order. Where sock_diag cannot answer, the
// tables are read once for all of them rather than once a socket: a burst of connections then costs a few
// reads of the tables, not one for each.
std::vector<Result<uid_t>> PeerSocketOwners(std::span<const int> fds);

// The two lookups SocketOwner tries in turn, for tests.
Result<uid_t> SocketOwnerByDiag(const sockaddr_storage& local, const sockaddr_storage& remote);
Result<uid_t> SocketOwnerByProc(const sockaddr_storage& local, const sockaddr_storage& remote);
// PeerSocketOwners through the tables alone, for tests.
std::vector<Result<uid_t>> PeerSocketOwnersByProc(std::span<const int> fds);

}  // namespace vel::platform
