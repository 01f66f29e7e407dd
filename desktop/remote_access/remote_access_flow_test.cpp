// Remote access's logic over a scripted driver: the observation table, the decision tables, the reuse of an
// observation, the effects and what recovery makes of them after a crash, and the supervisor's timing rules.
// Records are real files in a scratch folder; the clocks are the test's.
#include "desktop/remote_access/remote_access_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "desktop/runtime/clock.h"
#include "lib/base/scratch_testutil.h"

namespace vel::velmora::remote_access {
namespace {

namespace cs = connection_state;
// Wall time the manual clock is frozen at; the timing tests step from it, e.g. T0 + 30'000.
constexpr uint64_t T0 = 1'700'000'000'000;

json::Value J(std::string_view text) {
  // A parse failure fails the test and returns an absent value instead of throwing.
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A connection view as the connector gives it for remote access.
std::string View(std::string_view state, uint64_t revision, bool enabled, bool blocked = false,
                 bool stopped = false, std::string_view code = "null", std::string_view extra = "") {
  // For example, View("ready", 3, true) gives a selected, paired, managed view at revision 3,
  // enabled, neither blocked nor stopped, with code null. extra is inserted after "paired" and
  // must begin with a comma.
  return std::string("{\"selected\":true,\"paired\":true") + std::string(extra) +
         ",\"remote_access\":{\"state\":\"" + std::string(state) +
         "\",\"managed\":true,\"revision\":" + std::to_string(revision) +
         ",\"enabled\":" + (enabled ? "true" : "false") +
         ",\"admission_blocked\":" + (blocked ? "true" : "false") +
         ",\"connector_stopped\":" + (stopped ? "true" : "false") + ",\"code\":" + std::string(code) + "}}";
}

// Thrown from a scripted driver call to stand in for the process dying mid-effect; effect does not
// catch it.
struct Crash : std::runtime_error {
  Crash() : std::runtime_error("crash") {}
};

// Answers from scripts; counts every call.
class FakeDriver : public Driver {
 public:
  // Keyed by method name, with "(requested)" appended for requested calls to prepare_core and
  // pairing; login_status, login_off and update_state are not counted.
  std::map<std::string, int> calls;
  Result<void> idle;
  Result<void> prepared;
  Result<void> binding;
  Result<void> activated;
  // By default the connector is not selected, which leads to the setup paths.
  std::function<Result<json::Value>()> status = [] {
    return Result<json::Value>(J(R"({"selected":false})"));
  };
  // By default an enabled, requested pass tries to register the login item; timing tests set
  // "enabled" to skip that.
  std::string login = "not_registered";
  bool off = false;
  Result<void> paired;
  std::optional<std::string> daemon;
  Result<std::string> enabled_login = std::string("enabled");
  std::optional<UpdateState> update;
  // Given the operation id: the reply, none (superseded), or a code. Throws Crash to stop mid-effect.
  std::function<Result<Applied>(const std::string&)> apply = [](const std::string& id) {
    return Result<Applied>(Applied{J(R"({"action":"remote-access","operation_id":")" + id +
                                     R"(","result":{"remote_access":{"revision":1},"status":"applied"},)"
                                     R"("status":"verified"})")});
  };
  // By default, recovery hears "unknown" and leaves the operation pending.
  std::function<Result<json::Value>(const std::string&)> original = [](const std::string& id) {
    return Result<json::Value>(
        J(R"({"action":"remote-access","operation_id":")" + id + R"(","status":"unknown"})"));
  };
  Result<json::Value> prepare_answer = J(R"({"selected":true})");

  Result<void> require_idle() override {
    ++calls["require_idle"];
    return idle;
  }
  Result<void> prepare_core(const Context&, bool requested) override {
    ++calls[requested ? "prepare_core(requested)" : "prepare_core"];
    return prepared;
  }
  Result<json::Value> connector_status(const Context&) override {
    ++calls["connector_status"];
    return status();
  }
  Result<void> activate_connector(const Context&) override {
    ++calls["activate_connector"];
    return activated;
  }
  Result<void> core_binding(const Context&) override {
    ++calls["core_binding"];
    return binding;
  }
  std::string login_status() override { return login; }
  bool login_off() override { return off; }
  Result<void> pairing(const Context&, bool requested) override {
    ++calls[requested ? "pairing(requested)" : "pairing"];
    return paired;
  }
  std::optional<std::string> code_status(const Context&) override {
    ++calls["code_status"];
    return daemon;
  }
  Result<std::string> enable_login(const Context&) override {
    ++calls["enable_login"];
    return enabled_login;
  }
  std::optional<UpdateState> update_state() override { return update; }
  Result<void> updates_require_idle() override { return {}; }
  Result<Applied> remote_apply(const Context&, const std::string& path, uint64_t, const std::string& id,
                               const std::optional<json::Value>&) override {
    ++calls["remote_apply"];
    // The intent path handed to the connector must be absolute.
    EXPECT_EQ(path.front(), '/');
    return apply(id);
  }
  Result<json::Value> remote_original(const Context&, const std::string& id) override {
    ++calls["remote_original"];
    return original(id);
  }
  Result<json::Value> remote_prepare(const Context&) override {
    ++calls["remote_prepare"];
    return prepare_answer;
  }
};

class Flow : public ::testing::Test {
 protected:
  // dir_ and clocks_ are built before access, and clocks_ is frozen at T0 first, so every record
  // written uses the test's clocks.
  Flow() : dir_("/tmp/vflow-XXXXXX"), use_(&clocks_) {
    clocks_.freeze(T0);
    make_access();
  }
  // A new RemoteAccess over the same file acts as a restarted process that only has the records on
  // disk.
  void make_access() { access_ = std::make_unique<RemoteAccess>(dir_ / "companion/remote-access.json"); }
  // Each call stores a new intent; the table test relies on the revision growing by one per call.
  Intent set_intent(bool on) {
    auto i = access_->change_intent_at(on, std::nullopt, true);
    EXPECT_TRUE(i);
    return *i;
  }
  // Reads the owner record from storage, so tests compare what effect saved, not the in-memory
  // copy.
  Ownership owner() {
    auto o = access_->ownership();
    EXPECT_TRUE(o);
    return o ? *o : Ownership{};
  }
  Operation op(const std::string& id) {
    auto o = access_->original(id);
    EXPECT_TRUE(o) << id;
    return o ? *o : Operation{};
  }

  testing::ScratchDir dir_;
  clock::Manual clocks_;
  // Built from the address of clocks_, which is declared above it and therefore initialized first.
  clock::Installed use_;
  std::unique_ptr<RemoteAccess> access_;
  FakeDriver driver_;
  // A background context that never ends, so no driver call is cut short.
  Context ctx_ = Context::Background();
};

// ---- observation ----

TEST_F(Flow, ObservationTable) {
  struct Case {
    const char* what;
    bool enabled;
    std::string view;  // JSON, or "!code" for a failing view
    std::optional<std::string> daemon;
    cs::State state;
    std::optional<std::string> error;
    std::optional<std::string> next_action;
    bool turned_off = false;
  };
  // The intent's revision is 1 on the first case and grows by one per case (each case sets it anew).
  const Case cases[] = {
      {"update required", true, "!product_update_required", {}, cs::State::kUpdating, {}, {}},
      {"must move to Applications", true, "!move_to_applications", {}, cs::State::kStopping, {}, {}, true},
      {"another view failure",
       true,
       "!connector_unavailable",
       {},
       cs::State::kError,
       "connector_unavailable",
       {}},
      {"not selected",
       true,
       R"({"selected":false})",
       {},
       cs::State::kApprovalRequired,
       {},
       "connector_setup"},
      {"older revision", true, View("ready", 0, true), {}, cs::State::kStarting, {}, {}},
      {"older revision, off", false, View("off", 0, false, true, true), {}, cs::State::kStopping, {}, {}},
      {"pairing",
       true,
       View("pairing_required", 0, true, false, false, "\"x_code\""),
       {},
       cs::State::kPairingRequired,
       {},
       {}},
      {"starting",
       true,
       View("starting", 0, true, false, false, "\"x_code\""),
       {},
       cs::State::kStarting,
       {},
       {}},
      {"ready, daemon answers",
       true,
       View("ready", 0, true, false, false, "\"x_code\""),
       {},
       cs::State::kConnected,
       "x_code",
       {}},
      {"ready, daemon fails", true, View("ready", 0, true), "code_unavailable", cs::State::kStarting, {}, {}},
      {"ready, admission blocked", true, View("ready", 0, true, true), {}, cs::State::kStarting, {}, {}},
      {"ready, unsafe code",
       true,
       View("ready", 0, true, false, false, "\"Bad Code\""),
       {},
       cs::State::kConnected,
       {},
       {}},
      {"off and settled", false, View("off", 0, false, true, true), {}, cs::State::kOff, {}, {}},
      {"off, not stopped yet", false, View("off", 0, false, true, false), {}, cs::State::kStopping, {}, {}},
      {"signature failure while off",
       false,
       "!app_signature_unverified",
       {},
       cs::State::kError,
       "app_signature_unverified",
       {}},
  };
  // Each case stores a fresh intent, so the revision the expected statuses refer to changes every
  // round.
  for (const auto& c : cases) {
    const Intent intent = set_intent(c.enabled);
    std::string view = c.view;
    // Views that name revision 0 stand for "this intent's revision", except the "older revision" rows.
    if (std::string(c.what).find("older") == std::string::npos) {
      const std::string from = "\"revision\":0,";
      if (auto at = view.find(from); at != std::string::npos)
        view.replace(at, from.size(), "\"revision\":" + std::to_string(intent.revision) + ",");
    }
    // A view starting with '!' makes the status call fail with the rest of the text as its code.
    driver_.status = [view] {
      if (view[0] == '!') return Result<json::Value>(fail(Error(view.substr(1))));
      return Result<json::Value>(J(view));
    };
    driver_.daemon = c.daemon;
    auto snap = observe(ctx_, *access_, driver_);
    ASSERT_TRUE(snap) << c.what << ": " << snap.error().message();
    EXPECT_EQ(snap->status.state, c.state) << c.what;
    EXPECT_EQ(snap->status.error, c.error) << c.what;
    EXPECT_EQ(snap->status.next_action, c.next_action) << c.what;
    EXPECT_EQ(snap->status.connected, c.state == cs::State::kConnected) << c.what;
    auto now = access_->intent();
    ASSERT_TRUE(now);
    // A stop code writes a new, disabled revision; a second observe, at that revision, still
    // reports the stop code.
    if (c.turned_off) {
      EXPECT_EQ(now->revision, intent.revision + 1) << c.what;
      EXPECT_FALSE(now->enabled) << c.what;
      // The statuses of the revision the stop wrote carry its code, for the page to tell the person.
      EXPECT_EQ(snap->status.stopped, c.view.substr(1)) << c.what;
      auto again = observe(ctx_, *access_, driver_);
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(again->status.stopped, c.view.substr(1)) << c.what;
    } else {
      EXPECT_EQ(snap->status.stopped, std::nullopt) << c.what;
      // Every other row must leave the intent exactly as set.
      EXPECT_EQ(*now, intent) << c.what;
    }
  }
}

TEST_F(Flow, ObservationRecordsAndOverrides) {
  // Never used: off and stopped; any revision makes it a set-up to approve.
  auto snap = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.state, cs::State::kOff);
  EXPECT_TRUE(snap->status.connector_stopped);

  const Intent on = set_intent(true);
  driver_.status = [&] { return Result<json::Value>(J(View("starting", on.revision, false))); };
  // A stored supervisor error of this revision shows as the person's action; of another revision it does not.
  access_->set_last_error(std::pair<uint64_t, std::string>{on.revision, "desktop_startup_denied"});
  snap = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.state, cs::State::kApprovalRequired);
  EXPECT_EQ(snap->status.next_action, "desktop_startup_denied");
  EXPECT_EQ(snap->status.error, "desktop_startup_denied");
  access_->set_last_error(std::pair<uint64_t, std::string>{on.revision - 1, "desktop_startup_denied"});
  snap = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.state, cs::State::kStarting);
  EXPECT_EQ(snap->status.error, std::nullopt);

  // Two pending operations while on: an error naming the first.
  Ownership o;
  // Neither id is the active operation, so both block and the first one is named.
  o.pending = {std::string(32, 'a'), std::string(32, 'b')};
  ASSERT_TRUE(access_->save_owner(o));
  snap = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.state, cs::State::kError);
  EXPECT_EQ(snap->status.error, "remote_access_original_required");
  EXPECT_EQ(snap->status.operation_id, std::string(32, 'a'));

  // The one pending operation being the running effect's is no error.
  o.pending = {std::string(32, 'c')};
  ASSERT_TRUE(access_->save_owner(o));
  // Marks the single pending id as the running effect of this revision, so it is not an error; a
  // ready view still shows starting.
  access_->set_active_operation(std::pair<uint64_t, std::string>{on.revision, std::string(32, 'c')});
  driver_.status = [&] { return Result<json::Value>(J(View("ready", on.revision, true))); };
  snap = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.state, cs::State::kStarting);
  EXPECT_EQ(snap->status.error, std::nullopt);
  access_->set_active_operation(std::nullopt);
  ASSERT_TRUE(access_->save_owner(Ownership{}));

  // An update in flight overrides the state and keeps a stop code from acting.
  driver_.update = UpdateState::kUpdating;
  driver_.status = [] { return Result<json::Value>(fail(Error("app_signature_unverified"))); };
  snap = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.state, cs::State::kUpdating);
  EXPECT_EQ(*access_->intent(), on);
}

TEST_F(Flow, ObservationAnswersWaitersFromAFinishedRun) {
  const Intent on = set_intent(true);
  driver_.status = [&] { return Result<json::Value>(J(View("starting", on.revision, true))); };
  auto first = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(first);
  EXPECT_EQ(driver_.calls["connector_status"], 1);

  // A run stored after this call began (the monotonic clock moved back for the call) answers it as it is.
  clocks_.set_mono_offset(-std::chrono::hours(1));
  auto reused = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->sequence, first->sequence);
  EXPECT_EQ(driver_.calls["connector_status"], 1);

  // A call that begins after the run ended observes again.
  clocks_.set_mono_offset(std::chrono::hours(0));
  auto again = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, first->sequence + 1);
  EXPECT_EQ(driver_.calls["connector_status"], 2);

  // A stored run for another revision answers nobody.
  clocks_.set_mono_offset(-std::chrono::hours(1));
  const Intent off = set_intent(false);
  driver_.status = [&] { return Result<json::Value>(J(View("off", off.revision, false, true, true))); };
  auto other = observe(ctx_, *access_, driver_);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status.state, cs::State::kOff);
  EXPECT_EQ(driver_.calls["connector_status"], 3);
}

TEST(Decisions, ApprovalErrors) {
  const char* yes[] = {"move_to_applications",
                       "no_attachable_runtime",
                       "desktop_startup_denied",
                       "runtime_setup_required",
                       "management_unavailable",
                       "account_binding_changed",
                       "connector_setup_required",
                       "connector_login_required",
                       "app_signature_unverified",
                       "connector_bundle_required",
                       "connector_selection_required",
                       "connector_registration_required",
                       "desktop_startup_approval_required"};
  for (const char* c : yes) EXPECT_TRUE(approval_error(c)) << c;
  // Near misses in case, suffix, or a neighbouring code must not count as approvals.
  for (const char* c : {"connector_sign_in_required", "original_setup_required", "incompatible_core", "",
                        "Connector_login_required", "connector_login_required_"})
    EXPECT_FALSE(approval_error(c)) << c;
}

TEST(Decisions, SignInNeeded) {
  struct Case {
    std::string snapshot;
    bool may_start;
    // Either the expected boolean or the error code expected as the failure message.
    std::variant<bool, std::string> want;
  };
  const Case cases[] = {
      {R"({"account":{"status":"active"},"errors":{}})", true, true},
      {R"({"account":{"status":"active"},"errors":{}})", false, "connector_registration_required"},
      {R"({"account":{"status":"active"},"errors":{"device":"device_revoked"}})", true, "device_revoked"},
      {R"({"account":{"status":"active"},"errors":{"device":"Not A Code"}})", true, true},
      {R"({"account":{"status":"pending"},"errors":{"account":"cloud_busy"}})", true, "cloud_busy"},
      {R"({"account":{"status":"pending"},"errors":{}})", false, false},
      {R"({"account":{"status":"pending"},"errors":{}})", true, true},
      {R"({"account":{"status":"sign_out_pending"}})", true, "connector_original_required"},
      {R"({"account":{"status":"expired"}})", false, "connector_login_required"},
      {R"({"account":{"status":"signed_out"}})", true, true},
      {R"({"account":null})", false, "connector_login_required"},
      {R"({})", true, true},
      {R"({"account":{"status":7}})", true, "connector_invalid_response"},
      {R"({"account":{"status":"frozen"}})", true, "connector_invalid_response"},
  };
  for (const auto& c : cases) {
    auto got = sign_in_needed(J(c.snapshot), c.may_start);
    if (const bool* b = std::get_if<bool>(&c.want)) {
      ASSERT_TRUE(got) << c.snapshot << " " << got.error().message();
      EXPECT_EQ(*got, *b) << c.snapshot;
    } else {
      ASSERT_FALSE(got) << c.snapshot;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want)) << c.snapshot;
    }
  }
}

// ---- effects and recovery ----

TEST_F(Flow, ConnectorEffectOutcomes) {
  struct Case {
    const char* what;
    std::function<Result<Applied>(const std::string&)> apply;
    std::optional<std::string> error;
    std::string outcome;
    bool pending;
    // Compared against stored.connector_revision; the intent is always at revision 1 here because
    // the records are wiped each round.
    uint64_t connector_revision;  // 0, or the intent's revision (written as 1 below)
  };
  // Builds a reply for the given operation id with the status and extra members spliced in.
  auto reply = [](std::string status, std::string extra) {
    return [status, extra](const std::string& id) {
      return Result<Applied>(Applied{J(R"({"action":"remote-access","operation_id":")" + id +
                                       R"(","status":")" + status + "\"" + extra + "}")});
    };
  };
  const Case cases[] = {
      {"verified",
       reply("verified", R"(,"result":{"remote_access":{"revision":1}})"),
       {},
       "verified",
       false,
       1},
      {"verified, superseded result",
       reply("verified", R"(,"result":{"status":"superseded","remote_access":{"revision":1}})"),
       {},
       "verified",
       false,
       0},
      {"rejected with a code", reply("rejected", R"(,"error":"cloud_busy")"), "cloud_busy", "rejected", false,
       0},
      {"unknown without a code", reply("unknown", ""), "connector_original_required", "submitted", true, 0},
      {"nothing sent: newer intent", [](const std::string&) { return Result<Applied>(Applied{}); },
       "remote_access_superseded", "rejected", false, 0},
      {"call failed", [](const std::string&) { return Result<Applied>(fail(Error("connector_busy"))); },
       "connector_busy", "submitted", true, 0},
  };
  for (const auto& c : cases) {
    // Wiping the records resets the revision, so each case starts from revision 1.
    std::filesystem::remove_all(dir_ / "companion");
    make_access();
    const Intent on = set_intent(true);
    ASSERT_EQ(on.revision, 1u);
    driver_.apply = c.apply;
    Ownership o;
    auto r = effect(ctx_, *access_, driver_, on, o, Effect::kConnector, std::nullopt);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().message()), c.error) << c.what;
    const Ownership stored = owner();
    // The stored owner must equal the in-memory one, showing that effect saved every change it
    // made.
    EXPECT_EQ(stored, o) << c.what;
    EXPECT_EQ(stored.pending.size(), c.pending ? 1u : 0u) << c.what;
    EXPECT_EQ(stored.connector_revision, c.connector_revision) << c.what;
    // The active marker is gone after every outcome, success and failure alike.
    EXPECT_EQ(access_->active_operation(), std::nullopt) << c.what;
  }
}

TEST_F(Flow, AReplyForAnotherOperationLeavesItPending) {
  const Intent on = set_intent(true);
  // A well-formed verified reply, but for an id effect never issued.
  driver_.apply = [](const std::string&) {
    return Result<Applied>(
        Applied{J(R"({"operation_id":"00000000000000000000000000000000","status":"verified"})")});
  };
  Ownership o;
  auto r = effect(ctx_, *access_, driver_, on, o, Effect::kConnector, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "remote_access_original_required");
  ASSERT_EQ(owner().pending.size(), 1u);
  EXPECT_EQ(op(owner().pending[0]).outcome, "submitted");
  // The mismatched reply was never written: the operation keeps the submitted record made before
  // dispatch.
  EXPECT_EQ(op(owner().pending[0]).result, "null");
}

TEST_F(Flow, IntentChangedBeforeDispatch) {
  const Intent on = set_intent(true);
  // The person switches off while the effect checks that nothing else is in flight, after the intent's
  // first check and before its records are written.
  class Switching : public FakeDriver {
   public:
    std::function<void()> on_idle;
    // Changes the intent inside the idle check, after effect's first Check and before its records
    // are written.
    Result<void> require_idle() override {
      on_idle();
      return {};
    }
  } w;
  w.on_idle = [&] { set_intent(false); };
  Ownership o;
  auto r = effect(ctx_, *access_, w, on, o, Effect::kConnector, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "remote_access_superseded");
  // The change is caught by access.current before dispatch, so the connector is never called.
  EXPECT_EQ(w.calls["remote_apply"], 0);
  EXPECT_TRUE(owner().pending.empty());
  // The rejected operation names why nothing was sent.
  auto dir = access_->operations_dir();
  int found = 0;
  // Exactly one operation file must exist, and it must record a rejection that never reached the
  // connector.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto text = testing::slurp(e.path());
    EXPECT_NE(
        text.find(R"("outcome":"rejected","result":{"dispatched":false,"error":"remote_access_superseded"})"),
        std::string::npos)
        << text;
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(Flow, CrashAtDispatchThenRecovery) {
  const Intent on = set_intent(true);
  // The exception escapes after the submitted record and the pending id were saved.
  driver_.apply = [](const std::string&) -> Result<Applied> { throw Crash(); };
  Ownership o;
  EXPECT_THROW((void)effect(ctx_, *access_, driver_, on, o, Effect::kConnector, std::nullopt), Crash);
  // ActiveOperation's destructor ran during unwinding.
  EXPECT_EQ(access_->active_operation(), std::nullopt);
  ASSERT_EQ(owner().pending.size(), 1u);
  const std::string id = owner().pending[0];
  EXPECT_EQ(op(id).outcome, "submitted");

  // A new process: the operation is asked about, never sent again.
  make_access();
  FakeDriver later;
  Ownership recovered = owner();
  // The default "unknown" answer means one question, no resend, and the operation stays pending
  // and submitted.
  ASSERT_TRUE(recover(ctx_, *access_, later, recovered));
  EXPECT_EQ(later.calls["remote_original"], 1);
  EXPECT_EQ(later.calls["remote_apply"], 0);
  EXPECT_EQ(owner().pending, std::vector<std::string>{id});
  EXPECT_EQ(op(id).outcome, "submitted");

  // Now the connector reports it verified at revision 1, which settles it and raises
  // connector_revision.
  later.original = [](const std::string& id) {
    return Result<json::Value>(
        J(R"({"action":"remote-access","operation_id":")" + id +
          R"(","result":{"remote_access":{"revision":1},"status":"applied"},"status":"verified"})"));
  };
  ASSERT_TRUE(recover(ctx_, *access_, later, recovered));
  EXPECT_TRUE(owner().pending.empty());
  EXPECT_EQ(owner().connector_revision, 1u);
  const Operation settled = op(id);
  EXPECT_EQ(settled.outcome, "verified");
  ASSERT_TRUE(settled.recovery_observation);
  EXPECT_NE(settled.recovery_observation->find(R"("source":"connector_original")"), std::string::npos);

  // A reply about another operation ends recovery and changes nothing.
  Ownership two = owner();
  ASSERT_TRUE(access_->save_operation(
      Operation{std::string(32, 'e'), 1, Effect::kConnector, "submitted", "null", {}}));
  two.pending = {std::string(32, 'e')};
  ASSERT_TRUE(access_->save_owner(two));
  // The answer names a different id, so recovery stops with an error and leaves the pending list
  // untouched.
  later.original = [](const std::string&) {
    return Result<json::Value>(
        J(R"({"operation_id":"ffffffffffffffffffffffffffffffff","status":"verified"})"));
  };
  auto r = recover(ctx_, *access_, later, two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "remote_access_original_required");
  EXPECT_EQ(owner().pending.size(), 1u);
}

TEST_F(Flow, CrashAfterTheFinalOutcomeCompletesTheOwnerRecord) {
  // The operation was saved "verified" but the owner record still lists it (a crash between the two saves).
  const Intent on = set_intent(true);
  const std::string id(32, 'd');
  ASSERT_TRUE(access_->save_operation(Operation{
      id,
      on.revision,
      Effect::kConnector,
      "verified",
      R"({"operation_id":"dddddddddddddddddddddddddddddddd","result":{"remote_access":{"revision":1}},"status":"verified"})",
      {}}));
  Ownership o;
  o.connector_revision = 0;
  // The id is listed twice; both copies must go, and no question is asked since the record is
  // already final.
  o.pending = {id, id};
  ASSERT_TRUE(access_->save_owner(o));
  ASSERT_TRUE(recover(ctx_, *access_, driver_, o));
  EXPECT_EQ(driver_.calls["remote_original"], 0);
  EXPECT_TRUE(owner().pending.empty());
  EXPECT_EQ(owner().connector_revision, 1u);
}

TEST_F(Flow, PendingLimit) {
  const Intent on = set_intent(true);
  driver_.apply = [](const std::string&) { return Result<Applied>(fail(Error("connector_busy"))); };
  Ownership o;
  for (int i = 0; i < 7; ++i) {
    std::string id(32, '0');
    // Ids differ only in their last character, from '1' to '7'.
    id[31] = static_cast<char>('1' + i);
    ASSERT_TRUE(
        access_->save_operation(Operation{id, on.revision, Effect::kConnector, "submitted", "null", {}}));
    o.pending.push_back(id);
  }
  ASSERT_TRUE(access_->save_owner(o));
  // The eighth operation is admitted and stays pending because the call fails with
  // "connector_busy".
  auto r = effect(ctx_, *access_, driver_, on, o, Effect::kConnector, std::nullopt);
  EXPECT_EQ(r.error().message(), "connector_busy");
  EXPECT_EQ(owner().pending.size(), 8u);
  const int applies = driver_.calls["remote_apply"];
  // At eight pending the ninth is refused before dispatch: the apply count does not change.
  r = effect(ctx_, *access_, driver_, on, o, Effect::kConnector, std::nullopt);
  EXPECT_EQ(r.error().message(), "remote_access_original_required");
  EXPECT_EQ(owner().pending.size(), 8u);
  EXPECT_EQ(driver_.calls["remote_apply"], applies);
}

TEST_F(Flow, LoginEffectAndItsRecovery) {
  const Intent on = set_intent(true);
  struct Case {
    Result<std::string> answer;
    std::string status_after;
    std::optional<std::string> error;
    std::string outcome;
  };
  // Each case gives the item's answer, its status read afterwards, the expected error and the
  // outcome; only "submitted" leaves the id pending.
  const Case cases[] = {
      {std::string("enabled"), "enabled", {}, "verified"},
      {std::string("requires_approval"), "requires_approval", "desktop_startup_approval_required",
       "verified"},
      {fail(Error("move_to_applications")), "not_registered", "move_to_applications", "rejected"},
      {fail(Error("desktop_startup_denied")), "not_registered", "desktop_startup_denied", "rejected"},
      {fail(Error("desktop_startup_denied")), "requires_approval", "desktop_startup_denied", "submitted"},
      {fail(Error("desktop_startup_unavailable")), "not_registered", "desktop_startup_unavailable",
       "submitted"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty owner so earlier pending ids do not hit the pending limit.
    ASSERT_TRUE(access_->save_owner(Ownership{}));
    Ownership o;
    driver_.enabled_login = c.answer;
    driver_.login = c.status_after;
    auto r = effect(ctx_, *access_, driver_, on, o, Effect::kLogin, std::nullopt);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().message()), c.error);
    EXPECT_EQ(owner().pending.size(), c.outcome == "submitted" ? 1u : 0u) << c.outcome;
  }

  // Recovery of a "submitted" login: pending while the item awaits approval, observed once enabled, and
  // given up when no item is registered at all (the next requested pass registers again).
  for (auto [status, outcome] :
       {std::pair{"requires_approval", "submitted"}, std::pair{"enabled", "observed"},
        std::pair{"not_registered", "rejected"}, std::pair{"not_found", "rejected"}}) {
    // The same id is saved as submitted each round, with a result from an earlier failed attempt.
    ASSERT_TRUE(access_->save_operation(Operation{std::string(32, 'f'),
                                                  on.revision,
                                                  Effect::kLogin,
                                                  "submitted",
                                                  R"({"error":"desktop_startup_unavailable"})",
                                                  {}}));
    Ownership o;
    o.pending = {std::string(32, 'f')};
    ASSERT_TRUE(access_->save_owner(o));
    driver_.login = status;
    ASSERT_TRUE(recover(ctx_, *access_, driver_, o));
    EXPECT_EQ(op(std::string(32, 'f')).outcome, outcome) << status;
    EXPECT_EQ(owner().pending.empty(), std::string(outcome) != "submitted") << status;
  }
}

// ---- the supervisor ----

TEST_F(Flow, StaleConnectorStartIsSentAgainAfter30Seconds) {
  const Intent on = set_intent(true);
  Ownership o;
  // The revision already counts as applied, so only staleness can cause a new effect.
  o.connector_revision = on.revision;
  o.last_connector_attempt = T0;
  ASSERT_TRUE(access_->save_owner(o));
  // An enabled login item keeps the enabled path from making a login effect.
  driver_.login = "enabled";
  driver_.status = [&] { return Result<json::Value>(J(View("starting", on.revision, true))); };
  driver_.apply = [&](const std::string& id) {
    return Result<Applied>(Applied{J(R"({"operation_id":")" + id + R"(","status":"verified"})")});
  };
  // 29'999 ms after the last attempt is short of stale_ms, so nothing is sent and the attempt time
  // stays at T0.
  clocks_.freeze(T0 + 29'999);
  ASSERT_TRUE(advance(ctx_, *access_, driver_, on, false));
  EXPECT_EQ(driver_.calls["remote_apply"], 0);
  EXPECT_EQ(owner().last_connector_attempt, T0);

  // At exactly 30'000 ms the start is stuck: the effect is sent again and the attempt time moves
  // to now.
  clocks_.freeze(T0 + 30'000);
  ASSERT_TRUE(advance(ctx_, *access_, driver_, on, false));
  EXPECT_EQ(driver_.calls["remote_apply"], 1);
  EXPECT_EQ(owner().last_connector_attempt, T0 + 30'000);

  // A revision given as text never matches: the effect is sent even when nothing is stale.
  driver_.status = [&] {
    return Result<json::Value>(
        J(R"({"selected":true,"paired":true,"remote_access":{"state":"ready","managed":true,"revision":")" +
          std::to_string(on.revision) + R"(","enabled":true}})"));
  };
  ASSERT_TRUE(advance(ctx_, *access_, driver_, on, false));
  EXPECT_EQ(driver_.calls["remote_apply"], 2);
}

TEST_F(Flow, PairingSpacing) {
  const Intent on = set_intent(true);
  Ownership o;
  o.connector_revision = on.revision;
  ASSERT_TRUE(access_->save_owner(o));
  driver_.login = "enabled";
  driver_.status = [&] { return Result<json::Value>(J(View("pairing_required", on.revision, true))); };
  // Every pairing attempt fails with a sign-in code the spacing rule later repeats.
  driver_.paired = fail(Error("connector_login_required"));

  auto r = advance(ctx_, *access_, driver_, on, false);
  EXPECT_EQ(r.error().message(), "connector_login_required");
  EXPECT_EQ(driver_.calls["pairing"], 1);
  EXPECT_EQ(owner().last_pairing_attempt, T0);
  // Stores the code as restore would after the failed pass.
  access_->set_last_error(std::pair<uint64_t, std::string>{on.revision, "connector_login_required"});

  // Within 15,000 ms nothing is tried; the stored code stays the answer.
  clocks_.freeze(T0 + 14'999);
  r = advance(ctx_, *access_, driver_, on, false);
  EXPECT_EQ(r.error().message(), "connector_login_required");
  EXPECT_EQ(driver_.calls["pairing"], 1);
  // A stored code outside the three sign-in codes makes the spaced pass succeed quietly.
  access_->set_last_error(std::pair<uint64_t, std::string>{on.revision, "cloud_busy"});
  EXPECT_TRUE(advance(ctx_, *access_, driver_, on, false));
  EXPECT_EQ(driver_.calls["pairing"], 1);
  // A requested pass pairs at once.
  r = advance(ctx_, *access_, driver_, on, true);
  EXPECT_EQ(driver_.calls["pairing(requested)"], 1);

  // A clock set back before the last attempt stops unrequested attempts until it is 15 s past it again.
  const uint64_t last = owner().last_pairing_attempt;
  // Sixty seconds before the last attempt counts as recent, so nothing is tried.
  clocks_.freeze(last - 60'000);
  EXPECT_TRUE(advance(ctx_, *access_, driver_, on, false));
  EXPECT_EQ(driver_.calls["pairing"], 1);
  // Exactly 15'000 ms after the last attempt the spacing has passed and an unrequested attempt is
  // made.
  clocks_.freeze(last + 15'000);
  (void)advance(ctx_, *access_, driver_, on, false);
  EXPECT_EQ(driver_.calls["pairing"], 2);
}

TEST_F(Flow, RestorePutsBackARequestWaitingForSetup) {
  const Intent on = set_intent(true);
  // Every pass fails at the first idle check with this code.
  driver_.idle = fail(Error("runtime_setup_pending"));
  // Unrequested: no request is made up.
  restore(ctx_, *access_, driver_);
  EXPECT_EQ(access_->pending_request(), std::nullopt);
  EXPECT_EQ(access_->last_error(), (std::pair<uint64_t, std::string>{on.revision, "runtime_setup_pending"}));
  // Requested: the request waits for the next cycle, which is requested again.
  ASSERT_TRUE(access_->acknowledge_request(on));
  restore(ctx_, *access_, driver_);
  EXPECT_EQ(access_->pending_request(), on);
  restore(ctx_, *access_, driver_);
  EXPECT_EQ(access_->pending_request(), on);
}

TEST_F(Flow, SetupFailuresAreLoggedOncePerChange) {
  set_intent(true);
  driver_.idle = fail(Error("cloud_busy"));
  // Counts logged failure lines in captured stderr by searching for the diagnostics key.
  auto lines = [&](const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t at = 0; (at = err.find("connection_setup_failed: ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(lines([&] { restore(ctx_, *access_, driver_); }), 1u);
  // The same code for the same revision is not logged twice.
  EXPECT_EQ(lines([&] { restore(ctx_, *access_, driver_); }), 0u);
  driver_.idle = fail(Error("original_update_required"));
  EXPECT_EQ(lines([&] { restore(ctx_, *access_, driver_); }), 1u);
  // The same code for the next revision is a new line.
  set_intent(true);
  EXPECT_EQ(lines([&] { restore(ctx_, *access_, driver_); }), 1u);
  // Success clears it; the code then counts as new again.
  driver_.idle = Result<void>();
  driver_.login = "enabled";
  driver_.status = [&] { return Result<json::Value>(J(View("ready", access_->intent()->revision, true))); };
  EXPECT_EQ(lines([&] { restore(ctx_, *access_, driver_); }), 0u);
  EXPECT_EQ(access_->last_error(), std::nullopt);
  driver_.idle = fail(Error("original_update_required"));
  // After the clear, the earlier code counts as new and is logged once more.
  EXPECT_EQ(lines([&] { restore(ctx_, *access_, driver_); }), 1u);
}

TEST_F(Flow, DisabledPath) {
  const Intent off = set_intent(false);
  // Already blocked and stopped at this revision: no effect, still activates.
  driver_.status = [&] { return Result<json::Value>(J(View("off", off.revision, false, true, true))); };
  ASSERT_TRUE(advance(ctx_, *access_, driver_, off, false));
  EXPECT_EQ(driver_.calls["remote_apply"], 0);
  EXPECT_EQ(driver_.calls["activate_connector"], 1);
  // Not selected: the pass fails after recovery.
  driver_.status = [] { return Result<json::Value>(J(R"({"selected":false})")); };
  auto r = advance(ctx_, *access_, driver_, off, false);
  EXPECT_EQ(r.error().message(), "connector_selection_required");
}

// The task is cancelled while it may still be in its next cycle (the request's wake-up came during the
// first): its observation then starts with an ended context and must give up at once, not hold the join.
TEST_F(Flow, SupervisorTaskServesARequestWhenWoken) {
  // A task that cycles rarely: the request's wake-up, not the timer, makes it pass again.
  auto driver = std::make_shared<FakeDriver>();
  driver->login = "enabled";
  const Intent on = set_intent(true);
  driver->status = [&] { return Result<json::Value>(J(View("ready", on.revision, true))); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A one-hour cycle means only the request's wake-up can make the task pass again within the
  // test.
  std::thread task = start_supervisor(ctx, *access_, driver, SupervisorTimes{.cycle = std::chrono::hours(1)});
  ASSERT_TRUE(access_->acknowledge_request(on));
  // The published snapshot turns connected once a pass and an observation ran.
  uint64_t seen = 0;
  // Follows each published change until a connected snapshot shows that a pass and an observation
  // both ran.
  for (;;) {
    auto next = access_->published().changed(Context::Background(), seen);
    ASSERT_TRUE(next);
    seen = next->second;
    if (next->first && next->first->status.state == cs::State::kConnected) break;
  }
  cancel();
  // Cancelling first and then waking makes the task's wait return and its loop see the ended
  // context.
  access_->wake().notify();
  task.join();
  // The pass applied the connector effect at this intent's revision.
  EXPECT_EQ(owner().connector_revision, on.revision);
}

}  // namespace
}  // namespace vel::velmora::remote_access
