#include "lib/ssh/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "lib/crypto/openssh.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"

namespace vel::ssh {
namespace {

using namespace std::chrono_literals;

const crypto::Ed25519Key& HostKey() {
  static const crypto::Ed25519Key k = crypto::Ed25519Key::Generate();
  return k;
}

struct Peers {
  std::shared_ptr<Connection> server, client;
  std::vector<AuthRequest> seen;  // what the server's callback was asked
};

struct Options {
  ServerConfig server;
  ClientConfig client;
};

Options Defaults() {
  Options o;
  o.server.host_key = HostKey();
  o.server.authenticate = [](const AuthRequest&) { return AuthDecision{true, ""}; };
  o.client.user = "alice";
  std::string blob = crypto::SshPublicKeyBlob(HostKey().PublicKey());
  o.client.verify_host_key = [blob](std::string_view b) -> Result<void> {
    if (b != blob) return fail("unknown host key");
    return {};
  };
  return o;
}

// Runs both handshakes over the two streams. Returns the two results.
std::pair<Result<std::shared_ptr<Connection>>, Result<std::shared_ptr<Connection>>> HandshakeOver(
    Options o, std::unique_ptr<Stream> server_stream, std::unique_ptr<Stream> client_stream) {
  auto ctx_and_cancel = WithTimeout(Context::Background(), 10s);
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  Result<std::shared_ptr<Connection>> s = fail("not run");
  std::thread server([&] { s = ServerHandshake(ctx, std::move(server_stream), std::move(o.server)); });
  auto c = ClientHandshake(ctx, std::move(client_stream), std::move(o.client));
  server.join();
  cancel();
  return {std::move(s), std::move(c)};
}

std::pair<Fd, Fd> SocketPair() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {Fd(sv[0]), Fd(sv[1])};
}

// Runs both handshakes over a socket pair. Returns the two results.
std::pair<Result<std::shared_ptr<Connection>>, Result<std::shared_ptr<Connection>>> Handshake(Options o) {
  auto [s, c] = SocketPair();
  return HandshakeOver(std::move(o), FdStream(std::move(s)), FdStream(std::move(c)));
}

Peers ConnectOver(Options o, std::unique_ptr<Stream> server_stream, std::unique_ptr<Stream> client_stream) {
  auto [s, c] = HandshakeOver(std::move(o), std::move(server_stream), std::move(client_stream));
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_TRUE(c) << c.error().message();
  Peers p;
  if (s && c) {
    p.server = *s;
    p.client = *c;
  }
  return p;
}

Peers Connect(Options o = Defaults()) {
  auto [s, c] = SocketPair();
  return ConnectOver(std::move(o), FdStream(std::move(s)), FdStream(std::move(c)));
}

Context Ctx() {
  return Context::Background();
}

// Opens a channel of `type` from the client and accepts it on the server: {client's end, server's end}.
std::pair<std::shared_ptr<Channel>, std::shared_ptr<Channel>> OpenChannel(Peers& p, std::string_view type) {
  auto acc = std::async(std::launch::async, [&] { return *p.server->accept(Ctx())->accept(); });
  auto ch = p.client->open(Ctx(), type);
  EXPECT_TRUE(ch) << ch.error().message();
  auto peer = acc.get();
  return {ch ? *ch : nullptr, peer};
}

std::string ReadAll(Channel& ch) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = ch.read(Ctx(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  return s;
}

TEST(Connection, NegotiatesEachCipherWithStrictKex) {
  for (const auto& cipher : DefaultCiphers()) {
    Options o = Defaults();
    o.client.ciphers = {cipher};
    auto p = Connect(std::move(o));
    ASSERT_TRUE(p.client);
    EXPECT_EQ(p.client->algorithms().cipher_c2s, cipher);
    EXPECT_EQ(p.server->algorithms().cipher_s2c, cipher);
    EXPECT_TRUE(p.client->strict_kex());
    EXPECT_TRUE(p.server->strict_kex());
    EXPECT_EQ(p.server->session_id(), p.client->session_id());
    EXPECT_EQ(p.server->user(), "alice");
    p.client->close();
    p.server->close();
  }
}

TEST(Connection, MessagesRightAfterAuthenticationSuccessAreAccepted) {
  // The server may speak the connection protocol the moment it has sent its success (OpenSSH's sshd sends a
  // global request at once); the client must take it however its own threads are scheduled.
  for (int i = 0; i < 30; ++i) {
    Options o = Defaults();
    auto sent = std::make_shared<std::promise<void>>();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto ctx_and_cancel = WithTimeout(Context::Background(), 10s);
    auto& ctx = ctx_and_cancel.first;
    auto server = std::async(std::launch::async, [&, fd = sv[0]] {
      auto s = ServerHandshake(ctx, FdStream(Fd(fd)), std::move(o.server));
      if (s) (void)(*s)->global_request(ctx, "hostkeys-00@openssh.com", false);
      return s;
    });
    auto c = ClientHandshake(ctx, FdStream(Fd(sv[1])), std::move(o.client));
    ASSERT_TRUE(c) << c.error().message();
    auto s = server.get();
    ASSERT_TRUE(s);
    auto g = (*c)->global_request(ctx, "ping", true);  // the connection is still up
    ASSERT_TRUE(g) << g.error().message();
    (*c)->close();
  }
}

TEST(Connection, WrongHostKeyIsRejected) {
  Options o = Defaults();
  o.client.verify_host_key = [](std::string_view) -> Result<void> { return fail("not the key we know"); };
  auto [s, c] = Handshake(std::move(o));
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), kHostKeyRejected)) << c.error().message();
  EXPECT_FALSE(s);
}

TEST(Connection, AuthenticationRefusedWithBannerThenPublicKeyAccepted) {
  auto id = crypto::Ed25519Key::Generate();
  auto other = crypto::Ed25519Key::Generate();
  struct Case {
    std::optional<crypto::Ed25519Key> identity;
    bool ok;
  } cases[] = {{std::nullopt, false}, {other, false}, {id, true}};
  for (auto& c : cases) {
    Options o = Defaults();
    auto seen = std::make_shared<std::vector<AuthRequest>>();
    o.server.authenticate = [seen, pub = id.PublicKey()](const AuthRequest& r) {
      seen->push_back(r);
      if (r.method == "publickey" && r.public_key == pub) return AuthDecision{true, ""};
      return AuthDecision{false, "vel: not you\r\n"};
    };
    auto banners = std::make_shared<std::string>();
    o.client.on_banner = [banners](std::string_view b) { *banners += b; };
    o.client.identity = c.identity;
    auto [s, cl] = Handshake(std::move(o));
    EXPECT_EQ(bool(cl), c.ok) << (cl ? "" : cl.error().message());
    EXPECT_EQ(bool(s), c.ok);
    ASSERT_FALSE(seen->empty());
    EXPECT_EQ((*seen)[0].user, "alice");
    EXPECT_EQ((*seen)[0].method, "none");
    EXPECT_NE(banners->find("vel: not you\r\n"), std::string::npos);
    if (c.identity) {
      // The signed public-key attempt reached the callback only with a verified key.
      ASSERT_EQ(seen->size(), 2u);
      EXPECT_EQ((*seen)[1].public_key, c.identity->PublicKey());
    } else {
      EXPECT_TRUE(is(cl.error(), kAuthFailed));
    }
    if (cl) (*cl)->close();
  }
}

TEST(Connection, OneAttemptWhenTheServerAllowsOne) {
  Options o = Defaults();
  o.server.max_auth_attempts = 1;
  o.server.auth_methods = {"none"};
  o.server.authenticate = [](const AuthRequest&) { return AuthDecision{false, "go away\r\n"}; };
  auto [s, c] = Handshake(std::move(o));
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), kAuthFailed)) << s.error().message();
  ASSERT_FALSE(c);
}

// A refusal that ends the connection (the last allowed attempt) queues its banner, and by default the
// DISCONNECT, just before the server's reader gives up; both must still reach the client, every time. A
// server whose refusals explain themselves in their banners ends with the banner alone: a client then shows
// no second, generic reason.
TEST(Connection, BannerQueuedBeforeTheEndAlwaysArrives) {
  for (bool close_after_banner : {false, true}) {
    for (int i = 0; i < 300; ++i) {
      Options o = Defaults();
      o.server.max_auth_attempts = 1;
      o.server.auth_methods = {"none"};
      o.server.close_after_refusal_banner = close_after_banner;
      o.server.authenticate = [](const AuthRequest&) { return AuthDecision{false, "vel: go away\r\n"}; };
      auto banners = std::make_shared<std::string>();
      o.client.on_banner = [banners](std::string_view b) { *banners += b; };
      auto [s, c] = Handshake(std::move(o));
      ASSERT_FALSE(s);
      ASSERT_FALSE(c);
      ASSERT_EQ(*banners, "vel: go away\r\n") << "iteration " << i << ": " << c.error().message();
      // By default the client saw the server's DISCONNECT, not a stream cut short.
      ASSERT_EQ(c.error().message().find("too many authentication failures") != std::string::npos,
                !close_after_banner)
          << "iteration " << i << ": " << c.error().message();
    }
  }
  // Without a banner to explain it, the end is still the DISCONNECT.
  Options o = Defaults();
  o.server.max_auth_attempts = 1;
  o.server.auth_methods = {"none"};
  o.server.close_after_refusal_banner = true;
  o.server.authenticate = [](const AuthRequest&) { return AuthDecision{false, ""}; };
  auto [s, c] = Handshake(std::move(o));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("too many authentication failures"), std::string::npos)
      << c.error().message();
}

TEST(Connection, CustomChannelsBothWaysAndRefusalsWithCodeAndMessage) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  for (bool from_client : {true, false}) {
    auto& opener = from_client ? p.client : p.server;
    auto& acceptor = from_client ? p.server : p.client;
    auto acc = std::async(std::launch::async, [&] {
      auto n1 = acceptor->accept(Ctx());
      EXPECT_TRUE(n1);
      EXPECT_EQ(n1->type(), "models@example.com");
      EXPECT_EQ(n1->extra(), "xtra");
      auto ch = n1->accept();
      EXPECT_TRUE(ch);
      auto n2 = acceptor->accept(Ctx());
      EXPECT_TRUE(n2);
      EXPECT_TRUE(n2->reject(4, "vel: too many channels"));
      auto n3 = acceptor->accept(Ctx());  // dropped unanswered: refused with code 1
      return *ch;
    });
    auto ch = opener->open(Ctx(), "models@example.com", "xtra");
    ASSERT_TRUE(ch) << ch.error().message();
    OpenRefusal refusal;
    auto refused = opener->open(Ctx(), "other", "", &refusal);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), kOpenRefused));
    EXPECT_EQ(refusal.reason, 4u);
    EXPECT_EQ(refusal.message, "vel: too many channels");
    auto dropped = opener->open(Ctx(), "third", "", &refusal);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(refusal.reason, 1u);
    auto peer = acc.get();
    ASSERT_TRUE((*ch)->write(Ctx(), "hello"));
    ASSERT_TRUE((*ch)->close_write());
    EXPECT_EQ(ReadAll(*peer), "hello");
    ASSERT_TRUE(peer->write(Ctx(), "back"));
    peer->close();
    EXPECT_EQ(ReadAll(**ch), "back");
    (*ch)->close();
    EXPECT_TRUE((*ch)->wait_closed(Ctx()));
    EXPECT_TRUE(peer->wait_closed(Ctx()));
  }
  p.client->close();
}

TEST(Connection, ChannelRequestsWithRepliesInOrder) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto acc = std::async(std::launch::async, [&] {
    auto n = p.server->accept(Ctx());
    auto ch = n->accept();
    std::vector<ChannelRequest> got;
    for (int i = 0; i < 4; ++i) {
      auto r = (*ch)->next_request(Ctx());
      EXPECT_TRUE(r);
      got.push_back(*r);
      if (r->want_reply) {
        EXPECT_TRUE((*ch)->reply(r->type != "signal"));
      }
    }
    (*ch)->refuse_requests();
    return std::make_pair(*ch, got);
  });
  auto ch = p.client->open(Ctx(), "session");
  ASSERT_TRUE(ch);
  std::string modes("\x35\x00\x00\x00\x00\x81\x00\x00\x96\x00\x00", 11);
  auto pty = (*ch)->request(Ctx(), "pty-req", true, PtyRequest{"xterm", 100, 30, 0, 0, modes}.Encode());
  ASSERT_TRUE(pty);
  EXPECT_TRUE(*pty);
  EXPECT_EQ(*(*ch)->request(Ctx(), "env", false, EnvRequest{"LANG", "C"}.Encode()), false);
  auto sig = (*ch)->request(Ctx(), "signal", true, EncodeStringRequest("INT"));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(*sig);
  auto exec = (*ch)->request(Ctx(), "exec", true, EncodeStringRequest("ls"));
  ASSERT_TRUE(exec && *exec);
  auto peer_and_got = acc.get();
  auto& peer = peer_and_got.first;
  auto& got = peer_and_got.second;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, "pty-req");
  auto parsed = PtyRequest::Parse(got[0].data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->modes, modes);
  EXPECT_EQ(parsed->cols, 100u);
  EXPECT_EQ(got[1].type, "env");
  EXPECT_FALSE(got[1].want_reply);
  // After refuse_requests every request gets failure without the server's code seeing it.
  auto later = (*ch)->request(Ctx(), "keepalive@openssh.com", true);
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  // Exit status travels as a request the other way.
  ASSERT_TRUE(peer->request(Ctx(), "exit-status", false, ExitStatus{42}.Encode()));
  auto st = (*ch)->next_request(Ctx());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, "exit-status");
  EXPECT_EQ(ExitStatus::Parse(st->data)->status, 42u);
  p.client->close();
}

TEST(Connection, GlobalRequestOutcomesAreReported) {
  Options o = Defaults();
  o.client.on_global_request = [](const GlobalRequest& r) {
    return GlobalReply{r.name == "keepalive@openssh.com", "payload"};
  };
  auto p = Connect(std::move(o));
  ASSERT_TRUE(p.server);
  auto yes = p.server->global_request(Ctx(), "keepalive@openssh.com", true);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(yes->ok);
  EXPECT_EQ(yes->data, "payload");
  auto no = p.server->global_request(Ctx(), "tcpip-forward", true, Writer().string("").u32(0).take());
  ASSERT_TRUE(no);
  EXPECT_FALSE(no->ok);
  // The server has no handler: failure.
  auto none = p.client->global_request(Ctx(), "keepalive@openssh.com", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ok);
  // A connection that ends makes a waiting request fail rather than hang.
  p.client->close();
  auto after = p.server->global_request(Ctx(), "keepalive@openssh.com", true);
  EXPECT_FALSE(after);
}

TEST(Connection, ReaderThatStopsReadingHoldsTheWriterAtTheWindow) {
  Options o = Defaults();
  o.client.limits.window = 256 * 1024;
  auto p = Connect(std::move(o));
  ASSERT_TRUE(p.client);
  auto ch_and_peer = OpenChannel(p, "bulk");
  auto& ch = ch_and_peer.first;
  auto& peer = ch_and_peer.second;
  ASSERT_TRUE(ch);
  std::string data = Pattern(16 << 20);
  auto [wctx, cancel] = WithCancel(Ctx());
  auto writer = std::async(std::launch::async, [&, c = wctx] { return peer->write(c, data); });
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);  // blocked on the window
  EXPECT_LE(ch->buffered(), 256u * 1024);
  cancel();
  auto r = writer.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled));
  p.client->close();
}

TEST(Connection, RekeyingByVolumeFromBothSidesKeepsDataIntact) {
  Options o = Defaults();
  o.client.limits.rekey_bytes = 256 * 1024;
  o.server.limits.rekey_bytes = 512 * 1024;
  auto p = Connect(std::move(o));
  ASSERT_TRUE(p.client);
  auto ch_and_peer = OpenChannel(p, "bulk");
  auto& ch = ch_and_peer.first;
  auto& peer = ch_and_peer.second;
  ASSERT_TRUE(ch);
  std::string up = Pattern(8 << 20), down = up.substr(1 << 20);
  auto w1 = std::async(std::launch::async, [&] {
    EXPECT_TRUE(ch->write(Ctx(), up));
    EXPECT_TRUE(ch->close_write());
  });
  auto w2 = std::async(std::launch::async, [&] {
    EXPECT_TRUE(peer->write(Ctx(), down));
    EXPECT_TRUE(peer->close_write());
  });
  auto got_up = std::async(std::launch::async, [&] { return ReadAll(*peer); });
  EXPECT_EQ(ReadAll(*ch), down);
  EXPECT_EQ(got_up.get(), up);
  w1.get();
  w2.get();
  // A round trip each way lets an exchange still in flight finish on both sides before counting.
  ASSERT_TRUE(p.server->global_request(Ctx(), "sync", true));
  ASSERT_TRUE(p.client->global_request(Ctx(), "sync", true));
  EXPECT_GT(p.client->key_exchanges(), 10u);
  EXPECT_EQ(p.client->key_exchanges(), p.server->key_exchanges());
  // And one on request from the server.
  uint64_t before = p.server->key_exchanges();
  ASSERT_TRUE(p.server->rekey());
  auto g = p.server->global_request(Ctx(), "ping", true);  // round trip after the exchange
  ASSERT_TRUE(g);
  EXPECT_GT(p.server->key_exchanges(), before);
  p.client->close();
}

TEST(Connection, ContextEndsBlockedCallsAndCloseEndsEverything) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ch_and_peer = OpenChannel(p, "idle");
  auto& ch = ch_and_peer.first;
  auto& peer = ch_and_peer.second;
  ASSERT_TRUE(ch);
  auto ctx_and_cancel = WithTimeout(Ctx(), 50ms);
  auto& ctx = ctx_and_cancel.first;
  char b[10];
  auto r = ch->read(ctx, b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded));
  auto reader = std::async(std::launch::async, [&] { return peer->read(Ctx(), b, sizeof b); });
  auto acceptor = std::async(std::launch::async, [&] { return p.server->accept(Ctx()); });
  p.client->close();
  auto pr = reader.get();
  EXPECT_TRUE(!pr || *pr == 0);
  auto a = acceptor.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(is(a.error(), kConnectionClosed));
  EXPECT_TRUE(is(p.server->wait(Ctx()), kConnectionClosed));
}

TEST(Connection, BytesReadAheadByTheCallerReachTheVersionExchange) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Options o = Defaults();
  auto ctx_and_cancel = WithTimeout(Context::Background(), 10s);
  auto& ctx = ctx_and_cancel.first;
  auto server = std::async(std::launch::async, [&, fd = sv[0]] {
    // The caller looked at the first bytes (a preface check) before handing the stream over.
    char head[8];
    EXPECT_EQ(::read(fd, head, sizeof head), 8);
    o.server.initial_bytes.assign(head, 8);
    return ServerHandshake(ctx, FdStream(Fd(fd)), std::move(o.server));
  });
  auto c = ClientHandshake(ctx, FdStream(Fd(sv[1])), std::move(o.client));
  auto s = server.get();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->peer_version(), "SSH-2.0-VelSSH_1.0");
  (*c)->close();
}

TEST(Connection, OnlyKeyExchangeMessagesBeforeTheFirstNewKeys) {
  struct Case {
    const char* what;
    bool strict;          // the client announces strict key exchange
    bool after_kexinit;   // the stray message follows the client's KEXINIT instead of preceding it
    std::string message;  // sent unprotected
  } cases[] = {
      // A client that announces strict key exchange but slips an IGNORE in first, as a prefix-truncation
      // attack would need to.
      {"IGNORE before strict KEXINIT", true, false, Writer(kMsgIgnore).string("x").take()},
      {"IGNORE during strict exchange", true, true, Writer(kMsgIgnore).string("x").take()},
      // Without strict key exchange IGNORE is allowed, but nothing of the later protocols is.
      {"service request during exchange", false, true,
       Writer(kMsgServiceRequest).string("ssh-userauth").take()},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Options o = Defaults();
    auto ctx_and_cancel = WithTimeout(Context::Background(), 10s);
    auto& ctx = ctx_and_cancel.first;
    auto server = std::async(std::launch::async, [&, fd = sv[0]] {
      return ServerHandshake(ctx, FdStream(Fd(fd)), std::move(o.server));
    });
    Fd client(sv[1]);
    PacketEncoder enc;
    std::string wire = "SSH-2.0-Test\r\n";
    std::vector<std::string> packets = {MakeKexInit(false, c.strict, DefaultCiphers()).Encode()};
    packets.insert(c.after_kexinit ? packets.end() : packets.begin(), c.message);
    for (const auto& p : packets) ASSERT_TRUE(enc.encode(p, wire));
    ASSERT_EQ(::write(client.get(), wire.data(), wire.size()), ssize_t(wire.size()));
    auto s = server.get();
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(is(s.error(), kMalformed)) << c.what << ": " << s.error().message();
  }
}

// ---- Threads, stalled peers and Contexts ----

// A stream whose reads can be held back, to play a peer that stops reading: while paused, bytes already read
// are held and no more are taken, so the connection on top processes nothing.
class GatedStream final : public Stream {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false, down = false;
    void set(bool p) {
      std::lock_guard g(mu);
      paused = p;
      cv.notify_all();
    }
    Result<void> pass() {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !paused || down; });
      if (down) return fail(Error::Of(kClosed));
      return {};
    }
  };
  GatedStream(std::unique_ptr<Stream> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  Result<size_t> read(char* buf, size_t n) override {
    SSH_CHECK(gate_->pass());
    SSH_TRY(k, inner_->read(buf, n));
    SSH_CHECK(gate_->pass());
    return k;
  }
  Result<void> write(std::string_view data) override { return inner_->write(data); }
  void shutdown() override {
    {
      std::lock_guard g(gate_->mu);
      gate_->down = true;
      gate_->cv.notify_all();
    }
    inner_->shutdown();
  }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<Gate> gate_;
};

// The number of threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (up to 10 s) until the process has n threads; returns the count it saw last.
size_t AwaitThreadCount(size_t n) {
  size_t seen = ThreadCount();
  for (int i = 0; i < 1000 && seen != n; ++i) {
    std::this_thread::sleep_for(10ms);
    seen = ThreadCount();
  }
  return seen;
}

// A write in its own thread that notes when it returned.
struct TimedWrite {
  std::future<Result<void>> result;
  std::shared_ptr<std::atomic<Clock::rep>> done_at = std::make_shared<std::atomic<Clock::rep>>(0);
  TimedWrite(std::shared_ptr<Channel> ch, Context ctx, std::string data) {
    result = std::async(std::launch::async, [ch, ctx, data = std::move(data), done = done_at] {
      auto r = ch->write(ctx, data);
      done->store(Clock::now().time_since_epoch().count());
      return r;
    });
  }
  bool blocked(Duration d) { return result.wait_for(d) == std::future_status::timeout; }
  // Time from `since` until the write returned.
  Duration returned_after(TimePoint since) {
    result.wait();
    return TimePoint(Clock::duration(done_at->load())) - since;
  }
};

constexpr auto kGenerous = 2s;  // bound asserted on "returns at once"; the goal, 100 ms, is measured by
                                // bench/bench_ssh_stall

TEST(ConnectionThreads, WriterStalledOnTheWindowEndsWithItsContextWhileAnotherChannelMoves) {
  Options o = Defaults();
  o.client.limits.window = 256 * 1024;
  auto p = Connect(std::move(o));
  ASSERT_TRUE(p.client);
  auto [stalled, stalled_peer] = OpenChannel(p, "stalled");
  auto [moving, moving_peer] = OpenChannel(p, "moving");
  ASSERT_TRUE(stalled && moving);
  // The client never reads `stalled`: the server's write fills the window and waits.
  auto [wctx, cancel] = WithCancel(Ctx());
  TimedWrite w(stalled_peer, wctx, Pattern(16 << 20));
  ASSERT_TRUE(w.blocked(300ms));
  // Meanwhile 8 MiB go through `moving` and come back, four windows' worth each way.
  std::string up = Pattern(8 << 20);
  auto echo = std::async(std::launch::async, [peer = moving_peer] {
    char buf[32768];
    while (true) {
      auto n = peer->read(Ctx(), buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!peer->write(Ctx(), std::string_view(buf, *n))) return false;
    }
    return bool(peer->close_write());
  });
  auto sender =
      std::async(std::launch::async, [&, ch = moving] { return ch->write(Ctx(), up) && ch->close_write(); });
  EXPECT_EQ(ReadAll(*moving), up);
  EXPECT_TRUE(sender.get());
  EXPECT_TRUE(echo.get());
  EXPECT_TRUE(w.blocked(0ms));  // still held by the window
  auto t0 = Clock::now();
  cancel();
  auto took = w.returned_after(t0);
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled)) << r.error().message();
  EXPECT_LT(took, kGenerous);
  ::testing::Test::RecordProperty(
      "cancel_to_return_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // The stalled channel moves again once its reader reads: the window the writer had filled comes back.
  std::string got;
  char buf[65536];
  while (got.size() < 256 * 1024) {
    auto n = stalled->read(Ctx(), buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, Pattern(16 << 20).substr(0, got.size()));
  auto [actx, acancel] = WithTimeout(Ctx(), 10s);
  ASSERT_TRUE(stalled_peer->write(actx, "after"));
  p.client->close();
  p.server->close();
}

// A writer held by the peer's window (it waits apart from the channel's other waiters) is ended by every end
// of the channel or connection, not only by its context or a window update.
TEST(ConnectionThreads, WriterHeldByTheWindowEndsWithEveryEndOfItsChannel) {
  struct Case {
    const char* name;
    std::function<void(Peers&, Channel& ours, Channel& theirs)> end;
  };
  const Case cases[] = {
      {"our close", [](Peers&, Channel& ours, Channel&) { ours.close(); }},
      {"our EOF", [](Peers&, Channel& ours, Channel&) { (void)ours.close_write(); }},
      {"the peer's close", [](Peers&, Channel&, Channel& theirs) { theirs.close(); }},
      {"the connection's end", [](Peers& p, Channel&, Channel&) { p.client->close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Defaults();
    o.client.limits.window = 256 * 1024;
    auto p = Connect(std::move(o));
    ASSERT_TRUE(p.client);
    auto theirs_and_ours = OpenChannel(p, "held");
    auto& theirs = theirs_and_ours.first;
    auto& ours = theirs_and_ours.second;
    ASSERT_TRUE(theirs && ours);
    // The client never reads: the server's write fills the window and waits for more.
    TimedWrite w(ours, Ctx(), Pattern(16 << 20));
    ASSERT_TRUE(w.blocked(300ms));
    auto t0 = Clock::now();
    c.end(p, *ours, *theirs);
    EXPECT_LT(w.returned_after(t0), kGenerous);
    EXPECT_FALSE(w.result.get());
    p.client->close();
    p.server->close();
  }
}

TEST(ConnectionThreads, WritersToAPeerThatStopsReadingEndWithTheirContextsAndCloseStillRuns) {
  struct Case {
    const char* what;
    bool rekey;    // a key exchange the peer never answers holds the writers, not the backlog
    size_t bytes;  // each writer's write
  } cases[] = {
      {"writer backlog full", false, 32 << 20},
      {"key exchange unanswered", true, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { auto [warm, cancel] = WithTimeout(Ctx(), 1h); }  // the process's deadline timer thread, started once
    size_t before = ThreadCount();
    {
      Options o = Defaults();
      o.client.limits.window = 256u << 20;  // the peer's window never runs out: only the transport stalls
      auto gate = std::make_shared<GatedStream::Gate>();
      auto [s, cl] = SocketPair();
      auto p = ConnectOver(std::move(o), FdStream(std::move(s)),
                           std::make_unique<GatedStream>(FdStream(std::move(cl)), gate));
      ASSERT_TRUE(p.client);
      auto [a, a_peer] = OpenChannel(p, "a");
      auto [b, b_peer] = OpenChannel(p, "b");
      ASSERT_TRUE(a && b);
      gate->set(true);  // the client stops reading its socket
      if (c.rekey) {
        ASSERT_TRUE(p.server->rekey());
      }
      auto [actx, cancel_a] = WithCancel(Ctx());
      auto [bctx, cancel_b] = WithCancel(Ctx());
      TimedWrite wa(a_peer, actx, Pattern(c.bytes));
      TimedWrite wb(b_peer, bctx, Pattern(c.bytes));
      ASSERT_TRUE(wa.blocked(500ms));
      ASSERT_TRUE(wb.blocked(0ms));
      // The writer of a ends with its Context.
      auto t0 = Clock::now();
      cancel_a();
      auto took = wa.returned_after(t0);
      auto ra = wa.result.get();
      ASSERT_FALSE(ra);
      EXPECT_TRUE(is(ra.error(), kCanceled)) << ra.error().message();
      EXPECT_LT(took, kGenerous);
      // A request waits for room as data does, and ends with its Context too.
      auto [rctx, rcancel] = WithTimeout(Ctx(), 50ms);
      auto rq = a_peer->request(rctx, "exit-status", false, ExitStatus{0}.Encode());
      ASSERT_FALSE(rq);
      EXPECT_TRUE(is(rq.error(), kDeadlineExceeded)) << rq.error().message();
      // Neither writer holds a lock another call needs: a's EOF and close go through while b still waits,
      // and closing b ends b's write.
      EXPECT_TRUE(a_peer->close_write());
      a_peer->close();
      ASSERT_TRUE(wb.blocked(0ms));
      t0 = Clock::now();
      b_peer->close();
      took = wb.returned_after(t0);
      auto rb = wb.result.get();
      ASSERT_FALSE(rb);
      EXPECT_TRUE(is(rb.error(), kClosed)) << rb.error().message();
      EXPECT_LT(took, kGenerous);
      // Closing the connection toward the stalled peer returns and joins its threads.
      t0 = Clock::now();
      p.server->close();
      EXPECT_LT(Clock::now() - t0, kGenerous);
      EXPECT_TRUE(p.server->closed());
      gate->set(false);
      p.client->close();
    }
    EXPECT_EQ(ThreadCount(), before);
  }
}

// A stream that takes bytes without waiting as a test case says, counting what went which way: everything
// (a peer keeping up), half of each batch (a peer falling behind), or everything while keeping half back
// until the next write (a stream with its own buffer, such as TLS records the socket had no room for).
class WriteNowStream final : public Stream {
 public:
  enum class Takes { all, half, allKeepingHalf };
  struct Tally {
    std::atomic<size_t> writes{0}, taken{0};
  };
  WriteNowStream(std::unique_ptr<Stream> inner, Takes takes, std::shared_ptr<Tally> tally)
      : inner_(std::move(inner)), takes_(takes), tally_(std::move(tally)) {}
  Result<size_t> read(char* buf, size_t n) override { return inner_->read(buf, n); }
  Result<void> write(std::string_view data) override {
    ++tally_->writes;
    if (!kept_.empty()) {
      SSH_CHECK(inner_->write(kept_));
      kept_.clear();
    }
    return inner_->write(data);
  }
  Result<size_t> write_now(std::string_view data) override {
    EXPECT_TRUE(kept_.empty());  // the connection sends what was kept before it asks again
    size_t half = data.size() / 2;
    size_t sent = takes_ == Takes::all ? data.size() : half;
    SSH_CHECK(inner_->write(data.substr(0, sent)));
    if (takes_ == Takes::allKeepingHalf) kept_ = std::string(data.substr(sent));
    size_t took = takes_ == Takes::half ? half : data.size();
    tally_->taken += took;
    return took;
  }
  bool pending() const override { return !kept_.empty(); }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::unique_ptr<Stream> inner_;
  Takes takes_;
  std::shared_ptr<Tally> tally_;
  std::string kept_;  // used by the one writer of the moment
};

TEST(ConnectionThreads, SendersWriteWhatTheStreamTakesAtOnceAndTheWriterTheRestInOrder) {
  struct Case {
    const char* what;
    WriteNowStream::Takes takes;
    bool writerWrites;  // the writer thread has data to write
  } cases[] = {
      {"takes all", WriteNowStream::Takes::all, false},
      {"takes half", WriteNowStream::Takes::half, true},
      {"takes all, keeps half", WriteNowStream::Takes::allKeepingHalf, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tally = std::make_shared<WriteNowStream::Tally>();
    auto [s, cl] = SocketPair();
    auto p = ConnectOver(Defaults(), FdStream(std::move(s)),
                         std::make_unique<WriteNowStream>(FdStream(std::move(cl)), c.takes, tally));
    ASSERT_TRUE(p.client);
    auto ours_and_theirs = OpenChannel(p, "through");
    auto& ours = ours_and_theirs.first;
    auto& theirs = ours_and_theirs.second;
    auto ours2_and_theirs2 = OpenChannel(p, "through2");
    auto& ours2 = ours2_and_theirs2.first;
    auto& theirs2 = ours2_and_theirs2.second;
    ASSERT_TRUE(ours && theirs && ours2 && theirs2);
    std::string data = Pattern(3 << 20);
    // Messages of many sizes, each arriving whole and in order.
    auto send = [&data](std::shared_ptr<Channel> ch, size_t from, size_t to) {
      std::string_view rest = std::string_view(data).substr(from, to - from);
      for (size_t n = 1; !rest.empty(); n = n * 3 % 70001 + 1) {
        size_t k = std::min(n, rest.size());
        if (!ch->write(Ctx(), rest.substr(0, k))) return false;
        rest.remove_prefix(k);
      }
      return true;
    };
    auto got = std::async(std::launch::async, [&] { return ReadAll(*theirs); });
    auto got2 = std::async(std::launch::async, [&] { return ReadAll(*theirs2); });
    // One sender alone: with a stream that takes everything the writer thread writes nothing.
    size_t writesBefore = tally->writes.load();
    EXPECT_TRUE(send(ours, 0, data.size() / 2));
    if (c.writerWrites) {
      EXPECT_GT(tally->writes.load(), writesBefore);
    } else {
      EXPECT_EQ(tally->writes.load(), writesBefore);
    }
    // Two senders at once: one writes while the other queues behind it.
    auto a = std::async(std::launch::async, [&] { return send(ours, data.size() / 2, data.size()); });
    auto b = std::async(std::launch::async, [&] { return send(ours2, 0, data.size()); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(ours->close_write());
    EXPECT_TRUE(ours2->close_write());
    EXPECT_TRUE(got.get() == data);
    EXPECT_TRUE(got2.get() == data);
    EXPECT_GT(tally->taken.load(), 0u);
    p.client->close();
    p.server->close();
  }
}

TEST(ConnectionThreads, CloseJoinsTheReaderAndWriterThreads) {
  enum class End { kClose, kLastHandle, kPeerFirst };
  for (End end : {End::kClose, End::kLastHandle, End::kPeerFirst}) {
    { auto [warm, cancel] = WithTimeout(Ctx(), 1h); }  // the process's deadline timer thread, started once
    size_t before = ThreadCount();
    auto p = Connect();
    ASSERT_TRUE(p.client);
    // A reader and a writer for each side.
    EXPECT_EQ(AwaitThreadCount(before + 4), before + 4);
    auto ch_and_peer = OpenChannel(p, "x");
    auto& ch = ch_and_peer.first;
    auto& peer = ch_and_peer.second;
    ASSERT_TRUE(ch->write(Ctx(), "ping"));
    char b[4];
    ASSERT_TRUE(peer->read(Ctx(), b, sizeof b));
    switch (end) {
      case End::kClose:
        p.server->close();
        p.client->close();
        break;
      case End::kLastHandle:
        p.server.reset();  // the channels still held do not keep the threads
        p.client.reset();
        break;
      case End::kPeerFirst:
        // The client goes; the server's threads end by themselves and close() joins them.
        p.client->close();
        EXPECT_TRUE(is(p.server->wait(Ctx()), kConnectionClosed));
        p.server->close();
        break;
    }
    // Joined: gone from the process at once, not eventually.
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_FALSE(ch->write(Ctx(), "more"));
    EXPECT_FALSE(peer->write(Ctx(), "more"));
    p = Peers{};
  }
}

}  // namespace
}  // namespace vel::ssh
