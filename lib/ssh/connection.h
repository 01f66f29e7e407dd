// An SSH connection, server or client side: the transport (version exchange, key exchange and rekeying,
// packets), user authentication, and the connection protocol's channels and global requests.
//
// Threads: each connection has a reader thread that reads and dispatches every packet and a writer thread
// that puts the encoded packets on the stream, so that the reader never waits for the peer to read. Both
// belong to the connection: close() (or dropping the last handle, whose destructor closes) ends it and joins
// them. Callers use blocking calls (accept, open, read, write, request) from their own threads, each taking a
// Context: every wait of such a call (for the peer's window, for a key exchange to finish, for the writer's
// backlog toward a slow peer, for a reply) ends when that Context ends, with its error, and no call holds a
// lock while it waits, so a write stalled by its peer holds up neither other channels nor a close. Calls
// without a Context (NewChannel::accept/reject, Channel::close_write/close/reply) never wait.
//
// A connection lives until close() is called, its last handle goes, or the peer or the stream ends it.
// Callbacks in the configs run on the reader thread, which reads nothing else while one runs; they must not
// release the last handle of their own connection.
//
// Server:
//   ServerConfig cfg;
//   cfg.host_key = key;  // crypto::Ed25519Key
//   cfg.authenticate = [](const AuthRequest& r) { return AuthDecision{r.user == "me", "refused\r\n"}; };
//   auto conn = ServerHandshake(deadline_ctx, FdStream(std::move(fd)), std::move(cfg));
//   while (auto nc = (*conn)->accept(ctx)) {
//     if (nc->type() != "session") { nc->reject(kOpenUnknownChannelType, "..."); continue; }
//     auto ch = nc->accept();  // then ch->next_request / read / write / close_write / close
//   }
// Client:
//   ClientConfig cfg;
//   cfg.user = "me";
//   cfg.verify_host_key = [&](std::string_view blob) -> Result<void> { ... };
//   auto conn = ClientHandshake(deadline_ctx, std::move(stream), std::move(cfg));
//   OpenRefusal why;
//   auto ch = (*conn)->open(ctx, "direct-tcpip", TcpipOpen{"localhost", 80, "127.0.0.1", 0}.Encode(), &why);
//   auto alive = (*conn)->global_request(ctx, "keepalive@openssh.com", true);  // any reply means alive
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"
#include "lib/ssh/algorithms.h"
#include "lib/ssh/channel.h"
#include "lib/ssh/requests.h"
#include "lib/ssh/stream.h"

namespace vel::ssh {

// The connection has ended (peer disconnect, stream end, close()).
inline const ErrorKind kConnectionClosed{"ssh: connection closed"};
// The peer refused a channel open; see OpenRefusal for the code and message.
inline const ErrorKind kOpenRefused{"ssh: channel open refused"};
// Authentication was refused.
inline const ErrorKind kAuthFailed{"ssh: authentication failed"};
// The server's host key was not accepted.
inline const ErrorKind kHostKeyRejected{"ssh: host key rejected"};

class Channel;
class Connection;
class ConnectionImpl;

// Sizes and periods. The defaults are the production values.
struct Limits {
  uint32_t window = 2 * 1024 * 1024;  // bytes each channel may receive before the reader must consume them
  uint32_t max_packet = 32 * 1024;    // largest channel data packet we accept
  uint64_t rekey_bytes = 1ull << 30;  // bytes in either direction before a new key exchange
  std::chrono::seconds rekey_interval{3600};  // seconds before a new key exchange
  size_t max_pending_opens = 64;              // channel opens waiting for accept(); more are refused (code 4)
  size_t max_pending_requests = 256;          // requests waiting on one channel or connection; more end it
  size_t max_channels = 1024;                 // open channels per connection; more are refused (code 4)
};

struct GlobalRequest {
  std::string name;
  bool want_reply = false;
  std::string data;
};
struct GlobalReply {
  bool ok = false;
  std::string data;  // request-specific data of a success reply
};
// Decides the peer's global requests on the reader thread; it must not block. Without one, every request is
// answered with failure.
using GlobalRequestHandler = std::function<GlobalReply(const GlobalRequest&)>;

struct Config {
  std::string version = "SSH-2.0-VelSSH_1.0";
  std::vector<std::string> ciphers = DefaultCiphers();
  Limits limits;
  GlobalRequestHandler on_global_request;
};

// One authentication attempt, given to the server's callback.
struct AuthRequest {
  std::string user;
  std::string method;      // "none" or "publickey"
  std::string public_key;  // publickey: the 32-byte Ed25519 key, whose signature has been checked
};
struct AuthDecision {
  bool accept = false;
  std::string banner;  // sent (as a user-auth banner) before the answer when not empty
};

struct ServerConfig : Config {
  std::optional<crypto::Ed25519Key> host_key;  // required
  // Bytes already read from the stream (for example while looking for a preface); the version exchange
  // reads them first.
  std::string initial_bytes;
  // Decides each attempt; runs on the connection's reader thread during the handshake. Required.
  std::function<AuthDecision(const AuthRequest&)> authenticate;
  // Methods offered after a refusal.
  std::vector<std::string> auth_methods = {"none", "publickey"};
  int max_auth_attempts = 6;
  // The refusal that uses up the attempts ends the connection, by default with a DISCONNECT saying that there
  // were too many failures. Set where each refusal's banner says why it was refused: a refusal with a banner
  // then ends the connection by closing it after the banner, so that the banner is all a client shows.
  bool close_after_refusal_banner = false;
};

struct ClientConfig : Config {
  std::string user;
  std::optional<crypto::Ed25519Key> identity;  // tried with "publickey" when "none" is refused
  // Checks the server's host key blob (string "ssh-ed25519", string key). Required.
  std::function<Result<void>(std::string_view host_key_blob)> verify_host_key;
  // Receives user-auth banners; runs on the reader thread.
  std::function<void(std::string_view)> on_banner;
};

class Connection {
 public:
  // Made by ServerHandshake and ClientHandshake.
  explicit Connection(std::shared_ptr<ConnectionImpl> impl);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection as close() does.
  ~Connection();

  bool is_server() const;
  const std::string& user() const;
  const std::string& session_id() const;
  const std::string& peer_version() const;
  const std::string& host_key_blob() const;
  Algorithms algorithms() const;
  bool strict_kex() const;
  uint64_t key_exchanges() const;  // completed, including the first

  // The next channel the peer opens; the connection's error once it has ended.
  Result<NewChannel> accept(const Context& ctx);
  // Opens a channel of any type. A refusal fails with kOpenRefused, its code and message in *refusal.
  Result<std::shared_ptr<Channel>> open(const Context& ctx, std::string_view type,
                                        std::string_view extra = {}, OpenRefusal* refusal = nullptr);
  // Sends a global request; with want_reply, waits for the reply.
  Result<GlobalReply> global_request(const Context& ctx, std::string_view name, bool want_reply,
                                     std::string_view data = {});
  // Starts a new key exchange (no-op while one is running).
  Result<void> rekey();
  // Sends DISCONNECT (by application), ends the connection and joins its reader and writer threads; every
  // blocked call on it or its channels returns. Idempotent; safe from any thread and concurrently. Called on
  // the reader thread (from a callback) it ends the connection, and the joining is left to a later close()
  // or the destructor.
  void close();
  // Waits until the connection has ended; returns why.
  Error wait(const Context& ctx);
  bool closed() const;

 private:
  std::shared_ptr<ConnectionImpl> impl_;
};

// Runs the server side of the handshake over a connected stream: version exchange, key exchange and user
// authentication. ctx bounds the handshake (its end shuts the stream down); the connection then runs on.
Result<std::shared_ptr<Connection>> ServerHandshake(const Context& ctx, std::unique_ptr<Stream> stream,
                                                    ServerConfig config);
// The client side: verifies the host key, authenticates as config.user.
Result<std::shared_ptr<Connection>> ClientHandshake(const Context& ctx, std::unique_ptr<Stream> stream,
                                                    ClientConfig config);

// The text of a refused open as OpenSSH prints it: "open failed: <code text>: <message>" is the client's;
// this library reports "ssh: channel open refused: <code> <message>".
std::string OpenFailureText(uint32_t reason);

}  // namespace vel::ssh
