/*
 * Table-driven tests of URL normalisation and of the update policy's checks on downloads and
 * offered versions. Each case pairs an input with either the expected text or error code, or with
 * null where the input must be refused or accepted plainly. `Config` builds one policy
 * configuration around a given artifact base URL with a fixed updater key, so the policy tests
 * differ only in that base.
 */
#include "desktop/src/update_policy.h"

#include <gtest/gtest.h>

#include "desktop/src/web_url.h"

namespace vel::velmora {
namespace {

TEST(WebUrl, Normalises) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"https://Example.com:443/a/./b/../c.tar.gz", "https://example.com/a/c.tar.gz"},
      {"https://example.com/rel/%2e%2e/x.app.tar.gz", "https://example.com/x.app.tar.gz"},
      {"https://example.com/rel/%2E./x", "https://example.com/x"},
      {" https://example.com\\a\\b ", "https://example.com/a/b"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"ftp://example.com/", nullptr},
      {"https://[::1]/", nullptr},
      {"https://0x7f.1/", nullptr},
      {"https://127.1/", nullptr},
      {"https://ex%41mple.com/", nullptr},
      {"https://example.com:99999/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = web_url::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(u.has_value()) << c.in;
    } else {
      // ASSERT stops the test here, because the next line dereferences `u`.
      ASSERT_TRUE(u.has_value()) << c.in;
      EXPECT_EQ(u->text(), c.out) << c.in;
    }
  }
}

// `base` is spliced verbatim into the JSON text of the "velmoraUpdater" entry, so it must not
// contain characters that need escaping.
update_policy::Config Config(const std::string& base) {
  update_policy::Config c;
  c.identifier = "co.velmora.desktop.preview";
  c.plugins["velmoraUpdater"] =
      "{\"channel\":\"preview\",\"bundleId\":\"co.velmora.desktop.preview\","
      "\"artifactBaseUrl\":\"" +
      base + "\"}";
  c.plugins["updater"] =
      "{\"endpoints\":[\"https://d.example/latest.json\"],\"requireSignedVersion\":true,\"pubkey\":\""
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI2MTQ0RjAyNDlEM0E3QzcKUldUSHA5TkpBazhVSmtGSzhUQj"
      "hpVHVQK24w"
      "YXZqZXlkL0UraFBhRnVLZTBjSTVWZ0ZJZjNWeHoK\"}";
  return c;
}

TEST(UpdatePolicy, DownloadsStayBelowTheBase) {
  auto p = update_policy::Policy::from_config(Config("https://d.example/rel/"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  struct Case {
    const char* url;
    const char* code;
  } cases[] = {
      {"https://d.example/rel/V.app.tar.gz", nullptr},
      {"https://d.example/rel/V.app.tar.gz#x", "untrusted_update_download"},
      {"https://d.example/release/V.app.tar.gz", "untrusted_update_download"},
      {"https://d.example/rel/../V.app.tar.gz", "untrusted_update_download"},
      {"https://d.example/rel/%2e%2e/V.app.tar.gz", "untrusted_update_download"},
      {"https://d.example/rel/V.app.tar.gz?x=1", "untrusted_update_download"},
      {"http://d.example/rel/V.app.tar.gz", "untrusted_update_download"},
      {"https://d.example/rel/V.zip", "untrusted_update_download"},
      {"not a url", "incompatible_update"},
  };
  for (const auto& c : cases) {
    auto r = update_policy::admits_download(*p, c.url);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.code ? c.code : "") << c.url;
  }
  // The same base without its trailing slash makes `from_config` refuse the whole configuration.
  EXPECT_FALSE(update_policy::Policy::from_config(Config("https://d.example/rel")).has_value());
}

TEST(UpdatePolicy, Versions) {
  auto p = update_policy::Policy::from_config(Config("https://d.example/rel/"));
  ASSERT_TRUE(p.has_value());
  struct Case {
    const char* offered;
    const char* code;
  } cases[] = {{"1.2.0", "update_not_newer"},
               {"1.1.9", "update_not_newer"},
               {"1.3.0+b", "incompatible_update"},
               {"1.3.0-rc.1", nullptr},
               {"1.3.0", nullptr},
               {"v1.3.0", "incompatible_update"},
               {"01.3.0", "incompatible_update"}};
  for (const auto& c : cases) {
    // Every offer is compared with the installed version "1.2.0". Equal or lower versions give
    // update_not_newer, and a pre-release such as "1.3.0-rc.1" is admitted. Build metadata, a "v"
    // prefix and a leading zero all give incompatible_update.
    auto r = update_policy::admits_version(*p, "1.2.0", c.offered);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.code ? c.code : "") << c.offered;
  }
}

}  // namespace
}  // namespace vel::velmora
