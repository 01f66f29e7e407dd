// Socket owners against the kernel: real connections on loopback, IPv4 and IPv6.
#include "platform/sockowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/fd.h"

namespace vel::platform {
namespace {

sockaddr_storage Loopback(int family, uint16_t port = 0) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
  }
  return ss;
}

sockaddr_storage Name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len),
            0);
  return ss;
}

uint16_t PortOf(const sockaddr_storage& ss) {
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

// A listener on loopback and one connection to it: the client's socket and the accepted one.
struct Connection {
  Fd listener, client, accepted;
};

Connection Connect(int family) {
  Connection c;
  c.listener = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(family);
  EXPECT_EQ(::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(c.listener.get(), 4), 0);
  auto bound = Name(c.listener.get(), false);
  c.client = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  c.accepted = Fd(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(c.accepted);
  return c;
}

using Lookup = std::function<Result<uid_t>(const sockaddr_storage&, const sockaddr_storage&)>;

struct Way {
  const char* name;
  Lookup lookup;
};

const Way kWays[] = {{"sock_diag", SocketOwnerByDiag}, {"proc", SocketOwnerByProc}, {"either", SocketOwner}};

TEST(SocketOwner, BothEndsOfALoopbackConnectionAreThisUsers) {
  for (int family : {AF_INET, AF_INET6}) {
    Connection c = Connect(family);
    auto client = Name(c.client.get(), false), server = Name(c.accepted.get(), false);
    for (const auto& w : kWays) {
      SCOPED_TRACE(std::string(w.name) + (family == AF_INET ? " IPv4" : " IPv6"));
      auto got = w.lookup(client, server);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, ::geteuid());
      got = w.lookup(server, client);  // the accepted socket's own tuple
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, ::geteuid());
    }
    auto peer = PeerSocketOwner(c.accepted.get());
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, ::geteuid());
  }
}

TEST(SocketOwner, OnlyTheExactFourTupleAnswers) {
  for (int family : {AF_INET, AF_INET6}) {
    Connection c = Connect(family);
    auto client = Name(c.client.get(), false), server = Name(c.accepted.get(), false);
    auto listener = Name(c.listener.get(), false);
    // Another client port; the listener's address with a remote nothing is connected to (the kernel's lookup
    // falls back to the listener); and the other family's loopback.
    const std::pair<sockaddr_storage, sockaddr_storage> misses[] = {
        {Loopback(family, uint16_t(PortOf(client) ^ 1)), server},
        {listener, Loopback(family, uint16_t(PortOf(client) ^ 1))},
        {Loopback(family == AF_INET ? AF_INET6 : AF_INET, PortOf(client)),
         Loopback(family == AF_INET ? AF_INET6 : AF_INET, PortOf(server))},
    };
    for (const auto& w : kWays) {
      for (const auto& [l, r] : misses) {
        SCOPED_TRACE(std::string(w.name) + (family == AF_INET ? " IPv4 " : " IPv6 ") +
                     std::to_string((&l - &misses[0].first) / 2));
        auto got = w.lookup(l, r);
        ASSERT_FALSE(got) << "uid " << *got;
        EXPECT_TRUE(is_errno(got.error(), ENOENT)) << got.error().message();
      }
    }
  }
}

TEST(SocketOwner, AClientEndInTimeWaitHasNoOwner) {
  // The kernel lists a socket in TIME-WAIT with uid 0: read as an owner, it would be root's.
  for (int family : {AF_INET, AF_INET6}) {
    Connection c = Connect(family);
    auto client = Name(c.client.get(), false), server = Name(c.accepted.get(), false);
    c.client.reset();  // the client closes first, so its end is the one that waits
    char b;
    ASSERT_EQ(::read(c.accepted.get(), &b, 1), 0);
    c.accepted.reset();
    for (const auto& w : kWays) {
      SCOPED_TRACE(std::string(w.name) + (family == AF_INET ? " IPv4" : " IPv6"));
      // Until the server's FIN has been processed the client's end is in FIN-WAIT-2, still this user's.
      Result<uid_t> got = w.lookup(client, server);
      for (int i = 0; i < 1000 && got && *got == ::geteuid(); ++i) {
        ::usleep(10000);
        got = w.lookup(client, server);
      }
      ASSERT_FALSE(got) << "uid " << *got;
      EXPECT_TRUE(is_errno(got.error(), ENOENT)) << got.error().message();
    }
  }
}

TEST(SocketOwner, AnIPv6SocketsIPv4ConnectionIsFoundUnderItsMappedAddress) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(AF_INET);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  uint16_t port = PortOf(Name(listener.get(), false));
  Fd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0;
  ::setsockopt(client.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  auto peer = Name(accepted.get(), true), self = Name(accepted.get(), false);
  ASSERT_EQ(peer.ss_family, AF_INET);
  for (const auto& w : kWays) {
    SCOPED_TRACE(w.name);
    auto got = w.lookup(peer, self);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, ::geteuid());
  }
}

// Many sockets looked up at once answer what each alone answers: this user's and (as root) another
// account's connections, IPv4 and IPv6, an IPv6 socket's IPv4 connection, and a socket that is no
// connection. Through sock_diag, and through the tables read once for all.
TEST(SocketOwner, ManyAtOnceAnswerAsEachAlone) {
  std::vector<Connection> conns;
  std::vector<uid_t> want;
  const bool root = ::geteuid() == 0;
  for (int family : {AF_INET, AF_INET6}) {
    for (int i = 0; i < 3; ++i) {
      const uid_t as = root && i == 1 ? 65534 : ::geteuid();
      const uid_t own = root ? uid_t(::setfsuid(as)) : 0;  // sockets made now belong to `as`
      conns.push_back(Connect(family));
      if (root) ::setfsuid(own);
      want.push_back(as);
    }
  }
  // An IPv6 client of an IPv4 listener.
  Connection mapped;
  mapped.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = Loopback(AF_INET);
  ASSERT_EQ(::bind(mapped.listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(mapped.listener.get(), 4), 0);
  mapped.client = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0;
  ::setsockopt(mapped.client.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(PortOf(Name(mapped.listener.get(), false)));
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(mapped.client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  mapped.accepted = Fd(::accept4(mapped.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(mapped.accepted);
  conns.push_back(std::move(mapped));
  want.push_back(::geteuid());

  std::vector<int> fds;
  for (const auto& c : conns) fds.push_back(c.accepted.get());
  fds.push_back(conns[0].listener.get());  // no peer
  using Many = std::function<std::vector<Result<uid_t>>(std::span<const int>)>;
  const std::pair<const char*, Many> ways[] = {{"either", PeerSocketOwners},
                                               {"proc", PeerSocketOwnersByProc}};
  for (const auto& [name, many] : ways) {
    SCOPED_TRACE(name);
    auto got = many(fds);
    ASSERT_EQ(got.size(), fds.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(got[i]) << i << ": " << got[i].error().message();
      EXPECT_EQ(*got[i], want[i]) << i;
      auto alone = PeerSocketOwner(fds[i]);
      ASSERT_TRUE(alone);
      EXPECT_EQ(*alone, *got[i]) << i;
    }
    EXPECT_FALSE(got.back());
  }
}

// Another account's connection is named as that account's. Needs root, to connect as someone else.
TEST(SocketOwner, AnotherAccountsConnectionIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kOther = 65534;
  for (int family : {AF_INET, AF_INET6}) {
    Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto at = Loopback(family);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    auto bound = Name(listener.get(), false);
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    Fd hold_r(hold[0]), hold_w(hold[1]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: only system calls from here. It keeps its connection until the parent closes the pipe.
      hold_w.reset();
      if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
      int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) ::_exit(3);
      char b;
      (void)::read(hold_r.get(), &b, 1);
      ::_exit(0);
    }
    hold_r.reset();
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto peer = Name(accepted.get(), true), self = Name(accepted.get(), false);
    for (const auto& w : kWays) {
      SCOPED_TRACE(w.name);
      auto got = w.lookup(peer, self);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, kOther);
    }
    hold_w.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace vel::platform
