// Mutual TLS 1.3 between mesh nodes.
//
// Each node presents a self-signed certificate carrying its Ed25519 node key and demands one from the other
// side. The certificate's own signature proves nothing; what counts is the handshake's CertificateVerify,
// which proves that the peer holds the private key of the public key in its certificate. Callers compare that
// key with the network map: only a key the map lists for the address may stand behind a connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/fd.h"
#include "platform/mesh/identity.h"

namespace vel::loopmesh {

class TlsStream;

class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>> Make(const NodeIdentity& id);
  ~TlsIdentity();
  // Runs the handshake on the connected socket `tcp` (made non-blocking here) as server or client, until it
  // completes, fails or the context ends. With `first_bytes` the peer's first bytes must arrive within that
  // time (a genuine client sends its hello as soon as it has connected), so a connection that stays silent
  // ends long before the context does; it fails with kDeadlineExceeded.
  Result<std::unique_ptr<TlsStream>> Handshake(const Context& ctx, Fd tcp, bool server,
                                               std::optional<Duration> first_bytes = std::nullopt);

  struct Impl;

 private:
  explicit TlsIdentity(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TlsStream {
 public:
  ~TlsStream();
  // The public key the peer proved it holds during the handshake.
  const std::string& peer_key() const { return peer_key_; }
  int tcp_fd() const;
  // Carries bytes both ways between the TLS connection and the stream socket `local` until both directions
  // have ended, either side fails, or `stop` becomes readable. An end of input on one side is passed on as a
  // half-close (close_notify towards the peer, SHUT_WR towards `local`). On return `local` is shut down.
  void Relay(int local, int stop);

  // Direct use, in place of Relay: the caller reads and writes the connection's plaintext itself, so no
  // socket and no task stand between it and the TLS connection. One reader and one writer may run at once,
  // on different threads. Every call ends, failing with kClosed, once `stop` (an eventfd or a pipe's read
  // end, which the caller keeps open while the stream is used) becomes readable.
  //
  // Read: up to n bytes; 0 once the peer has ended its side with close_notify. A connection that ends
  // without close_notify fails.
  Result<size_t> Read(char* buf, size_t n, int stop);
  // All of data.
  Result<void> Write(std::string_view data, int stop);
  // Takes all of data without waiting for the peer, or none while another write is under way: the records
  // the socket has no room for stay here, Pending() says so, and the next Write sends them first.
  Result<size_t> WriteNow(std::string_view data);
  bool Pending() const;
  // Sends close_notify: the peer reads its end of input, and reading here goes on.
  Result<void> CloseWrite(int stop);
  // Ends a directly used connection from any thread: close_notify when no write is under way, then the
  // socket is shut down both ways, which ends blocked calls here and tells the peer.
  void Abort();

  struct Impl;
  TlsStream(std::unique_ptr<Impl> impl, std::string peer_key);

 private:
  std::unique_ptr<Impl> impl_;
  std::string peer_key_;  // 32 bytes
};

}  // namespace vel::loopmesh
