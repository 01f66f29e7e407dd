#include "lib/crypto/openssh.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::crypto {
namespace {

struct TempDir : vel::testing::ScratchDir {
  TempDir() : ScratchDir("/tmp/openssh-test-XXXXXX") {
    if (path.empty()) std::abort();
  }
};

struct Output {
  int status;
  std::string out;
};

// Runs a shell command line and captures its standard output.
Output Shell(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return {pclose(f), out};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), 0600);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(Openssh, WrittenKeyMatchesSshKeygen) {
  TempDir dir;
  for (std::string comment : {"", "me@host", "two words"}) {
    auto key = Ed25519Key::Generate();
    std::string text = OpensshPrivateKey(key, comment);
    // Layout: armour lines, base64 lines of at most 70 characters, trailing newline.
    EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 70u);

    WriteFile(dir / "id", text);
    auto out = Shell("ssh-keygen -y -f " + (dir / "id") + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_EQ(Trim(out.out), SshPublicKeyLine(key.PublicKey(), comment));

    // The fingerprint as ssh-keygen -l prints it: "256 SHA256:... comment (ED25519)".
    WriteFile(dir / "id.pub", SshPublicKeyLine(key.PublicKey(), comment) + "\n");
    auto fp = Shell("ssh-keygen -l -f " + (dir / "id.pub"));
    ASSERT_EQ(fp.status, 0);
    std::string expect = "256 " + SshFingerprint(SshPublicKeyBlob(key.PublicKey())) + " " +
                         (comment.empty() ? "no comment" : comment) + " (ED25519)";
    EXPECT_EQ(Trim(fp.out), expect);

    auto back = ParseOpensshPrivateKey(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->key.Seed(), key.Seed());
    EXPECT_EQ(back->comment, comment);
  }
}

TEST(Openssh, CheckIntegersAreRandom) {
  auto key = Ed25519Key::Generate();
  EXPECT_NE(OpensshPrivateKey(key, ""), OpensshPrivateKey(key, ""));
}

TEST(Openssh, ReadsKeyMadeBySshKeygen) {
  TempDir dir;
  for (std::string comment : {"", "user@example"}) {
    std::string path = dir / ("k" + std::to_string(comment.size()));
    auto gen = Shell("ssh-keygen -q -t ed25519 -N '' -C '" + comment + "' -f " + path + " 2>&1");
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto key = ParseOpensshPrivateKey(ReadFile(path));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->comment, comment);
    auto pub = ParseSshPublicKeyLine(ReadFile(path + ".pub"));
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(pub->pub, key->key.PublicKey());
    EXPECT_EQ(pub->comment, comment);
    // The key signs for its public half.
    EXPECT_TRUE(Ed25519Verify(pub->pub, "m", key->key.Sign("m")));
  }
}

TEST(Openssh, RefusesEncryptedAndOtherTypes) {
  TempDir dir;
  struct Case {
    std::string args, want;
  } cases[] = {
      {"-t ed25519 -N secretpass -a 1", "encrypted keys are not supported"},
      {"-t ecdsa -b 256 -N ''", "unsupported key type \"ecdsa-sha2-nistp256\""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir / ("k" + std::to_string(i++));
    auto gen = Shell("ssh-keygen -q " + c.args + " -f " + path + " 2>&1");
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto r = ParseOpensshPrivateKey(ReadFile(path));
    ASSERT_FALSE(r) << c.args;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_TRUE(is(r.error(), kMalformed));
  }
}

// Rebuilds a key file from its decoded body, so tests can corrupt single fields.
std::string Armour(std::string_view body) {
  std::string b64 = Base64Encode(body);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

std::string Body(std::string_view text) {
  std::string b64;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("-----")) b64 += line;
  }
  return Base64Decode(b64).value();
}

TEST(Openssh, RefusesCorruptStructure) {
  auto key = Ed25519Key::Generate();
  std::string good = Body(OpensshPrivateKey(key, "c"));
  ASSERT_TRUE(ParseOpensshPrivateKey(Armour(good)));
  // Offsets within the body: magic (15), "none" x2 (8+8), kdfoptions (4), nkeys (4), public blob (4+51),
  // private section length (4), check ints (8), ...
  const size_t nkeys_at = 15 + 8 + 8 + 4;
  const size_t privlen_at = nkeys_at + 4 + 4 + 51;
  const size_t check_at = privlen_at + 4;
  auto with = [&](size_t at, std::string_view bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"bad magic", with(0, "openssh-key-v2"), "not an openssh-key-v1 key"},
      {"two keys", with(nkeys_at, std::string("\0\0\0\2", 4)), "expected one key"},
      {"huge private length", with(privlen_at, "\x7f\xff\xff\xff"), "truncated"},
      {"check ints differ", with(check_at, std::string(1, char(good[check_at] ^ 0x01))),
       "check integers differ"},
      {"bad padding", with(good.size() - 1, "\x09"), "padding"},
      {"truncated", good.substr(0, good.size() - 9), "truncated"},
      {"trailing data", good + "x", "trailing data"},
      {"public half differs", with(nkeys_at + 4 + 4 + 19 + 3, "\xee"), "public key does not match"},
      {"empty", "", "not an openssh-key-v1 key"},
  };
  for (const auto& c : cases) {
    auto r = ParseOpensshPrivateKey(Armour(c.body));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  EXPECT_FALSE(ParseOpensshPrivateKey("no armour here"));
  EXPECT_FALSE(ParseOpensshPrivateKey(
      "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_FALSE(ParseOpensshPrivateKey(std::string(kMaxOpensshKeyFile + 1, 'A')));
}

TEST(Openssh, PublicLineAndBlob) {
  auto key = Ed25519Key::Generate();
  std::string blob = SshPublicKeyBlob(key.PublicKey());
  EXPECT_EQ(blob.size(), 4 + 11 + 4 + 32u);
  EXPECT_EQ(ParseSshPublicKeyBlob(blob).value(), key.PublicKey());
  EXPECT_FALSE(ParseSshPublicKeyBlob(blob + "x"));
  EXPECT_FALSE(ParseSshPublicKeyBlob(blob.substr(0, blob.size() - 1)));
  std::string line = SshPublicKeyLine(key.PublicKey());
  EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_EQ(line.find(' ', 12), std::string::npos);
  struct Case {
    std::string line;
    bool ok;
    std::string comment;
  } cases[] = {
      {line, true, ""},
      {"  " + line + " a b c\r\n", true, "a b c"},
      {"ssh-rsa " + line.substr(12), false, ""},
      {"ssh-ed25519", false, ""},
      {"ssh-ed25519 AAAA", false, ""},
      {line + "=", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSshPublicKeyLine(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(r->pub, key.PublicKey());
      EXPECT_EQ(r->comment, c.comment);
    }
  }
}

}  // namespace
}  // namespace vel::crypto
