/*
 * Unit tests for the tray's pure helpers: which recovery dialog text one or two update results
 * give, how display_text falls back and cuts, the exact limits of status_menu::clip, and when the
 * connection status and the account are due for another read. Each test builds its inputs in place
 * and compares exact outputs, so no test depends on shared state or on the real clock.
 */
#include "desktop/menu_bar/tray.h"

#include <gtest/gtest.h>

#include "desktop/menu_bar/status_menu.h"
#include "desktop/menu_bar/tray_state.h"

namespace vel::velmora::tray {
namespace {

// A snapshot is marked continuable exactly when an operation id is given, so `Snap("completed")`
// is not continuable and a snapshot with an id is.
updates::Snapshot Snap(std::string status, std::optional<std::string> operation = std::nullopt) {
  updates::Snapshot s;
  s.status = std::move(status);
  s.operation_id = std::move(operation);
  s.continuable = s.operation_id.has_value();
  return s;
}

Result<updates::Snapshot> Failed(const char* code) {
  return fail(Error(code));
}

TEST(Recovery, OneDialogForEachOutcome) {
  // The pending snapshot carries 32 'a' characters, a 32-character lower-case hex id.
  const auto pending = Snap("core_pending", std::string(32, 'a'));
  const auto done = Snap("completed");
  struct Case {
    Result<updates::Snapshot> first;
    std::optional<Result<updates::Snapshot>> second;
    std::string want;
  };
  std::vector<Case> cases;
  // Each busy code must lead to kObserving both as the first result and as the result of the
  // continuation after a pending one.
  for (const char* busy : {"management_busy", "connector_busy", "update_busy"}) {
    cases.push_back({Failed(busy), std::nullopt, kObserving});
    cases.push_back({pending, Failed(busy), kObserving});
  }
  // A failure of the first request and a failure of the continuation give different dialogs.
  cases.push_back({Failed("update_archive_changed"), std::nullopt, kFirstFailed});
  cases.push_back({pending, Failed("remote_access_superseded"), kContinuationFailed});
  // A completed snapshot shows its own recovery message, whether it arrives first or as the
  // continuation of a pending one.
  cases.push_back({done, std::nullopt, done.recovery_message()});
  cases.push_back({pending, done, done.recovery_message()});
  for (const Case& c : cases) EXPECT_EQ(recovery_dialog(c.first, c.second), c.want);
  EXPECT_EQ(
      std::string(kFirstFailed),
      "The original update could not be verified. Keep its record and contact your release administrator.");
}

TEST(DisplayText, FallbackCutAndControls) {
  EXPECT_EQ(display_text(std::string_view("Studio"), "x"), "Studio");
  // Surrounding spaces are kept because the text as a whole is not blank.
  EXPECT_EQ(display_text(std::string_view(" padded "), "x"), " padded ");  // used untrimmed
  EXPECT_EQ(display_text(std::string_view("a\tb"), "Unnamed"), "Unnamed");
  EXPECT_EQ(display_text(std::string_view("a\nb"), "Unnamed"), "Unnamed");
  // A C1 control character (two UTF-8 bytes) is refused like an ASCII control.
  EXPECT_EQ(display_text(std::string_view("a\xc2\x9f"), "Unnamed"), "Unnamed");   // U+009F
  // Blankness counts Unicode spaces as well, so ASCII spaces around an ideographic space still
  // read as blank.
  EXPECT_EQ(display_text(std::string_view(" \xe3\x80\x80 "), "Blank"), "Blank");  // ideographic space
  EXPECT_EQ(display_text(std::string_view(std::string(150, 'n')), "x"), std::string(100, 'n'));
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "é";
  // Each "é" is two bytes, so the cut keeps 100 scalar values (200 bytes), not 100 bytes.
  EXPECT_EQ(scalar_count(display_text(std::string_view(accents), "x")), 100u);
  EXPECT_EQ(display_text(json::Value(), "Fallback"), "Fallback");
}

TEST(Clip, ExactLimits) {
  using status_menu::clip;
  EXPECT_EQ(clip(std::string(32, 'a'), 32), std::string(32, 'a'));
  // Over the limit, the text keeps 29 characters and gains "...", so the result is exactly 32
  // characters long.
  EXPECT_EQ(clip(std::string(33, 'a'), 32), std::string(29, 'a') + "...");
  EXPECT_EQ(clip(std::string(40, 'a'), 40), std::string(40, 'a'));
  std::string wide;
  for (int i = 0; i < 37; ++i) wide += "ü";
  // 37 two-byte "ü" with limit 36 come out as 36 scalar values, so clip counts scalars, not bytes.
  EXPECT_EQ(scalar_count(clip(wide, 36)), 36u);
}

}  // namespace
}  // namespace vel::velmora::tray

namespace vel::velmora::tray {
namespace {

TEST(Refresh, StatusIsDueByItsStateInterval) {
  using S = connection_state::State;
  // A fixed wall-clock value keeps every case independent of the real time.
  constexpr uint64_t kNow = 1'700'000'000'000;
  auto snap = [&](S state, uint64_t at) {
    connection_state::Snapshot s;
    s.status.state = state;
    s.status.observed_at_ms = at;
    return std::optional<connection_state::Snapshot>(s);
  };
  struct Case {
    std::optional<connection_state::Snapshot> snapshot;
    bool force;
    bool due;
  };
  // The cases fix each state's interval at its boundary: due at exactly the interval and not one
  // millisecond earlier; connected, off and recovery use 60,000 ms, starting and stopping 1,000
  // ms, pairing, approval and error 5,000 ms, and updating is still not due at 5,000 ms.
  const std::vector<Case> cases = {
      {std::nullopt, false, true},
      {snap(S::kConnected, kNow), true, true},
      {snap(S::kConnected, kNow + 1), false, true},  // stamped in the future
      {snap(S::kConnected, kNow - 59999), false, false},
      {snap(S::kConnected, kNow - 60000), false, true},
      {snap(S::kOff, kNow - 59999), false, false},
      {snap(S::kStarting, kNow - 999), false, false},
      {snap(S::kStarting, kNow - 1000), false, true},
      {snap(S::kStopping, kNow - 1000), false, true},
      {snap(S::kPairingRequired, kNow - 4999), false, false},
      {snap(S::kApprovalRequired, kNow - 5000), false, true},
      {snap(S::kError, kNow - 5000), false, true},
      {snap(S::kUpdating, kNow - 5000), false, false},
      {snap(S::kRecoveryNeeded, kNow - 60000), false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(status_due(cases[i].snapshot, kNow, cases[i].force), cases[i].due) << "case " << i;
  // A last read of 0 means "never read", and a last read stamped after now also counts as due.
  EXPECT_TRUE(account_due(0, kNow));
  EXPECT_TRUE(account_due(kNow + 1, kNow));
  EXPECT_FALSE(account_due(kNow - 59999, kNow));
  EXPECT_TRUE(account_due(kNow - 60000, kNow));
}

}  // namespace
}  // namespace vel::velmora::tray
