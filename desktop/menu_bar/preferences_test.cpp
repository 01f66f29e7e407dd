// The preferences record: its strict reading (anything else reads as the defaults), the file checks in front
// of it, and the one writer.
#include "desktop/menu_bar/preferences.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "lib/base/scratch_testutil.h"

namespace vel::velmora::preferences {
namespace {

// Four of the five flags differ from the defaults, so reading this record is easy to tell apart
// from falling back.
constexpr std::string_view kStored =
    R"({"format":1,"notify_connection":false,"notify_updates":true,"auto_check_updates":false,)"
    R"("auto_install_updates":true,"launch_at_login_off":true})";
// Aggregate order follows the declaration: format, notify_connection, notify_updates,
// auto_check_updates, auto_install_updates, launch_at_login_off.
const Choices kStoredChoices{1, false, true, false, true, true};

// Unlinking first removes a previous link, so the stream cannot write through it. The temporary
// stream is closed at the end of its statement, before `chmod` sets the exact mode whatever the
// umask.
void Put(const std::string& path, std::string_view text, mode_t mode = 0600) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// `size` must be at least the length of `kStored`; the padding is trailing spaces, which the
// parser accepts.
std::string Padded(size_t size) {
  std::string text(kStored);
  text.append(size - text.size(), ' ');
  return text;
}

TEST(Preferences, FileTexts) {
  struct Case {
    const char* what;
    std::string text;
    bool stored;  // reads as kStoredChoices; otherwise as the defaults
  };
  std::string s(kStored);
  // Replaces the first occurrence only. Every `from` must occur in `s`, or the replacement
  // position is out of range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = s;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const Case cases[] = {
      {"the written form", s, true},
      {"keys in another order, spaces", R"( { "launch_at_login_off" : true, "auto_install_updates":true,
        "auto_check_updates":false,"notify_updates":true,"notify_connection":false,"format":1 })",
       true},
      {"a line break after it", s + "\n", true},
      {"white space after it", s + " \t\r\n ", true},
      {"4,096 bytes", Padded(4096), true},
      {"4,097 bytes", Padded(4097), false},
      {"text after it", s + "x", false},
      {"a second object after it", s + "{}", false},
      {"format 2", replace("\"format\":1", "\"format\":2"), false},
      {"format 1.0", replace("\"format\":1", "\"format\":1.0"), false},
      {"format 1e0", replace("\"format\":1", "\"format\":1e0"), false},
      {"format as text", replace("\"format\":1", "\"format\":\"1\""), false},
      {"a boolean as text", replace("\"notify_updates\":true", "\"notify_updates\":\"true\""), false},
      {"a boolean as a number", replace("\"notify_updates\":true", "\"notify_updates\":1"), false},
      {"a key missing", replace(",\"auto_install_updates\":true", ""), false},
      {"format missing", replace("\"format\":1,", ""), false},
      {"an extra key", replace("{", "{\"theme\":true,"), false},
      {"a key twice", replace("{", "{\"notify_updates\":true,"), false},
      {"a key in another case", replace("\"notify_updates\"", "\"Notify_updates\""), false},
      {"an array of the values", "[1,false,true,false,true,true]", false},
      {"empty", "", false},
  };
  testing::ScratchDir dir("/tmp/vpref-XXXXXX");
  Preferences prefs(dir / kFileName);
  // Every case reuses the same path, and `Put` unlinks whatever the previous case left there.
  for (const auto& c : cases) {
    Put(prefs.path(), c.text);
    EXPECT_EQ(read(prefs), c.stored ? kStoredChoices : Choices{}) << c.what;
  }
}

// Every kind must read as the defaults, even the link, whose target holds a valid private record.
TEST(Preferences, FileKinds) {
  testing::ScratchDir dir("/tmp/vpref-XXXXXX");
  Preferences prefs(dir / kFileName);
  const std::string target = dir / "elsewhere.json";
  Put(target, kStored);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"no file", [] {}},
      {"a link to a good record", [&] { ASSERT_EQ(::symlink(target.c_str(), prefs.path().c_str()), 0); }},
      // A pipe no one writes to: the reader must come back at once with the defaults.
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(prefs.path().c_str(), 0600), 0); }},
      {"a folder", [&] { ASSERT_EQ(::mkdir(prefs.path().c_str(), 0700), 0); }},
      {"readable by the group", [&] { Put(prefs.path(), kStored, 0640); }},
      {"writable by others", [&] { Put(prefs.path(), kStored, 0602); }},
  };
  for (const auto& c : cases) {
    // `remove_all` also clears the folder or pipe left by the previous case, which `Put`'s
    // `unlink` could not remove.
    std::filesystem::remove_all(prefs.path());
    c.make();
    EXPECT_EQ(read(prefs), Choices{}) << c.what;
  }
  // A plain 0600 file at the same path reads as stored, so each earlier refusal came from the
  // file's kind or mode, not its content.
  std::filesystem::remove_all(prefs.path());
  Put(prefs.path(), kStored);
  EXPECT_EQ(read(prefs), kStoredChoices);
}

TEST(Preferences, SetWritesTheWholeRecord) {
  testing::ScratchDir dir("/tmp/vpref-XXXXXX");
  const std::string companion = dir / "companion";
  Preferences prefs(companion + "/" + kFileName);

  // The first write makes the private folder and the file.
  auto w = set(prefs, Key::kLaunchAtLogin, false);
  // The folder and file modes checked below come from `save_private`, called on the first write.
  ASSERT_TRUE(w);
  Choices want;
  want.launch_at_login_off = true;
  EXPECT_EQ(*w, want);
  EXPECT_EQ(testing::slurp(prefs.path()),
            R"({"format":1,"notify_connection":true,"notify_updates":true,"auto_check_updates":true,)"
            R"("auto_install_updates":false,"launch_at_login_off":true})");
  struct stat st;
  ASSERT_EQ(::stat(prefs.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(companion.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Step {
    Key key;
    bool value;
    bool Choices::*field;
    bool stored;
  };
  // `stored` is the field's value after the change. For `kLaunchAtLogin`, true is stored as
  // `launch_at_login_off` false.
  const Step steps[] = {
      {Key::kLaunchAtLogin, true, &Choices::launch_at_login_off, false},
      {Key::kNotifyConnection, false, &Choices::notify_connection, false},
      {Key::kNotifyUpdates, false, &Choices::notify_updates, false},
      {Key::kAutoCheckUpdates, false, &Choices::auto_check_updates, false},
      {Key::kAutoInstallUpdates, true, &Choices::auto_install_updates, true},
  };
  for (const auto& s : steps) {
    auto before = read(prefs);
    auto got = set(prefs, s.key, s.value);
    ASSERT_TRUE(got) << name(s.key);
    // The expected value is the earlier record with one field changed, so any other field that
    // moved would fail the comparison.
    before.*s.field = s.stored;
    EXPECT_EQ(*got, before) << name(s.key);
    EXPECT_EQ(read(prefs), before) << name(s.key);
    EXPECT_EQ(testing::slurp(prefs.path()), encode(before));
  }

  // A malformed file is replaced by the defaults plus the one change.
  Put(prefs.path(), "{\"format\":1");
  auto fixed = set(prefs, Key::kNotifyUpdates, false);
  ASSERT_TRUE(fixed);
  Choices fresh;
  fresh.notify_updates = false;
  EXPECT_EQ(*fixed, fresh);
  EXPECT_EQ(read(prefs), fresh);
}

TEST(Preferences, FailedWriteKeepsTheOldRecord) {
  testing::ScratchDir dir("/tmp/vpref-XXXXXX");
  Preferences prefs(dir / kFileName);
  Put(prefs.path(), kStored);
  // A folder others may enter is not private: nothing is written there.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  // The folder was just opened to others (0755), so the private write refuses and the file keeps
  // its old bytes.
  auto got = set(prefs, Key::kNotifyConnection, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "preferences_unavailable");
  EXPECT_EQ(read(prefs), kStoredChoices);
  EXPECT_EQ(testing::slurp(prefs.path()), kStored);
}

TEST(Preferences, ConcurrentChangesKeepEachOther) {
  testing::ScratchDir dir("/tmp/vpref-XXXXXX");
  Preferences prefs(dir / kFileName);
  const Key keys[] = {Key::kNotifyConnection, Key::kNotifyUpdates, Key::kAutoCheckUpdates};
  std::vector<std::thread> threads;
  for (Key k : keys)
    threads.emplace_back([&prefs, k] {
      // Each thread alternates true and false, starting with true; the twentieth call (i = 19)
      // stores false.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(set(prefs, k, i % 2 == 0));
    });
  for (auto& t : threads) t.join();
  // Each thread's last change was false; none was lost to another writer.
  auto c = read(prefs);
  EXPECT_FALSE(c.notify_connection);
  EXPECT_FALSE(c.notify_updates);
  EXPECT_FALSE(c.auto_check_updates);
}

TEST(Preferences, KeysAndView) {
  for (Key k : {Key::kLaunchAtLogin, Key::kNotifyConnection, Key::kNotifyUpdates, Key::kAutoCheckUpdates,
                Key::kAutoInstallUpdates})
    EXPECT_EQ(parse_key(name(k)), k);
  // These are a record field, a wrong-case name and a stored field name; none of them is a key.
  EXPECT_EQ(parse_key("format"), std::nullopt);
  EXPECT_EQ(parse_key("Notify_updates"), std::nullopt);
  EXPECT_EQ(parse_key("launch_at_login_off"), std::nullopt);

  const std::pair<std::string_view, std::string_view> words[] = {
      {"enabled", "enabled"},         {"requires_approval", "requires_approval"},
      {"not_registered", "disabled"}, {"not_found", "unavailable"},
      {"unknown", "unavailable"},     {"desktop_startup_denied", "unavailable"},
  };
  for (auto [status, word] : words) EXPECT_EQ(login_word(status), word) << status;
  // The view drops `format` and `launch_at_login_off`, and replaces the login choice with the
  // login-item word.
  EXPECT_EQ(encode(view(kStoredChoices, "requires_approval", "denied")),
            R"({"launch_at_login":"requires_approval","notifications":"denied","notify_connection":false,)"
            R"("notify_updates":true,"auto_check_updates":false,"auto_install_updates":true})");
}

}  // namespace
}  // namespace vel::velmora::preferences
