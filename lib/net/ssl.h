// OpenSSL plumbing shared by the TLS transports that run over non-blocking sockets.
#pragma once

#include <string>

namespace vel::net {

// This thread's OpenSSL error queue as text (entries joined by "; "), leaving the queue empty.
std::string SSLErrors();

// The poll events a failed SSL call is waiting for: POLLIN for SSL_ERROR_WANT_READ, POLLOUT for
// SSL_ERROR_WANT_WRITE, and 0 for every other SSL_get_error outcome.
short SSLWantEvents(int ssl_error);

// Makes the socket `fd` both sides of the SSL object (as SSL_set_fd does) through a socket BIO that sends
// with MSG_NOSIGNAL: a peer that has gone makes a write fail with EPIPE instead of raising SIGPIPE, so SSL
// calls need no signal mask around them. `ssl` is an SSL*, kept opaque so that this header stays free of
// OpenSSL. False when the BIO could not be made.
bool AttachSocket(void* ssl, int fd);

// Between CorkSocket and UncorkSocket the records that SSL_write makes on a socket attached by AttachSocket
// are held and sent together, 64 KiB at a time, instead of one send per record; UncorkSocket sends what is
// left and says whether every send succeeded. Only for a blocking socket's writer: a held send waits for
// room.
void CorkSocket(void* ssl);
bool UncorkSocket(void* ssl);

}  // namespace vel::net
