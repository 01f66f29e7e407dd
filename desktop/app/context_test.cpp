/*
 * Checks the command table and the generated application context: the number of commands and which
 * run on the main thread, which window may call which command and from where, and the window's
 * geometry and content policy. It also checks that another update feed rewrites both updater
 * sections in a form the update policy accepts, and that the policy refuses an address that tries
 * to leave its JSON string.
 */
#include <gtest/gtest.h>

#include <set>

#include "desktop/app/app_context.h"
#include "desktop/app/commands.h"
#include "desktop/updates/update_policy.h"
#include "platform/desktop/ipc.h"

namespace vel::velmora {
namespace {

TEST(Commands, TheTableHoldsTheTwentyOneCommandsWithFourOnTheMainThread) {
  const auto& t = commands::Table();
  // Twenty-one table entries and twenty-one distinct names together mean no command name appears
  // twice.
  ASSERT_EQ(t.size(), 21u);
  std::set<std::string_view> names, sync;
  for (const auto& e : t) {
    names.insert(e.name);
    if (e.mode == commands::Mode::kSync) sync.insert(e.name);
  }
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(sync,
            (std::set<std::string_view>{"code_view", "update_status", "copy_device_id", "copy_ssh_command"}));
}

TEST(Context, GrantsPerWindowAsConfigured) {
  auto c = GenerateContext();
  std::set<std::string> main, approval;
  for (const auto& [cmd, grants] : c.grants) {
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local_only) << cmd;
      (g.window == "main" ? main : approval).insert(cmd);
    }
  }
  // The main window holds more grants than the table has commands, so it is also granted names
  // from outside the table.
  EXPECT_EQ(main.size(), 26u);
  EXPECT_EQ(approval, (std::set<std::string>{"code_view", "github_decide", "open_console",
                                             "plugin:event|listen", "plugin:event|unlisten",
                                             "plugin:window|close", "plugin:window|set_size"}));
  for (const auto& e : commands::Table()) {
    // Only local callers in the main window may run a table command, and github_decide is withheld
    // from main even then.
    EXPECT_EQ(desktop::Allowed(c, e.name, "main", true), e.name != "github_decide") << e.name;
    EXPECT_FALSE(desktop::Allowed(c, e.name, "main", false)) << e.name;
    EXPECT_FALSE(desktop::Allowed(c, e.name, "other", true)) << e.name;
  }
  // Shared commands keep their grants in the order github-approval, main.
  ASSERT_EQ(c.grants.at("code_view").size(), 2u);
  EXPECT_EQ(c.grants.at("code_view")[0].window, "github-approval");
}

TEST(Context, IdentityWindowAndPolicy) {
  auto c = GenerateContext();
  EXPECT_EQ(c.identifier, "co.velmora.desktop.preview");
  EXPECT_EQ(c.version, "0.3.2");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(760, 520, 680, 440));
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.title_bar_style, "overlay");
  std::vector<std::string> directives;
  // Splits the policy at each "; " and keeps the word before the first space. For a text such as
  // "default-src a; script-src b", the first pass takes "default-src" and moves pos past the
  // two-character separator. The last directive has no separator after it, so it runs to the end.
  for (size_t pos = 0; pos < c.csp.size();) {
    size_t e = c.csp.find("; ", pos);
    std::string d = c.csp.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    directives.push_back(d.substr(0, d.find(' ')));
    pos = e == std::string::npos ? c.csp.size() : e + 2;
  }
  EXPECT_EQ(directives,
            (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                      "connect-src", "object-src", "base-uri", "frame-src"}));
  EXPECT_NE(c.csp.find("connect-src ipc: http://ipc.localhost;"), std::string::npos);
  EXPECT_EQ(c.capabilities, (std::vector<std::string>{"main", "github-approval"}));
  EXPECT_NE(c.plugins.at("updater").find("/mac/preview/latest.json\"]"), std::string::npos);
  EXPECT_NE(c.plugins.at("velmoraUpdater").find("/mac/preview/releases/\""), std::string::npos);
}

}  // namespace
}  // namespace vel::velmora

namespace vel::velmora {
namespace {

// A bundle built for another feed: both updater sections name it, and the release policy takes them.
TEST(Context, AnotherUpdateFeed) {
  auto c = GenerateContext();
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI2MTQ0RjAyNDlEM0E3QzcKUldUSHA5TkpBazhVSmtGSzhUQj"
      "hpVH"
      "VQK24wYXZqZXlkL0UraFBhRnVLZTBjSTVWZ0ZJZjNWeHoK";
  UseUpdateFeed(c, "https://127.0.0.1:4711", key);
  // A lambda, so each call reads c.plugins afresh and the second from_config sees the feed set
  // just before it.
  auto config = [&] { return update_policy::Config{c.plugins, c.identifier}; };
  auto policy = update_policy::Policy::from_config(config());
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->endpoint.text(), "https://127.0.0.1:4711/mac/preview/latest.json");
  EXPECT_EQ(policy->artifactBaseUrl.text(), "https://127.0.0.1:4711/mac/preview/releases/");
  // The key passes through unchanged and comes out as the policy's public key.
  EXPECT_EQ(policy->updater.pubkey, key);
  // A text that would leave its JSON string stays inside it, and the policy refuses the address.
  UseUpdateFeed(c, "https://x\",\"endpoints\":[\"https://evil.example", key);
  EXPECT_FALSE(update_policy::Policy::from_config(config()));
}

}  // namespace
}  // namespace vel::velmora
