#include "platform/desktop/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vel::desktop {
namespace {

namespace fs = std::filesystem;

struct Temp {
  std::string dir;
  Temp() {
    char tmpl[] = "/tmp/paths-test-XXXXXX";
    dir = fs::canonical(::mkdtemp(tmpl)).string();
  }
  ~Temp() { fs::remove_all(dir); }
};

TEST(PathResolver, XdgVariablesWhenAbsoluteElseTheStandardDefaults) {
  Temp t;
  const std::string home = t.dir + "/home", other = t.dir + "/other";
  fs::create_directories(home);
  const std::optional<std::string> unset;
  struct Case {
    std::string name;
    XdgVariables xdg;
    std::string data, logs, cache;
  };
  const Case cases[] = {
      {"unset",
       {unset, unset, unset},
       home + "/.local/share/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id"},
      {"empty",
       {"", "", ""},
       home + "/.local/share/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id"},
      {"relative",
       {"share", "./state", "cache/x"},
       home + "/.local/share/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id"},
      {"absolute",
       {other + "/d", other + "/s", other + "/c"},
       other + "/d/app.id",
       other + "/s/app.id/logs",
       other + "/c/app.id"},
      {"mixed",
       {other + "/d", "rel", unset},
       other + "/d/app.id",
       home + "/.local/state/app.id/logs",
       home + "/.cache/app.id"},
  };
  for (const Case& c : cases) {
    PathResolver p("app.id", home, c.xdg);
    EXPECT_EQ(p.app_data_dir().value(), c.data) << c.name;
    EXPECT_EQ(p.app_log_dir().value(), c.logs) << c.name;
    EXPECT_EQ(p.app_cache_dir().value(), c.cache) << c.name;
    EXPECT_EQ(p.data_dir("Shared").value(), fs::path(c.data).parent_path().string() + "/Shared") << c.name;
    EXPECT_EQ(p.home_dir().value(), home) << c.name;
  }
}

TEST(PathResolver, CanonicalOnceAndNothingWithoutAHome) {
  Temp t;
  fs::create_directories(t.dir + "/real/share");
  fs::create_symlink(t.dir + "/real", t.dir + "/link");
  PathResolver p("id", t.dir + "/link", {t.dir + "/link/share", std::nullopt, std::nullopt});
  EXPECT_EQ(p.home_dir().value(), t.dir + "/real");
  EXPECT_EQ(p.app_data_dir().value(), t.dir + "/real/share/id");
  EXPECT_EQ(p.environment(), (std::vector<std::string>{"XDG_DATA_HOME=" + t.dir + "/real/share",
                                                       "XDG_STATE_HOME=" + t.dir + "/real/.local/state",
                                                       "XDG_CACHE_HOME=" + t.dir + "/real/.cache"}));

  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("relative")}) {
    PathResolver none("id", home, {std::nullopt, std::nullopt, std::nullopt});
    EXPECT_FALSE(none.home_dir());
    EXPECT_FALSE(none.app_data_dir());
    EXPECT_FALSE(none.app_log_dir());
    EXPECT_TRUE(none.environment().empty());
  }
  // An absolute variable stands without a home folder.
  PathResolver only_data("id", std::nullopt, {t.dir + "/real/share", std::nullopt, std::nullopt});
  EXPECT_EQ(only_data.app_data_dir().value(), t.dir + "/real/share/id");
  EXPECT_FALSE(only_data.app_log_dir());
}

TEST(PathResolver, FromTheEnvironment) {
  Temp t;
  const char* keys[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};
  std::optional<std::string> saved[4];
  for (int i = 0; i < 4; ++i)
    if (const char* v = ::getenv(keys[i])) saved[i] = v;
  ::setenv("HOME", t.dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t.dir + "/d").c_str(), 1);
  ::setenv("XDG_STATE_HOME", "relative", 1);
  ::unsetenv("XDG_CACHE_HOME");
  PathResolver p = PathResolver::FromEnvironment("id");
  EXPECT_EQ(p.app_data_dir().value(), t.dir + "/d/id");
  EXPECT_EQ(p.app_log_dir().value(), t.dir + "/.local/state/id/logs");
  EXPECT_EQ(p.app_cache_dir().value(), t.dir + "/.cache/id");
  for (int i = 0; i < 4; ++i) {
    if (saved[i])
      ::setenv(keys[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(keys[i]);
  }
}

}  // namespace
}  // namespace vel::desktop
