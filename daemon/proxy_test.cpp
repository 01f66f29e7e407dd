#include "daemon/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

// A listening daemon.sock in a scratch directory.
struct Listener {
  vel::testing::ScratchDir dir{"/tmp/vpx-XXXXXX"};
  Fd fd;
  Listener() {
    std::string path = dir / "daemon.sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
};

// The exchange deadline: a daemon that accepts and never answers is no answer once it passes.
TEST(Proxy, NoAnswerWithinTheExchangeDeadline) {
  Listener l;
  int io[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io), 0);
  Fd a(io[0]), b(io[1]);
  auto start = Clock::now();
  auto r = Proxy(Context::Background(), l.dir.path, "b.vel", a.get(), a.get(),
                 ProxyOptions{.exchange = 300ms, .app = [] { return std::string("Terminal"); }});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kProxyNoAnswer);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// The caller's context ends a relay that neither side ends.
TEST(Proxy, TheCallersContextEndsTheRelay) {
  Listener l;
  std::thread daemon([&] {
    Fd c(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[64];
    (void)::recv(c.get(), buf, sizeof buf, 0);
    (void)::send(c.get(), "ok\n", 3, MSG_NOSIGNAL);
    std::this_thread::sleep_for(1s);
  });
  int io[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io), 0);
  Fd a(io[0]), b(io[1]);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = Clock::now();
  auto r = Proxy(ctx, l.dir.path, "b.vel", a.get(), a.get(),
                 ProxyOptions{.app = [] { return std::string("Terminal"); }});
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded)) << r.error().message();
  cancel();
  daemon.join();
}

}  // namespace
}  // namespace vel::daemon
