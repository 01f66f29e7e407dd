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
#include "lib/base/fd.h"
#include "lib/crypto/ed25519.h"
#include "lib/ssh/channel.h"
#include "lib/ssh/connection.h"
#include "lib/ssh/stream.h"

namespace vel::daemon {
namespace {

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
