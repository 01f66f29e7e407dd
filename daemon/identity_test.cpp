/*
 * Tests identity reading, cloud origins, hardware-id formatting, admission with its kept answers,
 * and intent parsing against files built in a scratch directory. The fixture lays out a connector
 * directory holding a freshly generated key under its fingerprint, this machine's real hardware
 * id, and an owner-only intent directory whose file is enabled. Each test then rewrites
 * config.json or the intent and checks the verdict or the exact error message.
 */
#include "daemon/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "daemon/state.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    root_ = scratch_.path;
    dir_ = root_ + "/conn";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    key_ = crypto::Ed25519Key::Generate().Seed();
    // The fingerprint is derived the way ReadIdentity checks it, so the written key file matches
    // the configuration.
    fp_ = crypto::HexEncode(crypto::Sha256(crypto::Ed25519Key::FromSeed(key_)->PublicKey()));
    // This is the machine's own hardware id, so the registration passes the this-computer check;
    // the fixture needs a readable machine id.
    hw_ = *hardwareID(dir_);
    write(dir_ + "/key-" + fp_, key_);
    // The intent directory and file get the exact modes readIntent demands, 0700 and 0600.
    ASSERT_EQ(::mkdir((root_ + "/intent").c_str(), 0700), 0);
    intent_ = root_ + "/intent/remote.json";
    write(intent_, R"({"format":1,"revision":7,"enabled":true})");
  }
  // Unlinking first makes a new single-link file, and the explicit chmod sets the mode whatever
  // mode the created file was given.
  static void write(const std::string& path, const std::string& data, mode_t mode = 0600) {
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << data;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // extra goes after the devices member, just before the closing brace, so a case can add
  // remote_access or repeat enabled or revoked.
  std::string config(const std::string& server = "https://cloud.example", const std::string& extra = "",
                     const std::string& device = "dev_1") {
    return R"({"server":")" + server + R"(","enabled":true,"revoked":false,"device":{"device_id":")" +
           device + R"(","principal_id":"prn-1","key_fingerprint":")" + fp_ + R"(","hardware_id":")" + hw_ +
           R"("},"devices":[{"device_id":"dev_0"},{"device_id":"dev_1"}])" + extra + "}";
  }
  void writeConfig(const std::string& text) { write(dir_ + "/config.json", text); }

  vel::testing::ScratchDir scratch_{"/tmp/vid-XXXXXX"};
  std::string root_, dir_, key_, fp_, hw_, intent_;
};

// A trailing newline is dropped, while 31 digits and a non-hex 'g' are refused.
TEST(HardwareID, Form) {
  EXPECT_EQ(*formatHardwareID("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  EXPECT_FALSE(formatHardwareID("3d1219c7c4c5404aaa1f6d2a48adfda"));
  EXPECT_FALSE(formatHardwareID("3d1219c7c4c5404aaa1f6d2a48adfdag"));
}

TEST(CloudOrigin, Table) {
  struct Case {
    const char* url;
    const char* want;  // origin, or the error text
    bool ok;
  } cases[] = {
      {"https://cloud.example", "https://cloud.example", true},
      {"HTTPS://Cloud.Example:8443/", "https://Cloud.Example:8443", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", true},
      {"http://[::1]:9", "http://[::1]:9", true},
      {"http://cloud.example", "native: Cloud requires HTTPS", false},
      {"ftp://cloud.example", "native: Cloud requires HTTPS", false},
      {"https://cloud.example/api", "native: invalid Cloud origin", false},
      {"https://user@cloud.example", "native: invalid Cloud origin", false},
      {"https://cloud.example?x=1", "native: invalid Cloud origin", false},
      {"https://cloud.example#f", "native: invalid Cloud origin", false},
      {"https://:443", "native: invalid Cloud origin", false},
      {"cloud.example", "native: invalid Cloud origin", false},
  };
  // Each case must succeed or fail as marked and give either the origin or the exact error
  // message; the mixed-case entry shows the scheme lowered and the host kept.
  for (auto& c : cases) {
    auto r = cloudOrigin(c.url);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.url;
  }
}

TEST_F(IdentityTest, ReadsTheRegistration) {
  writeConfig(config());
  auto id = ReadIdentity(dir_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Origin, "https://cloud.example");
  EXPECT_EQ(id->DeviceID, "dev_1");
  EXPECT_EQ(id->PrincipalID, "prn-1");
  EXPECT_EQ(id->Key.Seed(), key_);
  EXPECT_EQ(id->stored, (std::vector<std::string>{"dev_0", "dev_1"}));
  EXPECT_TRUE(id->Admission());
  EXPECT_FALSE(id->changed());
  // Naming another device counts as a change and ends admission at once, since admitted compares
  // the device id too.
  writeConfig(config("https://cloud.example", "", "dev_2"));
  EXPECT_TRUE(id->changed());
  EXPECT_FALSE(id->Admission());
  // A configuration that cannot be read, here both malformed and group-readable, reports no
  // change.
  write(dir_ + "/config.json", "{", 0640);
  EXPECT_FALSE(id->changed());  // unreadable counts as unchanged
}

TEST_F(IdentityTest, RefusesBadKeysAndRegistrations) {
  writeConfig(config());
  // 33 bytes is one more than a seed.
  write(dir_ + "/key-" + fp_, key_ + "x");
  auto r = ReadIdentity(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "native: no safe device key in " + dir_ + " (not a 32-byte seed); sign in again");
  write(dir_ + "/key-" + fp_, key_.substr(0, 31));  // a short file is never a key
  EXPECT_EQ(ReadIdentity(dir_).error().message(),
            "native: no safe device key in " + dir_ + " (not a 32-byte seed); sign in again");
  // A well-formed seed of another key passes the size check but fails the fingerprint match.
  write(dir_ + "/key-" + fp_, crypto::Ed25519Key::Generate().Seed());
  EXPECT_EQ(ReadIdentity(dir_).error().message(),
            "native: the device key is not this registration's; sign in again");
  write(dir_ + "/key-" + fp_, key_);

  // Upper-casing the fingerprint in the configuration breaks only its form, which reads as not
  // registered.
  std::string upper = config();
  std::string ufp = fp_;
  for (auto& c : ufp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(upper.find(fp_), fp_.size(), ufp);
  writeConfig(upper);
  EXPECT_EQ(ReadIdentity(dir_).error().message(), "native: this computer is not registered; sign in first");

  std::string other = config();
  // Any hardware id other than this machine's fails the this-computer check.
  other.replace(other.find(hw_), hw_.size(), "00000000-0000-0000-0000-000000000000");
  writeConfig(other);
  EXPECT_EQ(ReadIdentity(dir_).error().message(),
            "native: this registration is another computer's; sign in again");

  writeConfig(config("http://cloud.example"));
  EXPECT_EQ(ReadIdentity(dir_).error().message(), "native: Cloud requires HTTPS");

  // Mode 0640 leaves the file group-readable and is refused, while 0400 is owner-only and
  // accepted.
  write(dir_ + "/config.json", config(), 0640);
  EXPECT_EQ(ReadIdentity(dir_).error().message().rfind(
                "native: the Connector configuration cannot be read safely: ", 0),
            0u);
  write(dir_ + "/config.json", config(), 0400);
  EXPECT_TRUE(ReadIdentity(dir_));
  std::string big = config();
  // Pads to exactly the 65536-byte limit: the inserted text is 8 characters before the x's and 1
  // after, hence the 9.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(65536 - big.size() - 9, 'x') + "\"");
  ASSERT_EQ(big.size(), 65536u);
  writeConfig(big);
  EXPECT_TRUE(ReadIdentity(dir_));
  // One more byte inside the pad string puts the file at 65537 bytes, over the limit.
  big.insert(big.size() - 2, "x");
  writeConfig(big);
  auto r2 = ReadIdentity(dir_);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("not a bounded private file"), std::string::npos)
      << r2.error().message();
}

TEST_F(IdentityTest, AdmissionFollowsTheConfigurationAndTheIntent) {
  writeConfig(config());
  auto id = ReadIdentity(dir_);
  ASSERT_TRUE(id);
  // Each extra is written into an otherwise valid configuration, and refused cases all fail with
  // the kDisconnected text and no cause.
  struct Case {
    std::string extra;
    bool admitted;
  } cases[] = {
      {R"(,"remote_access":null)", true},
      {R"(,"remote_access":{"intent_path":")" + intent_ + R"("})", true},
      {R"(,"remote_access":{})", false},
      {R"(,"remote_access":{"intent_path":")" + intent_ + R"(","x":"y"})", false},
      {R"(,"remote_access":{"intent_path":1})", false},
      {R"(,"enabled":false)", false},
      {R"(,"revoked":true)", false},
  };
  for (auto& c : cases) {
    writeConfig(config("https://cloud.example", c.extra));
    auto r = id->Admission();
    EXPECT_EQ(r.has_value(), c.admitted) << c.extra;
    if (!r) {
      EXPECT_EQ(r.error().message(), "native: this computer is disconnected from Velmora");
    }
  }
  // A server origin different from the one read at the start refuses admission.
  writeConfig(config("https://other.example"));
  EXPECT_FALSE(id->Admission());
  // Without enabled, Admission refuses even though the fingerprint and hardware id are missing
  // too, because it checks neither.
  writeConfig(
      R"({"server":"https://cloud.example","revoked":false,"device":{"device_id":"dev_1","principal_id":"prn-1"}})");
  EXPECT_FALSE(id->Admission());  // "enabled" absent
  writeConfig(config("https://cloud.example", R"(,"remote_access":{"intent_path":")" + intent_ + R"("})"));
  // Revision 0 is valid, so only enabled false refuses here.
  write(intent_, R"({"format":1,"revision":0,"enabled":false})");
  EXPECT_FALSE(id->Admission());
}

TEST_F(IdentityTest, AdmissionKeepsItsAnswerUntilAFileChanges) {
  // Files written now count as settled, so answers are kept from the first check on.
  FileStamps::AdvanceClockForTest(std::chrono::hours(1));
  // Restore undoes the clock advance when the test ends, even when an assertion returns early.
  struct Restore {
    ~Restore() { FileStamps::AdvanceClockForTest(-std::chrono::hours(1)); }
  } restore;
  std::string intentDir = root_ + "/intent";
  std::string on =
      config("https://cloud.example", R"(,"remote_access":{"intent_path":")" + intent_ + R"("})");
  writeConfig(on);
  auto id = ReadIdentity(dir_);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->Admission());
  EXPECT_TRUE(id->Admission());
  EXPECT_EQ(id->admissionReads(), 1u);  // the second answer was the kept one

  // Each change is seen by the next check (consecutive contents of one file differ in size, so a change in
  // the clock tick of the last one still shows).
  struct Case {
    const char* what;
    std::function<void()> change;
    bool admitted;
  } cases[] = {
      {"intent off", [&] { write(intent_, R"({"format":1,"revision":7,"enabled":false})"); }, false},
      {"intent on", [&] { write(intent_, R"({"format":1,"revision":8,"enabled":true})"); }, true},
      {"intent readable by others", [&] { ASSERT_EQ(::chmod(intent_.c_str(), 0644), 0); }, false},
      {"intent private again", [&] { ASSERT_EQ(::chmod(intent_.c_str(), 0600), 0); }, true},
      {"intent directory open", [&] { ASSERT_EQ(::chmod(intentDir.c_str(), 0755), 0); }, false},
      {"intent directory private", [&] { ASSERT_EQ(::chmod(intentDir.c_str(), 0700), 0); }, true},
      {"intent removed", [&] { ASSERT_EQ(::unlink(intent_.c_str()), 0); }, false},
      {"intent back", [&] { write(intent_, R"({"format":1,"revision":9,"enabled":true})"); }, true},
      {"revoked", [&] { writeConfig(config("https://cloud.example", R"(,"revoked":true)")); }, false},
      {"configuration back", [&] { writeConfig(on); }, true},
      {"configuration moved away",
       [&] { ASSERT_EQ(::rename((dir_ + "/config.json").c_str(), (root_ + "/c").c_str()), 0); }, false},
      {"configuration moved back",
       [&] { ASSERT_EQ(::rename((root_ + "/c").c_str(), (dir_ + "/config.json").c_str()), 0); }, true},
      {"connector directory open", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0); }, false},
      {"connector directory private", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0); }, true},
  };
  // Each change must force exactly one fresh read, and the second call must give the same verdict.
  for (auto& c : cases) {
    // Mode changes count as well as content changes: the stamps must see a chmod of the intent
    // file, of its directory and of the connector directory, and a rename of config.json away and
    // back.
    c.change();
    auto reads = id->admissionReads();
    EXPECT_EQ(id->Admission().has_value(), c.admitted) << c.what;
    EXPECT_EQ(id->admissionReads(), reads + 1) << c.what;
    EXPECT_EQ(id->Admission().has_value(), c.admitted) << c.what;
  }
  // The settled state's answer is kept again.
  auto reads = id->admissionReads();
  EXPECT_TRUE(id->Admission());
  EXPECT_EQ(id->admissionReads(), reads);
}

TEST_F(IdentityTest, IntentChecks) {
  // The cases cover whitespace and member order being ignored, the largest 64-bit revision
  // accepted and one beyond refused, format only as the bare number 1, no leading zero, no sign, a
  // boolean enabled, exactly the three names in exact case, and duplicate members refused.
  struct Case {
    const char* text;
    const char* want;  // "true", "false", or the error
  } cases[] = {
      {R"({"format":1,"revision":0,"enabled":false})", "false"},
      {R"( {"enabled":true, "revision":18446744073709551615,"format":1} )", "true"},
      {R"({"format":1.0,"revision":0,"enabled":true})", "unsupported intent"},
      {R"({"format":"1","revision":0,"enabled":true})", "unsupported intent"},
      {R"({"format":1,"revision":01,"enabled":true})", "unsupported intent"},
      {R"({"format":1,"revision":18446744073709551616,"enabled":true})", "unsupported intent"},
      {R"({"format":1,"revision":-1,"enabled":true})", "unsupported intent"},
      {R"({"format":1,"revision":0,"enabled":"true"})", "unsupported intent"},
      {R"({"format":1,"revision":0,"enabled":true,"x":1})", "unsupported intent"},
      {R"({"format":1,"revision":0,"Enabled":true})", "unsupported intent"},
      {R"({"format":1,"revision":0,"enabled":false,"enabled":true})", "unsupported intent"},
      {R"({"format":1,"format":1,"enabled":true})", "unsupported intent"},
      {R"([1,0,true])", "unsupported intent"},
  };
  for (auto& c : cases) {
    write(intent_, c.text);
    auto r = readIntent(intent_);
    std::string got = r ? (*r ? "true" : "false") : r.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
  write(intent_, R"({"format":1,"revision":0,"enabled":true})");
  // Relative, empty, trailing-slash, doubled-slash, "." and ".." paths are all refused by form,
  // before any file is opened.
  for (std::string bad :
       std::vector<std::string>{"relative/x", "", root_ + "/intent/", root_ + "//intent/remote.json",
                                root_ + "/./intent/remote.json", root_ + "/x/../intent/remote.json"}) {
    auto r = readIntent(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid intent path") << bad;
  }
  ASSERT_EQ(::symlink((root_ + "/intent").c_str(), (root_ + "/link").c_str()), 0);
  // The symlinked directory is refused by the no-follow walk even though it leads to the valid
  // intent.
  EXPECT_FALSE(readIntent(root_ + "/link/remote.json"));
  // The parent must be exactly 0700, so group access and even a stricter 0500 fail.
  for (mode_t m : {0750, 0500}) {
    ::chmod((root_ + "/intent").c_str(), m);
    auto r = readIntent(intent_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "intent parent is not owner-only");
  }
  ::chmod((root_ + "/intent").c_str(), 0700);
  // The file must be exactly 0600, so world-readable and read-only both fail.
  for (mode_t m : {0644, 0400}) {
    ::chmod(intent_.c_str(), m);
    auto r = readIntent(intent_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a bounded private file");
  }
  ::chmod(intent_.c_str(), 0600);
  // A second hard link raises the link count to 2, which the file check refuses.
  ASSERT_EQ(::link(intent_.c_str(), (root_ + "/intent/second").c_str()), 0);
  EXPECT_EQ(readIntent(intent_).error().message(), "not a bounded private file");
  ::unlink((root_ + "/intent/second").c_str());
  // The JSON text is 40 bytes, so padding it with 4057 spaces makes 4097, one over kIntentLimit.
  write(intent_, R"({"format":1,"revision":0,"enabled":true})" + std::string(4097 - 40, ' '));
  EXPECT_EQ(readIntent(intent_).error().message(), "not a bounded private file");
}

}  // namespace
}  // namespace vel::daemon
