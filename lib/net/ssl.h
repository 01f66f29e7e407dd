// OpenSSL plumbing shared by the TLS transports that run over non-blocking sockets.
#pragma once

#include <string>

namespace vel::net {

// This thread's OpenSSL error queue as text (entries joined by "; "), leaving the queue empty.
std::string SSLErrors();

// The poll events a failed SSL call is waiting for: POLLIN for SSL_ERROR_WANT_READ, POLLOUT for
// SSL_ERROR_WANT_WRITE, and 0 for every other SSL_get_error outcome.
short SSLWantEvents(int ssl_error);

}  // namespace vel::net
