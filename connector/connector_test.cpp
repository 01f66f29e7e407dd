#include "connector/connector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/scratch_testutil.h"

namespace vel::connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection whose far end the test holds.
class FakeConn : public tailnet::Conn {
 public:
  FakeConn(Fd mine, std::string remote) : fd_(std::move(mine)), remote_(std::move(remote)) {}
  int fd() const override { return fd_.get(); }
  std::string LocalAddr() const override { return "127.100.0.1:22"; }
  std::string RemoteAddr() const override { return remote_; }
  // Only shuts the socket down; the descriptor stays owned by fd_, and the shutdown is what the
  // far end reads as EOF, so repeated closes are harmless here.
  Result<void> Close() override {
    ::shutdown(fd_.get(), SHUT_RDWR);
    return {};
  }

 private:
  Fd fd_;
  std::string remote_;
};

// A pair: the Conn for the node and the far end for the test, which sees EOF once the node closes.
std::pair<std::unique_ptr<tailnet::Conn>, Fd> MakePair(std::string remote) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // sv[0] goes to the node inside a FakeConn; sv[1] is returned to the test as the far end.
  return {std::make_unique<FakeConn>(Fd(sv[0]), std::move(remote)), Fd(sv[1])};
}

bool ClosedByNode(const Fd& far) {
  char c;
  // Non-blocking, so an open idle socket gives -1 (EAGAIN) and reads false; only EOF gives 0. A
  // waiting byte is consumed and also reads false.
  return ::recv(far.get(), &c, 1, MSG_DONTWAIT) == 0;
}

struct FakeNet;

class FakeListener : public tailnet::Listener {
 public:
  explicit FakeListener(FakeNet* net) : net_(net) {}
  Result<std::unique_ptr<tailnet::Conn>> Accept(const Context& ctx) override;
  std::string Addr() const override { return "127.100.0.1:22"; }
  Result<void> Close() override;

 private:
  // Stays valid after the node is gone because a Listener's core keeps the server that owns
  // FakeNet alive.
  FakeNet* net_;
};

// The network as the test arranges it: peers by address, queued incoming connections, a change stream.
struct FakeNet : tailnet::Server {
  // Guards peers, incoming, notes, stream_error, listener_closed, dialled and far_ends; cv wakes
  // both Accept and the watch loop.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, tailnet::Peer> peers;  // by address
  std::deque<std::unique_ptr<tailnet::Conn>> incoming;
  std::deque<tailnet::Notify> notes;
  std::optional<Error> stream_error;
  bool listener_closed = false;
  // Counts every WhoIs, including track's second lookup, so one Dial makes two lookups: the first
  // is Dial's check and the second is track's.
  std::atomic<int> lookups{0};
  // Called before mu is taken, so it may call addPeer without deadlocking.
  std::function<void(int)> on_lookup;  // runs before each lookup answers
  std::vector<std::string> dialled;
  // In dial order, so far_ends[0] belongs to the first Dial of a test.
  std::vector<Fd> far_ends;
  bool closed = false;

  void addPeer(const std::string& addr, const std::string& id, const std::string& key) {
    std::lock_guard lk(mu);
    // Replaces any peer already at that address, which is how a test makes another node answer at
    // B's address.
    peers[addr] = tailnet::Peer{id, key, "vel", {addr}};
  }
  Fd connect(const std::string& remote) {
    auto [c, far] = MakePair(remote);
    std::lock_guard lk(mu);
    incoming.push_back(std::move(c));
    cv.notify_all();
    return std::move(far);
  }

  Result<std::unique_ptr<tailnet::Listener>> Listen(uint16_t) override {
    return std::unique_ptr<tailnet::Listener>(new FakeListener(this));
  }
  // Succeeds for any address, so a refused dial can only come from the node's own checks; dialled
  // records what reached the server.
  Result<std::unique_ptr<tailnet::Conn>> Dial(const Context&, std::string_view addrport) override {
    auto [c, far] = MakePair(std::string(addrport));
    std::lock_guard lk(mu);
    dialled.emplace_back(addrport);
    far_ends.push_back(std::move(far));
    return std::move(c);
  }
  Result<tailnet::Peer> WhoIs(const Context&, std::string_view addr) override {
    int n = ++lookups;
    if (on_lookup) on_lookup(n);
    std::string ip(addr.substr(0, addr.rfind(':')));
    std::lock_guard lk(mu);
    auto it = peers.find(ip);
    if (it == peers.end()) return fail("no peer has address " + std::string(addr));
    return it->second;
  }
  Result<tailnet::Status> GetStatus(const Context&) override { return tailnet::Status{"Running", {}, {}}; }
  Result<tailnet::WatchFunc> WatchRemovals(const Context& ctx,
                                           std::function<void(const tailnet::Notify&)> cb) override {
    return tailnet::WatchFunc([this, ctx, cb]() -> Result<void> {
      auto wake = ctx.wake_on_done(mu, cv);
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return ctx.done() || !notes.empty() || stream_error; });
        // Cancellation wins over pending notes and the broken stream, so closing the node ends the
        // watch without an error.
        if (ctx.done()) return {};
        if (!notes.empty()) {
          auto n = notes.front();
          notes.pop_front();
          // Unlocked around the callback because it runs Revalidate, whose WhoIs calls take mu.
          lk.unlock();
          cb(n);
          lk.lock();
          continue;
        }
        // Only stream_error is left here; wrapping it under kWatchEnded yields the line the
        // broken-stream test expects in the log.
        return fail(Error::Wrap(std::string(tailnet::kWatchEnded) + ": ", *stream_error));
      }
    });
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  void notify(tailnet::Notify n) {
    std::lock_guard lk(mu);
    notes.push_back(std::move(n));
    cv.notify_all();
  }
  void breakStream(Error e) {
    std::lock_guard lk(mu);
    stream_error = std::move(e);
    cv.notify_all();
  }
};

Result<std::unique_ptr<tailnet::Conn>> FakeListener::Accept(const Context& ctx) {
  auto wake = ctx.wake_on_done(net_->mu, net_->cv);
  std::unique_lock lk(net_->mu);
  net_->cv.wait(lk, [&] { return ctx.done() || !net_->incoming.empty() || net_->listener_closed; });
  // Queued connections are handed out even after Close; only an empty queue reports kClosed, and
  // anything else is the context's error.
  if (!net_->incoming.empty()) {
    auto c = std::move(net_->incoming.front());
    net_->incoming.pop_front();
    return c;
  }
  if (net_->listener_closed) return fail(Error::Of(kClosed));
  return fail(ContextError(ctx));
}

Result<void> FakeListener::Close() {
  std::lock_guard lk(net_->mu);
  net_->listener_closed = true;
  net_->cv.notify_all();
  return {};
}

struct Allowed {
  std::mutex mu;
  std::set<std::string> keys;
  void set(std::set<std::string> k) {
    std::lock_guard lk(mu);
    keys = std::move(k);
  }
  // Reads keys under a lock because the predicate runs on the watch thread as well as the test
  // thread.
  bool operator()(const tailnet::Peer& p) {
    std::lock_guard lk(mu);
    return keys.contains(p.NodeKey);
  }
};

struct Fixture : ::testing::Test {
  FakeNet* net = nullptr;
  std::shared_ptr<Allowed> allowed = std::make_shared<Allowed>();
  std::mutex log_mu;
  std::vector<std::string> logs;
  std::unique_ptr<Node> node;

  void SetUp() override {
    auto n = std::make_unique<FakeNet>();
    net = n.get();
    net->addPeer("127.100.0.2", "nA", "nodekey:a");
    net->addPeer("127.100.0.3", "nB", "nodekey:b");
    auto r = Node::StartWith(
        std::move(n),
        [this](std::string_view, std::string_view line) {
          std::lock_guard lk(log_mu);
          logs.emplace_back(line);
        },
        [a = allowed](const tailnet::Peer& p) { return (*a)(p); });
    ASSERT_TRUE(r);
    node = std::move(*r);
  }
  void TearDown() override {
    // Safe after a test already closed the node, since Close returns at once when closed_ is set.
    if (node) (void)node->Close();
  }
};

using ConnectorTest = Fixture;

TEST_F(ConnectorTest, AcceptClosesDisallowedPeersAndReturnsTheNextAllowedOne) {
  allowed->set({"nodekey:b"});
  auto l = node->Listen(22);
  ASSERT_TRUE(l);
  Fd from_a = net->connect("127.100.0.2:50000");
  Fd unknown = net->connect("127.100.0.9:50001");
  Fd from_b = net->connect("127.100.0.3:50002");
  // Queue order is A, .9, B: A is a peer but disallowed and is closed by track's check, .9 fails
  // its lookup and is closed, and B is returned.
  auto c = (*l)->Accept(Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->peer().NodeKey, "nodekey:b");
  EXPECT_EQ((*c)->RemoteAddr(), "127.100.0.3:50002");
  EXPECT_TRUE(ClosedByNode(from_a));
  EXPECT_TRUE(ClosedByNode(unknown));
  EXPECT_FALSE(ClosedByNode(from_b));
}

TEST_F(ConnectorTest, DialErrors) {
  allowed->set({"nodekey:b"});
  auto r = node->Dial(Context::Background(), "127.100.0.9:22");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "connector: 127.100.0.9:22 is not a current peer: no peer has address 127.100.0.9:22");
  r = node->Dial(Context::Background(), "127.100.0.2:22");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector: 127.100.0.2:22 is not allowed");
  // Neither refusal reached the server, since both checks precede the dial.
  EXPECT_TRUE(net->dialled.empty());
  r = node->Dial(Context::Background(), "[::ffff:127.100.0.3]:22");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(net->dialled, std::vector<std::string>{"127.100.0.3:22"});
  EXPECT_EQ((*r)->RemoteAddr(), "127.100.0.3:22");
}

// A network that offers no direct use: Read, Write and CloseWrite of a tracked connection use its socket.
TEST_F(ConnectorTest, DirectUseOfASocketConnection) {
  allowed->set({"nodekey:b"});
  auto r = node->Dial(Context::Background(), "127.100.0.3:22");
  ASSERT_TRUE(r) << r.error().message();
  auto& c = *r;
  ASSERT_EQ(net->far_ends.size(), 1u);
  int far = net->far_ends[0].get();
  ASSERT_TRUE(c->Write("to the peer"));
  ASSERT_TRUE(c->CloseWrite());
  std::string got;
  char buf[64];
  // Ends at EOF, which CloseWrite sent after the text.
  for (ssize_t n; (n = ::read(far, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  EXPECT_EQ(got, "to the peer");  // then its end of input
  ASSERT_EQ(::write(far, "back", 4), 4);
  ::shutdown(far, SHUT_WR);
  got.clear();
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "back");
}

TEST_F(ConnectorTest, PeerChangedBetweenTheTwoLookupsIsClosed) {
  allowed->set({"nodekey:b", "nodekey:c"});
  // Lookup 1 is Dial's check and lookup 2 is track's second look; swapping peers just before
  // lookup 2 makes it answer nC instead of nB. Key c is allowed, so the refusal comes from the
  // changed ID alone.
  net->on_lookup = [this](int n) {
    if (n == 2) net->addPeer("127.100.0.3", "nC", "nodekey:c");  // another node now answers at B's address
  };
  auto r = node->Dial(Context::Background(), "127.100.0.3:22");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector: peer changed or not allowed while connecting");
  // The dial did happen, since the change came after the first check, and track then closed it.
  ASSERT_EQ(net->far_ends.size(), 1u);
  EXPECT_TRUE(ClosedByNode(net->far_ends[0]));
}

TEST_F(ConnectorTest, RevalidateClosesWhatTheAllowedSetDrops) {
  allowed->set({"nodekey:a", "nodekey:b"});
  auto ca = node->Dial(Context::Background(), "127.100.0.2:22");
  auto cb = node->Dial(Context::Background(), "127.100.0.3:22");
  ASSERT_TRUE(ca && cb);
  allowed->set({"nodekey:b"});
  // Runs synchronously, so the result can be checked at once: A's connection (far_ends[0]) closes
  // and B's stays open.
  node->Revalidate();
  EXPECT_TRUE(ClosedByNode(net->far_ends[0]));
  EXPECT_FALSE(ClosedByNode(net->far_ends[1]));
}

TEST_F(ConnectorTest, RemovalNotificationClosesTheRemovedPeersConnections) {
  allowed->set({"nodekey:a", "nodekey:b"});
  auto ca = node->Dial(Context::Background(), "127.100.0.2:22");
  ASSERT_TRUE(ca);
  {
    std::lock_guard lk(net->mu);
    // The lookup failing is what closes the connection; the notification only triggers Revalidate
    // on the watch thread.
    net->peers.erase("127.100.0.2");
  }
  net->notify(tailnet::Notify{std::nullopt, {"nodekey:a"}});
  // Polls for up to 500 × 10ms = 5s, because Revalidate runs on the watch thread.
  for (int i = 0; i < 500 && !ClosedByNode(net->far_ends[0]); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ClosedByNode(net->far_ends[0]));
}

TEST_F(ConnectorTest, BrokenStreamLogsOnceClosesAllAndRefusesNewConnections) {
  allowed->set({"nodekey:a", "nodekey:b"});
  auto l = node->Listen(22);
  auto ca = node->Dial(Context::Background(), "127.100.0.2:22");
  ASSERT_TRUE(ca && l);
  net->breakStream(Error("stream reset"));
  for (int i = 0; i < 500 && !ClosedByNode(net->far_ends[0]); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ClosedByNode(net->far_ends[0]));
  // B passes lookup and predicate and is dialled (far_ends[1]), but track finds the set reset,
  // closes it and returns kNodeClosed.
  auto r = node->Dial(Context::Background(), "127.100.0.3:22");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector: node is closed");
  EXPECT_TRUE(ClosedByNode(net->far_ends[1]));
  // An accepted connection is closed at once, and Accept keeps waiting.
  Fd in = net->connect("127.100.0.3:50000");
  auto [actx, acancel] = WithTimeout(Context::Background(), 200ms);
  auto a = (*l)->Accept(actx);
  EXPECT_FALSE(a);
  EXPECT_TRUE(ClosedByNode(in));
  // Taken because logf runs on the watch thread.
  std::lock_guard lk(log_mu);
  EXPECT_EQ(logs, std::vector<std::string>{
                      "connector: tailnet: network map watch ended: stream reset; refusing connections"});
}

TEST_F(ConnectorTest, CloseClosesTrackedConnectionsAndTheNetwork) {
  allowed->set({"nodekey:a"});
  auto ca = node->Dial(Context::Background(), "127.100.0.2:22");
  ASSERT_TRUE(ca);
  ASSERT_TRUE(node->Close());
  EXPECT_TRUE(ClosedByNode(net->far_ends[0]));
  EXPECT_TRUE(net->closed);
  // The Conn holds only the Tracker, whose set is already reset, so its own Close later skips the
  // erase and just closes the socket.
  node.reset();
  // The connection outlives its node safely.
  EXPECT_TRUE((*ca)->Close());
}

TEST_F(ConnectorTest, AListenerOutlivesItsNode) {
  allowed->set({"nodekey:b"});
  auto l = node->Listen(22);
  ASSERT_TRUE(l);
  ASSERT_TRUE(node->Close());
  node.reset();
  (void)(*l)->Close();
  auto c = (*l)->Accept(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), kClosed));
}

TEST(ConnectorStart, RefusesBadSettings) {
  auto start = [](std::string url, std::string host, std::string dir) {
    return Node::Start(Context::Background(), dir, url, host, "", nullptr, nullptr);
  };
  // Refused as wrong scheme, empty authority twice, no "://" twice, and empty host before ":443".
  for (auto url : {"ftp://127.0.0.1/x", "http://", "http:///path", "127.0.0.1:80", "", "https://:443/"}) {
    auto r = start(url, "vel", "/tmp/unused");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "connector: control URL must be an absolute http or https URL") << url;
  }
  auto r = start("http://127.0.0.1:1", "", "/tmp/unused");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector: hostname is required");
  // The earlier cases never reach privateDir, so "/tmp/unused" is never created; this one fails on
  // the empty directory.
  r = start("http://127.0.0.1:1", "vel", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector: state directory is required");
}

TEST(PrivateDir, Modes) {
  vel::testing::ScratchDir scratch("/tmp/conntest.XXXXXX");
  ASSERT_FALSE(scratch.path.empty());
  const std::string& base = scratch.path;
  struct Case {
    std::string name;
    mode_t mode;
    bool ok;
  };
  for (auto& c : std::vector<Case>{
           {"m0700", 0700, true}, {"m0500", 0500, true}, {"m0755", 0755, false}, {"m0710", 0710, false}}) {
    std::string p = base + "/" + c.name;
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto r = privateDir(p);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "connector: state directory " + p + " must be an owner-only directory");
    }
  }
  // Missing parents are made owner-only; a link to a good directory is refused.
  std::string deep = base + "/x/y/z";
  ASSERT_TRUE(privateDir(deep));
  struct stat st;
  ASSERT_EQ(::stat((base + "/x").c_str(), &st), 0);
  // A parent made on the way gets mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::create_directory_symlink(base + "/m0700", base + "/link");
  // The link's target passed above, yet the link itself is refused.
  auto r = privateDir(base + "/link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "connector: state directory " + base + "/link must be an owner-only directory");
  fs::permissions(base + "/m0500", fs::perms::owner_all);
  fs::remove_all(base);
}

}  // namespace
}  // namespace vel::connector
