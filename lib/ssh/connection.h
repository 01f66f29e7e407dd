// An SSH connection, server or client side: the transport (version exchange, key exchange and rekeying,
// packets), user authentication, and the connection protocol's channels and global requests.
//
// Threads: one reader thread per connection reads and dispatches every packet, and one writer thread puts the
// encoded packets on the stream, so that the reader never waits for the peer to read; callers use blocking
// calls (accept, open, read, write, request) from their own threads, each taking a Context that ends the
// wait. A connection lives until close() is called or the peer or the stream ends it; keep the handle
// meanwhile.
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"
#include "lib/ssh/channel.h"
#include "lib/ssh/cipher.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"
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
};

struct ClientConfig : Config {
  std::string user;
  std::optional<crypto::Ed25519Key> identity;  // tried with "publickey" when "none" is refused
  // Checks the server's host key blob (string "ssh-ed25519", string key). Required.
  std::function<Result<void>(std::string_view host_key_blob)> verify_host_key;
  // Receives user-auth banners; runs on the reader thread.
  std::function<void(std::string_view)> on_banner;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  bool is_server() const { return server_; }
  const std::string& user() const { return user_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& peer_version() const { return peer_version_; }
  const std::string& host_key_blob() const { return host_key_blob_; }
  Algorithms algorithms() const;
  bool strict_kex() const { return strict_; }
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
  // Sends DISCONNECT (by application) and ends the connection. Idempotent.
  void close();
  // Waits until the connection has ended; returns why.
  Error wait(const Context& ctx);
  bool closed() const;

  // Use ServerHandshake / ClientHandshake.
  Connection(bool server, std::unique_ptr<Stream> stream, Config config);

 private:
  friend class Channel;
  friend class NewChannel;
  friend Result<std::shared_ptr<Connection>> ServerHandshake(const Context&, std::unique_ptr<Stream>,
                                                             ServerConfig);
  friend Result<std::shared_ptr<Connection>> ClientHandshake(const Context&, std::unique_ptr<Stream>,
                                                             ClientConfig);

  Result<void> handshake(const Context& ctx);
  void reader_loop();
  void writer_loop(std::shared_ptr<Connection> self);
  Result<void> read_version();
  Result<std::string> read_packet();
  Result<void> dispatch(std::string payload);
  Result<void> handle_kex(std::string_view payload);
  Result<void> handle_server_auth(std::string_view payload);
  Result<void> handle_channel_msg(uint8_t msg, std::string_view payload);
  Result<void> handle_global(uint8_t msg, std::string_view payload);
  Result<void> client_auth(const Context& ctx);
  Result<std::string> next_auth_message(const Context& ctx);

  // Sends a connection-layer or auth message. Callers other than the reader thread wait while a key exchange
  // blocks such messages; the reader thread's own messages are queued and sent right after our NEWKEYS.
  Result<void> send(std::string_view payload);
  Result<void> send_from_reader(std::string_view payload);
  // Sends a transport message (kex) regardless of the kex block. Caller holds wmu_.
  Result<void> send_locked(std::string_view payload);
  Result<void> start_kex_locked(bool first);
  Result<void> send_newkeys_locked();
  Result<std::unique_ptr<PacketCipher>> make_cipher(bool c2s, bool encrypt);
  void maybe_rekey_locked();
  void die(const Error& err);
  // Sends DISCONNECT (best effort); the caller then ends the connection.
  void disconnect(uint32_t reason, std::string_view text);
  std::shared_ptr<Channel> channel(uint32_t local_id);
  void remove_channel(uint32_t local_id);

  const bool server_;
  std::unique_ptr<Stream> stream_;
  Config config_;
  ServerConfig server_config_;
  ClientConfig client_config_;
  std::string user_, session_id_, peer_version_, host_key_blob_;

  // Reader-thread state.
  PacketDecoder decoder_;
  std::string peer_kexinit_, our_kexinit_;
  KexInitMsg our_kexinit_msg_;  // our_kexinit_ before encoding; both written under wmu_
  X25519Pair ecdh_;
  Algorithms pending_algs_;
  std::string pending_h_, pending_k_;
  bool ignore_next_kex_packet_ = false;
  bool strict_ = false, peer_ext_info_ = false;
  bool first_kex_ = true;  // until the peer's first NEWKEYS: only key exchange messages may arrive
  int auth_attempts_ = 0, auth_requests_ = 0;
  bool service_accepted_ = false;

  // Writer state, under wmu_.
  std::mutex gmu_;  // orders our global requests with their pending replies
  std::mutex wmu_;
  std::condition_variable wcv_;
  PacketEncoder encoder_;
  std::string out_;                   // encoded packets for the writer thread, in order
  bool writing_ = false;              // the writer thread is writing a batch
  bool kex_running_ = false;          // our KEXINIT sent, our NEWKEYS not yet
  bool kex_active_ = false;           // a key exchange is running (until both NEWKEYS)
  std::deque<std::string> deferred_;  // reader-thread messages held during a key exchange
  size_t deferred_bytes_ = 0;
  std::atomic<bool> dead_flag_{false};
  std::atomic<uint64_t> recv_bytes_{0};
  std::chrono::steady_clock::time_point last_kex_ = std::chrono::steady_clock::now();

  // Shared state, under mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> dead_;
  bool authenticated_ = false;
  uint64_t kex_count_ = 0;  // completed key exchanges; the handshake waits for the first
  Algorithms algs_;
  std::deque<std::string> auth_inbox_;
  std::deque<NewChannel> opens_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  uint32_t next_id_ = 0;
  struct PendingOpen {
    bool done = false, ok = false, abandoned = false;
    std::shared_ptr<Channel> channel;
    OpenRefusal refusal;
  };
  std::map<uint32_t, std::shared_ptr<PendingOpen>> pending_opens_;
  struct PendingGlobal {
    bool done = false;
    GlobalReply reply;
  };
  std::deque<std::shared_ptr<PendingGlobal>> pending_globals_;

  std::shared_ptr<Connection> self_;  // handed to the reader thread, which holds it while it runs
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
