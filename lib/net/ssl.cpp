/*
 * Builds a socket BIO that sends with MSG_NOSIGNAL and can hold writes back, and attaches it to an
 * SSL object. NoSignalSocket makes the method once: it copies the stock socket BIO's control and
 * create functions and puts in its own read, write, puts and destroy. AttachSocket makes one BIO
 * from that method and uses it for both directions. CorkSocket hangs a Corked buffer on the BIO as
 * its data. SocketWrite appends to that buffer while it is on and flushes it at kCorkFlush;
 * UncorkSocket sends the rest, and SocketDestroy frees the buffer.
 */
#include "lib/net/ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace vel::net {

std::string SSLErrors() {
  std::string out;
  // ERR_get_error pops the oldest entry and returns 0 once the queue is empty, so the loop drains
  // it; an empty queue gives an empty string.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

short SSLWantEvents(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

namespace {

// Writes held back while the socket is corked (see CorkSocket), sent together when it is uncorked or they
// reach kCorkFlush bytes.
struct Corked {
  bool on = false;
  std::string out;
};
constexpr size_t kCorkFlush = 64 * 1024;

// Loops until all n bytes are out, polling for POLLOUT with no time-out whenever the socket is
// full, so it blocks even on a non-blocking socket; false on any other send or poll error.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool Flush(BIO* b, Corked& c) {
  bool ok = SendAll(BIO_get_fd(b, nullptr), c.out.data(), c.out.size());
  // The buffer is emptied whether or not the send succeeded.
  c.out.clear();
  return ok;
}

// The socket BIO's own reads and writes, with the errno conventions of OpenSSL's: a call that would block or
// was interrupted is marked for retry; everything else (creation, control, the descriptor) is the stock
// socket BIO's.
int SocketWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  // With the cork on, the write reports all len bytes taken at once, and only a flush can fail it.
  // E.g. with 20 KiB records, the fourth brings the buffer to 80 KiB, and all 80 KiB go out in one
  // SendAll.
  if (auto* c = static_cast<Corked*>(BIO_get_data(b)); c && c->on) {
    c->out.append(data, size_t(len));
    if (c->out.size() >= kCorkFlush && !Flush(b, *c)) return -1;
    return len;
  }
  ssize_t n = ::send(BIO_get_fd(b, nullptr), data, size_t(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return int(n);
}

int SocketRead(BIO* b, char* data, int len) {
  if (!data) return 0;
  ssize_t n = ::recv(BIO_get_fd(b, nullptr), data, size_t(len), 0);
  BIO_clear_retry_flags(b);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // A zero-byte recv is the peer's orderly shutdown; flagging EOF lets BIO_eof report it.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return int(n);
}

int SocketPuts(BIO* b, const char* s) {
  return SocketWrite(b, s, int(std::char_traits<char>::length(s)));
}

int (*base_destroy)(BIO*) = nullptr;
int our_type = 0;  // the method's own type, so that CorkSocket knows a BIO it made

int SocketDestroy(BIO* b) {
  delete static_cast<Corked*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return base_destroy ? base_destroy(b) : 1;
}

const BIO_METHOD* NoSignalSocket() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* base = BIO_s_socket();
    // our_type is set only inside this one-time initialiser, so CorkSocket's check against 0
    // refuses every BIO until the method has been made.
    our_type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    BIO_METHOD* n = BIO_meth_new(our_type, "socket, MSG_NOSIGNAL");
    if (!n) return n;
    base_destroy = BIO_meth_get_destroy(base);
    BIO_meth_set_write(n, SocketWrite);
    BIO_meth_set_read(n, SocketRead);
    BIO_meth_set_puts(n, SocketPuts);
    BIO_meth_set_ctrl(n, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(n, BIO_meth_get_create(base));
    BIO_meth_set_destroy(n, SocketDestroy);
    return n;
  }();
  return m;
}

}  // namespace

bool AttachSocket(void* ssl, int fd) {
  const BIO_METHOD* m = NoSignalSocket();
  if (!m) return false;
  BIO* b = BIO_new(m);
  if (!b) return false;
  BIO_set_fd(b, fd, BIO_NOCLOSE);
  SSL_set_bio(static_cast<SSL*>(ssl), b, b);
  return true;
}

void CorkSocket(void* ssl) {
  BIO* b = SSL_get_wbio(static_cast<SSL*>(ssl));
  // Only a BIO of this method carries a Corked as its data, so any other write BIO is left alone.
  if (!b || our_type == 0 || BIO_method_type(b) != our_type) return;
  auto* c = static_cast<Corked*>(BIO_get_data(b));
  if (!c) {
    c = new Corked;
    BIO_set_data(b, c);
  }
  c->on = true;
}

bool UncorkSocket(void* ssl) {
  BIO* b = SSL_get_wbio(static_cast<SSL*>(ssl));
  auto* c = b ? static_cast<Corked*>(BIO_get_data(b)) : nullptr;
  // Nothing held back means nothing to send, which counts as success.
  if (!c || !c->on) return true;
  c->on = false;
  return Flush(b, *c);
}

}  // namespace vel::net
