/*
 * Tests the Enforcer's lease gate and its watch loop against a fake cloud and in-memory stubs. A
 * Rig wires one device key into an Authority and an Enforcer whose admission check asks the
 * Admitting stub, so a test switches admission by calling refuse. The lease tests start the
 * Authority's session thread and steer the fake cloud's answers with control frames. The watch
 * test never starts a session; it counts visit expiries, closed visits and Close calls on
 * registered connections and streams.
 */
#include "daemon/enforcer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/testing/fakecloud_testutil.h"
#include "daemon/testing/stubs_testutil.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

class Admitting : public Device {
 public:
  // The test thread sets the refusal while the Enforcer reads it, so both sides take mu; every
  // other override does nothing.
  Result<void> Admission() override {
    std::lock_guard lk(mu);
    if (refusal) return fail(*refusal);
    return {};
  }
  void Apply(const std::shared_ptr<const Lease>&) override {}
  void Changed() override {}
  std::optional<Refusal> Folders(const Lease&) override { return std::nullopt; }
  bool Move(const std::string&) override { return false; }
  bool Update() override { return false; }
  void refuse(std::optional<Error> e) {
    std::lock_guard lk(mu);
    refusal = std::move(e);
  }
  std::mutex mu;
  std::optional<Error> refusal;
};

class Visits : public VisitLog {
 public:
  // expired is atomic because the test polls it without taking mu, while closed reasons are read
  // under mu.
  void Expire(WallClock::time_point) override { ++expired; }
  void CloseVisits(std::string_view reason) override {
    std::lock_guard lk(mu);
    closed.emplace_back(reason);
  }
  std::atomic<int> expired{0};
  std::mutex mu;
  std::vector<std::string> closed;
};

class Cuttable : public Closable {
 public:
  void Close() override { ++closes; }
  std::atomic<int> closes{0};
};

struct Rig {
  explicit Rig(const std::string& origin, SessionTimes times = {}) {
    Authority::Options o;
    o.times = times;
    // The Authority reads the key, device and log members, which are already built when this body
    // runs.
    auth = std::make_unique<Authority>(DeviceKey{origin, "dev1", key}, device, log, *CloudTransport(), o);
    // Admission asks the stub on every call, and the short times keep watch passes frequent enough
    // for the polling loops below, each bounded at 500 sleeps of 10ms.
    enforcer = std::make_unique<Enforcer>(
        daemonMu, *auth, [this] { return device.Admission(); }, &visits, AdmissionTimes{20ms, 300ms});
  }
  // Stopping the session first keeps its thread from using the Authority while the members are
  // destroyed.
  ~Rig() { stop(); }
  void run() { session.start(*auth); }
  void stop() { session.stop(); }
  // A fixed 32-byte seed gives the same device key on every run; the fake cloud learns its public
  // half through addDevice.
  crypto::Ed25519Key key = *crypto::Ed25519Key::FromSeed(std::string(32, 5));
  Admitting device;
  testing::NullLog log;
  Visits visits;
  std::mutex daemonMu;
  std::unique_ptr<Authority> auth;
  std::unique_ptr<Enforcer> enforcer;
  testing::SessionThread session;
};

TEST(Enforcer, LeaseGateTexts) {
  testing::FakeCloud cloud;
  ASSERT_FALSE(cloud.origin().empty());
  Rig rig(cloud.origin());
  cloud.addDevice("dev1", rig.key.PublicKey());

  // No live control connection: refused at once.
  auto r = rig.enforcer->lease("this computer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this computer cannot reach Cloud, so it refuses new SSH; existing sessions continue");

  // A kDisconnected refusal is reported with the lease's subject in place of the subject in the
  // refusal's own text.
  rig.device.refuse(Error("native: this computer is disconnected from Velmora", kDisconnected));
  r = rig.enforcer->lease("the target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the target is disconnected from Velmora");
  EXPECT_EQ(disconnected("this computer").message(), "this computer is disconnected from Velmora");
  rig.device.refuse(std::nullopt);

  // Live, but the cloud never answers: the wait runs out.
  cloud.control("dev1", {{"answer", "none"}});
  rig.run();
  ASSERT_TRUE(cloud.waitConnections("dev1", 1));
  // The first renew frame shows the session is live, so the failure below comes from the
  // unanswered wait, not from a missing connection.
  ASSERT_EQ(cloud.waitFrames("dev1", "renew", 1).size(), 1u);
  r = rig.enforcer->lease("the target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Code authority of the target is not current yet; try again");
  rig.stop();
}

TEST(Enforcer, ExpiredLeaseGivesNoAuthorityAndACurrentOneIsReturned) {
  testing::FakeCloud cloud;
  ASSERT_FALSE(cloud.origin().empty());
  SessionTimes t;
  t.waiterGap = 10ms;
  Rig rig(cloud.origin(), t);
  cloud.addDevice("dev1", rig.key.PublicKey());
  // Every answer arrives after its lease has already run out.
  cloud.control("dev1", {{"ttl_ms", 1}, {"delay_ms", 50}});
  rig.run();
  // The first applied frame shows the session has taken an answer, whose lease had already run out
  // on arrival.
  ASSERT_EQ(cloud.waitFrames("dev1", "applied", 1).size(), 1u);
  auto r = rig.enforcer->lease("the target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the target has no Code authority");
  // The gate asked for a renewal.
  EXPECT_GE(cloud.waitFrames("dev1", "renew", 2).size(), 2u);

  cloud.control("dev1", {{"ttl_ms", 60000}, {"delay_ms", 0}});
  // Renewal runs in the background, so the gate is asked up to 50 times until a lease with the
  // long lifetime is current.
  Result<std::shared_ptr<const Lease>> ok = fail(Error("not yet"));
  for (int i = 0; i < 50 && !ok; ++i) ok = rig.enforcer->lease("the target");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->Revision, "r1");
}

TEST(Enforcer, WatchCutsEverythingWhenAdmissionFails) {
  // Nothing dials this origin because the session is never started; only admission and the watch
  // loop run.
  Rig rig("http://127.0.0.1:1");
  auto conn = std::make_shared<Cuttable>();
  auto stream = std::make_shared<Cuttable>();
  EXPECT_FALSE(rig.enforcer->connected());
  rig.enforcer->addStream(stream);
  EXPECT_TRUE(rig.enforcer->connected());  // a dialled stream alone counts
  rig.enforcer->addConn(conn);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the thread, so cancel() below ends watch and lets join return.
  std::thread w([&, c = ctx] { rig.enforcer->watch(c); });
  for (int i = 0; i < 500 && rig.visits.expired < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(rig.visits.expired.load(), 3);
  EXPECT_EQ(conn->closes.load(), 0);  // admitted: nothing is cut

  rig.device.refuse(Error("native: this computer is disconnected from Velmora", kDisconnected));
  for (int i = 0; i < 500 && rig.enforcer->connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(rig.enforcer->connected());
  EXPECT_EQ(conn->closes.load(), 1);
  EXPECT_EQ(stream->closes.load(), 1);
  {
    std::lock_guard lk(rig.visits.mu);
    ASSERT_FALSE(rig.visits.closed.empty());
    EXPECT_EQ(rig.visits.closed[0], "offline");
  }
  // A connection registered while admission still fails is cut at the next pass.
  auto late = std::make_shared<Cuttable>();
  rig.enforcer->addConn(late);
  for (int i = 0; i < 500 && late->closes == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(late->closes.load(), 1);
  cancel();
  w.join();
  // After a failed admission the Authority's status matches the reason the visits were closed
  // with.
  EXPECT_EQ(rig.auth->Status(), "offline");
}

}  // namespace
}  // namespace vel::daemon
