// Fuzzes a whole server connection: its reader's dispatch, authentication, global requests and channel
// handling, not only the packet decoder.
//
// Each input runs a fresh server connection over an in-memory stream. A scripted client first completes a
// fixed key exchange (a fixed host key, and this build's randomness restarted before every input, so the
// exchange and the session keys are the same every time; they are worked out once, on the first input), then
// sends the input as packets under the session keys, one at a time. After each packet has been dispatched a
// small application, the server's user, takes what it brought: it accepts or refuses channel opens by type,
// answers channel requests, echoes channel data and closes channels at EOF, and it sends a global request and
// opens a channel of its own (local channel id 0; the client's channels are numbered from 1) so that the
// replies to those are reached too.
//
// Input: records of a 2-byte big-endian length followed by that many bytes, each one packet's payload (its
// first byte the message number). A record longer than the rest of the input takes the rest; an empty one is
// skipped.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/crypto/ed25519.h"
#include "lib/ssh/connection.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"
#include "lib/ssh/random.h"

#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#error "ssh_conn_fuzz needs the fuzz build's repeatable randomness"
#endif

namespace {

using namespace vel;
using namespace vel::ssh;
using namespace std::chrono_literals;

constexpr std::string_view kClientVersion = "SSH-2.0-Fuzz";
constexpr std::string_view kCipher = "aes256-gcm@openssh.com";
constexpr size_t kMaxChannels = 8;  // channels the application keeps open; more opens are refused

// The client's side of an in-memory stream. The harness hands the server one chunk at a time and waits until
// the reader has taken it and asked for more, which it does only after dispatching everything before.
class ScriptedStream final : public Stream {
 public:
  Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock l(mu_);
    while (off_ == in_.size() && !eof_ && !down_) {
      idle_ = true;
      cv_.notify_all();
      cv_.wait(l);
    }
    idle_ = false;
    if (down_) return fail(Error::Of(kClosed));
    size_t k = std::min(n, in_.size() - off_);
    in_.copy(buf, k, off_);
    off_ += k;
    return k;  // 0 at the end of the input
  }
  Result<void> write(std::string_view data) override {
    std::lock_guard g(mu_);
    if (down_) return fail(Error::Of(kClosed));
    if (out_.size() < kKeep) out_.append(data.substr(0, kKeep - out_.size()));
    cv_.notify_all();
    return {};
  }
  void shutdown() override {
    std::lock_guard g(mu_);
    down_ = true;
    cv_.notify_all();
  }

  // Hands the reader the next chunk and waits until it has dispatched it. False once the connection ended.
  bool feed(std::string_view bytes) {
    std::unique_lock l(mu_);
    if (down_) return false;
    in_.assign(bytes);
    off_ = 0;
    idle_ = false;
    cv_.notify_all();
    cv_.wait(l, [&] { return (idle_ && off_ == in_.size()) || down_; });
    return !down_;
  }
  void end() {
    std::lock_guard g(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  // The first n bytes the server wrote (fewer if it ended first); waits for them.
  std::string output(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return out_.size() >= n || down_; });
    return out_.substr(0, n);
  }
  // All the server wrote, once that is more than `have` bytes (or it ended, or 10 s passed).
  std::string more_output(size_t have) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return out_.size() > have || down_; });
    return out_;
  }

 private:
  static constexpr size_t kKeep = 64 * 1024;  // of the server's output, enough for the key exchange
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_, out_;
  size_t off_ = 0;
  bool idle_ = false, eof_ = false, down_ = false;
};

// What every input shares: the client's half of the key exchange, and what it leads to.
struct Fixed {
  crypto::Ed25519Key host_key = *crypto::Ed25519Key::FromSeed(std::string(32, '\x42'));
  X25519Pair client_ecdh = X25519Generate();
  KexInitMsg client_kexinit = MakeKexInit(false, true, {std::string(kCipher)});
  std::vector<std::string> handshake;  // version line, KEXINIT, ECDH_INIT, NEWKEYS, as sent
  std::string client_side;             // the four together
  std::string server_output;           // what the server sends up to its NEWKEYS, the same every time
  std::string key, iv;                 // client-to-server, for the session

  Fixed() {
    PacketEncoder plain;
    handshake.push_back(std::string(kClientVersion) + "\r\n");
    for (const std::string& p :
         {client_kexinit.Encode(), Writer(kMsgKexEcdhInit).string(client_ecdh.pub).take(),
          Writer(kMsgNewKeys).take()}) {
      std::string wire;
      if (!plain.encode(p, wire)) abort();
      handshake.push_back(std::move(wire));
    }
    for (const auto& h : handshake) client_side += h;
  }

  // Parses the server's side of the exchange from its output and derives the session keys.
  bool derive(std::string_view out) {
    size_t nl = out.find("\r\n");
    if (nl == std::string_view::npos) return false;
    std::string v_s(out.substr(0, nl));
    PacketDecoder dec;
    dec.feed(out.substr(nl + 2));
    std::string i_s, k_s, q_s;
    while (true) {
      auto p = dec.next();
      if (!p || !*p) return false;
      std::string payload = std::move(**p);
      uint8_t msg = uint8_t(payload[0]);
      if (msg == kMsgKexInit) i_s = payload;
      if (msg == kMsgKexEcdhReply) {
        Reader r(std::string_view(payload).substr(1));
        auto ks = r.string();
        auto qs = r.string();
        if (!ks || !qs) return false;
        k_s = *ks;
        q_s = *qs;
      }
      if (msg == kMsgNewKeys) break;
    }
    server_output = std::string(out.substr(0, out.size() - dec.buffered()));
    auto k = X25519Shared(client_ecdh, q_s);
    if (!k || i_s.empty()) return false;
    std::string h =
        ExchangeHash({kClientVersion, v_s, client_kexinit.Encode(), i_s, k_s, client_ecdh.pub, q_s, *k});
    auto spec = SpecOf(kCipher, "");
    if (!spec) return false;
    iv = DeriveKey(*k, h, 'A', h, spec->iv_len);
    key = DeriveKey(*k, h, 'C', h, spec->key_len);
    return true;
  }
};

Fixed& F() {
  static Fixed* f = new Fixed();
  return *f;
}

// The server's user: takes what each packet brought, never waiting (an ended Context makes every call return
// what is there), except a write, which may wait a millisecond for the peer's window.
class Application {
 public:
  explicit Application(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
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
      while (true) {
        auto n = ext ? ch.read_stderr(now_, buf, sizeof buf) : ch.read(now_, buf, sizeof buf);
        if (!n || *n == 0) break;
        echo.append(buf, *n);
      }
    }
    if (!echo.empty()) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
      (void)ch.write_stderr(ctx, echo.substr(0, echo.size() / 2));
      (void)ch.write(ctx, echo.substr(echo.size() / 2));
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
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
      (void)ch.write(ctx, *cmd);
      (void)ch.request(now_, "exit-status", false, ExitStatus{0}.Encode());
      (void)ch.request(now_, "exit-signal", false, ExitSignal{"TERM", false, "", ""}.Encode());
      (void)ch.close_write();
      return true;
    }
    return false;
  }

  std::shared_ptr<Connection> conn_;
  Context now_ = Context::Background();
  std::vector<std::shared_ptr<Channel>> channels_;
};

struct Run {
  std::shared_ptr<ScriptedStream> stream = std::make_shared<ScriptedStream>();
  std::atomic<bool> accepted{false};
  Result<std::shared_ptr<Connection>> conn = fail("not finished");
  std::thread handshake;

  Run() {
    ServerConfig cfg;
    cfg.host_key = F().host_key;
    cfg.authenticate = [this](const AuthRequest& r) {
      bool ok = r.user == "fuzz";
      if (ok) accepted.store(true);
      return AuthDecision{ok, ok ? "" : "vel: log in as fuzz; other users are refused\r\n"};
    };
    cfg.on_global_request = [](const GlobalRequest& r) {
      return GlobalReply{r.name == "keepalive@openssh.com", ""};
    };
    cfg.limits.window = 64 * 1024;
    cfg.limits.max_pending_opens = 4;
    cfg.limits.max_pending_requests = 8;
    cfg.limits.max_channels = 16;
    // The connection's stream is ours too: a unique_ptr that forwards to the shared one.
    struct Forward final : Stream {
      std::shared_ptr<ScriptedStream> s;
      Result<size_t> read(char* b, size_t n) override { return s->read(b, n); }
      Result<void> write(std::string_view d) override { return s->write(d); }
      void shutdown() override { s->shutdown(); }
    };
    auto fwd = std::make_unique<Forward>();
    fwd->s = stream;
    handshake = std::thread([this, fwd = std::move(fwd), cfg = std::move(cfg)]() mutable {
      conn = ServerHandshake(Context::Background(), std::move(fwd), std::move(cfg));
    });
  }
  ~Run() {
    stream->end();
    if (handshake.joinable()) handshake.join();
    if (conn) (*conn)->close();
  }
  // The key exchange, the client's whole side of it in one piece (the server reads it as it needs it), so
  // that an input costs one hand-over before its own packets; false when the server did not take it.
  bool exchange() { return stream->feed(F().client_side); }
  // After a packet: the connection, once authentication has succeeded and the handshake returned it.
  std::shared_ptr<Connection> connection() {
    if (handshake.joinable() && accepted.load()) handshake.join();
    return !handshake.joinable() && conn ? *conn : nullptr;
  }
};

void Calibrate() {
  F();  // the client's fixed half draws its randomness before the server's sequence restarts
  ResetFuzzRandomness();
  Run run;
  if (!run.exchange()) {
    fprintf(stderr, "ssh_conn_fuzz: the server did not finish the fixed key exchange\n");
    abort();
  }
  std::string out;
  while (!F().derive(out)) {
    std::string more = run.stream->more_output(out.size());
    if (more.size() == out.size()) {
      fprintf(stderr, "ssh_conn_fuzz: could not derive the session keys\n");
      abort();
    }
    out = std::move(more);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool calibrated = (Calibrate(), true);
  (void)calibrated;
  ResetFuzzRandomness();
  Run run;
  if (!run.exchange()) abort();
  // The key exchange must be the one the keys were derived from.
  const std::string& expected = F().server_output;
  if (run.stream->output(expected.size()) != expected) {
    fprintf(stderr, "ssh_conn_fuzz: the key exchange differs from the first run's\n");
    abort();
  }
  auto cipher = MakeCipher(kCipher, "", F().key, F().iv, "", true);
  if (!cipher) abort();
  PacketEncoder enc;
  enc.new_keys(std::move(*cipher), true);  // strict key exchange: sequence numbers restart

  std::unique_ptr<Application> app;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= 2) {
    size_t len = (size_t(uint8_t(in[0])) << 8) | uint8_t(in[1]);
    in.remove_prefix(2);
    std::string_view payload = in.substr(0, len);
    in.remove_prefix(payload.size());
    if (payload.empty()) continue;
    std::string wire;
    if (!enc.encode(payload, wire)) continue;
    if (!run.stream->feed(wire)) break;
    if (!app) {
      if (auto conn = run.connection()) app = std::make_unique<Application>(std::move(conn));
    }
    if (app) app->step();
  }
  run.stream->end();
  if (app) app->step();
  return 0;
}
