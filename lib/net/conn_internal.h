// The streams of conn.cpp, for the server, which hands a connection over after a 101 reply.
#pragma once

#include <memory>

#include "lib/base/fd.h"
#include "lib/net/conn.h"

namespace vel::net::internal {

// A Conn over a connected TCP socket in non-blocking mode.
std::unique_ptr<Conn> TCPStream(Fd fd);
// A Conn over a TCP socket in non-blocking mode and `ssl` (an SSL*, taken over), whose handshake is done.
std::unique_ptr<Conn> TLSStream(Fd fd, void* ssl);

}  // namespace vel::net::internal
