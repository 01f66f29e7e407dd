#include "daemon/proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The daemon's side of a dial: takes the "dial" line, answers `answer`, takes the app's preface line.
void AnswerDial(int c, std::string_view answer) {
  auto line = [&] {
    char ch = 0;
    while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') {
    }
  };
  line();
  (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  line();
}

// Standard input and output of the relay: pipes ([0] reads, [1] writes) or sockets.
struct Io {
  Fd inRead, inWrite, outRead, outWrite;
};

Io MakeIo(bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  } else {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
  }
  return {Fd(in[0]), Fd(in[1]), Fd(out[0]), Fd(out[1])};
}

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

// Bytes go through unchanged both ways, whether standard input and output are pipes (moved in the kernel) or
// a socket (copied).
TEST(Proxy, TheRelayCarriesEveryByteBothWays) {
  for (bool pipes : {true, false}) {
    SCOPED_TRACE(pipes ? "pipes" : "socket");
    Listener l;
    // The daemon: answers the dial with "ok" and a first byte of the stream, then echoes until input ends.
    std::thread daemon([&] {
      Fd c(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      AnswerDial(c.get(), "ok\n<");
      std::vector<char> buf(64 << 10);
      for (;;) {
        ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(c.get(), buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
          if (w <= 0) return;
          off += w;
        }
      }
    });
    // The relay reads standard input from inRead and writes to outWrite.
    auto [inRead, inWrite, outRead, outWrite] = MakeIo(pipes);
    std::string sent(4 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 131 + i / 4093);
    std::thread writer([&] {
      for (size_t off = 0; off < sent.size();) {
        ssize_t w = ::write(inWrite.get(), sent.data() + off, std::min<size_t>(sent.size() - off, 100000));
        if (w <= 0) break;
        off += size_t(w);
      }
      if (pipes) {
        inWrite.reset();
      } else {
        ::shutdown(inWrite.get(), SHUT_WR);
      }
    });
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(outRead.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    });
    auto r = Proxy(Context::Background(), l.dir.path, "b.vel", inRead.get(), outWrite.get(),
                   ProxyOptions{.app = [] { return std::string("Terminal"); }});
    EXPECT_TRUE(r) << r.error().message();
    if (pipes) {
      outWrite.reset();
    } else {
      ::shutdown(outWrite.get(), SHUT_WR);
    }
    writer.join();
    reader.join();
    daemon.join();
    EXPECT_EQ(got.size(), sent.size() + 1);
    EXPECT_TRUE(got == "<" + sent);
  }
}

// ssh ends and closes its side of our standard output while the peer still sends: the relay ends there as a
// relay whose stream ended, with no error for the person to read, whether standard output is a pipe or a
// socket.
TEST(Proxy, AReaderThatHasGoneEndsTheRelayQuietly) {
  ::signal(SIGPIPE, SIG_IGN);  // as vel runs
  for (bool pipes : {true, false}) {
    SCOPED_TRACE(pipes ? "pipes" : "socket");
    Listener l;
    auto [inRead, inWrite, outRead, outWrite] = MakeIo(pipes);
    // The daemon: answers the dial, and once the reader has gone, sends until the relay stops taking bytes.
    std::thread daemon([&] {
      Fd c(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      AnswerDial(c.get(), "ok\n");
      outRead.reset();
      std::string chunk(4096, 'x');
      while (::send(c.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    auto r = Proxy(Context::Background(), l.dir.path, "b.vel", inRead.get(), outWrite.get(),
                   ProxyOptions{.app = [] { return std::string("Terminal"); }});
    EXPECT_TRUE(r) << r.error().message();
    inWrite.reset();
    daemon.join();
  }
}

}  // namespace
}  // namespace vel::daemon
