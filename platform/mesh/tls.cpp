#include "platform/mesh/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/sigpipe.h"
#include "lib/net/ssl.h"

namespace vel::loopmesh {
namespace {

std::string SslErrors() {
  std::string out = net::SSLErrors();
  return out.empty() ? "unknown TLS error" : out;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Every certificate is self-signed; the chain check has nothing to say. The peer's key is checked by the
// caller against the network map after the handshake proved possession of it.
int AcceptAnyChain(int, X509_STORE_CTX*) {
  return 1;
}

}  // namespace

struct TlsIdentity::Impl {
  std::unique_ptr<SSL_CTX, CtxFree> server;
  std::unique_ptr<SSL_CTX, CtxFree> client;
};

namespace {

// Where the relay's records for the peer gather: a BIO that appends whatever the TLS layer writes to a string
// the relay sends from, so that a pass's many records leave in one send instead of one write each.
struct Wire {
  std::string buf;
  size_t sent = 0;  // bytes at the front of buf already sent
  size_t pending() const { return buf.size() - sent; }
};

int WireWrite(BIO* b, const char* data, int len) {
  static_cast<Wire*>(BIO_get_data(b))->buf.append(data, size_t(len));
  return len;
}

long WireCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return long(static_cast<Wire*>(BIO_get_data(b))->pending());
    default:
      return 0;
  }
}

int WireCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* WireMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "loopmesh wire");
    if (meth) {
      BIO_meth_set_write(meth, WireWrite);
      BIO_meth_set_ctrl(meth, WireCtrl);
      BIO_meth_set_create(meth, WireCreate);
    }
    return meth;
  }();
  return m;
}

}  // namespace

struct TlsStream::Impl {
  Fd tcp;
  std::unique_ptr<SSL, SslFree> ssl;
  // Direct use (Read, Write, CloseWrite).
  std::mutex ssl_mu;    // guards ssl, wire and what follows
  Wire wire;            // records for the peer, taken by the writer that sends them
  bool direct = false;  // the wire is the SSL's write side
  bool sent_close = false;
  std::mutex send_mu;   // held from taking the wire's records until they are sent, so records leave in order
  std::string sending;  // guarded by send_mu: the records being sent
};

TlsIdentity::TlsIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsIdentity::~TlsIdentity() = default;
TlsStream::TlsStream(std::unique_ptr<Impl> impl, std::string peer_key)
    : impl_(std::move(impl)), peer_key_(peer_key) {}
TlsStream::~TlsStream() = default;
int TlsStream::tcp_fd() const {
  return impl_->tcp.get();
}

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::Make(const NodeIdentity& id) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(id.seed().data()), id.seed().size()));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return fail("loopmesh: TLS: " + SslErrors());
  std::string cn = id.KeyText();
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), nullptr) <= 0) {
    return fail("loopmesh: TLS certificate: " + SslErrors());
  }
  auto impl = std::make_unique<Impl>();
  for (bool server : {true, false}) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return fail("loopmesh: TLS: " + SslErrors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read-ahead with a large buffer: one read of the socket takes every record that has arrived.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 256 * 1024);
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), "ed25519") != 1 ||
        SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      return fail("loopmesh: TLS: " + SslErrors());
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyChain);
    (server ? impl->server : impl->client) = std::move(ctx);
  }
  return std::shared_ptr<TlsIdentity>(new TlsIdentity(std::move(impl)));
}

Result<std::unique_ptr<TlsStream>> TlsIdentity::Handshake(const Context& ctx, Fd tcp, bool server,
                                                          std::optional<Duration> first_bytes) {
  if (first_bytes) {
    auto p = ctx.poll(tcp.get(), POLLIN, *first_bytes);
    if (!p) return fail(Error::Wrap("loopmesh: TLS handshake: ", p.error()));
    if (*p == 0) {
      return fail(Error::WrapAs(
          "loopmesh: TLS handshake: no bytes from the peer within " + FormatDuration(*first_bytes),
          Error::Of(kDeadlineExceeded)));
    }
  }
  // OpenSSL writes to the socket itself: a peer that resets mid-handshake must be an error, not SIGPIPE.
  NoSigPipe noSigPipe;
  auto s = std::make_unique<TlsStream::Impl>();
  s->ssl.reset(SSL_new(server ? impl_->server.get() : impl_->client.get()));
  if (!s->ssl) return fail("loopmesh: TLS: " + SslErrors());
  SetNonBlocking(tcp.get());
  SSL_set_fd(s->ssl.get(), tcp.get());
  s->tcp = std::move(tcp);
  if (server) {
    SSL_set_accept_state(s->ssl.get());
  } else {
    SSL_set_connect_state(s->ssl.get());
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(s->ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(s->ssl.get(), r);
    short ev = net::SSLWantEvents(e);
    if (ev == 0) {
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return fail(errno ? Error::Sys("loopmesh: TLS handshake", errno)
                          : Error("loopmesh: TLS handshake: connection closed by peer"));
      }
      return fail("loopmesh: TLS handshake: " + SslErrors());
    }
    auto p = ctx.poll(s->tcp.get(), ev);
    if (!p) return fail(Error::Wrap("loopmesh: TLS handshake: ", p.error()));
  }
  if (SSL_version(s->ssl.get()) != TLS1_3_VERSION) return fail("loopmesh: TLS handshake: not TLS 1.3");
  X509* peer = SSL_get0_peer_certificate(s->ssl.get());
  if (!peer) return fail("loopmesh: TLS handshake: the peer presented no certificate");
  EVP_PKEY* pk = X509_get0_pubkey(peer);
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (!pk || EVP_PKEY_get_id(pk) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(pk, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != raw.size()) {
    return fail("loopmesh: TLS handshake: the peer's certificate carries no Ed25519 node key");
  }
  return std::make_unique<TlsStream>(std::move(s), std::move(raw));
}

void TlsStream::Relay(int local, int stop) {
  NoSigPipe noSigPipe;  // as in the handshake: SSL_shutdown may still write to the socket
  SSL* ssl = impl_->ssl.get();
  int tcp = impl_->tcp.get();
  SetNonBlocking(local);
  // Records for the peer go to `wire` and leave from there; the TLS layer keeps reading the socket itself,
  // many records per read (read-ahead, set up with the contexts).
  Wire wire;
  if (const BIO_METHOD* m = WireMethod()) {
    if (BIO* b = BIO_new(m)) {
      BIO_set_data(b, &wire);
      SSL_set0_wbio(ssl, b);  // the SSL owns it from here; the socket stays its read side
    }
  }
  // Large buffers: each pass reads as many TLS records as have arrived and hands them on in one send, and
  // each local read becomes many records sent at once.
  // Left unfilled: a page becomes resident only once data passes through it, so a connection that carries
  // little costs little.
  constexpr size_t kBuffer = 256 * 1024, kRecord = 16384;
  struct Buffer {
    std::unique_ptr<char[]> p = std::make_unique_for_overwrite<char[]>(kBuffer);
    char* data() { return p.get(); }
    static constexpr size_t size() { return kBuffer; }
  } in, out;
  size_t in_off = 0, in_len = 0, out_off = 0, out_len = 0;
  bool tls_eof = false, local_eof = false, local_wr_shut = false, sent_close = false, clean = false;
  // Whether each side may be ready. A side is marked not ready when a call finds it so (nothing to read, no
  // room to write) and ready again only when poll says it is: a busy pass makes no calls that fail.
  bool tcp_readable = true, tcp_writable = true, local_readable = true, local_writable = true;
  for (;;) {
    bool progress = false;
    // From the peer to the local socket.
    bool failed = false;
    if (!tls_eof && in_len == 0 && tcp_readable) {
      in_off = 0;
      while (in.size() - in_len >= kRecord) {
        ERR_clear_error();
        int n = SSL_read(ssl, in.data() + in_len, int(in.size() - in_len));
        if (n > 0) {
          in_len += size_t(n);
          progress = true;
          continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ) {
          tcp_readable = false;
        } else if (e == SSL_ERROR_ZERO_RETURN) {
          tls_eof = true;
          progress = true;
        } else {
          failed = in_len == 0;  // else what was read goes out first and the next read meets the error again
        }
        break;
      }
    }
    if (failed) break;
    if (in_len > 0 && local_writable) {
      ssize_t n = ::send(local, in.data() + in_off, in_len, MSG_NOSIGNAL);
      if (n > 0) {
        in_off += size_t(n);
        in_len -= size_t(n);
        local_writable = in_len == 0;  // a short send: the socket is full
        progress = true;
      } else if (n < 0 && errno == EAGAIN) {
        local_writable = false;
      } else if (n < 0 && errno == EINTR) {
        progress = true;
      } else {
        break;
      }
    }
    if (tls_eof && in_len == 0 && !local_wr_shut) {
      ::shutdown(local, SHUT_WR);
      local_wr_shut = true;
      progress = true;
    }
    // From the local socket to the peer: read, seal into the wire, send the wire.
    if (!local_eof && out_len == 0 && local_readable) {
      ssize_t n = ::recv(local, out.data(), out.size(), 0);
      if (n > 0) {
        out_off = 0;
        out_len = size_t(n);
        progress = true;
      } else if (n == 0) {
        local_eof = true;
        progress = true;
      } else if (errno == EAGAIN) {
        local_readable = false;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        break;
      }
    }
    if (out_len > 0 && wire.pending() == 0) {
      ERR_clear_error();
      int n = SSL_write(ssl, out.data() + out_off, int(out_len));
      if (n <= 0) break;  // the wire takes everything: only a TLS failure gets here
      out_off += size_t(n);
      out_len -= size_t(n);
      progress = true;
    }
    if (local_eof && out_len == 0 && !sent_close) {
      ERR_clear_error();
      if (SSL_shutdown(ssl) < 0) break;
      sent_close = true;
      progress = true;
    }
    if (wire.pending() > 0 && tcp_writable) {
      ssize_t n = ::send(tcp, wire.buf.data() + wire.sent, wire.pending(), MSG_NOSIGNAL);
      if (n > 0) {
        wire.sent += size_t(n);
        tcp_writable = wire.pending() == 0;  // a short send: the socket is full
        if (wire.pending() == 0) {
          wire.buf.clear();
          wire.sent = 0;
        }
        progress = true;
      } else if (n < 0 && errno == EAGAIN) {
        tcp_writable = false;
      } else if (n < 0 && errno == EINTR) {
        progress = true;
      } else {
        break;
      }
    }
    if (local_wr_shut && sent_close && wire.pending() == 0) {
      clean = true;
      break;
    }
    if (progress) continue;
    short tcp_ev = 0, local_ev = 0;
    if (!tls_eof && in_len == 0 && !tcp_readable) tcp_ev |= POLLIN;
    if (wire.pending() > 0 && !tcp_writable) tcp_ev |= POLLOUT;
    if (in_len > 0 && !local_writable) local_ev |= POLLOUT;
    if (!local_eof && out_len == 0 && !local_readable) local_ev |= POLLIN;
    struct pollfd p[3] = {
        {tcp_ev ? tcp : -1, tcp_ev, 0}, {local_ev ? local : -1, local_ev, 0}, {stop, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno != EINTR) break;
    if (p[2].revents) break;
    constexpr short kEnd = POLLHUP | POLLERR;
    if (p[0].revents & (POLLIN | kEnd)) tcp_readable = true;
    if (p[0].revents & (POLLOUT | kEnd)) tcp_writable = true;
    if (p[1].revents & (POLLIN | kEnd)) local_readable = true;
    if (p[1].revents & (POLLOUT | kEnd)) local_writable = true;
  }
  ::shutdown(local, SHUT_RDWR);
  if (!clean) {
    if (!sent_close) {
      ERR_clear_error();
      SSL_shutdown(ssl);  // best effort, into the wire
    }
    if (wire.pending() > 0) {
      (void)::send(tcp, wire.buf.data() + wire.sent, wire.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  ::shutdown(tcp, SHUT_RDWR);
}

namespace {

// Makes the wire the SSL's write side for direct use. Under ssl_mu.
void startDirect(TlsStream::Impl& s) {
  if (s.direct) return;
  s.direct = true;
  if (const BIO_METHOD* m = WireMethod()) {
    if (BIO* b = BIO_new(m)) {
      BIO_set_data(b, &s.wire);
      SSL_set0_wbio(s.ssl.get(), b);
    }
  }
}

// Waits until `fd` is ready for `ev`; fails with kClosed once `stop` is readable.
Result<void> waitFor(int fd, short ev, int stop) {
  for (;;) {
    struct pollfd p[2] = {{fd, ev, 0}, {stop, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::Sys("loopmesh: poll", errno));
    if (p[1].revents) return fail(Error::Of(kClosed));
    return {};
  }
}

// Sends what the socket takes without waiting; `d` keeps what it had no room for.
Result<void> sendNow(int fd, std::string_view& d) {
  while (!d.empty()) {
    ssize_t k = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      d.remove_prefix(size_t(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return fail(Error::Sys("loopmesh: write", k < 0 ? errno : EPIPE));
  }
  return {};
}

// Seals `data` into records on the wire. Under ssl_mu.
Result<void> sealLocked(TlsStream::Impl& s, std::string_view data) {
  startDirect(s);
  if (s.sent_close) return fail(Error::Of(kClosed));
  while (!data.empty()) {
    ERR_clear_error();
    // The wire takes every record: only a TLS failure writes less than asked.
    int k = SSL_write(s.ssl.get(), data.data(), int(std::min(data.size(), size_t(INT_MAX))));
    if (k <= 0) return fail("loopmesh: TLS write: " + SslErrors());
    data.remove_prefix(size_t(k));
  }
  return {};
}

// Takes the wire's records and sends them all. Under send_mu, not under ssl_mu.
Result<void> sendWire(TlsStream::Impl& s, int stop) {
  s.sending.clear();
  {
    std::lock_guard lk(s.ssl_mu);
    s.sending.swap(s.wire.buf);
  }
  std::string_view d = s.sending;
  for (;;) {
    if (auto r = sendNow(s.tcp.get(), d); !r) return r;
    if (d.empty()) return {};
    if (auto w = waitFor(s.tcp.get(), POLLOUT, stop); !w) return w;
  }
}

}  // namespace

Result<size_t> TlsStream::Read(char* buf, size_t n, int stop) {
  if (n == 0) return size_t(0);
  constexpr size_t kRecord = 16384;  // the most one TLS record carries
  auto& s = *impl_;
  for (;;) {
    size_t got = 0;
    int e = SSL_ERROR_NONE;
    std::string why;
    // One call takes every record already here (read-ahead fills the TLS layer's buffer from the socket),
    // as long as another whole record fits: fewer, larger hand-overs to the caller. The lock is taken per
    // record, so that a writer (a short answer such as a window update) is not held behind a long batch.
    do {
      std::lock_guard lk(s.ssl_mu);
      startDirect(s);
      ERR_clear_error();
      int r = SSL_read(s.ssl.get(), buf + got, int(std::min(n - got, size_t(INT_MAX))));
      if (r > 0) {
        got += size_t(r);
        continue;
      }
      e = SSL_get_error(s.ssl.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) {
        why = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? "the connection ended without close_notify"
                                                              : SslErrors();
      }
      break;
    } while (n - got >= kRecord);
    // What was read goes out first; an end or a failure met after it is met again by the next call.
    if (got > 0) return got;
    if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
    if (e != SSL_ERROR_WANT_READ) return fail("loopmesh: TLS read: " + why);
    if (auto w = waitFor(s.tcp.get(), POLLIN, stop); !w) return fail(w.error());
  }
}

Result<void> TlsStream::Write(std::string_view data, int stop) {
  auto& s = *impl_;
  std::lock_guard sl(s.send_mu);
  {
    std::lock_guard lk(s.ssl_mu);
    if (auto r = sealLocked(s, data); !r) return r;
  }
  return sendWire(s, stop);
}

Result<size_t> TlsStream::WriteNow(std::string_view data) {
  auto& s = *impl_;
  const size_t taken = data.size();
  // A writer under way keeps the records in order: this call then takes nothing.
  std::unique_lock sl(s.send_mu, std::try_to_lock);
  if (!sl.owns_lock()) return size_t(0);
  s.sending.clear();
  {
    std::lock_guard lk(s.ssl_mu);
    if (auto r = sealLocked(s, data); !r) return fail(r.error());
    s.sending.swap(s.wire.buf);
  }
  std::string_view d = s.sending;
  if (auto r = sendNow(s.tcp.get(), d); !r) return fail(r.error());
  if (!d.empty()) {
    // The records the socket has no room for yet lead the wire: the next Write sends them first.
    std::lock_guard lk(s.ssl_mu);
    s.wire.buf.insert(0, d);
  }
  s.sending.clear();
  return taken;
}

bool TlsStream::Pending() const {
  auto& s = *impl_;
  std::lock_guard lk(s.ssl_mu);
  return !s.wire.buf.empty();
}

Result<void> TlsStream::CloseWrite(int stop) {
  auto& s = *impl_;
  std::lock_guard sl(s.send_mu);
  {
    std::lock_guard lk(s.ssl_mu);
    startDirect(s);
    if (s.sent_close) return {};
    ERR_clear_error();
    if (SSL_shutdown(s.ssl.get()) < 0) return fail("loopmesh: TLS close: " + SslErrors());
    s.sent_close = true;
  }
  return sendWire(s, stop);
}

void TlsStream::Abort() {
  auto& s = *impl_;
  // close_notify ahead of the end when no writer is sending (else it would cut into their records): the
  // peer reads its end of input, as it does when a relay ends.
  std::unique_lock sl(s.send_mu, std::try_to_lock);
  if (sl.owns_lock()) {
    std::lock_guard lk(s.ssl_mu);
    startDirect(s);
    if (!s.sent_close) {
      ERR_clear_error();
      NoSigPipe noSigPipe;
      if (SSL_shutdown(s.ssl.get()) >= 0) s.sent_close = true;
      if (!s.wire.buf.empty()) {
        (void)::send(s.tcp.get(), s.wire.buf.data(), s.wire.buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        s.wire.buf.clear();
      }
    }
  }
  ::shutdown(s.tcp.get(), SHUT_RDWR);
}

}  // namespace vel::loopmesh
