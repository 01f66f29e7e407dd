/*
 * Table-driven tests for three checks on a release: verify_compatibility against a core's
 * management status reply, preflight with no core attached, and verify_info_plist on a bundle's
 * Info.plist. Release builds the one pair that every compatibility and preflight case starts from,
 * and Status builds the reply text. Each case carries a name for the failure output and either
 * passes or expects exactly one error code as the error's message.
 */
#include "desktop/updates/updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/updates/update_archive.h"

namespace vel::velmora::updates {
namespace {

// The core is 1.4.0 under management contract 1, the connector target is 2.0.0, and the compatible
// list holds one default RuntimePair, which the preflight cases treat as the empty runtime.
Pair Release() {
  Pair p;
  p.coreVersion = "1.4.0";
  p.managementContract = 1;
  p.coreCommit = std::string(40, 'c');
  p.connector = UpdateTarget{"2.0.0", std::string(64, 'a'), 1};
  p.compatible = {RuntimePair{}};
  return p;
}

// With an empty `over` the base loses its leading brace and is wrapped again, giving the base
// object. Any other `over` replaces the whole body, so Status("\"a\":1") gives {"a":1}, and each
// case spells out every field it needs.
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
  // Unlike the base reply, this list leaves out "status", yet the "older core" and build-metadata
  // cases pass, so these cases hold that the status capability is not needed to pass.
  const std::string caps = R"("capabilities":["update","update:selection_consent","operation","continue"])";
  // The version cases trace the ordering against 1.4.0: 1.3.9 passes, 1.4.0+b7 passes because
  // build metadata is ignored, 1.4.1 is newer_runtime_installed, and "1.4" fails as not semantic.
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
    // A reply text that does not parse stops the test here rather than feeding a missing value to
    // the check.
    ASSERT_TRUE(v) << c.name;
    auto r = verify_compatibility(*v, Release());
    if (!c.code) {
      // The streamed r.error() is evaluated only when the expectation fails, so it is never read
      // from a success.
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
  // The only listed transition starts from a 1.3.0 core, so with nothing installed no entry
  // matches.
  no_empty_runtime.compatible = {RuntimePair{"1.3.0", std::nullopt, std::nullopt}};
  // `same` names the connector target's version 2.0.0. `newer` and `odd` change only the version,
  // so each case isolates the version comparison.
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
    // No core is attached in any case, so a pass must yield no core consent, which the check below
    // confirms.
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

// Info.plist is read from an archive the network brought: in every form libplist reads it is checked, and a
// string with a NUL byte inside (a binary list can hold one) is a mismatch, not the end of the process.
TEST(Updates, InfoPlistChecks) {
  Offer offer;
  offer.version = "0.4.0";
  offer.pair.bundleId = "app.velmora.Velmora";
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                          R"(<key>CFBundleExecutable</key><string>Velmora</string>)"
                          R"(<key>CFBundleIdentifier</key><string>app.velmora.Velmora</string>)"
                          R"(<key>CFBundleShortVersionString</key><string>0.4.0</string></dict></plist>)";
  // A binary list whose CFBundleShortVersionString value holds NUL bytes (found by plist_fuzz).
  const std::string nul(
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x5f\x10\x12\x43\x46\x42\x75\x6e\x64"
      "\x6c\x65\x45\x78\x65\x63\x75\x74\x61\x62\x6c\x65\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x49"
      "\x64\x65\x6e\x74\x69\x66\x69\x65\x72\x5f\x10\x1a\x47\x46\x42\x75\x6e\x64\x6c\x65\x53\x68\x6f\x72"
      "\x74\x56\x65\x72\x73\x69\x6f\x6e\x53\x74\x72\x67\x57\x6e\x6b\x56\x65\x6c\x00\x00\x00\x00\x5f\x10"
      "\x13\x61\x70\x70\x2e\x76\x6c\x6d\x65\x6f\x72\x61\x2e\x56\x65\x6c\x6d\x6f\x72\x61\x55\x31\x2e\x34"
      "\x2e\x30\x08\x0f\x24\x39\x56\x5e\x74\x00\x00\xfe\xff\xff\xff\x01\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x7a",
      161);
  struct Case {
    const char* name;
    std::string plist;
    bool ok;
  } cases[] = {
      {"the offer's bundle", xml, true},
      {"another version", std::string(xml).replace(xml.find("0.4.0"), 5, "0.4.1"), false},
      {"an array", R"(<plist version="1.0"><array/></plist>)", false},
      {"not a list", "{", false},
      {"a string with NUL bytes", nul, false},
  };
  for (const auto& c : cases) {
    auto r = verify_info_plist(c.plist, offer);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      // Every rejected form, including unparsable text, an array root and the NUL string, must
      // report the same code.
      EXPECT_EQ(r.error().message(), "update_payload_mismatch") << c.name;
    }
  }
}

}  // namespace
}  // namespace vel::velmora::updates
