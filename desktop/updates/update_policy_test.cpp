/*
 * Pins down the update policy, and the URL parser it rests on, with table-driven tests. Each row
 * pairs an input with the outcome expected, where the empty string or nullptr means acceptance. A
 * loop compares the returned Result's error message against it. Config and Blocks assemble the two
 * plugin blocks as JSON text, keyed by name in Config::plugins, and the key helpers build
 * update-signature keys of a chosen length. Each policy test first builds a Policy through
 * from_config and asserts that it succeeded before using it.
 */
#include "desktop/updates/update_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/runtime/web_url.h"
#include "lib/crypto/crypto.h"

namespace vel::velmora {
namespace {

// The rows expect these rewrites: the host lower-cased, the default port 443 dropped, dot segments
// resolved whether written plainly or percent-encoded in either letter case, backslashes read as
// slashes, surrounding spaces trimmed and inner spaces percent-encoded. They expect these
// refusals: any scheme but https, an IPv6 literal, shortened or hexadecimal IPv4 forms, a
// percent-encoded host and a port out of range such as 99999.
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
      // ASSERT rather than EXPECT, so a row that should parse but does not ends the test before
      // u-> dereferences an empty result.
      ASSERT_TRUE(u.has_value()) << c.in;
      EXPECT_EQ(u->text(), c.out) << c.in;
    }
  }
}

// Builds a preview configuration whose identifier equals its bundleId and whose updater block has
// one https endpoint, a required signed version and a key split over several literals. Only
// artifactBaseUrl varies, and it is spliced in unescaped, so `base` must not contain a double
// quote.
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

// Only an archive under the base path with the expected suffix is admitted. "release" shares the
// text "rel" but not "rel/". Plain and percent-encoded dot segments both normalise to a path above
// the base. A fragment, a query, plain http or another file suffix each refuse. Text that does not
// parse at all yields incompatible_update rather than untrusted_update_download.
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
    // Success compares as the empty string, so a row whose code is nullptr demands acceptance and
    // every other row demands that exact message.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.code ? c.code : "") << c.url;
  }
  // A base without a trailing slash is refused by from_config itself, before any download is
  // checked.
  EXPECT_FALSE(update_policy::Policy::from_config(Config("https://d.example/rel")).has_value());
}

// The two blocks as text, with KEY standing for a valid update-signature key.
update_policy::Config Blocks(std::string identifier, std::optional<std::string> updater,
                             std::optional<std::string> velmora) {
  // The same key text as in Config, substituted for the first KEY placeholder only, so a row can
  // name the key without repeating it.
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI2MTQ0RjAyNDlEM0E3QzcKUldUSHA5TkpBazhVSmtGSzhUQj"
      "hpVHVQK24wYXZqZXlkL0UraFBhRnVLZTBjSTVWZ0ZJZjNWeHoK";
  update_policy::Config c;
  c.identifier = std::move(identifier);
  // A nullopt block leaves its name out of plugins entirely, which differs from a block that is
  // present but empty or malformed.
  if (updater) {
    if (auto at = updater->find("KEY"); at != std::string::npos) updater->replace(at, 3, key);
    c.plugins["updater"] = *updater;
  }
  if (velmora) c.plugins["velmoraUpdater"] = *velmora;
  return c;
}

// A valid key whose untrusted comment holds `n` characters (691 make exactly 1,024 bytes of base64).
std::string LongKey(size_t n) {
  // 42 raw bytes: the two-letter prefix, then 8 bytes, then 32 bytes.
  std::string raw = std::string("Ed") + std::string(8, '\x01') + std::string(32, '\x02');
  // The decoded text is 19 bytes of comment prefix, n, 1 newline, 56 characters of inner base64
  // for the 42 bytes and 1 newline, so 77 + n bytes. n = 691 gives 768 bytes, which encode to
  // exactly 1,024 characters; n = 692 gives 769 bytes and 1,028 characters.
  return crypto::Base64Encode("untrusted comment: " + std::string(n, 'x') + "\n" + crypto::Base64Encode(raw) +
                              "\n");
}

// Wraps a key in an otherwise valid updater block, so only the key decides the outcome.
std::string WithKey(const std::string& key) {
  return R"({"endpoints":["https://d.example/latest.json"],"requireSignedVersion":true,"pubkey":")" + key +
         R"("})";
}

TEST(UpdatePolicy, FromConfigTable) {
  // The rows expect production only with productionEnabled true in the build whose identifier is
  // co.velmora.desktop. A preview configuration may not enable production, and a bundleId
  // differing from the identifier only in letter case is refused.
  const std::string preview = "co.velmora.desktop.preview";
  // Left without its closing brace, so a row can append further keys before adding "}".
  const std::string updater =
      R"({"endpoints":["https://d.example/latest.json"],"requireSignedVersion":true,"pubkey":"KEY")";
  // The velmoraUpdater block is left open the same way. Its bundleId equals `preview`, as the
  // accepted preview rows need.
  const std::string velmora = R"({"channel":"preview","bundleId":"co.velmora.desktop.preview",)"
                              R"("artifactBaseUrl":"https://d.example/rel/")";
  // Only a missing updater block, or one with neither endpoints nor a key, counts as not
  // configured. Every other defect refuses the configuration.
  const std::string kUnconfigured = "updates_not_configured";
  const std::string kRefused = "incompatible_update_configuration";
  // An Ed25519 key of zero bytes (a valid encoding of a key that is not one).
  const std::string zero_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEwMTAxMDEwMTAxMDEwMQpSV1FCQVFFQkFRRUJBUUFBQUFBQU"
      "FB"
      "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";
  // These rows are accepted: the five-element array form, hyphenated key spellings, an endpoint on
  // a non-default port, a 1,024-byte key, and four redirect origins given with or without a
  // trailing slash or a port. These are refused: five origins, two endpoints, a missing
  // signed-version requirement, or any dangerous flag or allowDowngrades set true.
  struct Case {
    const char* name;
    std::string identifier;
    std::optional<std::string> updater, velmora;
    std::string code;  // empty: accepted
  } cases[] = {
      {"both blocks", preview, updater + "}", velmora + "}", ""},
      {"no updater block", preview, std::nullopt, velmora + "}", kUnconfigured},
      {"updater block not an object", preview, "[1]", velmora + "}", kRefused},
      {"updater key of the wrong type", preview, updater + R"(,"allowDowngrades":"no"})", velmora + "}",
       kRefused},
      {"no endpoints and an empty key", preview, R"({"pubkey":""})", velmora + "}", kUnconfigured},
      {"no velmoraUpdater block", preview, updater + "}", std::nullopt, kRefused},
      {"unknown velmoraUpdater key", preview, updater + "}", velmora + R"(,"mirror":true})", kRefused},
      {"repeated velmoraUpdater key", preview, updater + "}", velmora + R"(,"channel":"preview"})", kRefused},
      {"productionEnabled not a boolean", preview, updater + "}", velmora + R"(,"productionEnabled":1})",
       kRefused},
      {"array form", preview, updater + "}",
       R"(["preview","co.velmora.desktop.preview","https://d.example/rel/",["https://m.example"],false])",
       ""},
      {"array form of two values", preview, updater + "}", R"(["preview","co.velmora.desktop.preview"])",
       kRefused},
      {"preview with production enabled", preview, updater + "}", velmora + R"(,"productionEnabled":true})",
       kRefused},
      {"production in a preview build", preview, updater + "}",
       R"({"channel":"production","bundleId":"co.velmora.desktop.preview",)"
       R"("artifactBaseUrl":"https://d.example/rel/","productionEnabled":true})",
       kRefused},
      {"production build", "co.velmora.desktop", updater + "}",
       R"({"channel":"production","bundleId":"co.velmora.desktop",)"
       R"("artifactBaseUrl":"https://d.example/rel/","productionEnabled":true})",
       ""},
      {"production not enabled", "co.velmora.desktop", updater + "}",
       R"({"channel":"production","bundleId":"co.velmora.desktop","artifactBaseUrl":"https://d.example/rel/"})",
       kRefused},
      {"bundleId in another case", preview, updater + "}",
       R"({"channel":"preview","bundleId":"co.velmora.desktop.Preview","artifactBaseUrl":"https://d.example/rel/"})",
       kRefused},
      {"two endpoints", preview,
       R"({"endpoints":["https://d.example/a.json","https://d.example/b.json"],"requireSignedVersion":true,)"
       R"("pubkey":"KEY"})",
       velmora + "}", kRefused},
      {"endpoint with a query", preview,
       R"({"endpoints":["https://d.example/latest.json?x=1"],"requireSignedVersion":true,"pubkey":"KEY"})",
       velmora + "}", kRefused},
      {"endpoint over http", preview,
       R"({"endpoints":["http://d.example/latest.json"],"requireSignedVersion":true,"pubkey":"KEY"})",
       velmora + "}", kRefused},
      {"endpoint with a user name", preview,
       R"({"endpoints":["https://u@d.example/latest.json"],"requireSignedVersion":true,"pubkey":"KEY"})",
       velmora + "}", kRefused},
      {"endpoint on another port", preview,
       R"({"endpoints":["https://d.example:8443/latest.json"],"requireSignedVersion":true,"pubkey":"KEY"})",
       velmora + "}", ""},
      {"key of zero bytes", preview,
       R"({"endpoints":["https://d.example/latest.json"],"requireSignedVersion":true,"pubkey":")" + zero_key +
           R"("})",
       velmora + "}", kRefused},
      {"key of 1,024 bytes", preview, WithKey(LongKey(691)), velmora + "}", ""},
      {"key over 1,024 bytes", preview, WithKey(LongKey(692)), velmora + "}", kRefused},
      {"signed version not required", preview,
       R"({"endpoints":["https://d.example/latest.json"],"pubkey":"KEY"})", velmora + "}", kRefused},
      {"hyphenated keys", preview,
       R"({"endpoints":["https://d.example/latest.json"],"require-signed-version":true,"pubkey":"KEY"})",
       velmora + "}", ""},
      {"insecure transport allowed", preview, updater + R"(,"dangerousInsecureTransportProtocol":true})",
       velmora + "}", kRefused},
      {"invalid certificates accepted", preview, updater + R"(,"dangerous-accept-invalid-certs":true})",
       velmora + "}", kRefused},
      {"invalid host names accepted", preview, updater + R"(,"dangerousAcceptInvalidHostnames":true})",
       velmora + "}", kRefused},
      {"downgrades allowed", preview, updater + R"(,"allowDowngrades":true})", velmora + "}", kRefused},
      {"base with a query", preview, updater + "}",
       R"({"channel":"preview","bundleId":"co.velmora.desktop.preview","artifactBaseUrl":"https://d.example/rel/?a"})",
       kRefused},
      {"base with a fragment", preview, updater + "}",
       R"({"channel":"preview","bundleId":"co.velmora.desktop.preview","artifactBaseUrl":"https://d.example/rel/#a"})",
       kRefused},
      {"four redirect origins", preview, updater + "}",
       velmora + R"(,"redirectOrigins":["https://a.example","https://b.example/","https://c.example:8443",)"
                 R"("https://d.example"]})",
       ""},
      {"five redirect origins", preview, updater + "}",
       velmora + R"(,"redirectOrigins":["https://a.example","https://b.example","https://c.example",)"
                 R"("https://d.example","https://e.example"]})",
       kRefused},
      {"redirect origin with a path", preview, updater + "}",
       velmora + R"(,"redirectOrigins":["https://a.example/x"]})", kRefused},
      {"redirect origin over http", preview, updater + "}",
       velmora + R"(,"redirectOrigins":["http://a.example"]})", kRefused},
  };
  // Each row is checked twice. from_config must give the row's code, and configured() must be true
  // exactly when that code is empty, so a refused configuration also counts as not configured.
  for (const auto& c : cases) {
    auto config = Blocks(c.identifier, c.updater, c.velmora);
    auto p = update_policy::Policy::from_config(config);
    EXPECT_EQ(p ? std::string() : p.error().message(), c.code) << c.name;
    EXPECT_EQ(update_policy::configured(config), c.code.empty()) << c.name;
  }
}

// With 1.2.0 running, an equal or older version is not newer, and a pre-release of a higher
// version is admitted. Build metadata, a leading v or a leading zero make the text incompatible.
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
    auto r = update_policy::admits_version(*p, "1.2.0", c.offered);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.code ? c.code : "") << c.offered;
  }
}

}  // namespace
}  // namespace vel::velmora
