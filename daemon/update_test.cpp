/*
 * Tests the update entry points against a scratch directory whose headless.json gates them, with
 * the update and move hooks replaced by recorders so no real update runs. SetUp saves the
 * process-wide hooks and installs counters, and TearDown restores them, so each test leaves the
 * hooks as it found them. AutoRun runs AutoUpdate on its own thread with a cancellable context and
 * a refusal Wake, and counts each trigger. Timing checks poll through eventually rather than
 * sleeping a fixed time.
 */
#include "daemon/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    saved = updateHooks();
    // The hook counts into the fixture's atomic and returns true, so Update can report success
    // without doing anything.
    updateHooks().update = [this] {
      ++updates;
      return true;
    };
    updateHooks().move = [this](const std::string& token) {
      tokens.push_back(token);
      return true;
    };
  }
  void TearDown() override { updateHooks() = saved; }
  // Writes headless.json fresh with `text` and sets `mode`; the default 0600 is the private form
  // that Update and Move accept in these tests.
  void headless(const std::string& text, mode_t mode = 0600) {
    std::string p = dir + "/headless.json";
    fs::remove(p);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  template <class F>
  static bool eventually(F pred) {
    // Checks `pred` every 10 ms, 500 times (about 5 s), then once more, so a condition that turns
    // true at the very end still counts.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  vel::testing::ScratchDir scratch{"/tmp/velupd-XXXXXX"};
  // Declared after `scratch`, so it is initialized from the already created directory's path.
  std::string dir = scratch.path;
  UpdateHooks saved;
  std::atomic<int> updates{0};
  std::vector<std::string> tokens;
};

// No file, a 0644 file and an oversized private file all fail without reaching either hook; only a
// small private "{}" passes, and Move hands its token to the hook unchanged.
TEST_F(UpdateTest, UpdateAndMoveNeedAPrivateHeadlessFile) {
  EXPECT_FALSE(Update(dir));
  EXPECT_FALSE(Move(dir, "velmove_x"));
  headless("{}", 0644);
  EXPECT_FALSE(Update(dir));
  // 65537 bytes, one past 65536, is refused even though the mode is private.
  headless(std::string(65537, ' '));
  EXPECT_FALSE(Update(dir));
  EXPECT_EQ(updates.load(), 0);
  EXPECT_TRUE(tokens.empty());
  headless("{}");
  EXPECT_TRUE(Update(dir));
  EXPECT_TRUE(Move(dir, "velmove_tok"));
  EXPECT_EQ(updates.load(), 1);
  EXPECT_EQ(tokens, std::vector<std::string>{"velmove_tok"});
}

TEST_F(UpdateTest, StartedProgramsGetTheWordTheTokenAndASessionOfTheirOwn) {
  std::string script = dir + "/prog";
  // The script records its stdin, its first argument, its pid and its session id (the sixth field
  // of /proc/$$/stat), then touches done; `exit 3` shows that a non-zero status still counts as
  // started.
  std::ofstream(script) << "#!/bin/sh\n"
                           "cd \"$(dirname \"$0\")\"\n"
                           "cat > in.tmp; mv in.tmp in\n"
                           "echo \"$1\" > word\n"
                           "echo $$ > pid; awk '{print $6}' /proc/$$/stat > sid\n"
                           "touch done\n"
                           "exit 3\n";
  ::chmod(script.c_str(), 0755);
  // An 8-character prefix plus 43 characters gives a 51-character token.
  std::string token = "velmove_" + std::string(43, 'Z');
  ASSERT_TRUE(startProgram(script, "move", token));  // a failing exit status still counts as started
  ASSERT_TRUE(eventually([&] { return fs::exists(dir + "/done"); }));
  auto slurp = [&](const std::string& name) { return vel::testing::slurp(dir + "/" + name); };
  EXPECT_EQ(slurp("in"), token);  // byte for byte, no line end added
  EXPECT_EQ(slurp("word"), "move\n");
  EXPECT_EQ(slurp("pid"), slurp("sid"));  // a session leader

  // Removing the marker makes the next wait see only the second run's `done`.
  fs::remove(dir + "/done");
  ASSERT_TRUE(startProgram(script, "update", ""));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir + "/done"); }));
  EXPECT_EQ(slurp("in"), "");

  EXPECT_FALSE(startProgram(dir + "/missing", "update", ""));
}

// Runs AutoUpdate on a background thread for the object's lifetime; `triggers` counts each call of
// the start callback.
struct AutoRun {
  AutoRun(const std::string& dir, AutoUpdateTimes t, std::function<bool()> inUse) : inUse(std::move(inUse)) {
    auto [c, cancel] = WithCancel(Context::Background());
    stop = cancel;
    // The thread reads `this->inUse` because the constructor parameter of that name has already
    // been moved into the member.
    thread = std::thread([this, dir, t, c = c] {
      AutoUpdate(
          c, dir, refused, this->inUse, [this] { ++triggers; }, t);
    });
  }
  // Cancels the context so AutoUpdate can return, then joins, so the thread never outlives the
  // members it uses.
  ~AutoRun() {
    stop();
    thread.join();
  }
  Wake refused;
  std::function<bool()> inUse;
  std::atomic<int> triggers{0};
  Canceler stop;
  std::thread thread;
};

TEST_F(UpdateTest, RefusalsCauseOneAttemptPerGap) {
  headless(R"({"auto_update":true})");
  // With a 10-minute gap, the first refusal triggers at once and the second, 0 s later, falls
  // inside the gap.
  AutoRun run(dir, AutoUpdateTimes{10min, 24h, 10min}, [] { return false; });
  run.refused.notify();
  ASSERT_TRUE(eventually([&] { return run.triggers == 1; }));
  run.refused.notify();  // within the gap: ignored
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run.triggers.load(), 1);
}

TEST_F(UpdateTest, TheDailyTimerFiresAfterTheFirstDelayAndWaitsWhileInUse) {
  headless(R"({"auto_update":true})");
  std::atomic<bool> busy{true};
  // Due after 50 ms and checked every 30 ms, but `busy` holds it back; after 200 ms triggers is
  // still 0.
  AutoRun run(dir, AutoUpdateTimes{50ms, 24h, 30ms}, [&] { return busy.load(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.triggers.load(), 0);  // due, but in use: retried at each tick
  busy = false;
  ASSERT_TRUE(eventually([&] { return run.triggers == 1; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(run.triggers.load(), 1);  // started once; the next run is a day away
}

TEST_F(UpdateTest, NoAutoUpdateWithoutTheFlag) {
  // A missing key, false, the string "yes" and text that is not JSON all count as off, even with a
  // zero first delay and a refusal.
  for (const char* text : {"{}", R"({"auto_update":false})", R"({"auto_update":"yes"})", "not json"}) {
    headless(text);
    AutoRun run(dir, AutoUpdateTimes{0ms, 24h, 10ms}, [] { return false; });
    run.refused.notify();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(run.triggers.load(), 0) << text;
  }
  // The gap between refusals is measured from the last one acted on.
  headless(R"({"auto_update":true})");
  // Gap 40 ms: the first refusal triggers, and a second one 60 ms later is past the gap, so
  // triggers reaches 2.
  AutoRun run(dir, AutoUpdateTimes{24h, 24h, 40ms}, [] { return false; });
  run.refused.notify();
  ASSERT_TRUE(eventually([&] { return run.triggers == 1; }));
  std::this_thread::sleep_for(60ms);
  run.refused.notify();
  ASSERT_TRUE(eventually([&] { return run.triggers == 2; }));
}

}  // namespace
}  // namespace vel::daemon
