// Conn: a connected byte stream (plain TCP or TLS) with deadlines and cancellation from a Context.
//
// One reader and one writer may use a Conn at the same time (the TLS session is serialised inside), and
// Close may be called from any thread: it wakes both. Dialling verifies TLS peers against the system's
// trusted roots (which honour SSL_CERT_FILE and SSL_CERT_DIR) and checks the host name or IP address.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::net {

// Error identities of the network layer.
inline const ErrorKind kNetwork{"network error"};  // resolve, connect, reset, unexpected close
inline const ErrorKind kTLSVerify{"tls certificate verification failed"};
inline const ErrorKind kTLS{"tls error"};

// Transport settings for dialling; the defaults are what the cloud client uses.
struct DialOptions {
  Duration connect_timeout = std::chrono::seconds(30);
  Duration keepalive = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads some bytes; kEOF at the end of the stream.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual Result<void> Write(const Context& ctx, std::string_view data) = 0;
  // Shuts the connection down at once, waking any blocked Read or Write. Safe from any thread, many times.
  virtual void Close() = 0;
};

// TLS settings shared by every connection of one client or server (trust store or certificate, protocol
// versions, ALPN).
class TLSConfig {
 public:
  // Verification on, system roots, TLS 1.2 or newer, ALPN "http/1.1" only.
  static Result<std::shared_ptr<TLSConfig>> Client();
  // A server's: the certificate chain (PEM, the leaf first) and its private key (PEM), TLS 1.2 or newer,
  // no client certificates, "http/1.1" chosen when the client offers ALPN.
  static Result<std::shared_ptr<TLSConfig>> Server(std::string_view cert_chain_pem, std::string_view key_pem);
  // The check of a client that trusts a server by its key alone: it gets the DER SubjectPublicKeyInfo of the
  // first certificate the server presented (empty when there was none); its error fails the dial.
  using PeerCheck = std::function<Result<void>(std::string_view leaf_spki)>;
  // A client's that verifies no chain, name or date: after every handshake, `check` alone decides, before a
  // byte of the request is sent. TLS 1.2 or newer, ALPN "http/1.1" only.
  static Result<std::shared_ptr<TLSConfig>> Pinned(PeerCheck check);
  ~TLSConfig();
  void* native() const { return ctx_; }
  const PeerCheck& peer_check() const { return check_; }

 private:
  explicit TLSConfig(void* ctx) : ctx_(ctx) {}
  void* ctx_;
  PeerCheck check_;
};

// Opens a TCP connection to host:port (trying every resolved address; when all fail, once more restricted to
// IPv4) and, when `tls` is set, runs the TLS handshake with SNI and host-name verification for `host`.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& host, const std::string& port,
                                   const TLSConfig* tls, const DialOptions& opts = {});

}  // namespace vel::net
