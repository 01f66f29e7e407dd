// Fuzzes a whole server connection: its reader's dispatch, authentication, global requests and channel
// handling, not only the packet decoder.
//
// One key exchange is done at start-up, for real, by a server connection run on this thread (a fixed host
// key, a fixed client). Each input then starts a fresh server connection where that one stood after both
// NEWKEYS: the session keys in force, driven on this thread with no reader or writer thread, so that an
// input spends its time past the key exchange. The input's packets are encrypted under the session keys (or
// the keys of a new exchange the input runs, see Peer) and handed to the connection one at a time. After each
// packet has been dispatched a small application, the server's user, takes what it brought: it accepts or
// refuses channel opens by type, answers channel requests, echoes channel data and closes channels at EOF,
// and it sends a global request and opens a channel of its own (local channel id 0; the client's channels are
// numbered from 1) so that the replies to those are reached too. Everything the server sends is decrypted and
// must be well-formed packets.
//
// Input: records of a 2-byte big-endian length followed by that many bytes, each one packet's payload (its
// first byte the message number). A record longer than the rest of the input takes the rest; an empty one is
// skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/ed25519.h"
#include "lib/ssh/connection.h"
#include "lib/ssh/connection_impl.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"
#include "lib/ssh/random.h"

#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#error "ssh_conn_fuzz needs the fuzz build's caller-driven connections"
#endif

namespace {

using namespace vel;
using namespace vel::ssh;

constexpr std::string_view kClientVersion = "SSH-2.0-Fuzz";
constexpr std::string_view kCipher = "aes256-gcm@openssh.com";
constexpr size_t kMaxChannels = 8;       // channels the application keeps open; more opens are refused
constexpr size_t kMaxWrite = 64 * 1024;  // the most one echo writes

[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "ssh_conn_fuzz: %s\n", what);
  abort();
}

// The stream under a caller-driven connection: only the version exchange uses it. Reads return `in` once,
// then the end; writes are kept in *out when there is one.
class ScriptStream final : public Stream {
 public:
  explicit ScriptStream(std::string in = {}, std::string* out = nullptr) : in_(std::move(in)), out_(out) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = in_.copy(buf, n, off_);
    off_ += k;
    return k;
  }
  Result<void> write(std::string_view d) override {
    if (out_) out_->append(d);
    return {};
  }
  void shutdown() override {}

 private:
  std::string in_;
  std::string* out_;
  size_t off_ = 0;
};

ServerConfig MakeConfig(const crypto::Ed25519Key& host_key, bool* accepted) {
  ServerConfig cfg;
  cfg.host_key = host_key;
  cfg.authenticate = [accepted](const AuthRequest& r) {
    bool ok = r.user == "fuzz";
    if (ok) *accepted = true;
    return AuthDecision{ok, ok ? "" : "vel: log in as fuzz; other users are refused\r\n"};
  };
  cfg.on_global_request = [](const GlobalRequest& r) {
    return GlobalReply{r.name == "keepalive@openssh.com", ""};
  };
  cfg.limits.window = 64 * 1024;
  cfg.limits.max_pending_opens = 4;
  cfg.limits.max_pending_requests = 8;
  cfg.limits.max_channels = 16;
  return cfg;
}

// The key material of one direction, and its cipher.
struct Keys {
  std::string cipher, mac, key, iv, mac_key;

  static Keys Derive(const Algorithms& a, std::string_view k, std::string_view h, std::string_view session_id,
                     bool c2s) {
    Keys out{c2s ? a.cipher_c2s : a.cipher_s2c, c2s ? a.mac_c2s : a.mac_s2c, {}, {}, {}};
    auto spec = SpecOf(out.cipher, out.mac);
    if (!spec) Die("the negotiated cipher is unknown");
    out.key = DeriveKey(k, h, c2s ? 'C' : 'D', session_id, spec->key_len);
    out.iv = DeriveKey(k, h, c2s ? 'A' : 'B', session_id, spec->iv_len);
    out.mac_key = DeriveKey(k, h, c2s ? 'E' : 'F', session_id, spec->mac_key_len);
    return out;
  }
  std::unique_ptr<PacketCipher> make(bool encrypt) const {
    auto c = MakeCipher(cipher, mac, key, iv, mac_key, encrypt);
    if (!c) Die("could not make a cipher of negotiated keys");
    return std::move(*c);
  }
};

// The key exchange every input shares, done once.
struct Fixed {
  crypto::Ed25519Key host_key = *crypto::Ed25519Key::FromSeed(std::string(32, '\x42'));
  X25519Pair client_ecdh;      // the client's ephemeral key, in this exchange and in the input's
  std::string server_version;  // without its line end
  ConnectionImpl::FuzzSession session;
  Keys c2s, s2c;

  Fixed() {
    ResetFuzzRandomness();  // the same exchange, and so the same session id, in every run
    client_ecdh = X25519Generate();
    std::string i_c = MakeKexInit(false, true, {std::string(kCipher)}).Encode();
    std::string client_side = std::string(kClientVersion) + "\r\n";
    PacketEncoder plain;
    for (const std::string& p : {i_c, Writer(kMsgKexEcdhInit).string(client_ecdh.pub).take()}) {
      if (!plain.encode(p, client_side)) Die("could not encode the client's side of the key exchange");
    }
    bool accepted = false;
    std::string version_line;
    auto server = std::make_shared<ConnectionImpl>(std::make_unique<ScriptStream>(client_side, &version_line),
                                                   MakeConfig(host_key, &accepted));
    if (!server->fuzz_start()) Die("the server did not take the key exchange");
    auto s = server->fuzz_session();
    if (!s) Die("the server did not finish the key exchange");
    std::string out = server->fuzz_take_output();
    server->shutdown(Error("ssh: start-up exchange done", kConnectionClosed));
    session = std::move(*s);

    // The client's side of the exchange, from what the server sent: the same secret and hash, signed by the
    // host key.
    if (!version_line.ends_with("\r\n")) Die("the server sent no version line");
    server_version = version_line.substr(0, version_line.size() - 2);
    PacketDecoder dec;
    dec.feed(out);
    std::string i_s, k_s, q_s, sig;
    for (int i = 0; i < 3; ++i) {
      auto p = dec.next();
      if (!p || !*p || (*p)->empty()) Die("the server's side of the key exchange does not decode");
      std::string payload = std::move(**p);
      if (uint8_t(payload[0]) == kMsgKexInit) i_s = payload;
      if (uint8_t(payload[0]) == kMsgKexEcdhReply) {
        Reader r(std::string_view(payload).substr(1));
        auto a = r.string(), b = r.string(), c = r.string();
        if (!a || !b || !c) Die("the server's ECDH_REPLY does not parse");
        k_s = *a, q_s = *b, sig = *c;
      }
    }
    auto k = X25519Shared(client_ecdh, q_s);
    if (!k || i_s.empty()) Die("the server's side of the key exchange is incomplete");
    std::string h = ExchangeHash({kClientVersion, server_version, i_c, i_s, k_s, client_ecdh.pub, q_s, *k});
    if (!VerifySignature(k_s, h, sig)) Die("the host key's signature does not verify");
    if (*k != session.k || h != session.h || h != session.session_id)
      Die("the two sides of the key exchange differ");
    c2s = Keys::Derive(session.algs, *k, h, h, true);
    s2c = Keys::Derive(session.algs, *k, h, h, false);
  }
};

const Fixed& F() {
  static const Fixed* f = new Fixed();
  return *f;
}

// The client: sends the input's packets under the keys in force and reads what the server sends, which must
// decode (its NEWKEYS first, then packets under the session keys). When the input runs a new key exchange
// the client takes part with its fixed ephemeral key (it puts its own in the input's well-formed ECDH_INIT),
// so that once the server's signature over the exchange verifies it has the new keys in both directions and
// the input's packets after its NEWKEYS still reach the server. An exchange it cannot follow ends the
// reading of the server's output there.
class Peer {
 public:
  Peer() { enc_.new_keys(F().c2s.make(true), true); }

  // The wire form of one of the input's payloads; false when it has none.
  bool send(std::string_view payload, std::string& wire) {
    uint8_t msg = uint8_t(payload[0]);
    std::string own;
    if (msg == kMsgKexInit) i_c_ = payload;
    if (msg == kMsgKexEcdhInit) {
      Reader r(payload.substr(1));
      auto q_c = r.string();
      if (q_c && q_c->size() == F().client_ecdh.pub.size()) {
        own = Writer(kMsgKexEcdhInit).string(F().client_ecdh.pub).raw(r.rest()).take();
        payload = own;
      }
    }
    if (!enc_.encode(payload, wire)) return false;
    if (msg == kMsgNewKeys && next_c2s_) enc_.new_keys(std::move(next_c2s_), true);
    return true;
  }

  void receive(std::string_view bytes) {
    if (lost_) return;
    dec_.feed(bytes);
    while (true) {
      auto p = dec_.next();
      if (!p) Die("the server sent a packet that does not decode");
      if (!*p) return;
      const std::string& payload = **p;
      if (payload.empty()) Die("the server sent an empty packet");
      uint8_t msg = uint8_t(payload[0]);
      if (!keyed_ && msg != kMsgNewKeys) Die("the server sent a packet before its NEWKEYS");
      if (msg == kMsgKexInit) i_s_ = payload;
      if (msg == kMsgKexEcdhReply) follow(payload);
      if (msg != kMsgNewKeys) continue;
      if (!keyed_) {
        dec_.new_keys(F().s2c.make(false), true);
        keyed_ = true;
      } else if (next_s2c_) {
        dec_.new_keys(std::move(next_s2c_), true);
      } else {
        lost_ = true;
        return;
      }
    }
  }

 private:
  // The server's ECDH_REPLY of a new key exchange: its keys, when the signature shows that the server's
  // exchange is the one worked out here.
  void follow(std::string_view reply) {
    next_c2s_.reset();
    next_s2c_.reset();
    Reader r(reply.substr(1));
    auto k_s = r.string(), q_s = r.string(), sig = r.string();
    if (!k_s || !q_s || !sig) Die("the server's ECDH_REPLY does not parse");
    auto client = KexInitMsg::Parse(i_c_);
    auto server = KexInitMsg::Parse(i_s_);
    if (!client || !server) return;
    auto algs = Negotiate(*client, *server);
    auto k = X25519Shared(F().client_ecdh, *q_s);
    if (!algs || !k) return;
    const Fixed& f = F();
    std::string h =
        ExchangeHash({kClientVersion, f.server_version, i_c_, i_s_, *k_s, f.client_ecdh.pub, *q_s, *k});
    if (!VerifySignature(*k_s, h, *sig)) return;
    next_c2s_ = Keys::Derive(*algs, *k, h, f.session.session_id, true).make(true);
    next_s2c_ = Keys::Derive(*algs, *k, h, f.session.session_id, false).make(false);
  }

  PacketEncoder enc_;
  PacketDecoder dec_;
  bool keyed_ = false, lost_ = false;
  std::string i_c_, i_s_;  // the KEXINITs of the input's key exchange
  std::unique_ptr<PacketCipher> next_c2s_, next_s2c_;
};

// The server's user: takes what each packet brought, never waiting. Every wait of the connection is for the
// peer, whose next packet this thread brings only after the application's turn: calls take a Context that
// has ended (they return what is there), and a write gives only what the connection takes at once.
class Application {
 public:
  Application(std::shared_ptr<Connection> conn, std::shared_ptr<ConnectionImpl> impl)
      : conn_(std::move(conn)), impl_(std::move(impl)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    now_ = ctx;
    // Requests of our own, whose answers (or answers never asked for) the input may bring.
    (void)conn_->global_request(now_, "keepalive@openssh.com", true);
    (void)conn_->open(now_, "forwarded-tcpip", TcpipOpen{"localhost", 8080, "127.0.0.1", 50000}.Encode());
  }

  void step() {
    while (auto nc = conn_->accept(now_)) take(std::move(*nc));
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (serve(**it))
        ++it;
      else
        it = channels_.erase(it);
    }
  }

 private:
  void take(NewChannel nc) {
    const std::string& type = nc.type();
    if (type == "x11") return;  // dropped unanswered: refused with code 1
    if (type != "session" && type != "direct-tcpip" && type != "models@fuzz.example") {
      (void)nc.reject(kOpenUnknownChannelType, type + " channels are not supported");
      return;
    }
    if (type == "direct-tcpip") {
      auto t = TcpipOpen::Parse(nc.extra());
      if (!t || t->port == 0 || t->port > 65535) {
        (void)nc.reject(kOpenConnectFailed, "invalid forward");
        return;
      }
    }
    if (channels_.size() >= kMaxChannels) {
      (void)nc.reject(kOpenResourceShortage, "too many channels on this connection");
      return;
    }
    auto ch = nc.accept();
    if (ch) channels_.push_back(*ch);
  }

  // False once the channel is done with.
  bool serve(Channel& ch) {
    while (auto rq = ch.next_request(now_)) {
      bool ok = answer(ch, *rq);
      if (rq->want_reply) (void)ch.reply(ok);
    }
    std::string echo;
    char buf[4096];
    for (bool ext : {false, true}) {
      while (ch.buffered() > 0) {
        auto n = ext ? ch.read_stderr(now_, buf, sizeof buf) : ch.read(now_, buf, sizeof buf);
        if (!n || *n == 0) break;
        echo.append(buf, *n);
      }
    }
    if (!echo.empty()) {
      write(ch, true, std::string_view(echo).substr(0, echo.size() / 2));
      write(ch, false, std::string_view(echo).substr(echo.size() / 2));
    }
    if (ch.peer_eof()) {
      (void)ch.close_write();
      ch.close();
      return false;
    }
    return true;
  }

  bool answer(Channel& ch, const ChannelRequest& rq) {
    const std::string& t = rq.type;
    if (t == "pty-req") return bool(PtyRequest::Parse(rq.data));
    if (t == "env") return bool(EnvRequest::Parse(rq.data));
    if (t == "window-change") return bool(WindowChange::Parse(rq.data));
    if (t == "signal") return bool(ParseStringRequest(rq.data));
    if (t == "exit-status") return bool(ExitStatus::Parse(rq.data));
    if (t == "exit-signal") return bool(ExitSignal::Parse(rq.data));
    if (t == "shell") {
      ch.refuse_requests();
      return true;
    }
    if (t == "exec" || t == "subsystem") {
      auto cmd = ParseStringRequest(rq.data);
      if (!cmd) return false;
      write(ch, false, *cmd);
      (void)ch.request(now_, "exit-status", false, ExitStatus{0}.Encode());
      (void)ch.request(now_, "exit-signal", false, ExitSignal{"TERM", false, "", ""}.Encode());
      (void)ch.close_write();
      return true;
    }
    return false;
  }

  // Writes as much of data as goes without waiting; when nothing does, with the ended Context, which fails.
  void write(Channel& ch, bool ext, std::string_view data) {
    uint64_t room = std::min<uint64_t>(impl_->fuzz_writable(ch), kMaxWrite);
    const Context& ctx = room > 0 ? live_ : now_;
    if (room > 0) data = data.substr(0, std::min<uint64_t>(room, data.size()));
    (void)(ext ? ch.write_stderr(ctx, data) : ch.write(ctx, data));
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ConnectionImpl> impl_;
  Context now_ = Context::Background();
  Context live_ = Context::Background();
  std::vector<std::shared_ptr<Channel>> channels_;
};

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixed& f = F();
  ResetFuzzRandomness();  // the same padding and rekey keys for the same input
  bool accepted = false;
  auto server =
      std::make_shared<ConnectionImpl>(std::make_unique<ScriptStream>(), MakeConfig(f.host_key, &accepted));
  Check(bool(server->fuzz_resume(f.session)), "could not resume the session");
  Peer client;

  std::unique_ptr<Application> app;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool alive = true;
  while (alive && in.size() >= 2) {
    size_t len = (size_t(uint8_t(in[0])) << 8) | uint8_t(in[1]);
    in.remove_prefix(2);
    std::string_view payload = in.substr(0, len);
    in.remove_prefix(payload.size());
    if (payload.empty()) continue;
    std::string wire;
    if (!client.send(payload, wire)) continue;
    alive = bool(server->fuzz_feed(wire));
    // Authentication has succeeded: the handshake would hand the connection to its user now.
    if (!app && accepted) app = std::make_unique<Application>(std::make_shared<Connection>(server), server);
    if (app) app->step();
    client.receive(server->fuzz_take_output());
  }
  server->fuzz_eof();
  if (app) app->step();
  client.receive(server->fuzz_take_output());
  app.reset();
  server->shutdown(Error("ssh: input done", kConnectionClosed));
  return 0;
}
