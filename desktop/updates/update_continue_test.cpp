/*
 * Table-driven tests for four update checks: the snapshot's continuation offer, its recovery
 * sentence, the access recheck of a recorded intent, and the check of a core operation reply. Each
 * test builds a default object, copies one case's fields into it and compares the result with the
 * expected value. The failing case is identified by its streamed status or reply text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/updates/update_install.h"

namespace vel::velmora::updates {
namespace {

// A fixed 32-character operation id shared by the continuation cases and by the reply builder, so
// the reply's id matches the intent's.
const std::string kOp(32, '1');

// In this table an id is offered only when the snapshot is not busy, is continuable, has no error,
// has an operation id and has one of the four resumable statuses; "completed" and "busy" never
// offer one.
TEST(UpdateSnapshot, Continuation) {
  struct Case {
    std::string status;
    bool busy;
    bool continuable;
    std::optional<std::string> error;
    std::optional<std::string> op;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"connector_deferred", true, true, std::nullopt, kOp, false},
      {"connector_deferred", false, true, std::nullopt, kOp, true},
      {"core_pending", false, true, std::nullopt, kOp, true},
      {"connector_pending", false, true, std::nullopt, kOp, true},
      {"continuation_required", false, true, std::nullopt, kOp, true},
      {"continuation_required", false, false, std::nullopt, kOp, false},
      {"continuation_required", false, true, std::string("setup_unavailable"), kOp, false},
      {"continuation_required", false, true, std::nullopt, std::nullopt, false},
      {"completed", false, true, std::nullopt, kOp, false},
      {"busy", false, true, std::nullopt, kOp, false},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.status = c.status;
    s.busy = c.busy;
    s.continuable = c.continuable;
    s.error = c.error;
    s.operation_id = c.op;
    // When offered, the expected value is the case's own id, so the test also checks that
    // continuation returns the recorded id unchanged.
    EXPECT_EQ(s.continuation(), c.offered ? c.op : std::nullopt) << c.status;
  }
}

// The error "update_selection_unverified" overrides the "completed" status's sentence, and the two
// connector statuses share one sentence.
TEST(UpdateSnapshot, RecoveryMessage) {
  const std::string unverified =
      "The original update could not be verified. Keep the update record and contact your release "
      "administrator.";
  const std::string observing =
      "Velmora is observing the original update automatically. Keep the app open; do not start a replacement "
      "update.";
  struct Case {
    std::string status;
    std::optional<std::string> error;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"completed", std::string("update_selection_unverified"), unverified},
      {"rejected", std::nullopt,
       "The component owner rejected the update and verified the original selection."},
      {"completed", std::nullopt, "The original update is complete and verified."},
      {"core_pending", std::nullopt,
       "Desktop is updated. The original local Runtime update is ready to continue."},
      {"desktop_updated", std::nullopt, "Desktop is updated. No attached components were changed."},
      {"connector_pending", std::nullopt, "The original Connector update is ready to continue."},
      {"connector_deferred", std::nullopt, "The original Connector update is ready to continue."},
      {"continuation_required", std::nullopt, "The original local Runtime update is waiting to continue."},
      {"verifying", std::nullopt, observing},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.status = c.status;
    s.error = c.error;
    EXPECT_EQ(s.recovery_message(), c.sentence) << c.status;
  }
}

TEST(UpdateAccess, RequireAccess) {
  // Cases change one member at a time: the fifth case differs in the third member, the sixth in
  // the second.
  const AccessIntent on{1, true, 4};
  struct Case {
    std::optional<AccessIntent> recorded;
    bool halted;
    AccessIntent current;
    bool manual;
    bool passes;
  };
  // A halted intent passes only when the pass is manual, but manual does not excuse a missing
  // record or a changed member; every failure carries "update_authorization_changed".
  const std::vector<Case> cases = {
      {on, false, on, false, true},
      {on, true, on, false, false},
      {on, true, on, true, true},
      {std::nullopt, false, on, true, false},
      {on, false, AccessIntent{1, true, 5}, false, false},
      {on, false, AccessIntent{1, false, 4}, true, false},
  };
  for (const auto& c : cases) {
    Intent i;
    i.access = c.recorded;
    i.halted = c.halted;
    auto r = require_access(i, c.current, c.manual);
    EXPECT_EQ(r.has_value(), c.passes);
    if (!r) {
      EXPECT_EQ(r.error().message(), "update_authorization_changed");
    }
  }
}

// A core operation reply for an intent bound to /home/u/config.toml, checked field by field.
TEST(UpdateReplies, VerifyOperation) {
  // The intent's operation id, payload hash, config path and selection hash are the values the
  // reply builder writes, so only the varied fields can make a case fail.
  Intent intent;
  intent.operation_id = kOp;
  intent.offer.pair.payloadSha256 = std::string(64, 'p');
  intent.offer.pair.coreVersion = "1.4.0";
  intent.binding = runtime_bridge::Attachment{};
  intent.binding->config = "/home/u/config.toml";
  intent.core_consent = CoreConsent{std::string(64, 'a'), std::string(64, 's')};
  // Only status, phase, action and selection hash vary; operation id, config and payload hash are
  // fixed to match the intent.
  auto reply = [&](const std::string& status, const std::string& phase, const std::string& action,
                   const std::string& selection) {
    return R"({"status":")" + status + R"(","operation":{"operation_id":")" + kOp + R"(","phase":")" + phase +
           R"(","request":{"action":")" + action + R"(","config":"/home/u/config.toml","payload_sha256":")" +
           std::string(64, 'p') + R"(","selection_sha256":")" + selection + R"("}}})";
  };
  struct Case {
    std::string text;
    bool passes;
  };
  const std::string sel(64, 's');
  // Passing: a completed reply in phase completed, and a busy reply whatever its phase. Failing:
  // completed status in a busy phase, a rejected reply for action "install", and a different
  // selection hash.
  const std::vector<Case> cases = {
      {reply("completed", "completed", "update", sel), true},
      {reply("busy", "anything", "update", sel), true},
      {reply("completed", "busy", "update", sel), false},
      {reply("rejected", "rejected", "install", sel), false},
      {reply("completed", "completed", "update", std::string(64, 't')), false},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = verify_operation(*v, intent);
    EXPECT_EQ(r.has_value(), c.passes) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().message(), "update_operation_unverified");
    }
  }
  // With the binding removed, the same passing reply fails with "update_target_changed" instead of
  // the generic code, so the binding check has its own code.
  Intent unbound = intent;
  unbound.binding.reset();
  auto v = json::Parse(reply("completed", "completed", "update", sel));
  EXPECT_EQ(verify_operation(*v, unbound).error().message(), "update_target_changed");
}

}  // namespace
}  // namespace vel::velmora::updates
