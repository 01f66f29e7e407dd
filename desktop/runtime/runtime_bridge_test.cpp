/*
 * Tests of the runtime bridge and of the setup, diagnostics and login code built on it, each
 * written as a table of inputs with the expected "ok" or error code. The management reply,
 * attachment and setup record tests parse literal JSON. The attachment, observer, setup-loading
 * and runner tests build real files, links, pipes and processes under mkdtemp folders, and remove
 * them afterwards. The `Installed` fixture lays out a state folder with a script and two
 * interpreters, and hashes them into a matching attachment, so each case changes exactly one
 * thing. `CodeOf` reduces any Result to one string, so every expectation is a plain string
 * comparison.
 */
#include "desktop/runtime/runtime_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/setup.h"
#include "lib/crypto/crypto.h"

namespace vel::velmora {
namespace {

using runtime_bridge::management_result;
using runtime_bridge::parse_managed;

// Builds a management reply envelope from raw JSON fragments, spliced in unquoted. For example,
// Reply(R"("status":"busy")") yields
// {"management_contract":1,"capabilities":["status"],"observed_at_ms":1700000000000,"status":"busy"}.
// Passing "1.0" or R"("1")" as `contract` produces a float or a string contract instead of the
// integer 1.
std::string Reply(const std::string& extra, const std::string& caps = R"(["status"])",
                  const std::string& contract = "1", const std::string& at = "1700000000000") {
  return R"({"management_contract":)" + contract + R"(,"capabilities":)" + caps + R"(,"observed_at_ms":)" +
         at + (extra.empty() ? "" : "," + extra) + "}";
}

// Works for Result<void> as well as valued results because it only tests truthiness and reads the
// message on failure.
std::string CodeOf(const auto& r) {
  return r ? std::string("ok") : r.error().message();
}

// The cases show that the exit code must match the status: "installed" passes with 0 but fails
// with 1, and "busy" fails with 0 but passes with 1 (see `busy` below). Exit code 2 is
// incompatible. A trailing newline is allowed, but a second JSON value is not. The contract must
// be the integer 1, the capabilities must be all strings and include "status", observed_at_ms must
// be a non-negative integer, and keys match only with their exact case.
TEST(Management, ReplyEnvelopeAndObservations) {
  struct Case {
    uint32_t code;
    std::string out;
    std::string want;  // "ok" or the error code
  } cases[] = {
      {0, Reply(R"("status":"installed")"), "ok"},
      {0, Reply(R"("status":"installed")") + "\n", "ok"},
      {0, Reply(R"("status":"busy")"), "invalid_management"},
      {1, Reply(R"("status":"installed")"), "invalid_management"},
      {2, Reply(R"("status":"installed")"), "incompatible_management"},
      {0, "not json", "invalid_management"},
      {7, "not json", "invalid_management"},
      {0, Reply(R"("status":"installed")") + Reply(""), "invalid_management"},
      {0, Reply(R"("status":"installed")", R"(["status"])", "1.0"), "incompatible_management"},
      {0, Reply(R"("status":"installed")", R"(["status"])", R"("1")"), "incompatible_management"},
      {0, Reply(R"("status":"installed")", R"(["status",5])"), "incompatible_management"},
      {0, Reply(R"("status":"installed")", R"(["install"])"), "incompatible_management"},
      {0, Reply(R"("status":"installed")", "[]"), "incompatible_management"},
      {0, Reply(R"("status":"installed")", R"(["status"])", "1", "-1"), "incompatible_management"},
      {0, Reply(R"("status":"installed")", R"(["status"])", "1", "1.5"), "incompatible_management"},
      {0, R"({"Management_Contract":1,"capabilities":["status"],"observed_at_ms":1,"status":"installed"})",
       "incompatible_management"},
      {0, Reply(R"("status":5)"), "invalid_management"},
      {0, Reply(""), "invalid_management"},
  };
  // The exit code and the raw output go into the failure message, so a failing row can be
  // identified.
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(parse_managed(c.code, c.out)), c.want) << c.code << " " << c.out;
  }
  // The envelope alone accepts exit code 1 with "installed"; pairing the status with the exit code
  // is left to parse_managed.
  EXPECT_EQ(CodeOf(management_result(1, Reply(R"("status":"installed")"))), "ok");

  auto busy =
      parse_managed(1, Reply(R"("status":"busy","reason":"core_upgrading","product_version":"1.2.3")"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, "busy");
  EXPECT_EQ(busy->reason, "core_upgrading");
  EXPECT_EQ(busy->product_version, "1.2.3");
  EXPECT_EQ(busy->observed_at_ms, 1700000000000u);
  // A reason that is upper-case, absent or not a string is replaced by "management_unavailable"
  // for an "incompatible" status. The ternary adds the separating comma only when there is a
  // reason member.
  for (const char* reason : {R"("reason":"Bad")", "", R"("reason":5)"}) {
    // Exit code 1 is paired with "incompatible" here, as it was with "busy".
    auto o =
        parse_managed(1, Reply(std::string(R"("status":"incompatible")") + (*reason ? "," : "") + reason));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->reason, "management_unavailable") << reason;
  }
  // A non-string product_version is dropped rather than failing the reply, and a "not_installed"
  // reply carries no reason.
  auto numbered = parse_managed(0, Reply(R"("status":"not_installed","product_version":5)"));
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->product_version, std::nullopt);
  EXPECT_EQ(numbered->reason, std::nullopt);
}

// Checks that the attachment encodes its fields in declared order, with management as a nested
// object, and that the text parses back to an equal value.
TEST(Management, AttachmentRecordForms) {
  runtime_bridge::Attachment a{"/s/service/payloads/c/bin/python3",
                               "/s/service/payloads/a/bin/python3",
                               "/c.toml",
                               "/s",
                               std::string(64, 'a'),
                               {"/s/service/manage.py", std::string(64, 'b'), std::string(64, 'c')}};
  // Identity and hashes are plain 64-character strings here; their hex content is checked by
  // verify, not by encoding.
  auto text = json::Encode(a);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"cli":"/s/service/payloads/c/bin/python3","access_python":"/s/service/payloads/a/bin/python3",)"
      R"("config":"/c.toml","state":"/s","cli_sha256":")" +
          std::string(64, 'a') + R"(","management":{"path":"/s/service/manage.py","identity":")" +
          std::string(64, 'b') + R"(","sha256":")" + std::string(64, 'c') + R"("}})");
  auto back = runtime_bridge::parse_attachment_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // The array form, with management as a nested array, parses too. Its short non-hex values ("h",
  // "i") show that parsing checks only the shape.
  auto arr =
      runtime_bridge::parse_attachment_text(R"(["/x","/y","/c","/s","h",["/s/service/manage.py","i","j"]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->management.identity, "i");
  // One key only, a five-value array without management, a repeated "cli", an unknown "extra", and
  // management lacking "sha256" are all rejected with the same code.
  for (
      const char* bad :
      {R"({"cli":"/x"})", R"(["/x","/y","/c","/s","h"])",
       R"({"cli":"/x","cli":"/x","access_python":"/y","config":"/c","state":"/s","cli_sha256":"h","management":["p","i","s"]})",
       R"({"cli":"/x","access_python":"/y","config":"/c","state":"/s","cli_sha256":"h","management":["p","i","s"],"extra":1})",
       R"({"cli":"/x","access_python":"/y","config":"/c","state":"/s","cli_sha256":"h","management":{"path":"p","identity":"i"}})"}) {
    EXPECT_EQ(CodeOf(runtime_bridge::parse_attachment_text(bad)), "attachment_unavailable") << bad;
  }
}

// Setup intent records: "install" is the default action and takes no selection, or a null one;
// "update" requires a selection. The operation id must be lower hex, config an absolute path, and
// phase a known value. The last row shows that an array needs all five values.
TEST(Setup, RecordRules) {
  const std::string id(32, 'a'), sha(64, 'b');
  // Appends `extra` before the closing brace, so rec(R"(,"phase":"configured")") yields a record
  // with a second "phase" member.
  auto rec = [&](const std::string& extra) {
    return R"({"operation_id":")" + id + R"(","payload_sha256":")" + sha +
           R"(","config":"/c","state":"/s","phase":"configuring")" + extra + "}";
  };
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {rec(""), true},
      {rec(R"(,"action":"install")"), true},
      {rec(R"(,"action":"install","selection_sha256":null)"), true},
      {rec(R"(,"action":"update","selection_sha256":")" + sha + "\""), true},
      {rec(R"(,"action":"update")"), false},
      {rec(R"(,"action":"install","selection_sha256":")" + sha + "\""), false},
      {rec(R"(,"action":"remove")"), false},
      {rec(R"(,"other":1)"), false},
      {rec(R"(,"phase":"configured")"), false},
      {rec("") + " {}", false},
      {rec("") + " \n", true},
      {R"({"operation_id":")" + std::string(31, 'a') + "A" + R"(","payload_sha256":")" + sha +
           R"(","config":"/c","state":"/s","phase":"configuring"})",
       false},
      {R"({"operation_id":")" + id + R"(","payload_sha256":")" + sha +
           R"(","config":"c","state":"/s","phase":"configuring"})",
       false},
      {R"({"operation_id":")" + id + R"(","payload_sha256":")" + sha +
           R"(","config":"/c","state":"/s","phase":"done"})",
       false},
      {R"([")" + id + R"(",")" + sha + R"(","/c","/s","submitting"])", true},
      {R"([")" + id + R"(",")" + sha + R"(","/c","/s"])", false},
  };
  // has_value() is enough here because the cases differ only in validity, not in the error code.
  for (const auto& c : cases) EXPECT_EQ(setup::parse_intent(c.text).has_value(), c.valid) << c.text;
  // Written back without the default action; an update writes its action and selection.
  auto r = setup::parse_intent(rec(R"(,"action":"install")"));
  // Encoding leaves out the default "install" action, so this record writes back exactly as
  // rec("") with no action member.
  ASSERT_TRUE(r);
  EXPECT_EQ(*json::Encode(*r), rec(""));
  // The input lists selection before action; the output has action first, which shows that the
  // encoder follows declared order rather than input order.
  auto u = setup::parse_intent(rec(R"(,"selection_sha256":")" + sha + R"(","action":"update")"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*json::Encode(*u), rec(R"(,"action":"update","selection_sha256":")" + sha + "\""));
}

// Reply checks of setup. verify_operation matches the reply's operation id and request against the
// record. A mismatch gives "operation_unverified", unless the reply carries its own reason code,
// which is returned instead.
TEST(Setup, ReplyChecks) {
  auto v = [](const std::string& t) { return *json::Parse(t); };
  setup::InstallIntent rec{
      std::string(32, 'a'), std::string(64, 'b'), "/c", "/s", "submitting", "install", {}};
  std::string op = R"("operation":{"operation_id":")" + rec.operation_id +
                   R"(","request":{"action":"install","config":"/c","payload_sha256":")" +
                   rec.payload_sha256 + R"(","selection_sha256":"x"}})";
  // The reply's selection "x" is accepted while the record has none, so the selection is compared
  // only when the record holds one (see the 'd' case below).
  EXPECT_TRUE(setup::verify_operation(v("{" + op + "}"), rec));
  auto other = rec;
  other.operation_id = std::string(32, 'c');
  EXPECT_EQ(CodeOf(setup::verify_operation(v("{" + op + "}"), other)), "operation_unverified");
  EXPECT_EQ(CodeOf(setup::verify_operation(v("{" + op + R"(,"reason":"core_refused"})"), other)),
            "core_refused");
  other = rec;
  other.selection_sha256 = std::string(64, 'd');
  EXPECT_EQ(CodeOf(setup::verify_operation(v("{" + op + "}"), other)), "operation_unverified");

  // A reply continues only with status "continuation_required" and no top-level reason (a null one
  // is allowed). An operation reason that is absent, not a safe code, or
  // "maintenance_effect_unverified" still continues; any other safe code stops it.
  struct C {
    std::string reply;
    bool want;
  } cont[] = {
      {R"({"status":"continuation_required"})", true},
      {R"({"status":"continuation_required","reason":null,"operation":{"reason":"Not A Code"}})", true},
      {R"({"status":"continuation_required","operation":{"reason":"maintenance_effect_unverified"}})", true},
      {R"({"status":"continuation_required","operation":{"reason":"other_code"}})", false},
      {R"({"status":"continuation_required","reason":"x"})", false},
      {R"({"status":"accepted"})", false},
  };
  for (const auto& c : cont) EXPECT_EQ(setup::continuable(v(c.reply)), c.want) << c.reply;

  // When the status differs, the reply's reason code is preferred; without one the code is
  // "setup_state_unavailable".
  EXPECT_EQ(
      CodeOf(setup::require_status(v(R"({"status":"installed","reason":"core_busy"})"), "not_installed")),
      "core_busy");
  EXPECT_EQ(CodeOf(setup::require_status(v(R"({"status":"installed"})"), "not_installed")),
            "setup_state_unavailable");
  // Same capabilities as the next call minus "continue", so that capability alone decides
  // "incompatible_core".
  EXPECT_EQ(
      CodeOf(setup::require_setup_contract(v(
          R"({"status":"not_installed","capabilities":["status","configure","configure:verify_existing","install","operation"]})"))),
      "incompatible_core");
  EXPECT_TRUE(setup::require_setup_contract(v(
      R"({"status":"not_installed","capabilities":["continue","status","configure","configure:verify_existing","install","operation"]})")));

  // Bundled identity: hash 'e'×64, version 1.4.0, commit 'f'×40.
  setup::Bootstrap b;
  b.identity = {std::string(64, 'e'), "1.4.0", std::string(40, 'f')};
  // A core is upgradable when it is older (1.3.9), or is a pre-release of the bundled version
  // (1.4.0-rc.1). At the same version, the commit must match the bundled one. A newer version, a
  // "current" equal to the bundled hash, a busy core, or a two-part version is not upgradable.
  struct U {
    std::string reply;
    bool want;
  } up[] = {
      {R"({"status":"installed","product_version":"1.3.9"})", true},
      {R"({"status":"installed","product_version":"1.4.0-rc.1"})", true},
      {R"({"status":"installed","product_version":"1.4.0","product_commit":")" + std::string(40, 'f') + "\"}",
       true},
      {R"({"status":"installed","product_version":"1.4.0","product_commit":"other"})", false},
      {R"({"status":"installed","product_version":"1.4.1"})", false},
      {R"({"status":"installed","product_version":"1.3.0","current":")" + std::string(64, 'e') + "\"}",
       false},
      {R"({"status":"busy","product_version":"1.3.0"})", false},
      {R"({"status":"installed","product_version":"1.3"})", false},
  };
  for (const auto& c : up) EXPECT_EQ(setup::upgradable(v(c.reply), b), c.want) << c.reply;
  // A bundled pre-release never replaces the released version it precedes.
  b.identity.version = "1.4.0-rc.1";
  EXPECT_FALSE(setup::upgradable(v(R"({"status":"installed","product_version":"1.4.0"})"), b));

  // Fifty draws make a single lucky format match unlikely; each id must be 32 lower-case hex
  // characters.
  for (int i = 0; i < 50; ++i) {
    auto id = setup::operation_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Covers millisecond UTC formatting, including the last millisecond of 2000-02-29 and the start of
// 2100, which is not a leap year.
TEST(Diagnostics, TimeFormatAndLog) {
  EXPECT_EQ(diagnostics::format_time(7), "1970-01-01T00:00:00.007Z");
  EXPECT_EQ(diagnostics::format_time(951782400000ull + 86399999), "2000-02-29T23:59:59.999Z");
  EXPECT_EQ(diagnostics::format_time(4102444800000ull), "2100-01-01T00:00:00.000Z");

  char tmpl[] = "/tmp/vdiag-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string logdir = dir + "/Logs/app";
  // Before install there is no log path, and a record goes to standard error only, so it never
  // reaches the file (only two lines are read later).
  EXPECT_EQ(diagnostics::path(), std::nullopt);
  diagnostics::record("sign_in_failed", "not_logged_anywhere");  // stderr only
  diagnostics::install(logdir);
  // The second install is ignored; the path stays at the first folder.
  diagnostics::install(dir + "/elsewhere");
  EXPECT_EQ(diagnostics::path(), logdir + "/connection.log");
  const std::string file = logdir + "/connection.log";
  testing::internal::CaptureStderr();
  diagnostics::record("sign_in_failed", "connector_login_required");
  // Codes of 81 characters, empty, hyphenated or upper-case are dropped entirely; the captured
  // standard error shows no line for them, while 80 characters pass.
  for (std::string bad : {std::string(81, 'a'), std::string(), std::string("a-b"), std::string("Upper")})
    diagnostics::record("sign_in_failed", bad);
  diagnostics::record("code_service_failed", std::string(80, 'z'));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sign_in_failed: connector_login_required\ncode_service_failed: " + std::string(80, 'z') + "\n");
  // The log file is created 0600 and its folder 0700.
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(file);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_FALSE(std::getline(in, l3));
  // Layout: a 24-character timestamp, then version, event and code, each preceded by a space.
  ASSERT_EQ(l1.size(), 24u + 1 + 5 + 1 + 14 + 1 + 24);
  EXPECT_EQ(l1.substr(24), " 0.3.2 sign_in_failed connector_login_required");
  EXPECT_EQ(l1[10], 'T');
  EXPECT_EQ(l1[23], 'Z');

  // Rotation: 262,143 bytes is appended to; 262,144 bytes moves to .1 first.
  ::truncate(file.c_str(), 262143);
  diagnostics::record("k", "c");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 262143 + 24 + 11);
  EXPECT_NE(::access((file + ".1").c_str(), F_OK), 0);
  ::truncate(file.c_str(), 262144);
  std::ofstream(file + ".1") << "older";
  diagnostics::record("k", "c");
  ASSERT_EQ(::stat((file + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 262144);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 24 + 11);

  // A link in the file's place is neither rotated nor followed.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir + "/target", file);
  testing::internal::CaptureStderr();
  diagnostics::record("k", "c");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "k: c\ndiagnostic_log_unavailable\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/target"));
  std::filesystem::remove_all(dir);
}

// Each ofstream truncates the entry. Missing entry gives "not_registered", an Exec program that
// does not exist gives "not_found", and an existing one gives "enabled". Hidden=true, with no Type
// line and an unquoted Exec, gives "requires_approval".
TEST(Setup, LoginStatusOfAnEntry) {
  char tmpl[] = "/tmp/vlogin-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string entry = dir + "/app.desktop";
  EXPECT_EQ(setup::login_status(entry), "not_registered");
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=\"/nonexistent/Velmora\"\n";
  EXPECT_EQ(setup::login_status(entry), "not_found");
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=\"/bin/true\"\n";
  EXPECT_EQ(setup::login_status(entry), "enabled");
  std::ofstream(entry) << "[Desktop Entry]\nExec=/bin/true\nHidden=true\n";
  EXPECT_EQ(setup::login_status(entry), "requires_approval");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vel::velmora

namespace vel::velmora {
namespace {

// An installed core's layout under a temporary state folder, and the attachment that binds it.
struct Installed {
  // Each instance owns a fresh mkdtemp root; the destructor removes it, so cases never share
  // files.
  std::string root, state, config;
  runtime_bridge::Attachment att;

  Installed() {
    char tmpl[] = "/tmp/vattach-XXXXXX";
    root = ::mkdtemp(tmpl);
    state = root + "/state";
    config = root + "/config.toml";
    std::filesystem::create_directories(state + "/service/payloads/core/bin");
    std::filesystem::create_directories(state + "/service/payloads/access/bin");
    std::ofstream(config) << "x";
    std::ofstream(state + "/service/manage.py") << "print(1)\n";
    // The interpreters are shell scripts made executable 0755, with no group or other write bit,
    // so executable_hash accepts them.
    for (const char* p : {"/service/payloads/core/bin/python3", "/service/payloads/access/bin/python3"}) {
      std::ofstream(state + p) << "#!/bin/sh\n";
      ::chmod((state + p).c_str(), 0755);
    }
    // value_or("") keeps the constructor from failing; a failed hash would surface in the "as
    // installed" case instead.
    auto cli = runtime_bridge::executable_hash(state + "/service/payloads/core/bin/python3");
    auto script = runtime_bridge::bounded_file(state + "/service/manage.py", 65536);
    att = {state + "/service/payloads/core/bin/python3",
           state + "/service/payloads/access/bin/python3",
           config,
           state,
           cli.value_or(""),
           {state + "/service/manage.py", std::string(64, '1'),
            crypto::HexEncode(crypto::Sha256(script.value_or("")))}};
  }
  ~Installed() { std::filesystem::remove_all(root); }
};

// verify checks both place and content. Paths must be absolute and existing, and the script must
// sit at <state>/service/manage.py (extra slashes are normalised). The identity must be lower hex.
// The interpreters must resolve inside the state folder, links included. A changed script gives
// "management_binding_mismatch", while a changed interpreter gives "cli_changed".
TEST(Attachment, VerifyAgainstTheDisk) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> change;
    std::string want;
  } cases[] = {
      {"as installed", [](Installed&) {}, "ok"},
      {"relative cli", [](Installed& i) { i.att.cli = "state/service/payloads/core/bin/python3"; },
       "attachment_unavailable"},
      {"config missing", [](Installed& i) { std::filesystem::remove(i.config); }, "attachment_unavailable"},
      {"state not a folder", [](Installed& i) { i.att.state = i.config; }, "attachment_unavailable"},
      {"script elsewhere", [](Installed& i) { i.att.management.path = i.state + "/manage.py"; },
       "management_binding_mismatch"},
      {"script path with extra slashes",
       [](Installed& i) { i.att.management.path = i.state + "//service/manage.py"; }, "ok"},
      {"identity upper-case", [](Installed& i) { i.att.management.identity = std::string(63, '1') + "A"; },
       "management_binding_mismatch"},
      {"cli linked outside",
       [](Installed& i) {
         // The outside file has the same content as the real interpreter, so its hash still
         // matches; only its resolved place fails.
         std::ofstream(i.root + "/outside") << "#!/bin/sh\n";
         ::chmod((i.root + "/outside").c_str(), 0755);
         std::filesystem::remove(i.att.cli);
         std::filesystem::create_symlink(i.root + "/outside", i.att.cli);
       },
       "management_binding_mismatch"},
      {"cli linked inside",
       [](Installed& i) {
         // Renaming keeps content and mode, and the relative link resolves inside the payload
         // folder, so verify passes.
         std::filesystem::rename(i.att.cli, i.state + "/service/payloads/core/bin/python3.11");
         std::filesystem::create_symlink("python3.11", i.att.cli);
       },
       "ok"},
      {"access interpreter outside", [](Installed& i) { i.att.access_python = "/usr/bin/python3"; },
       "management_binding_mismatch"},
      {"script rewritten", [](Installed& i) { std::ofstream(i.att.management.path) << "print(2)\n"; },
       "management_binding_mismatch"},
      {"interpreter rewritten in place",
       [](Installed& i) { std::ofstream(i.att.cli, std::ios::app) << "# changed\n"; }, "cli_changed"},
      {"interpreter writable by others", [](Installed& i) { ::chmod(i.att.cli.c_str(), 0757); },
       "invalid_cli"},
      {"script replaced by a pipe",
       [](Installed& i) {
         std::filesystem::remove(i.att.management.path);
         ::mkfifo(i.att.management.path.c_str(), 0600);
       },
       "attachment_unavailable"},
  };
  // A new fixture per case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    Installed i;
    c.change(i);
    EXPECT_EQ(CodeOf(i.att.verify()), c.want) << c.name;
  }
}

// save_private_record must create the missing companion folder as 0700.
TEST(Attachment, ObserverLoadsOnlyAPrivateVerifiedRecord) {
  Installed i;
  const std::string dir = i.root + "/companion", file = dir + "/attachment.json";
  ASSERT_TRUE(runtime_bridge::save_private_record(file, i.att));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // Before any refresh, a loaded and verified attachment reports "checking".
    runtime_bridge::Observer o(file);
    auto s = o.snapshot();
    EXPECT_EQ(s.status, "checking");
    EXPECT_EQ(s.attachment, i.att);
    EXPECT_EQ(o.binding().value_or(runtime_bridge::Attachment{}), i.att);
    EXPECT_EQ(o.saved_binding().value_or(runtime_bridge::Attachment{}), i.att);
    // Detaching removes the file; detaching again finds nothing to remove and succeeds.
    EXPECT_TRUE(o.attach(std::nullopt));
    EXPECT_TRUE(o.attach(std::nullopt));
    EXPECT_EQ(o.snapshot().status, "not_attached");
    EXPECT_EQ(CodeOf(o.binding()), "not_attached");
    EXPECT_EQ(CodeOf(o.saved_binding()), "attachment_unavailable");
    EXPECT_TRUE(o.attach(i.att));
    EXPECT_EQ(o.snapshot().status, "checking");
    // The second claim fails while the first is alive; leaving the block destroys the claim and
    // clears the flag.
    auto claim = o.claim();
    ASSERT_TRUE(claim);
    EXPECT_EQ(CodeOf(o.claim()), "management_busy");
  }
  // Each case breaks the saved record in one way. The observer then reports status "unknown", the
  // load's error code as the reason, and no attachment.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reason;
  } cases[] = {
      {"readable by others", [&] { ::chmod(file.c_str(), 0644); }, "attachment_unavailable"},
      {"a link to a valid record",
       [&] {
         std::filesystem::rename(file, i.root + "/real.json");
         std::filesystem::create_symlink(i.root + "/real.json", file);
       },
       "attachment_unavailable"},
      {"a pipe",
       [&] {
         std::filesystem::remove(file);
         ::mkfifo(file.c_str(), 0600);
       },
       "attachment_unavailable"},
      {"too long",
       [&] {
         // ofstream creates the file with default permissions; the chmod makes size, one byte over
         // kAttachmentLimit, the only fault.
         std::ofstream(file) << std::string(16385, ' ');
         ::chmod(file.c_str(), 0600);
       },
       "output_limit"},
      {"not a record",
       [&] {
         std::ofstream(file) << "{}";
         ::chmod(file.c_str(), 0600);
       },
       "attachment_unavailable"},
      {"interpreter changed since", [&] { std::ofstream(i.att.cli, std::ios::app) << "#\n"; }, "cli_changed"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    std::filesystem::remove(i.root + "/real.json");
    // Rehashing keeps the record in step with the interpreter as it stands, so only the case's own
    // change can fail the load.
    i.att.cli_sha256 = runtime_bridge::executable_hash(i.att.cli).value_or("");
    ASSERT_TRUE(runtime_bridge::save_private_record(file, i.att));
    c.change();
    runtime_bridge::Observer o(file);
    auto s = o.snapshot();
    EXPECT_EQ(s.status, "unknown") << c.name;
    EXPECT_EQ(s.reason, c.reason) << c.name;
    EXPECT_EQ(s.attachment, std::nullopt) << c.name;
    // With no attachment, refresh has nothing to call, and the status stays "unknown" even with a
    // zero interval.
    o.refresh(Context::Background(), Duration::zero());  // nothing attached: nothing runs
    EXPECT_EQ(o.snapshot().status, "unknown") << c.name;
  }
}

}  // namespace
}  // namespace vel::velmora

namespace vel::velmora {
namespace {

// Constructing Setup loads the record. A missing file is no error and no record. A group-readable
// file, a link, a pipe or a non-record gives "setup_record_unavailable". A padded 16,384-byte file
// still loads, and one byte more gives "output_limit".
TEST(Setup, LoadingTheRecord) {
  char tmpl[] = "/tmp/vsetup-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl), file = dir + "/setup.json";
  const std::string valid = R"({"operation_id":")" + std::string(32, 'a') + R"(","payload_sha256":")" +
                            std::string(64, 'b') + R"(","config":"/c","state":"/s","phase":"submitting"})";
  // Removing first means a link or pipe from the previous case is gone, and the chmod applies to a
  // newly created file.
  auto write = [&](const std::string& text, mode_t mode) {
    std::filesystem::remove(file);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> error;
    bool record;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(file); }, std::nullopt, false},
      {"valid", [&] { write(valid, 0600); }, std::nullopt, true},
      {"readable by the group", [&] { write(valid, 0640); }, "setup_record_unavailable", false},
      {"a link to a valid record",
       [&] {
         write(valid, 0600);
         std::filesystem::rename(file, dir + "/real.json");
         std::filesystem::create_symlink(dir + "/real.json", file);
       },
       "setup_record_unavailable", false},
      {"a pipe",
       [&] {
         std::filesystem::remove(file);
         ::mkfifo(file.c_str(), 0600);
       },
       "setup_record_unavailable", false},
      {"exactly 16384 bytes", [&] { write(valid + std::string(16384 - valid.size(), ' '), 0600); },
       std::nullopt, true},
      {"16385 bytes", [&] { write(valid + std::string(16385 - valid.size(), ' '), 0600); }, "output_limit",
       false},
      {"not a record", [&] { write("[]", 0600); }, "setup_record_unavailable", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/real.json");
    c.make();
    setup::Setup s(file);
    EXPECT_EQ(s.error(), c.error) << c.name;
    auto v = s.view();
    EXPECT_EQ(v.operation.has_value(), c.record) << c.name;
    // A record that is not completed, or an error, keeps other operations out; a restored "submitting"
    // record is not being installed until a payload is proven in this run.
    EXPECT_EQ(s.require_idle().has_value(), !c.record && !c.error) << c.name;
    // Loading alone never starts an install or a pending connection, whatever the record holds.
    EXPECT_FALSE(s.installing()) << c.name;
    EXPECT_FALSE(s.connection_pending()) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vel::velmora

namespace vel::velmora {
namespace {

// Every expected code here comes from a check made before any command could run, since the payload
// path does not exist.
TEST(Setup, FlowsThatStopBeforeAnyCommand) {
  char tmpl[] = "/tmp/vflows-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl), file = dir + "/companion/setup.json";
  runtime_bridge::Observer observer(dir + "/companion/attachment.json");
  const auto ctx = Context::Background();
  setup::Bootstrap b;
  b.payload = "/nonexistent/payload";  // any command would fail with the interpreter's code
  b.identity = {std::string(64, 'e'), "1.4.0", std::string(40, 'f')};
  b.config = "/c";
  b.state = "/s";

  setup::Setup fresh(file);
  // With no record, access install, resume and refresh all decline.
  EXPECT_EQ(CodeOf(fresh.install_for_access(ctx, std::nullopt)), "setup_unavailable");
  EXPECT_EQ(CodeOf(fresh.resume(ctx, b)), "no_setup_operation");
  EXPECT_FALSE(fresh.refresh(ctx, observer, Duration::zero()));
  // A 63-character selection hash is refused before any version test.
  auto reply = *json::Parse(
      R"({"status":"installed","product_version":"1.3.0","selection_sha256":")" + std::string(63, 'a') +
      R"(","capabilities":["status","update","update:selection_consent","operation","continue"]})");
  EXPECT_EQ(fresh.update_to_bundled(ctx, b, reply, observer), "incompatible_runtime_update");
  // A core at 1.5.0, newer than the bundled 1.4.0, is refused as "incompatible_core".
  reply = *json::Parse(
      R"({"status":"installed","product_version":"1.5.0","selection_sha256":")" + std::string(64, 'a') +
      R"(","capabilities":["status","update","update:selection_consent","operation","continue"]})");
  EXPECT_EQ(fresh.update_to_bundled(ctx, b, reply, observer), "incompatible_core");
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing recorded

  setup::InstallIntent rec{
      std::string(32, 'a'), std::string(64, 'b'), "/c", "/s", "configuring", "install", {}};
  // remember writes the record at `file`, creating the companion folder.
  ASSERT_TRUE(fresh.remember(rec));
  // An unfinished "configuring" record blocks new installs and require_idle alike.
  EXPECT_EQ(CodeOf(fresh.install_for_access(ctx, std::nullopt)), "original_setup_required");
  EXPECT_EQ(CodeOf(fresh.require_idle()), "original_setup_required");
  // A payload other than the one the record was made for.
  EXPECT_EQ(CodeOf(fresh.resume(ctx, b)), "setup_target_changed");
  // Refused calls leave the Setup's own error empty.
  EXPECT_EQ(fresh.view().error, std::nullopt);

  // A completed record allows updates and is never restored.
  rec.phase = "completed";
  ASSERT_TRUE(fresh.remember(rec));
  EXPECT_TRUE(fresh.require_idle());
  // trusted_app records that it was asked and then fails, so the test can tell whether restore
  // reached it.
  setup::AppHandle app;
  bool proved = false;
  app.trusted_app = [&]() -> Result<std::string> {
    proved = true;
    return fail(Error("move_to_applications"));
  };
  // `completed` and `submitting` read the record that the earlier remember calls wrote at the same
  // path.
  setup::Setup completed(file);
  completed.restore(ctx, app, Duration::zero());
  EXPECT_FALSE(proved);
  rec.phase = "submitting";
  ASSERT_TRUE(completed.remember(rec));
  setup::Setup submitting(file);
  submitting.restore(ctx, app, Duration::zero());
  // A restored "submitting" record makes restore ask for the trusted app, and that call's error
  // becomes the Setup's error.
  EXPECT_TRUE(proved);
  EXPECT_EQ(submitting.error(), "move_to_applications");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vel::velmora

namespace vel::velmora {
namespace {

// /proc/<pid> remains while a finished child is unreaped, so this turns false only after the
// process has ended and been reaped.
bool Exists(pid_t pid) {
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The caller giving up: a piped child is killed with it, a detached one keeps running (and is reaped once it
// ends). The child writes its process id to a file first.
TEST(Runner, CancelledCallers) {
  // Each mode waits up to 5 s (500 × 10 ms) for the pid file, then 50 ms more, before cancelling.
  // Because `exec` keeps the shell's pid, the file names the sleeping process itself.
  char tmpl[] = "/tmp/vrun-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl), pidfile = dir + "/pid";
  for (bool piped : {true, false}) {
    std::filesystem::remove(pidfile);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      for (int i = 0; i < 500 && !std::filesystem::exists(pidfile); ++i) ::usleep(10000);
      ::usleep(50000);
      cancel();
    });
    bool started = false;
    // The 30-second time-out is far beyond the 3-second sleep, so only the cancellation can end
    // the call early.
    auto out =
        runtime_bridge::run_command_data(ctx, {"/bin/sh", {"-c", "echo $$ > " + pidfile + "; exec sleep 3"}},
                                         std::nullopt, std::chrono::seconds(30), started, piped);
    canceller.join();
    EXPECT_FALSE(out) << piped;
    EXPECT_TRUE(started);
    std::ifstream in(pidfile);
    pid_t pid = 0;
    in >> pid;
    if (piped) {
      EXPECT_FALSE(Exists(pid));
    } else {
      // Cancelling leaves a detached child running; it ends after its 3-second sleep, and the loop
      // then waits up to 10 s for it to be reaped.
      EXPECT_TRUE(Exists(pid));
      for (int i = 0; i < 1000 && Exists(pid); ++i) ::usleep(10000);
      EXPECT_FALSE(Exists(pid)) << "a detached child left behind stays a zombie";
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vel::velmora
