/*
 * Tests enrollment, node start, binding, host registration and the record file against a fake
 * cloud that also serves the private network's control under /mesh. Each test gets a scratch
 * device directory, fresh device and host keys, and a netLog whose forwarded lines are collected
 * in logLines. joiner() builds a Joiner with short times and an allow-all peer predicate. reply
 * sets canned cloud answers per route, while requestsTo and bindings read back what the fake cloud
 * received and stored.
 */
#include "daemon/enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "daemon/state.h"
#include "daemon/testing/fakecloud_testutil.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/openssh.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vel::testing::ScratchDir;
using vel::testing::slurp;

struct EnrollmentTest : ::testing::Test {
  testing::FakeCloud cloud;
  ScratchDir scratch{"/tmp/enrolltest.XXXXXX"};
  std::string dir = scratch.path;
  std::string deviceID = "dev_enroll_1";
  crypto::Ed25519Key deviceKey = crypto::Ed25519Key::Generate();
  crypto::Ed25519Key hostKey = crypto::Ed25519Key::Generate();
  std::vector<std::string> logLines;
  std::mutex logMu;
  std::unique_ptr<netLog> netlog;

  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    cloud.addDevice(deviceID, deviceKey.PublicKey());
    // Lines may come from the node's tasks on other threads, so each one is appended under logMu.
    netlog = std::make_unique<netLog>("/nonexistent-home", [this](std::string_view l) {
      std::lock_guard lk(logMu);
      logLines.emplace_back(l);
    });
  }

  // Defaults: 5s for the node's start and 200ms for the pause after an enrollment-wait refusal.
  Joiner joiner(JoinTimes times = {5s, 200ms}) {
    return Joiner(Joiner::Deps{
        .cloud = *net::Client::Make(),
        .device = DeviceKey{cloud.origin(), deviceID, deviceKey},
        .deviceDir = dir,
        .admission = nullptr,
        .allow = [](const tailnet::Peer&) { return true; },
        .netlog = netlog.get(),
        .hostKeyLine = crypto::SshPublicKeyLine(hostKey.PublicKey()),
        .osUser = "someone",
        .times = times,
    });
  }
  // With no file yet, this is an empty record that carries the device ID and origin.
  enrollment fresh() { return *readEnrollment(dir, deviceID, cloud.origin()); }
  // Counts every received request whose path ends in the given route, e.g. network/enroll.
  int requestsTo(const std::string& path) {
    int n = 0;
    for (auto& r : cloud.requests()) {
      if (r["path"].get<std::string>().ends_with("/" + path)) n++;
    }
    return n;
  }
  tj::Json bindings() { return cloud.json("GET", "/mesh/_test/bindings"); }
  // Sets the fake cloud's answer for the route to the given status and JSON body.
  void reply(const std::string& path, int status, const tj::Json& body) {
    cloud.json("POST", "/_test/reply", {{"path", path}, {"status", status}, {"body", body}});
  }
};

TEST_F(EnrollmentTest, FreshRecordEnrollsBindsRegistersAndARestartReusesTheNode) {
  auto e = fresh();
  auto j = joiner();
  auto node = j.join(Context::Background(), e);
  ASSERT_TRUE(node) << node.error().message();
  auto st = (*node)->net().GetStatus(Context::Background());
  std::string key = st->Self.NodeKey;
  // The fake cloud hands out its own /mesh as the control URL.
  EXPECT_EQ(e.ControlURL, cloud.origin() + "/mesh");
  EXPECT_EQ(e.NodeKey, key);
  EXPECT_EQ(bindings()["bindings"][deviceID], key);
  ASSERT_TRUE(j.registerHost(Context::Background(), e));
  EXPECT_TRUE(e.Host);
  EXPECT_EQ(bindings()["hosts"][deviceID]["host_key"], crypto::SshPublicKeyLine(hostKey.PublicKey()));
  // Field order and the trailing line feed are part of the file format; the record is also checked
  // to be owner-only.
  EXPECT_EQ(slurp(dir + "/enrollment.json"),
            R"({"device_id":"dev_enroll_1","origin":")" + cloud.origin() + R"(","control_url":")" +
                cloud.origin() + R"(/mesh","node_key":")" + key + R"(","host_registered":true})" + "\n");
  struct stat sb;
  ASSERT_EQ(::stat((dir + "/enrollment.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_TRUE((*node)->Close());
  node->reset();

  // Restart: the saved node starts without a key, keeps its key, and nothing is enrolled again.
  auto again = readEnrollment(dir, deviceID, cloud.origin());
  ASSERT_TRUE(again);
  auto node2 = joiner().join(Context::Background(), *again);
  ASSERT_TRUE(node2) << node2.error().message();
  EXPECT_EQ((*node2)->net().GetStatus(Context::Background())->Self.NodeKey, key);
  // One enroll and one bind across both joins show the restart did neither again.
  EXPECT_EQ(requestsTo("network/enroll"), 1);
  EXPECT_EQ(requestsTo("network/bind"), 1);
}

TEST_F(EnrollmentTest, FailedAdmissionStopsBeforeEnrollingAndReadsOffline) {
  auto e = fresh();
  Joiner j(Joiner::Deps{
      .cloud = *net::Client::Make(),
      .device = DeviceKey{cloud.origin(), deviceID, deviceKey},
      .deviceDir = dir,
      .admission = [](const Context&) -> Result<void> { return fail(Error::Of(kDisconnected)); },
      .allow = nullptr,
      .netlog = netlog.get(),
      .hostKeyLine = "",
      .osUser = "someone",
      .times = {},
  });
  auto r = j.join(Context::Background(), e);
  ASSERT_FALSE(r);
  // The admission error comes back unchanged and maps to offline.
  EXPECT_EQ(r.error().message(), "native: this computer is disconnected from Velmora");
  EXPECT_EQ(joinReason(r.error()), "offline");
  EXPECT_EQ(requestsTo("network/enroll"), 0);
}

TEST_F(EnrollmentTest, EnrollmentWaitWaitsThenReportsJoining) {
  reply("network/enroll", 409, {{"error", "network_enrollment_wait"}, {"message", "wait"}});
  auto e = fresh();
  auto t0 = Clock::now();
  auto r = joiner({5s, 300ms}).join(Context::Background(), e);
  ASSERT_FALSE(r);
  // The join returns only after the 300ms enrollment wait has passed.
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_EQ(joinReason(r.error()), "joining");
  EXPECT_EQ(r.error().message(), "Cloud: network_enrollment_wait (409): wait");
}

TEST_F(EnrollmentTest, UnreachableControlNamesTheDeadlineAndTheNodesError) {
  reply("network/enroll", 200,
        {{"state", "issued"}, {"bootstrap_key", "meshk-abc"}, {"control_url", "http://127.0.0.1:1/mesh"}});
  auto e = fresh();
  // Nothing answers at port 1, so the 500ms start deadline runs out with no control error logged
  // and the node's own error follows the prefix.
  auto r = joiner({500ms, 100ms}).join(Context::Background(), e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("native: the private network's control cannot be reached within 500ms: "
                                      "loopmesh: did not reach the network: "))
      << r.error().message();
  EXPECT_EQ(joinReason(r.error()), "network_unreachable");
  EXPECT_EQ(e.ControlURL, "http://127.0.0.1:1/mesh");  // saved before the node started
}

TEST_F(EnrollmentTest, RefusedBootstrapKeyIsTheLastControlErrorRedacted) {
  // The fake control refuses this bootstrap key, so the node logs a Received error line whose text
  // becomes the error.
  cloud.json("POST", "/mesh/_test/refuse", {{"auth_key", "meshk-refused1"}});
  reply(
      "network/enroll", 200,
      {{"state", "issued"}, {"bootstrap_key", "meshk-refused1"}, {"control_url", cloud.origin() + "/mesh"}});
  auto e = fresh();
  auto r = joiner({1500ms, 100ms}).join(Context::Background(), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "native: the private network's control cannot be reached within 1.5s: this node or auth key is "
            "refused");
  std::lock_guard lk(logMu);
  ASSERT_FALSE(logLines.empty());
  EXPECT_EQ(logLines[0], "network: Received error: this node or auth key is refused");
  // Redaction keeps the bootstrap key out of every forwarded line.
  for (auto& l : logLines) EXPECT_EQ(l.find("meshk-refused1"), std::string::npos) << l;
}

TEST_F(EnrollmentTest, NewEnrollmentWipesTheNodeStateDirectory) {
  // Old node state in the network directory must be wiped before a fresh enrollment starts the
  // node.
  fs::create_directories(dir + "/network");
  fs::permissions(dir + "/network", fs::perms::owner_all);
  std::ofstream(dir + "/network/node.json") << "stale";
  auto e = fresh();
  auto node = joiner().join(Context::Background(), e);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_NE(slurp(dir + "/network/node.json"), "stale");
}

TEST_F(EnrollmentTest, SavedNodeThatDoesNotStartIsRetriedWithoutEnrolling) {
  auto e = fresh();
  e.ControlURL = "http://127.0.0.1:1/mesh";
  // With both a control URL and a node key saved, a failed start is returned and no enrollment is
  // tried.
  e.NodeKey = "nodekey:" + std::string(64, 'a');
  auto r = joiner({300ms, 100ms}).join(Context::Background(), e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kControlUnreachable));
  EXPECT_EQ(requestsTo("network/enroll"), 0);
}

TEST_F(EnrollmentTest, BoundAnswers) {
  // The record had a control URL whose node did not start: the cloud's "bound" wraps that failure.
  reply("network/enroll", 200, {{"state", "bound"}, {"bootstrap_key", ""}, {"control_url", ""}});
  auto e = fresh();
  e.ControlURL = "http://127.0.0.1:1/mesh";
  // The saved URL's node fails to start and the cloud then answers bound, so the start failure
  // returns wrapped with its kind kept.
  auto r = joiner({300ms, 100ms}).join(Context::Background(), e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "native: Cloud bound this computer's node, which did not start: native: the private network's control"))
      << r.error().message();
  EXPECT_FALSE(is(r.error(), kRecoveryRequired));
  EXPECT_TRUE(is(r.error(), kControlUnreachable));
  // Nothing saved at all.
  auto e2 = fresh();
  // With neither a saved URL nor a failed start, a bound answer means the cloud has a binding this
  // record lacks.
  r = joiner().join(Context::Background(), e2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native: recovery is required: Cloud holds a binding this state lost");
  EXPECT_TRUE(is(r.error(), kRecoveryRequired));
}

TEST_F(EnrollmentTest, RecoveryCases) {
  // A node key without a control URL.
  auto e = fresh();
  e.NodeKey = "nodekey:" + std::string(64, 'b');
  auto r = joiner().join(Context::Background(), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native: recovery is required: the bound network identity is missing");

  // The running node's key differs from the saved one.
  auto e2 = fresh();
  auto node = joiner().join(Context::Background(), e2);
  ASSERT_TRUE(node);
  (void)(*node)->Close();
  node->reset();
  // Replacing the saved key makes the restarted node's real key differ from the record.
  e2.NodeKey = "nodekey:" + std::string(64, 'c');
  r = joiner().join(Context::Background(), e2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native: recovery is required: the network identity changed");
}

TEST_F(EnrollmentTest, DamagedNodeIdentityIsRecoveryAndKept) {
  auto e = fresh();
  auto node = joiner().join(Context::Background(), e);
  ASSERT_TRUE(node);
  (void)(*node)->Close();
  node->reset();
  std::string file = dir + "/network/node.json";
  // The identity file gets content the node cannot read; with or without a saved key the start
  // fails as recovery and the file is left as it was.
  ASSERT_TRUE(replace(dir + "/network", "node.json", "{\"format\":1,\"private_key\":\"privkey:zz\"}", 0600));
  for (bool withKey : {true, false}) {
    auto e2 = e;
    if (!withKey) e2.NodeKey.clear();
    auto r = joiner().join(Context::Background(), e2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kRecoveryRequired)) << r.error().message();
    EXPECT_TRUE(is(r.error(), tailnet::kIdentityUnreadable));
    EXPECT_TRUE(r.error().message().starts_with("native: recovery is required: loopmesh: the node identity "))
        << r.error().message();
    EXPECT_EQ(slurp(file), "{\"format\":1,\"private_key\":\"privkey:zz\"}");
  }
  // Only the first, successful join enrolled; the damaged identity never leads to a new
  // enrollment.
  EXPECT_EQ(requestsTo("network/enroll"), 1);
}

TEST_F(EnrollmentTest, RebindRequiredIsRecovery) {
  reply("network/bind", 409, {{"error", "network_rebind_required"}, {"message", "rebind"}});
  auto e = fresh();
  auto r = joiner().join(Context::Background(), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "native: recovery is required: Cloud: network_rebind_required (409): rebind");
  EXPECT_TRUE(is(r.error(), kRecoveryRequired));
  // The key stays unsaved because the bind was refused.
  EXPECT_EQ(e.NodeKey, "");
}

TEST_F(EnrollmentTest, HostRegistrationRefusals) {
  auto e = fresh();
  // Each code is set in turn; the message is the code itself after the recovery prefix.
  for (auto code : {"code_host_changed", "invalid_host_key", "invalid_os_user", "invalid_fields"}) {
    reply("code/host", 400, {{"error", code}, {"message", "no"}});
    auto r = joiner().registerHost(Context::Background(), e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("native: recovery is required: ") + code);
    EXPECT_TRUE(is(r.error(), kRecoveryRequired));
  }
  reply("code/host", 503, {{"error", "busy"}, {"message", "later"}});
  auto r = joiner().registerHost(Context::Background(), e);
  ASSERT_FALSE(r);
  EXPECT_FALSE(is(r.error(), kRecoveryRequired));
  // "busy" matches the code pattern, so it becomes the status reason unchanged.
  EXPECT_EQ(joinReason(r.error()), "busy");
  EXPECT_FALSE(e.Host);
}

TEST(EnrollmentRecord, Reading) {
  ScratchDir scratch("/tmp/enrollrec.XXXXXX");
  ASSERT_FALSE(scratch.path.empty());
  const std::string& dir = scratch.path;
  auto write = [&](const std::string& text) { ASSERT_TRUE(replace(dir, kEnrollmentFile, text, 0600)); };
  // A missing record takes its device ID and origin from the arguments.
  auto missing = readEnrollment(dir, "d1", "https://o");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->DeviceID, "d1");
  EXPECT_EQ(missing->Origin, "https://o");
  write(R"({"control_url":"http://c/mesh"})");
  auto noID = readEnrollment(dir, "d1", "https://o");
  ASSERT_TRUE(noID);
  EXPECT_EQ(noID->ControlURL, "http://c/mesh");
  EXPECT_EQ(noID->DeviceID, "d1");
  // A record whose identity matches keeps its other fields.
  write(R"({"DEVICE_ID":"d1","Origin":"https://o","node_key":"nodekey:x","host_registered":true})");
  auto same = readEnrollment(dir, "d1", "https://o");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->NodeKey, "nodekey:x");
  EXPECT_TRUE(same->Host);
  // A different device ID and a different origin both count as another registration.
  for (auto other :
       {R"({"device_id":"d2","origin":"https://o"})", R"({"device_id":"d1","origin":"https://p"})"}) {
    write(other);
    auto r = readEnrollment(dir, "d1", "https://o");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "native: recovery is required: this Code state belongs to another registration");
  }
  // Malformed JSON, a mistyped field and an array all need recovery, and the file is left
  // untouched.
  for (auto bad : {"{nope", R"({"device_id":5})", "[]"}) {
    write(bad);
    auto r = readEnrollment(dir, "d1", "https://o");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is(r.error(), kRecoveryRequired));
    EXPECT_TRUE(r.error().message().starts_with(
        "native: recovery is required: the enrollment record is unreadable: "))
        << r.error().message();
    EXPECT_EQ(slurp(dir + "/enrollment.json"), bad);
  }
  // Empty fields are left out when written.
  ASSERT_TRUE(saveEnrollment(dir, enrollment{"d1", "https://o", "", "", false}));
  EXPECT_EQ(slurp(dir + "/enrollment.json"), "{\"device_id\":\"d1\",\"origin\":\"https://o\"}\n");
}

TEST(JoinReason, Table) {
  // Builds a cloud refusal with status 400 and the given code.
  auto refusal = [](std::string code) {
    cloudError ce;
    ce.Status = 400;
    ce.Code = std::move(code);
    return ce.AsError();
  };
  EXPECT_EQ(joinReason(refusal("network_enrollment_wait")), "joining");
  EXPECT_EQ(joinReason(refusal("network_enrollment_changed")), "joining");
  EXPECT_EQ(joinReason(refusal("device_moved")), "device_moved");
  EXPECT_EQ(joinReason(refusal("Bad-Code")), "cloud_unavailable");
  EXPECT_EQ(joinReason(refusal("")), "cloud_unavailable");
  // Kinds are found through wrapping, so a wrapped disconnection still reads offline.
  EXPECT_EQ(joinReason(Error::Wrap("admission: ", Error::Of(kDisconnected))), "offline");
  EXPECT_EQ(joinReason(Error("native: the private network's control cannot be reached within 1m0s: x",
                             kControlUnreachable)),
            "network_unreachable");
  EXPECT_EQ(joinReason(Error("something else")), "join_failed");
  EXPECT_EQ(joinReason(Error::Wrap("dial: ", Error("connection refused", net::kNetwork))),
            "cloud_unavailable");
  EXPECT_EQ(joinReason(Error("bad certificate", net::kTLSVerify)), "cloud_unavailable");
  EXPECT_EQ(joinReason(Error::Of(kDeadlineExceeded)), "cloud_unavailable");
}

}  // namespace
}  // namespace vel::daemon
