#include "lib/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/base/fd.h"
#include "lib/net/conn_internal.h"
#include "lib/net/ssl.h"

namespace vel::net {
namespace {

Error NetError(std::string msg, int err = 0) {
  Error e(std::move(msg), kNetwork);
  if (err) e.with_errno(err);
  return e;
}

class TCPConn : public Conn {
 public:
  explicit TCPConn(Fd fd) : fd_(std::move(fd)) {}
  ~TCPConn() override { Close(); }

  // A read after one that emptied the socket waits for data first: in a request-and-reply exchange the next
  // bytes are the next reply, which has not come yet, and trying first would cost a call that finds nothing.
  // A bulk transfer, which fills the buffer each time, reads at once.
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    bool wait = drained_;
    for (;;) {
      if (closed_) return fail(Error::Of(kClosed));
      if (wait) {
        auto r = ctx.poll(fd_.get(), POLLIN);
        if (!r) return fail(r.error());
        if (closed_) return fail(Error::Of(kClosed));
      }
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        drained_ = size_t(n) < buf.size();
        return size_t(n);
      }
      if (n == 0) {
        if (closed_) return fail(Error::Of(kClosed));
        return fail(Error::Of(kEOF));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(NetError(std::string("read: ") + std::strerror(errno), errno));
      wait = true;
    }
  }

  Result<void> Write(const Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      if (closed_) return fail(Error::Of(kClosed));
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(NetError(std::string("write: ") + std::strerror(errno), errno));
      auto r = ctx.poll(fd_.get(), POLLOUT);
      if (!r) return fail(r.error());
    }
    return {};
  }

  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  int fd() const { return fd_.get(); }
  bool closed() const { return closed_; }

 private:
  Fd fd_;
  std::atomic<bool> closed_{false};
  bool drained_ = false;  // the last read left the socket empty (the reader's alone)
};

// TLS over a non-blocking socket. The SSL object is used under `mu_` for one call at a time and never while
// waiting for the socket, so a reader blocked waiting for data does not hold up a writer.
class TLSConn : public Conn {
 public:
  TLSConn(std::unique_ptr<TCPConn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  ~TLSConn() override {
    Close();
    SSL_free(ssl_);
  }

  Result<void> Handshake(const Context& ctx) {
    for (;;) {
      Step s = Call([&] { return SSL_connect(ssl_); });
      if (s.rc == 1) return {};
      if (auto w = Wait(ctx, s, "tls handshake"); !w) return w;
    }
  }

  // The DER SubjectPublicKeyInfo of the peer's first certificate; empty when it presented none.
  std::string PeerSPKI() {
    std::lock_guard lk(mu_);
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (!cert) return "";
    unsigned char* out = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
    if (n <= 0) return "";
    std::string spki(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
    return spki;
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    for (;;) {
      // One SSL_read gives one record at most; the records already read from the socket (read-ahead) are
      // taken too, so a bulk transfer moves in pieces as large as the caller's buffer, never waiting for
      // more.
      Step s = Call([&] {
        int got = 0;
        for (;;) {
          int r = SSL_read(ssl_, buf.data() + got, int(std::min<size_t>(buf.size() - size_t(got), 1 << 30)));
          if (r <= 0) return got > 0 ? got : r;
          got += r;
          if (size_t(got) == buf.size() || !SSL_has_pending(ssl_)) return got;
        }
      });
      if (s.rc > 0) return size_t(s.rc);
      if (s.err == SSL_ERROR_ZERO_RETURN) return fail(Error::Of(kEOF));
      if (auto w = Wait(ctx, s, "read"); !w) return fail(w.error());
    }
  }

  Result<void> Write(const Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      Step s =
          Call([&] { return SSL_write(ssl_, data.data(), int(std::min<size_t>(data.size(), 1 << 30))); });
      if (s.rc > 0) {
        data.remove_prefix(size_t(s.rc));
        continue;
      }
      if (auto w = Wait(ctx, s, "write"); !w) return w;
    }
    return {};
  }

  void Close() override { tcp_->Close(); }

 private:
  // One SSL call's return value with its SSL_get_error code and the errno it left.
  struct Step {
    int rc, err, sys_err;
  };

  // Runs one SSL call under the lock, with the error queue cleared first. (The socket's BIO sends with
  // MSG_NOSIGNAL, so a vanished peer is an error return, never SIGPIPE.)
  template <class F>
  Step Call(F op) {
    std::lock_guard lk(mu_);
    ERR_clear_error();
    int rc = op();
    return {rc, SSL_get_error(ssl_, rc), errno};
  }

  Result<void> Wait(const Context& ctx, const Step& s, const char* what) {
    if (tcp_->closed()) return fail(Error::Of(kClosed));
    short ev = SSLWantEvents(s.err);
    if (ev == 0) {
      if (s.err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (s.sys_err == 0) return fail(Error::Of(kEOF));
        return fail(NetError(std::string(what) + ": " + std::strerror(s.sys_err), s.sys_err));
      }
      long vr = SSL_get_verify_result(ssl_);
      std::string detail = SSLErrors();
      if (vr != X509_V_OK) {
        return fail(
            Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr),
                  kTLSVerify));
      }
      if (s.err == SSL_ERROR_SYSCALL || s.err == SSL_ERROR_SSL) {
        if (detail.empty()) return fail(Error::Of(kEOF));
      }
      return fail(Error(std::string("tls: ") + what + ": " + detail, kTLS));
    }
    auto r = ctx.poll(tcp_->fd(), ev);
    if (!r) return fail(r.error());
    return {};
  }

  std::unique_ptr<TCPConn> tcp_;
  SSL* ssl_;
  std::mutex mu_;
};

// A host as the resolver and the certificate check take it: an IPv6 literal without its URL brackets.
std::string Unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<Fd> ConnectOne(const Context& ctx, const addrinfo* ai, const DialOptions& opts) {
  Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return fail(NetError(std::string("socket: ") + std::strerror(errno), errno));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int secs = int(std::chrono::duration_cast<std::chrono::seconds>(opts.keepalive).count());
  if (secs > 0) {
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) {
    return fail(NetError(std::string("connect: ") + std::strerror(errno), errno));
  }
  auto [cctx, cancel] = WithTimeout(ctx, opts.connect_timeout);
  auto r = cctx.poll(fd.get(), POLLOUT);
  cancel();
  if (!r) {
    if (is(r.error(), kDeadlineExceeded) && !ctx.done()) {
      return fail(Error::WrapAs("connect: i/o timeout", r.error()).with_kind(kNetwork));
    }
    return fail(r.error());
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr) return fail(NetError(std::string("connect: ") + std::strerror(soerr), soerr));
  return fd;
}

Result<Fd> ConnectTCP(const Context& ctx, const std::string& host, const std::string& port, int family,
                      const DialOptions& opts) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string h = Unbracket(host);
  int rc = ::getaddrinfo(h.c_str(), port.c_str(), &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
    hints.ai_flags = 0;
    rc = ::getaddrinfo(h.c_str(), port.c_str(), &hints, &res);
  }
  std::string where = "dial tcp " + host + ":" + port + ": ";
  if (rc != 0) return fail(NetError(where + "lookup " + h + ": " + ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
  std::optional<Error> first;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ctx.done()) return fail(ContextError(ctx));
    auto fd = ConnectOne(ctx, ai, opts);
    if (fd) return fd;
    if (!first) first = Error::Wrap(where, fd.error());
  }
  if (!first) first = NetError(where + "no address");
  return fail(*first);
}

// Reads from the socket take as many records as have arrived, up to 64 KiB, instead of a record's header and
// then its body.
void ReadAhead(SSL_CTX* c) {
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_default_read_buffer_len(c, 64 * 1024);
}

}  // namespace

Result<std::shared_ptr<TLSConfig>> TLSConfig::Client() {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return fail(Error("tls: " + SSLErrors(), kTLS));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // The default paths follow SSL_CERT_FILE and SSL_CERT_DIR when they are set.
  if (SSL_CTX_set_default_verify_paths(c) != 1) {
    std::string e = SSLErrors();
    SSL_CTX_free(c);
    return fail(Error("tls: loading the system's trusted roots: " + e, kTLS));
  }
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ReadAhead(c);
  return std::shared_ptr<TLSConfig>(new TLSConfig(c));
}

Result<std::shared_ptr<TLSConfig>> TLSConfig::Pinned(PeerCheck check) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return fail(Error("tls: " + SSLErrors(), kTLS));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // The chain, the name and the dates are not looked at: the check after the handshake decides alone.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ReadAhead(c);
  std::shared_ptr<TLSConfig> out(new TLSConfig(c));
  out->check_ = std::move(check);
  return out;
}

namespace {

// Chooses "http/1.1" when the client offers it; without it the handshake goes on without ALPN.
int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char want[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, want, sizeof want, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<TLSConfig>> TLSConfig::Server(std::string_view cert_chain_pem,
                                                     std::string_view key_pem) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> c(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!c) return fail(Error("tls: " + SSLErrors(), kTLS));
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  auto bio = [](std::string_view pem) {
    return std::unique_ptr<BIO, int (*)(BIO*)>(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  };
  auto certs = bio(cert_chain_pem);
  X509* leaf = certs ? PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!leaf) return fail(Error("tls: reading the certificate: " + SSLErrors(), kTLS));
  int ok = SSL_CTX_use_certificate(c.get(), leaf);
  X509_free(leaf);
  if (ok != 1) return fail(Error("tls: using the certificate: " + SSLErrors(), kTLS));
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(c.get(), extra) != 1) {
      X509_free(extra);
      return fail(Error("tls: adding a chain certificate: " + SSLErrors(), kTLS));
    }
  }
  ERR_clear_error();  // the end of the PEM text is reported as an error
  auto keys = bio(key_pem);
  EVP_PKEY* key = keys ? PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return fail(Error("tls: reading the private key: " + SSLErrors(), kTLS));
  ok = SSL_CTX_use_PrivateKey(c.get(), key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(c.get()) != 1) {
    return fail(Error("tls: the private key does not fit the certificate: " + SSLErrors(), kTLS));
  }
  SSL_CTX_set_alpn_select_cb(c.get(), SelectHTTP11, nullptr);
  SSL_CTX_set_mode(c.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ReadAhead(c.get());
  return std::shared_ptr<TLSConfig>(new TLSConfig(c.release()));
}

TLSConfig::~TLSConfig() {
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

namespace internal {

std::unique_ptr<Conn> TCPStream(Fd fd) {
  return std::make_unique<TCPConn>(std::move(fd));
}

std::unique_ptr<Conn> TLSStream(Fd fd, void* ssl) {
  return std::make_unique<TLSConn>(std::make_unique<TCPConn>(std::move(fd)), static_cast<SSL*>(ssl));
}

}  // namespace internal

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& host, const std::string& port,
                                   const TLSConfig* tls, const DialOptions& opts) {
  auto attempt = [&](int family) -> Result<std::unique_ptr<Conn>> {
    auto fd = ConnectTCP(ctx, host, port, family, opts);
    if (!fd) return fail(fd.error());
    auto tcp = std::make_unique<TCPConn>(std::move(*fd));
    if (!tls) return std::unique_ptr<Conn>(std::move(tcp));
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls->native()));
    if (!ssl) return fail(Error("tls: " + SSLErrors(), kTLS));
    std::string name = Unbracket(host);
    in6_addr a6;
    in_addr a4;
    bool is_ip = inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, name.c_str());
    }
    if (!AttachSocket(ssl, tcp->fd())) {
      SSL_free(ssl);
      return fail(Error("tls: " + SSLErrors(), kTLS));
    }
    auto conn = std::make_unique<TLSConn>(std::move(tcp), ssl);
    auto [hctx, cancel] = WithTimeout(ctx, opts.tls_handshake_timeout);
    auto h = conn->Handshake(hctx);
    cancel();
    if (!h) {
      conn->Close();
      if (is(h.error(), kDeadlineExceeded) && !ctx.done()) {
        return fail(Error::WrapAs("tls: handshake timeout", h.error()).with_kind(kNetwork));
      }
      if (is(h.error(), kEOF)) return fail(Error("tls: handshake: connection closed by peer", kNetwork));
      return fail(h.error());
    }
    if (tls->peer_check()) {
      if (auto ok = tls->peer_check()(conn->PeerSPKI()); !ok) {
        conn->Close();
        return fail(ok.error());
      }
    }
    return std::unique_ptr<Conn>(std::move(conn));
  };
  auto r = attempt(AF_UNSPEC);
  // Only a failure to reach the server is retried; a refused certificate would be refused again.
  if (r || ctx.done() || !is(r.error(), kNetwork)) return r;
  // A failure over every address may be an unusable IPv6 route; try once more over IPv4 only.
  auto r4 = attempt(AF_INET);
  if (r4) return r4;
  return r;
}

}  // namespace vel::net
