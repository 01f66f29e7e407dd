/*
 * Tests how PathResolver chooses between XDG variables and home defaults, how it canonicalises
 * once, and how it behaves without a home. Also tests OpenPrivateDir's creation, repair and
 * refusals below a shared base. Each test works in a fresh folder from Temp, which is removed at
 * the end. Table-driven tests run every case through the same expectations and tag each failure
 * with the case name.
 */
#include "platform/desktop/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vel::desktop {
namespace {

namespace fs = std::filesystem;

struct Temp {
  std::string dir;
  Temp() {
    char tmpl[] = "/tmp/paths-test-XXXXXX";
    // mkdtemp fills in the XXXXXX and makes the folder; canonical resolves /tmp should it be a
    // link, since the resolver reports canonical paths and the expectations compare strings.
    dir = fs::canonical(::mkdtemp(tmpl)).string();
  }
  ~Temp() { fs::remove_all(dir); }
};

TEST(PathResolver, XdgVariablesWhenAbsoluteElseTheStandardDefaults) {
  Temp t;
  // home is created because Canonical resolves only existing paths; "other" is never created, so
  // absolute variables come back as given.
  const std::string home = t.dir + "/home", other = t.dir + "/other";
  fs::create_directories(home);
  const std::optional<std::string> unset;
  struct Case {
    std::string name;
    XdgVariables xdg;
    std::string data, logs, cache, config;
  };
  // Empty and relative values fall back exactly like unset ones, so only "absolute" and "mixed"
  // change the results.
  const Case cases[] = {
      {"unset",
       {unset, unset, unset, unset},
       home + "/.local/share/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id",
       home + "/.config"},
      {"empty",
       {"", "", "", ""},
       home + "/.local/share/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id",
       home + "/.config"},
      {"relative",
       {"share", "./state", "cache/x", "config"},
       home + "/.local/share/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id",
       home + "/.config"},
      {"absolute",
       {other + "/d", other + "/s", other + "/c", other + "/f"},
       other + "/d/app.id",
       other + "/s/app.id/logs",
       other + "/c/app.id",
       other + "/f"},
      {"mixed",
       {other + "/d", "rel", unset, other + "/f"},
       other + "/d/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id",
       other + "/f"},
  };
  for (const Case& c : cases) {
    PathResolver p("app.id", home, c.xdg);
    EXPECT_EQ(p.app_data_dir().value(), c.data) << c.name;
    EXPECT_EQ(p.app_log_dir().value(), c.logs) << c.name;
    EXPECT_EQ(p.app_cache_dir().value(), c.cache) << c.name;
    EXPECT_EQ(p.config_home().value(), c.config) << c.name;
    EXPECT_EQ(p.autostart_dir().value(), c.config + "/autostart") << c.name;
    EXPECT_EQ(p.user_unit_dir().value(), c.config + "/systemd/user") << c.name;
    // data_dir shares the parent of app_data_dir, e.g. ".../.local/share/app.id" gives
    // ".../.local/share/Shared".
    EXPECT_EQ(p.data_dir("Shared").value(), fs::path(c.data).parent_path().string() + "/Shared") << c.name;
    EXPECT_EQ(p.home_dir().value(), home) << c.name;
  }
}

TEST(PathResolver, CanonicalOnceAndNothingWithoutAHome) {
  Temp t;
  fs::create_directories(t.dir + "/real/share");
  fs::create_symlink(t.dir + "/real", t.dir + "/link");
  // Three values leave config_home unset; data goes through the link to show variables are
  // canonicalised too, not only home.
  PathResolver p("id", t.dir + "/link", {t.dir + "/link/share", std::nullopt, std::nullopt});
  EXPECT_EQ(p.home_dir().value(), t.dir + "/real");
  EXPECT_EQ(p.app_data_dir().value(), t.dir + "/real/share/id");
  // State and cache derive from the canonical home, not the link, and no XDG_CONFIG_HOME entry is
  // expected.
  EXPECT_EQ(p.environment(), (std::vector<std::string>{"XDG_DATA_HOME=" + t.dir + "/real/share",
                                                       "XDG_STATE_HOME=" + t.dir + "/real/.local/state",
                                                       "XDG_CACHE_HOME=" + t.dir + "/real/.cache"}));

  // Unset, empty and relative HOME all count as no home folder, so every defaulted path fails.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("relative")}) {
    PathResolver none("id", home, {std::nullopt, std::nullopt, std::nullopt});
    EXPECT_FALSE(none.home_dir());
    EXPECT_FALSE(none.app_data_dir());
    EXPECT_FALSE(none.app_log_dir());
    EXPECT_FALSE(none.autostart_dir());
    EXPECT_FALSE(none.user_unit_dir());
    EXPECT_TRUE(none.environment().empty());
  }
  // An absolute variable stands without a home folder.
  PathResolver only_data("id", std::nullopt, {t.dir + "/real/share", std::nullopt, std::nullopt});
  EXPECT_EQ(only_data.app_data_dir().value(), t.dir + "/real/share/id");
  // The log folder needs a state home, which here has neither a variable nor a home.
  EXPECT_FALSE(only_data.app_log_dir());
}

TEST(PathResolver, FromTheEnvironment) {
  Temp t;
  const char* keys[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  std::optional<std::string> saved[5];
  // The five variables are saved and restored afterwards so later tests in the process see the
  // original environment.
  for (int i = 0; i < 5; ++i)
    if (const char* v = ::getenv(keys[i])) saved[i] = v;
  ::setenv("HOME", t.dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t.dir + "/d").c_str(), 1);
  ::setenv("XDG_STATE_HOME", "relative", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("XDG_CONFIG_HOME", (t.dir + "/f").c_str(), 1);
  PathResolver p = PathResolver::FromEnvironment("id");
  EXPECT_EQ(p.app_data_dir().value(), t.dir + "/d/id");
  EXPECT_EQ(p.app_log_dir().value(), t.dir + "/.local/state/id/logs");
  // XDG_CACHE_HOME is unset and XDG_STATE_HOME relative, so both take their defaults under the
  // temporary HOME.
  EXPECT_EQ(p.app_cache_dir().value(), t.dir + "/.cache/id");
  EXPECT_EQ(p.autostart_dir().value(), t.dir + "/f/autostart");
  EXPECT_EQ(p.user_unit_dir().value(), t.dir + "/f/systemd/user");
  for (int i = 0; i < 5; ++i) {
    if (saved[i])
      ::setenv(keys[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(keys[i]);
  }
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  // lstat reports the entry itself, so a link standing in a folder's place is not followed.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The application's own folders below a shared base: made private, repaired when they are this user's, and
// refused when another account made them or a link stands in their place, with nothing made inside them.
TEST(PrivateDirs, OwnFoldersOnlyBelowASharedBase) {
  Temp t;
  const std::string base = t.dir + "/shared";
  // Any uid differing from the effective one stands for another account.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool refused;
    std::string why;  // in the refusal's message
  };
  const std::string app = base + "/app.id", companion = app + "/companion";
  // Each case arranges what stands at base before OpenPrivateDir(base, "app.id/companion", true);
  // a refused case gives a fragment of the expected message.
  const Case cases[] = {
      {"nothing there yet (nor the base)", [] {}, false, ""},
      {"this user's, open to all",
       [&] {
         fs::create_directories(companion);
         ::chmod(app.c_str(), 0777);
         ::chmod(companion.c_str(), 0755);
       },
       false, ""},
      {"another account's",
       [&] {
         // The base is then made world-writable with the sticky bit, like a shared folder, while
         // app inside belongs to another account.
         fs::create_directories(base);
         ::chmod(base.c_str(), 01777);
         fs::create_directory(app);
         ::chmod(app.c_str(), 0777);
         ASSERT_EQ(::chown(app.c_str(), other, other), 0);
       },
       true, app + " belongs to another account (uid " + std::to_string(other) + ")"},
      {"a link to another folder",
       [&] {
         fs::create_directories(t.dir + "/elsewhere");
         fs::create_directories(base);
         fs::create_directory_symlink(t.dir + "/elsewhere", app);
       },
       true, app + " is a link"},
      {"a file in its place",
       [&] {
         fs::create_directories(base);
         std::FILE* f = std::fopen(app.c_str(), "w");
         std::fclose(f);
       },
       true, app + " is not a folder"},
      {"this user's, with another account's folder inside",
       [&] {
         fs::create_directories(companion);
         ASSERT_EQ(::chown(companion.c_str(), other, other), 0);
       },
       true, companion + " belongs to another account"},
  };
  for (const Case& c : cases) {
    // Clearing base and the link target makes each arrangement independent of the previous case.
    fs::remove_all(base);
    fs::remove_all(t.dir + "/elsewhere");
    c.arrange();
    auto r = OpenPrivateDir(base, "app.id/companion", true);
    if (!c.refused) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      struct stat st {};
      ASSERT_EQ(::fstat(r->get(), &st), 0);
      struct stat named {};
      ASSERT_EQ(::stat(companion.c_str(), &named), 0);
      // Equal inode numbers show the returned descriptor is the folder at the companion path.
      EXPECT_EQ(st.st_ino, named.st_ino) << c.name;
      EXPECT_EQ(ModeOf(app), 0700u) << c.name;
      EXPECT_EQ(ModeOf(companion), 0700u) << c.name;
      // A second run over the now private folders succeeds as well.
      EXPECT_TRUE(MakePrivateDirs(base, "app.id/companion")) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), kNotOwnFolder)) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.name << ": " << r.error().message();
    // MakePrivateDirs refuses too, since the first call left the offending entry as it was.
    EXPECT_FALSE(MakePrivateDirs(base, "app.id/companion")) << c.name;
    // Nothing was made through the refused folder, and another's folder keeps its mode.
    EXPECT_FALSE(fs::exists(t.dir + "/elsewhere/companion")) << c.name;
    if (c.name == "another account's") {
      EXPECT_FALSE(fs::exists(companion)) << c.name;
      // Another account's folder is refused before any fchmod, so its 0777 mode stays.
      EXPECT_EQ(ModeOf(app), 0777u) << c.name;
    }
  }

  // Without `create` a missing folder is not made.
  fs::remove_all(base);
  fs::create_directories(base);
  // With create false the missing name fails with the open's error and nothing is made.
  EXPECT_FALSE(OpenPrivateDir(base, "app.id", false));
  EXPECT_FALSE(fs::exists(app));
}

}  // namespace
}  // namespace vel::desktop
