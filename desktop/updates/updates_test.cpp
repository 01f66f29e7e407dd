#include "desktop/updates/updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel::velmora::updates {
namespace {

Pair Release() {
  Pair p;
  p.coreVersion = "1.4.0";
  p.managementContract = 1;
  p.coreCommit = std::string(40, 'c');
  p.connector = UpdateTarget{"2.0.0", std::string(64, 'a'), 1};
  p.compatible = {RuntimePair{}};
  return p;
}

std::string Status(const std::string& over) {
  std::string base =
      R"({"management_contract":1,"status":"installed",)"
      R"("capabilities":["status","update","update:selection_consent","operation","continue"],)"
      R"("product_version":"1.4.0")";
  return "{" + (over.empty() ? base.substr(1) : over) + "}";
}

TEST(Updates, VerifyCompatibility) {
  struct Case {
    const char* name;
    std::string reply;
    const char* code;  // nullptr: passes
  };
  const std::string caps = R"("capabilities":["update","update:selection_consent","operation","continue"])";
  const std::vector<Case> cases = {
      {"installed, same version", Status(""), nullptr},
      {"older core",
       Status(R"("management_contract":1,"status":"installed",)" + caps + R"(,"product_version":"1.3.9")"),
       nullptr},
      {"same version, other build metadata",
       Status(R"("management_contract":1,"status":"installed",)" + caps + R"(,"product_version":"1.4.0+b7")"),
       nullptr},
      {"newer core",
       Status(R"("management_contract":1,"status":"installed",)" + caps + R"(,"product_version":"1.4.1")"),
       "newer_runtime_installed"},
      {"no continue capability",
       Status(
           R"("management_contract":1,"status":"installed","capabilities":["update","update:selection_consent",)"
           R"("operation"],"product_version":"1.4.0")"),
       "incompatible_runtime_update"},
      {"another contract",
       Status(R"("management_contract":2,"status":"installed",)" + caps + R"(,"product_version":"1.4.0")"),
       "incompatible_runtime_update"},
      {"a negative contract",
       Status(R"("management_contract":-1,"status":"installed",)" + caps + R"(,"product_version":"1.4.0")"),
       "incompatible_runtime_update"},
      {"not installed",
       Status(R"("management_contract":1,"status":"not_installed",)" + caps +
              R"(,"product_version":"1.4.0")"),
       "incompatible_runtime_update"},
      {"a version that is not semantic",
       Status(R"("management_contract":1,"status":"installed",)" + caps + R"(,"product_version":"1.4")"),
       "incompatible_runtime_update"},
      {"no version", Status(R"("management_contract":1,"status":"installed",)" + caps),
       "incompatible_runtime_update"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.reply);
    ASSERT_TRUE(v) << c.name;
    auto r = verify_compatibility(*v, Release());
    if (!c.code) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.code) << c.name;
    }
  }
}

TEST(Updates, PreflightWithoutACore) {
  struct Case {
    const char* name;
    Pair pair;
    std::optional<UpdateBinding> binding;
    const char* code;
  };
  Pair no_connector = Release();
  no_connector.connector.reset();
  Pair no_empty_runtime = Release();
  no_empty_runtime.compatible = {RuntimePair{"1.3.0", std::nullopt, std::nullopt}};
  const UpdateBinding same{std::string(64, 'b'), "2.0.0", std::string(64, 'e'), "auth"};
  UpdateBinding newer = same;
  newer.version = "2.0.1";
  UpdateBinding odd = same;
  odd.version = "two";
  const std::vector<Case> cases = {
      {"nothing installed, the empty runtime listed", Release(), std::nullopt, nullptr},
      {"the empty runtime not listed", no_empty_runtime, std::nullopt, "incompatible_update_transition"},
      {"no connector target", no_connector, std::nullopt, "update_compatibility_missing"},
      {"a connector of the same version but no core", Release(), same, "update_target_changed"},
      {"a newer connector", Release(), newer, "newer_connector_installed"},
      {"a connector version that is not semantic", Release(), odd, "incompatible_update"},
  };
  for (const auto& c : cases) {
    auto r = preflight(Context::Background(), c.pair, std::nullopt, c.binding);
    if (!c.code) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace vel::velmora::updates
