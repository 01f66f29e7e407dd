/*
 * Exercises Authority end to end against a fake cloud. Each fixture test sets the fake's answers
 * through control messages, starts the control session on a background thread, and then checks the
 * frames the fake recorded against the calls FakeDevice and FakeLog received. Both fakes record
 * under their own mutex, so the test thread can inspect them while the session thread runs. A test
 * changes `times` or the cloud's answers first and only then calls start(); TearDown stops the
 * session thread. Most checks poll with eventually or the fake's waits, because the session's
 * effects arrive asynchronously.
 */
#include "daemon/authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "daemon/testing/fakecloud_testutil.h"
#include "daemon/testing/stubs_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::daemon {
namespace {

using tj::Json;
using namespace std::chrono_literals;

// Waits (at most 10 s) until pred holds; the result of pred.
template <class F>
bool eventually(F pred) {
  // 1000 tries of 10 ms each give the 10 s ceiling. The call after the loop still counts a
  // predicate that became true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Device double. Admission is refused with the stored text, applied leases are kept by value, and
// Move and Update report startResult, so a test can simulate a start that fails.
class FakeDevice : public Device {
 public:
  Result<void> Admission() override {
    std::lock_guard lk(mu);
    // An empty admission string means admitted; any other text becomes the refusal's message.
    if (admission.empty()) return {};
    return fail(Error(admission));
  }
  void Apply(const std::shared_ptr<const Lease>& lease) override {
    std::lock_guard lk(mu);
    applied.push_back(*lease);
  }
  void Changed() override { ++changed; }
  // Never refuses, which is why acknowledgements carry "folders":null. The counter shows how often
  // the check ran.
  std::optional<Refusal> Folders(const Lease&) override {
    ++folders;
    return std::nullopt;
  }
  bool Move(const std::string& key) override {
    std::lock_guard lk(mu);
    moves.push_back(key);
    return startResult;
  }
  bool Update() override {
    ++updates;
    return startResult;
  }
  size_t appliedCount() {
    std::lock_guard lk(mu);
    return applied.size();
  }
  Lease lastApplied() {
    std::lock_guard lk(mu);
    return applied.back();
  }

  std::mutex mu;
  std::string admission;  // empty: admitted
  std::vector<Lease> applied;
  std::vector<std::string> moves;
  std::atomic<int> changed{0}, folders{0}, updates{0};
  std::atomic<bool> startResult{true};
};

class FakeLog : public ActivityLog {
 public:
  // Returns whatever frame is set (possibly none) together with a wait bound to `wake`, so the
  // caller's wait ends as soon as set() changes the frame.
  Next Frame() override {
    std::lock_guard lk(mu);
    Next n;
    n.frame = frame;
    n.wait = [this](const Context& ctx, Duration timeout) { wake.wait(ctx, timeout); };
    return n;
  }
  void Logged(const std::string& queue, int64_t through) override {
    std::lock_guard lk(mu);
    logged.emplace_back(queue, through);
  }
  void Start() override { ++started; }
  void set(std::optional<UploadFrame> f) {
    {
      std::lock_guard lk(mu);
      frame = std::move(f);
    }
    wake.notify();
  }

  std::mutex mu;
  std::optional<UploadFrame> frame;
  Wake wake;
  std::vector<std::pair<std::string, int64_t>> logged;
  std::atomic<int> started{0};
};

class AuthorityTest : public ::testing::Test {
 protected:
  // dev1 is registered with this fixture's public key so the fake accepts its signed challenges.
  // The shortened redial keeps reconnection tests from waiting the default 5 s.
  void SetUp() override {
    ASSERT_FALSE(cloud.origin().empty());
    cloud.addDevice("dev1", key.PublicKey());
    times.redial = 200ms;
  }
  void TearDown() override { stop(); }

  // Copies `times` and the offset clock at construction, so anything a test changes in them after
  // start() has no effect.
  void start() {
    Authority::Options opts;
    opts.times = times;
    // The offset is read on every call, so a test can shift the wall clock mid-run while the
    // monotonic clock is untouched.
    opts.wallClock = [this] { return WallClock::now() + wallOffset.load(); };
    auth = std::make_unique<Authority>(DeviceKey{cloud.origin(), "dev1", key}, device, log, *CloudTransport(),
                                       opts);
    session.start(*auth);
  }
  void stop() { session.stop(); }
  // Epoch 1 and revision "r1" give the lease key "1/r1" checked below. The github account and the
  // single other device dev2 feed View and Person.
  Json leaseTemplate() {
    return {{"epoch", 1},
            {"revision", "r1"},
            {"target",
             {{"grant_id", "g1"},
              {"grant_revision", 1},
              {"policy", {{"revision", 1}, {"mode", "full_access"}, {"folders", Json::array()}}},
              {"rules", nullptr}}},
            {"sources", Json::array()},
            {"hosts", Json::array()},
            {"account", {{"provider", "github"}, {"login", "person"}}},
            {"devices", Json::array({{{"device_id", "dev2"},
                                      {"name", "Other"},
                                      {"mode", nullptr},
                                      {"alias", "other"},
                                      {"state", "online"},
                                      {"last_seen_at", 100},
                                      {"core_version", "1.0"}}})},
            {"approval", nullptr}};
  }

  // Members are destroyed in reverse order, so session and auth go before log and device, which
  // Authority holds by reference.
  testing::FakeCloud cloud;
  crypto::Ed25519Key key = *crypto::Ed25519Key::FromSeed(std::string(32, 3));
  FakeDevice device;
  FakeLog log;
  SessionTimes times;
  // Atomic because the session thread reads it through wallClock while the test thread writes it.
  std::atomic<std::chrono::system_clock::duration> wallOffset{std::chrono::system_clock::duration::zero()};
  std::unique_ptr<Authority> auth;
  testing::SessionThread session;
};

TEST_F(AuthorityTest, ConnectRenewsAtOnceAndAppliesTheLeaseOnce) {
  // A 500 ms period lets three renewals arrive quickly.
  times.renew = 500ms;
  start();
  // The first renewal is sent at once with seq 1. Core, Services and Listening have not been
  // called, so it carries online false and three nulls.
  auto renews = cloud.waitFrames("dev1", "renew", 1);
  ASSERT_GE(renews.size(), 1u);
  EXPECT_EQ(renews[0]["_raw"],
            "{\"type\":\"renew\",\"seq\":1,\"online\":false,\"core_version\":null,\"policies\":null,"
            "\"services\":null}\n");
  auto applied = cloud.waitFrames("dev1", "applied", 1);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["_raw"], "{\"type\":\"applied\",\"revision\":\"r1\",\"folders\":null}\n");
  ASSERT_EQ(device.appliedCount(), 1u);
  EXPECT_EQ(device.lastApplied().key(), "1/r1");
  ASSERT_TRUE(device.lastApplied().Target);
  EXPECT_EQ(tj::parse(device.lastApplied().Target->Policy.text),
            tj::parse(R"({"revision":1,"mode":"full_access","folders":[]})"));
  EXPECT_TRUE(auth->Current());

  // Later renewals get the same lease key: refreshed, never applied or acknowledged again.
  auto more = cloud.waitFrames("dev1", "renew", 3);
  ASSERT_GE(more.size(), 3u);
  EXPECT_EQ(more[1]["seq"], 2);
  EXPECT_EQ(more[2]["seq"], 3);
  EXPECT_EQ(device.appliedCount(), 1u);
  // Even asking for a second acknowledgement with a short limit still yields one: refreshing the
  // same key sends none.
  EXPECT_EQ(cloud.waitFrames("dev1", "applied", 2, 0.3).size(), 1u);
  EXPECT_EQ(device.changed.load(), 1);  // after the first lease of the connection only
  EXPECT_EQ(device.folders.load(), 1);

  // A new revision is applied and acknowledged.
  auto l = leaseTemplate();
  l["revision"] = "r2";
  // From now on the fake answers with revision r2, giving the new key "1/r2", so it is applied.
  cloud.control("dev1", {{"lease", l}});
  applied = cloud.waitFrames("dev1", "applied", 2);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1]["revision"], "r2");
  EXPECT_EQ(device.appliedCount(), 2u);
}

TEST_F(AuthorityTest, ValidityCountsFromTheSendMomentAndIsCappedOnBothClocks) {
  // The answer arrives 400 ms after the renewal; meanwhile the wall clock moves 30 s on.
  cloud.control("dev1", {{"delay_ms", 400}, {"ttl_ms", 120000}});
  start();
  ASSERT_EQ(cloud.waitFrames("dev1", "renew", 1).size(), 1u);
  wallOffset = std::chrono::seconds(30);
  ASSERT_TRUE(eventually([&] { return device.appliedCount() == 1; }));
  ASSERT_TRUE(eventually([&] { return auth->Current() != nullptr; }));
  // 120 s counts as 60 s from the send moment: 29 s after the send... still current at 59 s, over at 60 s.
  wallOffset = std::chrono::seconds(59);
  EXPECT_TRUE(auth->Current());
  wallOffset = std::chrono::seconds(60);
  EXPECT_FALSE(auth->Current());
  // Turning the wall clock back does not extend it beyond the monotonic measure.
  wallOffset = -std::chrono::hours(1);
  EXPECT_TRUE(auth->Current());
}

TEST_F(AuthorityTest, ASilentCloudEndsTheConnectionAndTheDaemonRedials) {
  times.renew = 300ms;
  // With no answers, the first renewal stays unanswered for one 300 ms renew period, which ends
  // the connection.
  cloud.control("dev1", {{"answer", "none"}});
  start();
  ASSERT_TRUE(cloud.waitConnections("dev1", 2, 1));
  auto conns = cloud.connections("dev1");
  ASSERT_GE(conns.size(), 2u);
  EXPECT_FALSE(conns[0]["open"].get<bool>());
  // The first connection sent exactly one renewal: it ended when that one stayed unanswered.
  int first = 0;
  for (const auto& f : cloud.waitFrames("dev1", "renew", 1)) first += f["_conn"] == 1;
  EXPECT_EQ(first, 1);
  // Being connected is not enough for an empty status; before Listening it reads "joining".
  EXPECT_EQ(auth->Status(), "joining");  // not listening yet
  auth->Listening();
  // Listening alone does not clear the status while no lease has been received.
  EXPECT_NE(auth->Status(), "");
}

TEST_F(AuthorityTest, RefusedVersionSetsUpdateRequiredAndRaisesRefused) {
  // Every handshake is refused with 426 until the control is cleared below.
  cloud.control("dev1", {{"refuse_status", 426}});
  start();
  EXPECT_TRUE(auth->Refused().wait(Context::Background(), 10s));
  auth->Listening();
  EXPECT_EQ(auth->Status(), "update_required");
  // With the refusal lifted, a redial gets a lease and update_required clears by itself.
  cloud.control("dev1", {{"refuse_status", 0}});
  ASSERT_TRUE(eventually([&] { return auth->Status().empty(); }));
}

// One frame that must end the session, and the close code the fake should record.
struct BadFrame {
  const char* name;
  std::string raw;
  int closeCode;  // the code the fake sees, 0 for an abrupt close
};

TEST_F(AuthorityTest, BadFramesEndTheConnectionAsSpecified) {
  // With a 4096-byte limit, the 5002-byte string case (5000 x's plus two quotes) exceeds it and
  // must close with 1009.
  times.messageLimit = 4096;
  start();
  std::vector<BadFrame> cases = {
      {"unknown type", R"({"type":"bogus"})", 0},
      {"not JSON", "this is not json", 1007},
      {"wrong member type", R"({"type":"lease","seq":"1"})", 1007},
      {"over the size limit", "\"" + std::string(5000, 'x') + "\"", 1009},
      {"lease without devices", R"({"type":"lease","seq":99,"ttl_ms":1000,"epoch":1,"revision":"r"})", 0},
      {"lease without epoch", R"({"type":"lease","seq":99,"ttl_ms":1000,"revision":"r","devices":[]})", 0},
      {"answer without ttl", R"({"type":"renewed","seq":99})", 0},
  };
  // Each case ends connection `conns`; the next round waits for connection conns + 1.
  int conns = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud.waitConnections("dev1", conns)) << c.name;
    // Waiting for a lease each round ensures the previous reconnection is fully running before the
    // next bad frame is pushed.
    ASSERT_TRUE(eventually([&] { return auth->Current() != nullptr; })) << c.name;
    // The push is retried until the fake reports 200.
    ASSERT_TRUE(eventually([&] { return cloud.pushRaw("dev1", c.raw) == 200; })) << c.name;
    ASSERT_TRUE(cloud.waitConnections("dev1", conns + 1, conns)) << c.name;
    auto list = cloud.connections("dev1");
    // Cases with code 0 end abruptly, so only the others have their close code compared.
    if (c.closeCode) {
      EXPECT_EQ(list[conns - 1]["close_code"], c.closeCode) << c.name;
    }
    ++conns;
  }
  // A lease that is applied stays applied across reconnections: same key, one application.
  EXPECT_EQ(device.appliedCount(), 1u);
}

TEST_F(AuthorityTest, RenewedBeforeAnyLeaseIsUnexpected) {
  cloud.control("dev1", {{"answer", "none"}});
  start();
  ASSERT_EQ(cloud.waitFrames("dev1", "renew", 1).size(), 1u);
  // A "renewed" answer is only valid once a lease is held; with none it ends the session, which
  // shows up as a second connection.
  cloud.push("dev1", {{"type", "renewed"}, {"seq", 1}, {"ttl_ms", 1000}});
  ASSERT_TRUE(cloud.waitConnections("dev1", 2, 1));
}

TEST_F(AuthorityTest, AnswersSettleEveryEarlierRenewalAndUnknownSequencesAreIgnored) {
  cloud.control("dev1", {{"answer", "none"}});
  // A 5 s period keeps timed renewals out of the way, so renewal 2 can only come from Core
  // changing what renewals carry.
  times.renew = 5s;
  start();
  ASSERT_EQ(cloud.waitFrames("dev1", "renew", 1).size(), 1u);
  auth->Core("1.2.3", {{"read_only", "ro"}, {"workspace", "ws"}, {"full_access", "fa"}});
  auto r = cloud.waitFrames("dev1", "renew", 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["core_version"], "1.2.3");
  // Policies come out ordered by key (full_access, read_only, workspace), not in the order given.
  EXPECT_EQ(r[1]["_raw"],
            "{\"type\":\"renew\",\"seq\":2,\"online\":false,\"core_version\":\"1.2.3\",\"policies\":{\"full_"
            "access\":"
            "\"fa\",\"read_only\":\"ro\",\"workspace\":\"ws\"},\"services\":null}\n");
  // Malformed core values are sent as null; discovery's services are sent from then on, in order.
  auth->Core(std::string(33, '1'), {{"read_only", "ro"}, {"workspace", "ws"}, {"full_access", "FA"}});
  auth->Services(std::vector<Service>{{8080, "web <app>", true, std::nullopt, "127.0.0.1"},
                                      {11434, "ollama", false, std::vector<Model>{{"llama", true}}, "::1"}});
  std::string last;
  ASSERT_TRUE(eventually([&] {
    auto all = cloud.waitFrames("dev1", "renew", 1);
    last = all[all.size() - 1]["_raw"];
    return last.find("\"services\":[") != std::string::npos;
  }));
  EXPECT_NE(
      last.find(
          "\"core_version\":null,\"policies\":null,\"services\":[{\"port\":8080,\"name\":\"web "
          "\\u003capp\\u003e\",\"web\":true},{\"port\":11434,\"name\":\"ollama\",\"web\":false,\"models\":"
          "[{\"id\":\"llama\",\"chat\":true}]}]}"),
      std::string::npos)
      << last;
  Json l = leaseTemplate();
  l["type"] = "lease";
  // Answering seq 2 also settles the still-outstanding renewal 1.
  l["seq"] = 2;
  l["ttl_ms"] = 60000;
  cloud.push("dev1", l);
  ASSERT_TRUE(eventually([&] { return device.appliedCount() == 1; }));
  // Renewal 1 was settled by the answer to 2: a late answer to 1 is ignored (not applied).
  l["seq"] = 1;
  l["revision"] = "other";
  cloud.push("dev1", l);
  int before = int(cloud.waitFrames("dev1", "renew", 1).size());
  // "changed" asks for a renewal. Once that renewal arrives, the stale answer pushed before it has
  // been read.
  cloud.push("dev1", {{"type", "changed"}});  // a frame after it, so the one before has been read
  ASSERT_EQ(int(cloud.waitFrames("dev1", "renew", before + 1).size()), before + 1);
  EXPECT_EQ(device.appliedCount(), 1u);
  EXPECT_EQ(device.lastApplied().Revision, "r1");
  EXPECT_EQ(cloud.connections("dev1").size(), 1u);
}

TEST_F(AuthorityTest, LeaseTargetsSourcesAndHostsAreDecodedStrictly) {
  Json l = leaseTemplate();
  // The same target also keeps rules null from the template.
  l["target"]["surprise"] = 1;  // an unknown member: the target stays, its policy goes
  // Only a and d decode; b and c are dropped while the rest of the lease stays.
  l["sources"] = Json::array({
      {{"device_id", "a"}, {"node_key", "nodekey:a"}, {"grant_revision", 1}, {"allow", {"ssh"}}},
      {{"device_id", "b"}, {"node_key", "nodekey:b"}, {"grant_revision", 1}, {"limit", "full_access"}},
      {{"device_id", "c"}, {"node_key", "nodekey:c"}, {"extra", true}},
      {{"device_id", "d"}, {"node_key", "nodekey:d"}, {"limit", "models"}, {"home", "/h"}},
  });
  // h2 does not decode and is dropped; h1 keeps its aliases.
  l["hosts"] = Json::array({
      {{"device_id", "h1"},
       {"node_key", "nodekey:h1"},
       {"key", "ssh-ed25519 AAAA"},
       {"user", "u"},
       {"aliases", {"one"}}},
      {{"device_id", "h2"}, {"port", 22}},
  });
  cloud.control("dev1", {{"lease", l}});
  start();
  ASSERT_TRUE(eventually([&] { return device.appliedCount() == 1; }));
  Lease got = device.lastApplied();
  ASSERT_TRUE(got.Target);
  EXPECT_EQ(got.Target->GrantID, "g1");
  EXPECT_TRUE(got.Target->Policy.empty());
  ASSERT_EQ(got.Sources.size(), 2u);
  EXPECT_EQ(got.Sources[0].DeviceID, "a");
  EXPECT_EQ(got.Sources[0].Allow, std::vector<std::string>{"ssh"});
  EXPECT_EQ(got.Sources[1].DeviceID, "d");
  EXPECT_EQ(got.Sources[1].Home, "/h");
  ASSERT_EQ(got.Hosts.size(), 1u);
  EXPECT_EQ(got.Hosts[0].Aliases, std::vector<std::string>{"one"});
  auto [view, gen] = auth->View();
  // The view shows the target's dropped policy as null rather than the template's policy.
  EXPECT_NE(view.find("\"policy\":null"), std::string::npos) << view;
}

TEST_F(AuthorityTest, TargetsWithRecordStartTheLogAndUnreadableTargetsEndTheSession) {
  Json l = leaseTemplate();
  // A target with a record starts the activity log once, and its notice is reachable from the
  // applied lease.
  l["target"]["record"] = {{"notice", "sessions here are recorded"}};
  cloud.control("dev1", {{"lease", l}});
  times.renew = 300ms;
  start();
  ASSERT_TRUE(eventually([&] { return device.appliedCount() == 1; }));
  EXPECT_EQ(log.started.load(), 1);
  EXPECT_EQ(*device.lastApplied().Target->notice(), "sessions here are recorded");

  l["revision"] = "r2";
  l["target"]["record"] = {{"notice", "x"}, {"other", 1}};  // a record that does not decode: policy dropped
  cloud.control("dev1", {{"lease", l}});
  ASSERT_TRUE(eventually([&] { return device.appliedCount() == 2; }));
  EXPECT_TRUE(device.lastApplied().Target->Policy.empty());

  l["revision"] = "r3";
  // Revision r3 is never applied: the session ends before it reaches the device, so the count
  // stays 2.
  l["target"] = "not an object";  // not even lenient decoding succeeds: the session ends
  cloud.control("dev1", {{"lease", l}});
  ASSERT_TRUE(cloud.waitConnections("dev1", 2, 1));
  EXPECT_EQ(device.appliedCount(), 2u);
}

TEST_F(AuthorityTest, MoveAndUpdateNeedValidIdsAdmissionAndACurrentLease) {
  start();
  ASSERT_TRUE(eventually([&] { return auth->Current() != nullptr; }));
  // A valid move and a valid update, each answered once with "moving" or "updating" echoing the
  // id.
  std::string id = "0123456789abcdef0123456789abcdef";
  std::string key = "velmove_" + std::string(43, 'A');
  cloud.push("dev1", {{"type", "move"}, {"id", id}, {"key", key}});
  auto moving = cloud.waitFrames("dev1", "moving", 1);
  ASSERT_EQ(moving.size(), 1u);
  EXPECT_EQ(moving[0]["_raw"], "{\"type\":\"moving\",\"id\":\"" + id + "\"}\n");
  cloud.push("dev1", {{"type", "update"}, {"id", id}});
  ASSERT_EQ(cloud.waitFrames("dev1", "updating", 1).size(), 1u);

  // "changed" asks for a renewal; once it arrived, every frame pushed before it has been handled.
  auto barrier = [&] {
    int renews = int(cloud.waitFrames("dev1", "renew", 1).size());
    cloud.push("dev1", {{"type", "changed"}});
    ASSERT_EQ(int(cloud.waitFrames("dev1", "renew", renews + 1).size()), renews + 1);
  };

  // None of these gets a reply or starts anything.
  cloud.push("dev1", {{"type", "move"}, {"id", id}, {"key", "velmovx_" + std::string(43, 'A')}});
  cloud.push("dev1", {{"type", "move"}, {"id", id}, {"key", "velmove_" + std::string(42, 'A')}});
  cloud.push("dev1", {{"type", "update"}, {"id", "0123456789ABCDEF0123456789ABCDEF"}});
  {
    std::lock_guard lk(device.mu);
    // While admission is refused, even a well-formed update is not started.
    device.admission = "native: this computer is disconnected from Velmora";
  }
  cloud.push("dev1", {{"type", "update"}, {"id", id}});
  barrier();
  {
    // Let the refused update be handled before admission opens again ("changed" asks for a renewal, and
    // frames are handled in order).
    int before = int(cloud.waitFrames("dev1", "renew", 1).size());
    cloud.push("dev1", {{"type", "changed"}});
    ASSERT_GE(int(cloud.waitFrames("dev1", "renew", before + 1).size()), before + 1);
    std::lock_guard lk(device.mu);
    device.admission.clear();
  }
  // Update is now called but reports no start, so no "updating" frame follows.
  device.startResult = false;
  cloud.push("dev1", {{"type", "update"}, {"id", id}});
  barrier();
  // Over the whole test only the first move and the first update were answered.
  EXPECT_EQ(cloud.waitFrames("dev1", "moving", 2, 0.2).size(), 1u);
  EXPECT_EQ(cloud.waitFrames("dev1", "updating", 2, 0.2).size(), 1u);
  EXPECT_EQ(device.moves.size(), 1u);
  EXPECT_EQ(device.updates.load(), 2);  // the valid one and the one that did not start
}

TEST_F(AuthorityTest, PresenceLoggedAndTheView) {
  cloud.control("dev1", {{"lease", leaseTemplate()}});
  start();
  // Before any lease (the first view, then the lease arrives).
  ASSERT_TRUE(eventually([&] { return auth->Current() != nullptr; }));
  auto [v1, gen1] = auth->View();
  EXPECT_EQ(v1,
            "{\"account\":{\"provider\":\"github\",\"login\":\"person\"},\"device_id\":\"dev1\",\"devices\":["
            "{\"device_id\":"
            "\"dev2\",\"name\":\"Other\",\"mode\":null,\"alias\":\"other\",\"state\":\"online\",\"last_seen_"
            "at\":100,"
            "\"core_version\":\"1.0\"}],\"github\":null,\"live\":true,\"policy\":{\"revision\":1,\"mode\":"
            "\"full_access\","
            "\"folders\":[]}}\n");
  // Presence changes only state and last_seen_at; the pushed name is ignored, and the device's
  // core_version reads null afterwards.
  cloud.push("dev1", {{"type", "presence"},
                      {"device_id", "dev2"},
                      {"state", "away"},
                      {"last_seen_at", 200},
                      {"name", "ignored"}});
  // Returns once the view's generation moves past gen1 or 10 s pass; the poll below then confirms
  // the new state.
  auth->WaitView(Context::Background(), gen1, 10s);
  ASSERT_TRUE(eventually([&] { return auth->View().first.find("\"away\"") != std::string::npos; }));
  auto [v2, gen2] = auth->View();
  EXPECT_NE(
      v2.find("\"name\":\"Other\",\"mode\":null,\"alias\":\"other\",\"state\":\"away\",\"last_seen_at\":200,"
              "\"core_version\":null"),
      std::string::npos)
      << v2;
  // A "logged" frame is handed to the activity log as the queue name and the record number
  // reached.
  cloud.push("dev1", {{"type", "logged"}, {"queue", "q1"}, {"through", 41}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(log.mu);
    return log.logged.size() == 1;
  }));
  EXPECT_EQ(log.logged[0], std::make_pair(std::string("q1"), int64_t(41)));
  auth->GitHub(json::Raw{R"({"requests":[]})"});
  // The account's provider is "github", neither empty nor "team".
  EXPECT_TRUE(auth->Person());

  // After the connection ends: live false, every device "unknown", the rest kept.
  cloud.control("dev1", {{"refuse_status", 503}});
  cloud.call("POST", "/_test/close/dev1");
  ASSERT_TRUE(eventually([&] { return auth->View().first.find("\"live\":false") != std::string::npos; }));
  auto [v3, gen3] = auth->View();
  EXPECT_NE(v3.find("\"state\":\"unknown\""), std::string::npos) << v3;
  EXPECT_NE(v3.find("\"github\":{\"requests\":[]}"), std::string::npos) << v3;
  EXPECT_NE(v3.find("\"account\":{\"provider\":\"github\""), std::string::npos) << v3;
}

TEST_F(AuthorityTest, LogFramesAreUploadedAndResent) {
  times.uploadResend = 300ms;
  // The queue name has "<" and ">", and a record has "&". Records are inserted verbatim, unlike
  // service names, and the stored "null" stays null.
  log.set(UploadFrame{"q<1>", 5, {R"({"n":5,"t":"a&b"})", "null"}});
  start();
  // Without a confirmation, the same frame (from 5) is sent again after 300 ms.
  auto frames = cloud.waitFrames("dev1", "log", 2);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0]["_raw"], R"({"type":"log","queue":"q<1>","from":5,"records":[{"n":5,"t":"a&b"},null]})"
                               "\n");
  EXPECT_EQ(frames[1]["from"], 5);
  log.set(UploadFrame{"q<1>", 6, {R"({"n":6})"}});
  bool sawSix = false;
  for (const auto& f : cloud.waitFrames("dev1", "log", 3)) sawSix = sawSix || f["from"] == 6;
  EXPECT_TRUE(sawSix);
}

TEST_F(AuthorityTest, StatusAndWait) {
  // With no answers and a 5 s period, the connection stays live without a lease, so each Status
  // state can be stepped through.
  cloud.control("dev1", {{"answer", "none"}});
  times.renew = 5s;
  start();
  ASSERT_TRUE(cloud.waitConnections("dev1", 1));
  ASSERT_EQ(cloud.waitFrames("dev1", "renew", 1).size(), 1u);
  EXPECT_EQ(auth->Status(), "joining");
  // Before Listening, a joining reason replaces "joining" as the status.
  auth->Joining("network_unreachable");
  EXPECT_EQ(auth->Status(), "network_unreachable");
  auth->Listening();
  EXPECT_EQ(auth->Status(), "no_authority");
  {
    std::lock_guard lk(device.mu);
    // Status re-runs admission on each call, so a refusal shows as "offline" at once.
    device.admission = "native: this computer is disconnected from Velmora";
  }
  EXPECT_EQ(auth->Status(), "offline");
  {
    std::lock_guard lk(device.mu);
    device.admission.clear();
  }
  // Online flipped at Listening: a renewal carries it at once.
  auto r = cloud.waitFrames("dev1", "renew", 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["online"], true);

  // A waiter while live without a lease asks for a renewal (no renewal is outstanding after this answer).
  cloud.push("dev1", [&] {
    Json l = leaseTemplate();
    l["type"] = "lease";
    l["seq"] = 2;
    l["ttl_ms"] = 1;
    return l;
  }());
  ASSERT_TRUE(eventually([&] { return device.appliedCount() == 1; }));
  // From here on every renewal is answered with a lease, so the renewal a waiter asks for brings
  // one.
  cloud.control("dev1", {{"answer", "lease"}});
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
  auto got = auth->Wait(wctx);
  // The first change may still leave no authority; a second wait then has the lease.
  if (!got) got = auth->Wait(wctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->Revision, "r1");
  EXPECT_EQ(auth->Status(), "");
}

// No session is ever run, so the Authority is never live.
TEST(AuthorityCore, VersionAndPoliciesAreKeptOnlyWhenWellFormed) {
  testing::NullDevice dev;
  FakeLog log;
  Authority a(DeviceKey{"http://127.0.0.1:1", "d", *crypto::Ed25519Key::FromSeed(std::string(32, 1))}, dev,
              log, *CloudTransport(), {});
  auto [v, g] = a.View();
  EXPECT_EQ(v,
            "{\"account\":null,\"device_id\":\"d\",\"devices\":[],\"github\":null,\"live\":false,\"policy\":"
            "null}\n");
  EXPECT_EQ(a.Status(), "joining");
  EXPECT_FALSE(a.Person());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // Not live means Wait fails at once with kCloudUnavailable instead of waiting for the context.
  auto w = a.Wait(ctx);
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), kCloudUnavailable));
  EXPECT_EQ(w.error().message(), "native: Cloud is unavailable; existing Code sessions only");
}

}  // namespace
}  // namespace vel::daemon
