// Lease application and lifetimes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "daemon/enforcer.h"
#include "daemon/testing/stubs_testutil.h"
#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;

using testing::NullDevice;
using testing::NullLog;

// Test double for a live connection: it reports a fixed binding and visit flag and counts Close
// calls, so a test can see which connections an apply ended.
class Conn : public BoundConn {
 public:
  Conn(binding b, bool visit) : b_(std::move(b)), visit_(visit) {}
  void Close() override { ++closes; }
  const binding& Binding() const override { return b_; }
  bool HasVisit() const override { return visit_; }
  int closes = 0;

 private:
  binding b_;
  bool visit_;
};

// Each argument changes one part of the result: lease(2) differs from lease() only in policy
// revision, and lease(3, "read_only") only in the source limit.
Lease lease(int64_t policyRev = 3, std::string limit = "", int64_t grantRev = 2) {
  Lease l;
  l.Epoch = 1;
  l.Revision = "r";
  l.Target = Target{};
  l.Target->GrantID = "g1";
  l.Target->GrantRevision = 5;
  l.Target->Policy = json::Raw{R"({"revision":)" + std::to_string(policyRev) + R"(,"mode":"full_access"})"};
  l.Sources.push_back(Source{"srcA", "nodekey:a", grantRev, {}, limit, "/home/a"});
  l.Hosts.push_back(Host{"hostB", "nodekey:b", "ssh-ed25519 AAAA", "b", {"b"}});
  return l;
}

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    auth_ =
        std::make_unique<Authority>(DeviceKey{"http://127.0.0.1:1", "dev1", crypto::Ed25519Key::Generate()},
                                    device_, log_, *CloudTransport(), Authority::Options{});
    make();
  }
  // Builds a fresh Enforcer on the same mutex and authority; calling it again stands in for a
  // restart, with only what was written under dir_ carried over.
  void make() {
    enf_ = std::make_unique<Enforcer>(
        mu_, *auth_, [] { return Result<void>(); }, nullptr);
    ApplyHooks hooks;
    hooks.closeVisits = [this](const Lease&) { ++visitsClosed_; };
    enf_->setDevice(dir_, hooks);
  }
  binding bindingFor(const Lease& l) { return bindingOf(l, l.Sources[0])->first; }
  // Applies a lease as the cloud session hands it over: shared, never changed afterwards.
  void apply(const Lease& l) { enf_->Apply(std::make_shared<const Lease>(l)); }

  vel::testing::ScratchDir scratch_{"/tmp/vlease-XXXXXX"};
  std::string dir_ = scratch_.path;
  NullDevice device_;
  NullLog log_;
  std::mutex mu_;
  std::unique_ptr<Authority> auth_;
  std::unique_ptr<Enforcer> enf_;
  int visitsClosed_ = 0;
};

// Folders are required for workspace and refused for other modes, revision 0 fails, mode names are
// case-sensitive, and empty text or a non-object fails.
TEST(Policy, Validation) {
  struct Case {
    const char* raw;
    bool ok;
  } cases[] = {
      {R"({"revision":1,"mode":"read_only"})", true},
      {R"({"revision":1,"mode":"full_access"})", true},
      {R"({"revision":1,"mode":"workspace","folders":["/a"]})", true},
      {R"({"revision":1,"mode":"workspace","folders":[]})", false},
      {R"({"revision":1,"mode":"read_only","folders":["/a"]})", false},
      {R"({"revision":1,"mode":"full_access","folders":["/a"]})", false},
      {R"({"revision":0,"mode":"read_only"})", false},
      {R"({"revision":1,"mode":"Read_Only"})", false},
      {"", false},
      {"[1]", false},
  };
  // Every refusal must carry the same message, whatever made the policy invalid.
  for (auto& c : cases) {
    auto p = parsePolicy(json::Raw{c.raw});
    EXPECT_EQ(p.has_value(), c.ok) << c.raw;
    if (!p) {
      EXPECT_EQ(p.error().message(), "Cloud's policy for the target is unavailable");
    }
  }
  std::string many = R"({"revision":1,"mode":"workspace","folders":[)";
  // Thirty-three folders are refused, although a single "/f" entry is accepted.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"/f\"";
  EXPECT_FALSE(parsePolicy(json::Raw{many + "]}"}));
}

TEST(Policy, ReadOnlySourceGetsAReadOnlyEffectivePolicy) {
  // A read_only source limit narrows the full_access policy to read_only, keeping revision 9,
  // dropping folders and copying the limit into the binding.
  auto r = bindingOf(lease(9, "read_only"), lease(9, "read_only").Sources[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.Mode, "read_only");
  EXPECT_EQ(r->second.Revision, 9);
  EXPECT_TRUE(r->second.Folders.empty());
  EXPECT_EQ(r->first.Limit, "read_only");
}

TEST_F(LeaseTest, ApplyPublishesKeysAndDropsWhatTheLeaseNoLongerPermits) {
  Lease l = lease();
  auto kept = std::make_shared<Conn>(bindingFor(l), true);
  // Bound under policy revision 2, so applying revision 3 must close it, while kept, which matches
  // the applied lease, stays open.
  auto old = std::make_shared<Conn>(bindingFor(lease(2)), true);
  enf_->addConn(kept);
  enf_->addConn(old);
  apply(l);
  EXPECT_TRUE(enf_->allows("nodekey:a"));
  EXPECT_TRUE(enf_->allows("nodekey:b"));
  EXPECT_FALSE(enf_->allows("nodekey:c"));
  EXPECT_EQ(kept->closes, 0);
  EXPECT_EQ(old->closes, 1);
  // This single apply ran the closeVisits hook once.
  EXPECT_EQ(visitsClosed_, 1);
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(enf_->admissible(kept));
    auto gone = enf_->admissible(old);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "this connection has ended");
    EXPECT_EQ(gone.error().reason(), "changed");
  }
  auto first = enf_->lifetimeFor(kept);
  ASSERT_TRUE(first);
  // A lifetime ID is 25 characters starting with 'c', and asking again for the same connection
  // returns the same ID.
  EXPECT_EQ(first->ID.size(), 25u);
  EXPECT_EQ(first->ID[0], 'c');
  EXPECT_EQ(enf_->lifetimeFor(kept)->ID, first->ID);

  // The target asks for a record: connections without a visit go.
  Lease rec = l;
  // A "null" record still counts as present, since hasRecord only tests for non-empty text, so the
  // target demands a visit.
  rec.Target->Record = json::Raw{"null"};
  auto novisit = std::make_shared<Conn>(bindingFor(l), false);
  enf_->addConn(novisit);
  apply(rec);
  EXPECT_EQ(novisit->closes, 1);
  EXPECT_EQ(kept->closes, 0);

  // An unreadable policy keeps the connection but refuses new sessions.
  Lease bad = l;
  // An unknown mode fails parsePolicy; the connection stays open, but no lifetime is issued and
  // the reason is "unavailable".
  bad.Target->Policy = json::Raw{R"({"revision":3,"mode":"nope"})"};
  apply(bad);
  EXPECT_EQ(kept->closes, 0);
  auto r = enf_->lifetimeFor(kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloud's policy for the target is unavailable");
  EXPECT_EQ(r.error().reason(), "unavailable");

  // A new policy revision closes the connection and drops its lifetime.
  apply(lease(4));
  EXPECT_EQ(kept->closes, 1);
  EXPECT_TRUE(enf_->lifetimes().empty());

  // No sources, no hosts: nobody gets through.
  Lease empty = lease();
  empty.Sources.clear();
  empty.Hosts.clear();
  apply(empty);
  EXPECT_TRUE(enf_->allowed()->empty());
}

TEST_F(LeaseTest, LimitChangeEndsConnectionsAndLifetimes) {
  Lease l = lease();
  auto c = std::make_shared<Conn>(bindingFor(l), true);
  enf_->addConn(c);
  apply(l);
  ASSERT_TRUE(enf_->lifetimeFor(c));
  // Only the source limit changes, and that alone ends the connection, drops its lifetime and
  // makes it inadmissible.
  apply(lease(3, "read_only"));
  EXPECT_EQ(c->closes, 1);
  EXPECT_TRUE(enf_->lifetimes().empty());
  std::lock_guard lk(mu_);
  auto r = enf_->admissible(c);
  ASSERT_FALSE(r);
}

TEST_F(LeaseTest, LifetimesSurviveARestartAndRetire) {
  Lease l = lease();
  auto c = std::make_shared<Conn>(bindingFor(l), true);
  enf_->addConn(c);
  apply(l);
  auto id = enf_->lifetimeFor(c);
  ASSERT_TRUE(id);
  struct stat st;
  // The first lifetimeFor saved the file, readable and writable by its owner only.
  ASSERT_EQ(::stat((dir_ + "/lifetimes.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After the restart, loading the saved file and reapplying the lease gives back the ID issued
  // before.
  make();  // a restarted daemon
  ASSERT_TRUE(enf_->loadLifetimes());
  enf_->addConn(c);
  apply(l);
  EXPECT_EQ(enf_->lifetimeFor(c)->ID, id->ID);

  // Same binding as the held lifetime but a different ID, which shows that retire matches on the
  // ID.
  lifetime stale{"c000000000000000000000000", id->Binding};
  enf_->retire(stale);  // not the one held: nothing happens
  EXPECT_EQ(enf_->lifetimeFor(c)->ID, id->ID);
  enf_->retire(*id);
  auto next = enf_->lifetimeFor(c);
  ASSERT_TRUE(next);
  EXPECT_NE(next->ID, id->ID);
}

TEST_F(LeaseTest, LoadRefusals) {
  auto write = [&](const std::string& text) {
    std::ofstream(dir_ + "/lifetimes.json") << text;
    ::chmod((dir_ + "/lifetimes.json").c_str(), 0600);
  };
  ASSERT_TRUE(enf_->loadLifetimes());  // missing: empty
  struct Case {
    std::string text;
    const char* want;  // empty: loads
  } cases[] = {
      {R"({"format":1,"lifetimes":null})", ""},
      {R"({"format":2,"lifetimes":null})",
       "native: recovery is required: lifetime metadata has an unknown format"},
      {R"({"format":1,"lifetimes":[null]})",
       "native: recovery is required: lifetime metadata has an unknown format"},
      {"{", "native: recovery is required: lifetime metadata is unreadable: "},
      {std::string(4194305, ' '), "native: recovery is required: lifetime metadata is unreadable: "},
  };
  // Each refusal is kRecoveryRequired; a null lifetimes list loads, while a null entry inside it
  // is an unknown format.
  for (auto& c : cases) {
    write(c.text);
    auto r = enf_->loadLifetimes();
    if (!*c.want) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kRecoveryRequired));
    // Prefix match: the unreadable messages go on with a detail after the colon that is not pinned
    // here.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
}

TEST_F(LeaseTest, FailedSaveKeepsNoID) {
  Lease l = lease();
  auto c = std::make_shared<Conn>(bindingFor(l), true);
  enf_->addConn(c);
  apply(l);
  fs::remove_all(dir_);  // the device directory is gone: the write fails
  // When the save fails, lifetimeFor fails too and keeps no lifetime in memory.
  auto r = enf_->lifetimeFor(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(enf_->lifetimes().empty());
  fs::create_directory(dir_);
}

// Two applies in a row: each hook's runs never overlap, and the last run acts on the last lease even when the
// run for the first lease read it and is still busy when the second apply comes.
TEST_F(LeaseTest, HooksRunOneAtATimeAndTheLastRunSeesTheLastLease) {
  // The scenario runs once with the hook as revalidate and once as writeConfig.
  for (bool config : {false, true}) {
    struct Runs {
      std::mutex mu;
      std::vector<std::string> revisions;  // the applied lease's revision each run acted on
      // most keeps the highest inFlight seen; a value above 1 would mean two runs overlapped.
      int inFlight = 0, most = 0;
      bool first = true;
      std::promise<void> firstRead;
    };
    auto runs = std::make_shared<Runs>();
    auto firstRead = runs->firstRead.get_future();
    ApplyHooks hooks;
    hooks.closeVisits = [this](const Lease&) { ++visitsClosed_; };
    // Each run records the revision of enf_->applied(); the first run signals after reading and
    // then sleeps 200 ms, so it is still busy when the second apply comes.
    auto hook = [this, runs] {
      bool first;
      {
        std::lock_guard lk(runs->mu);
        runs->most = std::max(runs->most, ++runs->inFlight);
        first = std::exchange(runs->first, false);
      }
      auto applied = enf_->applied();
      if (first) {
        runs->firstRead.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::lock_guard lk(runs->mu);
      runs->revisions.push_back(applied ? applied->Revision : "");
      --runs->inFlight;
    };
    (config ? hooks.writeConfig : hooks.revalidate) = hook;
    enf_->setDevice(dir_, hooks);

    Lease first = lease(), second = lease();
    first.Revision = "r1";
    second.Revision = "r2";
    apply(first);
    // Once the first run has read r1, the second apply is sure to fall within its sleep.
    ASSERT_EQ(firstRead.wait_for(std::chrono::seconds(10)), std::future_status::ready) << config;
    apply(second);
    auto settled = [&] {
      std::lock_guard lk(runs->mu);
      return runs->inFlight == 0 && runs->revisions.size() >= 2;
    };
    // Polls for up to about 5 seconds until both runs are recorded and none is in flight.
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    enf_->stop();  // joins the worker
    std::lock_guard lk(runs->mu);
    // r2 last shows that the apply made during a busy run was followed by another run that read
    // the new lease.
    EXPECT_EQ(runs->revisions, (std::vector<std::string>{"r1", "r2"})) << config;
    EXPECT_EQ(runs->most, 1) << config;
  }
}

}  // namespace
}  // namespace vel::daemon
