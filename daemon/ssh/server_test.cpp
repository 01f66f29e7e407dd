#include "daemon/ssh/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/ssh/signals.h"
#include "daemon/ssh/splice.h"
#include "daemon/testing/fakecloud_testutil.h"
#include "daemon/testing/stubs_testutil.h"
#include "lib/base/fd.h"
#include "lib/crypto/ed25519.h"
#include "lib/ssh/channel.h"
#include "lib/ssh/connection.h"
#include "lib/ssh/stream.h"

namespace vel::daemon {
namespace {

using tj::Json;

// A lease that admits the node key `source` and names `hosts` machines to reach.
Json leaseFor(const std::string& revision, const std::string& source, int hosts) {
  Json h = Json::array();
  for (int i = 0; i < hosts; ++i) {
    std::string n = std::to_string(i);
    h.push_back({{"device_id", "host" + n},
                 {"node_key", "nodekey:" + std::string(64 - n.size(), '0') + n},
                 {"key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + n},
                 {"user", "person"},
                 {"aliases", Json::array({"machine-" + n})}});
  }
  Json src = {{"device_id", "devA"},    {"node_key", source}, {"grant_revision", 1},
              {"allow", Json::array()}, {"limit", ""},        {"home", ""}};
  return {{"epoch", 1},
          {"revision", revision},
          {"target",
           {{"grant_id", "g1"},
            {"grant_revision", 1},
            {"policy", {{"revision", 1}, {"mode", "full_access"}}},
            {"rules", nullptr}}},
          {"sources", Json::array({src})},
          {"hosts", h},
          {"account", {{"provider", "github"}, {"login", "person"}}},
          {"devices", Json::array()},
          {"approval", nullptr}};
}

// A device that applies every lease the cloud session hands over to the enforcer, as the daemon does.
class ApplyingDevice : public testing::NullDevice {
 public:
  void Apply(const std::shared_ptr<const Lease>& lease) override { enforcer->Apply(lease); }
  Enforcer* enforcer = nullptr;
};

// Every admission holds the one lease the authority received, not a copy of it, so a session costs the same
// under a lease of a thousand hosts as under a lease of one; a new lease replaces it for later admissions,
// while an earlier admission keeps the lease it was made under.
TEST(Admission, SharesTheAuthoritysLeaseUntilANewOneReplacesIt) {
  testing::FakeCloud cloud;
  ASSERT_FALSE(cloud.origin().empty());
  auto key = *crypto::Ed25519Key::FromSeed(std::string(32, 7));
  cloud.addDevice("dev1", key.PublicKey());
  ApplyingDevice device;
  testing::NullLog log;
  Authority auth(DeviceKey{cloud.origin(), "dev1", key}, device, log, *CloudTransport(), {});
  std::mutex mu;
  Enforcer enforcer(
      mu, auth, [] { return Result<void>(); }, nullptr);
  device.enforcer = &enforcer;
  const std::string peer = "nodekey:" + std::string(64, 'a');
  cloud.control("dev1", {{"lease", leaseFor("r1", peer, 1000)}});
  testing::SessionThread session;
  session.start(auth);
  ASSERT_EQ(cloud.waitFrames("dev1", "applied", 1).size(), 1u);

  SSHDeps deps;
  deps.mu = &mu;
  deps.enforcer = &enforcer;
  deps.user = "person";
  auto server = std::make_shared<SSHServer>(deps);
  auto first = server->admit(peer);
  ASSERT_TRUE(first) << first.error().message();
  auto current = auth.Current();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(first->lease.get(), current.get());
  EXPECT_EQ(enforcer.applied().get(), current.get());  // lease application keeps the same one
  EXPECT_EQ(first->lease->Hosts.size(), 1000u);
  auto second = server->admit(peer);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->lease.get(), current.get());
  EXPECT_EQ(second->source.NodeKey, peer);

  // The same lease sent again (the person's devices beside it changed, so that its arrival shows in the view)
  // stays the one object.
  Json again = leaseFor("r1", peer, 1000);
  again["devices"] = Json::array({{{"device_id", "dev2"},
                                   {"name", "Other"},
                                   {"mode", nullptr},
                                   {"alias", "other"},
                                   {"state", "online"},
                                   {"last_seen_at", 100},
                                   {"core_version", "1.0"}}});
  cloud.json("POST", "/_test/control/dev1?changed=1", {{"lease", again}});
  {
    auto [wctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    for (;;) {
      auto [view, gen] = auth.View();
      if (view.find("\"dev2\"") != std::string::npos || wctx.done()) break;
      auth.WaitView(wctx, gen);
    }
    ASSERT_NE(auth.View().first.find("\"dev2\""), std::string::npos);
  }
  EXPECT_EQ(auth.Current().get(), current.get());
  auto again1 = server->admit(peer);
  ASSERT_TRUE(again1) << again1.error().message();
  EXPECT_EQ(again1->lease.get(), current.get());

  cloud.json("POST", "/_test/control/dev1?changed=1", {{"lease", leaseFor("r2", peer, 1)}});
  ASSERT_EQ(cloud.waitFrames("dev1", "applied", 2).size(), 2u);
  auto third = server->admit(peer);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->lease->Revision, "r2");
  EXPECT_EQ(third->lease.get(), auth.Current().get());
  EXPECT_EQ(enforcer.applied().get(), third->lease.get());
  EXPECT_NE(third->lease.get(), first->lease.get());
  // The earlier admissions still hold the lease they were admitted under, unchanged.
  EXPECT_EQ(first->lease->Revision, "r1");
  EXPECT_EQ(first->lease->Hosts.size(), 1000u);
  EXPECT_EQ(second->lease.get(), current.get());
  session.stop();
}

TEST(SSHConnection, AddressesAndPortsInPlainForm) {
  struct Case {
    std::string remote, local, want;
  };
  const Case cases[] = {
      {"127.100.3.2:51000", "127.100.3.1:22", "127.100.3.2 51000 127.100.3.1 22"},
      {"[::ffff:10.0.0.1]:5", "[fd7a::1%eth0]:22", "10.0.0.1 5 fd7a::1 22"},
      {"[FD7A:0::2]:65535", "[::1]:22", "fd7a::2 65535 ::1 22"},
  };
  for (const auto& c : cases) {
    auto r = sshConnection(c.remote, c.local);
    ASSERT_TRUE(r) << c.remote << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  for (std::string bad : {"127.0.0.1", "host:22", "::1:22", "[::1]22", "127.0.0.1:99999", "127.0.0.1:x"}) {
    EXPECT_FALSE(sshConnection(bad, "127.0.0.1:22")) << bad;
    EXPECT_FALSE(sshConnection("127.0.0.1:22", bad)) << bad;
  }
}

int waitStatusOf(void (*child)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGSEGV, SIG_DFL);
    ::signal(SIGBUS, SIG_DFL);
    child();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Signals, RequestNamesAndExitReports) {
  EXPECT_EQ(requestSignal("USR1"), SIGUSR1);
  EXPECT_EQ(requestSignal("USR2"), SIGUSR2);
  EXPECT_EQ(requestSignal("TERM"), SIGTERM);
  for (std::string refused : {"KILL", "STOP", "SEGV", "WINCH", "SIGTERM", "term", ""}) {
    EXPECT_FALSE(requestSignal(refused)) << refused;
  }
  EXPECT_EQ(exitSignalName(SIGKILL), "KILL");
  EXPECT_EQ(exitSignalName(SIGPIPE), "PIPE");
  EXPECT_FALSE(exitSignalName(SIGBUS));
  EXPECT_FALSE(exitSignalName(SIGWINCH));

  ProcessEnd exit3 = processEnd(waitStatusOf([] { ::_exit(3); }));
  EXPECT_FALSE(exit3.signal);
  EXPECT_EQ(exit3.exit, 3);
  ProcessEnd segv = processEnd(waitStatusOf([] { ::raise(SIGSEGV); }));
  EXPECT_EQ(segv.signal, "SEGV");
  ProcessEnd bus = processEnd(waitStatusOf([] { ::raise(SIGBUS); }));
  EXPECT_FALSE(bus.signal);
  EXPECT_EQ(bus.exit, 128 + 7);
  ProcessEnd term = processEnd(waitStatusOf([] { ::raise(SIGTERM); }));
  EXPECT_EQ(term.signal, "TERM");
  EXPECT_FALSE(term.coreDumped);
}

struct Pair {
  Fd a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return out;
    out.append(buf, static_cast<size_t>(k));
  }
}

TEST(Splice, EndOfInputHalfClosesAndTheOtherDirectionFlowsOn) {
  Pair client, peer;  // client.a <-> [splice] <-> peer.a
  auto a = socketStream(client.b.get());
  auto b = socketStream(peer.b.get());
  std::thread relay([&] { splice(Context::Background(), *a, *b, Duration::zero()); });
  ASSERT_EQ(::send(client.a.get(), "up", 2, 0), 2);
  ::shutdown(client.a.get(), SHUT_WR);
  EXPECT_EQ(readAll(peer.a.get()), "up");  // the peer sees its end of input ...
  std::string late(100000, 'x');
  std::thread writer([&] {
    ::send(peer.a.get(), late.data(), late.size(), MSG_NOSIGNAL);
    ::shutdown(peer.a.get(), SHUT_WR);
  });
  EXPECT_EQ(readAll(client.a.get()), late);  // ... and still answers in full
  writer.join();
  relay.join();
}

TEST(Splice, LingerClosesBothAfterTheFirstStreamEnds) {
  Pair client, peer;
  auto a = socketStream(client.b.get());
  auto b = socketStream(peer.b.get());
  auto start = std::chrono::steady_clock::now();
  std::thread relay([&] { splice(Context::Background(), *a, *b, std::chrono::milliseconds(200)); });
  ::shutdown(client.a.get(), SHUT_WR);
  EXPECT_EQ(readAll(client.a.get()), "");  // the peer never ends; the linger does
  relay.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(Splice, TheContextsEndClosesBoth) {
  Pair client, peer;
  auto a = socketStream(client.b.get());
  auto b = socketStream(peer.b.get());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread relay([&, ctx = ctx] { splice(ctx, *a, *b, Duration::zero()); });
  ASSERT_EQ(::send(client.a.get(), "x", 1, 0), 1);
  char c;
  ASSERT_EQ(::recv(peer.a.get(), &c, 1, 0), 1);
  cancel();
  relay.join();
  EXPECT_EQ(readAll(client.a.get()), "");
  EXPECT_EQ(readAll(peer.a.get()), "");
}

// A forwarded channel whose peer closes it ends the relay, though the program on the other side never
// answers nor ends: nothing it could send would reach anyone, and the relay's thread, socket and slot would
// stay taken for as long as it keeps silent. Whether the peer sent its end of input first or not.
TEST(Splice, AChannelItsPeerClosedEndsTheRelayWhileTheProgramStaysSilent) {
  static const crypto::Ed25519Key key = crypto::Ed25519Key::Generate();
  for (bool eofFirst : {false, true}) {
    SCOPED_TRACE(eofFirst ? "end of input, then close" : "close alone");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ssh::ServerConfig sc;
    sc.host_key = key;
    sc.authenticate = [](const ssh::AuthRequest&) { return ssh::AuthDecision{true, ""}; };
    ssh::ClientConfig cc;
    cc.user = "u";
    cc.verify_host_key = [](std::string_view) -> Result<void> { return {}; };
    Result<std::shared_ptr<ssh::Connection>> server = fail("not run");
    std::thread hs(
        [&] { server = ssh::ServerHandshake(Context::Background(), ssh::FdStream(Fd(sv[0])), sc); });
    auto client = ssh::ClientHandshake(Context::Background(), ssh::FdStream(Fd(sv[1])), cc);
    hs.join();
    ASSERT_TRUE(server && client);

    Pair program;  // program.a is the silent program's end; the relay holds program.b
    std::atomic<bool> relayed{false};
    std::thread relay([&] {
      auto nc = (*server)->accept(Context::Background());
      ASSERT_TRUE(nc);
      auto ch = nc->accept();
      ASSERT_TRUE(ch);
      auto chs = channelStream(*ch);
      auto sock = socketStream(program.b.get());
      splice(Context::Background(), *chs, *sock, Duration::zero());
      relayed = true;
    });
    auto ch = (*client)->open(Context::Background(), "direct-tcpip", "");
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->write(Context::Background(), "GET / HTTP/1.1\r\n"));
    char buf[64];
    ASSERT_EQ(::recv(program.a.get(), buf, 16, MSG_WAITALL), 16);  // the request reached the program
    if (eofFirst) {
      ASSERT_TRUE((*ch)->close_write());
      ASSERT_EQ(::recv(program.a.get(), buf, sizeof buf, 0), 0);  // its end of input passed on
    }
    (*ch)->close();
    // The relay ends the program's connection (bounded, so that a relay that never does fails the case).
    pollfd p{program.a.get(), POLLIN, 0};
    bool ended = ::poll(&p, 1, 30000) == 1 && ::recv(program.a.get(), buf, sizeof buf, 0) == 0;
    EXPECT_TRUE(ended) << "the relay kept the silent program's connection";
    if (!ended) ::shutdown(program.b.get(), SHUT_RDWR);
    relay.join();
    EXPECT_TRUE(relayed);
    (*client)->close();
    (*server)->close();
  }
}

}  // namespace
}  // namespace vel::daemon
