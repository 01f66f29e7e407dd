// The control socket's connections: how many are served at once, and their end with the daemon's.
#include "daemon/control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

Fd connectTo(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

// What arrives on fd within `ms` milliseconds, up to its end or a line feed.
std::string readLine(int fd, int ms) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0 || ::read(fd, &c, 1) != 1) break;
    out += c;
  }
  return out;
}

TEST(ControlSocket, ConnectionsBeyondTheCapWaitInTheBacklogAndAllEndWithTheContext) {
  vel::testing::ScratchDir dir("/tmp/vctl-XXXXXX");
  ASSERT_FALSE(dir.path.empty());
  DaemonTimes times;
  times.controlConns = 2;
  Identity id{"https://cloud.example", "dev_1", "prn_1", crypto::Ed25519Key::Generate(), dir.path, {}, {}};
  auto d = std::make_shared<Daemon>(id, State{dir.path, Fd()}, State{dir.path, Fd()},
                                    Core("/bin/false", {}, dir.path), dir.path, "u", times);
  auto listener = d->listenProxy();
  ASSERT_TRUE(listener) << listener.error().message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread serving([&, ctx = ctx] { d->serveProxy(ctx, listener->get()); });

  std::string path = dir / std::string(kSocketFile);
  Fd first = connectTo(path), second = connectTo(path), third = connectTo(path);
  ASSERT_TRUE(first && second && third);
  const std::string request = "github {}\n";
  // A daemon whose tasks have not started cannot ask the cloud.
  const std::string reply =
      "{\"error\":{\"code\":\"cloud_unavailable\",\"message\":\"the daemon has not started\"}}\n";
  ASSERT_EQ(::write(third.get(), request.data(), request.size()), ssize_t(request.size()));
  EXPECT_EQ(readLine(third.get(), 300), "");  // two silent connections hold both places

  first.reset();  // one place frees: the third is accepted and answered
  EXPECT_EQ(readLine(third.get(), 10000), reply);

  cancel();
  serving.join();  // returns only after the connections it served have ended
  EXPECT_EQ(readLine(second.get(), 10000), "");
  char c;
  EXPECT_EQ(::read(second.get(), &c, 1), 0);  // closed by the daemon, not left open
}

// The desktop app connects without blocking, so a burst of its connections must find room in the listen
// backlog even while nothing accepts: a full backlog refuses such a connect at once.
TEST(ControlSocket, ABurstOfNonBlockingConnectsWaitsInTheBacklog) {
  vel::testing::ScratchDir dir("/tmp/vctl-XXXXXX");
  ASSERT_FALSE(dir.path.empty());
  auto listener = Control::Listen(dir / std::string(kSocketFile));
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string path = dir / std::string(kSocketFile);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // The kernel caps every backlog at net.core.somaxconn (4096 by default).
  size_t burst = 256;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    unsigned long cap = 0;
    if (std::fscanf(f, "%lu", &cap) == 1 && cap < burst) burst = cap;
    std::fclose(f);
  }
  std::vector<Fd> conns;
  int refused = 0;
  for (size_t i = 0; i < burst; ++i) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ++refused;
      continue;
    }
    conns.push_back(std::move(fd));
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(conns.size(), burst);
}

// A daemon whose tasks have not started, serving its control socket until destroyed.
class Served {
 public:
  explicit Served(const DaemonTimes& times) : dir_("/tmp/vctl-XXXXXX") {
    Identity id{"https://cloud.example", "dev_1", "prn_1", crypto::Ed25519Key::Generate(), dir_.path, {}, {}};
    d_ = std::make_shared<Daemon>(id, State{dir_.path, Fd()}, State{dir_.path, Fd()},
                                  Core("/bin/false", {}, dir_.path), dir_.path, "u", times);
    if (auto l = d_->listenProxy()) listener_ = std::move(*l);
    if (listener_) serving_ = std::thread([this, ctx = ctx_.first] { d_->serveProxy(ctx, listener_.get()); });
  }
  ~Served() {
    ctx_.second();
    if (serving_.joinable()) serving_.join();
  }
  bool ok() const { return listener_.valid(); }
  // A new connection that has sent `request`.
  Fd send(const std::string& request) {
    Fd fd = connectTo(dir_ / std::string(kSocketFile));
    if (fd && ::write(fd.get(), request.data(), request.size()) != ssize_t(request.size())) return Fd();
    return fd;
  }

 private:
  vel::testing::ScratchDir dir_;
  std::shared_ptr<Daemon> d_;
  Fd listener_;
  std::pair<Context, Canceler> ctx_ = WithCancel(Context::Background());
  std::thread serving_;
};

// The counting of watches, and short requests served beside many watches and dials, are shown with real
// daemons (testkit's test_control_places.py); a daemon whose tasks have not started has no view to watch.
TEST(ControlSocket, ADialBeyondItsLimitIsRefusedWithALineAndGivesTheLinePlaceBack) {
  DaemonTimes times;
  times.controlConns = 1;
  times.controlDials = 0;
  Served s(times);
  ASSERT_TRUE(s.ok());
  // Each refusal ends its connection and frees the one place, so the next request is served.
  for (int i = 0; i < 2; ++i) {
    Fd dial = s.send("dial mac.vel\n");
    EXPECT_EQ(
        readLine(dial.get(), 10000),
        "error this computer already has 0 open connections to other machines; close one and try again\n");
  }
  Fd github = s.send("github {}\n");
  EXPECT_EQ(readLine(github.get(), 10000),
            "{\"error\":{\"code\":\"cloud_unavailable\",\"message\":\"the daemon has not started\"}}\n");
}

// Runs in a forked child, where this is the only thread: SIGTERM ends the context, the watcher is joined on
// destruction, and the process goes on to exit normally instead of being killed by the signal.
TEST(SignalContextDeathTest, TermEndsTheContextAndTheWatcherIsJoined) {
  EXPECT_EXIT(
      {
        bool ended = false;
        {
          SignalContext signals;
          ::kill(::getpid(), SIGTERM);
          ended = signals.context().wait_for(std::chrono::seconds(10));
        }
        std::_Exit(ended ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalContextDeathTest, DestroyedWithoutASignal) {
  EXPECT_EXIT(
      {
        bool ended = true;
        {
          SignalContext signals;
          ended = signals.context().done();
        }
        std::_Exit(ended ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vel::daemon
