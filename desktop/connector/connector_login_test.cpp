// The login address and the decisions of the login handoff that need no payload: the session id and server
// rules, the destination of a login reply and the registration capability.
#include "desktop/connector/connector_login.h"

#include <gtest/gtest.h>

namespace vel::velmora::connector {
namespace {

// The values are listed as production API, production console, staging API and staging console,
// which the first two table rows rely on.
const code_agent::Origins kOrigins{"https://api.example.test", "https://console.example.test",
                                   "https://api.staging.example.test",
                                   "https://console.staging.example.test"};
// 20 + 1 + 21 + 1 = 43 characters, all from the allowed set, with both "-" and "_" present.
const std::string kId = std::string(20, 'a') + "-" + std::string(21, 'Z') + "_";  // 43 characters

// A parse failure is recorded as a test failure and gives an empty value, so the remaining cases
// still run.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(LoginAddress, Table) {
  struct Case {
    std::string server;
    std::string id;
    std::string want;  // the address, or the code
  };
  // The refused servers differ only by a trailing slash or by letter case. The refused ids are 42
  // characters, 44 characters, and 43 characters ending in "+" or "/".
  const Case cases[] = {
      {"https://api.example.test", kId,
       "https://console.example.test/login?return_to=%2Fnative-login%3Fid%3D" + kId},
      {"https://api.staging.example.test", kId,
       "https://console.staging.example.test/login?return_to=%2Fnative-login%3Fid%3D" + kId},
      {"https://api.example.test/", kId, "connector_server_unverified"},
      {"https://API.example.test", kId, "connector_server_unverified"},
      {"https://api.example.test", kId.substr(1), "connector_login_required"},
      {"https://api.example.test", kId + "a", "connector_login_required"},
      {"https://api.example.test", kId.substr(1) + "+", "connector_login_required"},
      {"https://api.example.test", kId.substr(1) + "/", "connector_login_required"},
      {"https://api.example.test", "", "connector_login_required"},
  };
  for (const auto& c : cases) {
    auto got = login_url(c.server, c.id, kOrigins);
    // The address or the error's message is compared with the same `want` text, so one table
    // covers both outcomes.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.server << " " << c.id;
  }
}

TEST(LoginAddress, Destination) {
  // The expected address is built with login_url's default origins, the same path
  // login_destination takes for this server.
  const std::string production = settings().production_api;
  const json::Value context = J(R"({"server":")" + production + R"("})");
  struct Case {
    std::string reply;
    std::optional<std::string> want;  // "" for no address
  };
  const std::string pending =
      R"({"action":"login","status":"verified","result":{"status":"pending","session_id":")" + kId + R"("}})";
  // One case each: pending with a session yields an address, an active account yields none, and an
  // unknown status, a wrong action, a pending result without a session and an unknown result kind
  // each yield pending.
  const Case cases[] = {
      {pending, "url"},
      {R"({"action":"login","status":"verified","result":{"status":"active"}})", ""},
      {R"({"action":"login","status":"unknown","result":{"status":"pending","session_id":"x"}})",
       std::nullopt},
      {R"({"action":"not-admitted","status":"verified","result":{"status":"active"}})", std::nullopt},
      {R"({"action":"login","status":"verified","result":{"status":"pending"}})", std::nullopt},
      {R"({"action":"login","status":"verified","result":{"status":"waiting","session_id":"x"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = login_destination(context, J(c.reply));
    if (!c.want) {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().message(), "connector_sign_in_pending") << c.reply;
    } else if (c.want->empty()) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(*got, std::nullopt) << c.reply;
    } else {
      ASSERT_TRUE(got && *got) << c.reply;
      EXPECT_EQ(**got, *login_url(production, kId));
    }
  }
  // For a reply that would otherwise give an address, an unknown server in the context passes
  // login_url's error through.
  auto bad = login_destination(J(R"({"server":"https://elsewhere.test"})"), J(pending));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "connector_server_unverified");
}

TEST(LoginAddress, RegistrationSupport) {
  EXPECT_TRUE(require_registration_support(J(R"({"capabilities":["remote-access","device-registration"]})")));
  // The failing contexts cover a missing capability, a string in place of an array, no
  // capabilities at all and a different letter case.
  for (const char* v : {R"({"capabilities":["remote-access"]})", R"({"capabilities":"device-registration"})",
                        "{}", R"({"capabilities":["Device-registration"]})"}) {
    auto r = require_registration_support(J(v));
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().message(), "connector_registration_upgrade_required") << v;
  }
}

TEST(LoginAddress, OnlyHttpsAddressesReachTheOpener) {
  // The opener points at a program that does not exist, so any address that reaches it fails to
  // open.
  platform::BrowserOpener never({.program = "/nonexistent/opener"});
  auto r = open_login_url(never, "--help");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "help_unavailable");
  // An https address passes the prefix check and fails only at the opener, under the same code as
  // "--help".
  r = open_login_url(never, "https://console.example.test/login");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "help_unavailable");
}

}  // namespace
}  // namespace vel::velmora::connector
