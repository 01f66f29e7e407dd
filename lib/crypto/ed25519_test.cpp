/*
 * Tests for Ed25519: known RFC vectors for public key and signature, refusal of altered messages,
 * signatures, keys and lengths, refusal of bad seed lengths, and a check that signatures made here
 * verify in a separate implementation.
 */
#include "lib/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::crypto {
namespace {

// Test vectors are written in hex; a malformed vector fails through value().
std::string Unhex(std::string_view h) {
  return HexDecode(h).value();
}

struct Vector {
  const char *seed, *pub, *msg, *sig;
};

// RFC 8032 section 7.1, tests 1-3.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027beceea1ec40a"},
};

// Each vector checks the public key derived from the seed, that the seed is kept unchanged, the
// exact signature bytes (Ed25519 signing is deterministic), and that the signature verifies.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    auto key = Ed25519Key::FromSeed(Unhex(v.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(HexEncode(key->PublicKey()), v.pub);
    EXPECT_EQ(key->Seed(), Unhex(v.seed));
    std::string msg = Unhex(v.msg);
    EXPECT_EQ(HexEncode(key->Sign(msg)), v.sig);
    EXPECT_TRUE(Ed25519Verify(key->PublicKey(), msg, Unhex(v.sig)));
  }
}

TEST(Ed25519, VerifyRefuses) {
  auto key = Ed25519Key::Generate();
  std::string sig = key.Sign("hello");
  ASSERT_TRUE(Ed25519Verify(key.PublicKey(), "hello", sig));
  std::string flipped = sig;
  // One flipped bit in the signature must be enough to fail verification.
  flipped[10] ^= 1;
  std::string other_pub = Ed25519Key::Generate().PublicKey();
  struct Case {
    std::string name, pub, msg, sig;
  } cases[] = {
      {"other message", key.PublicKey(), "hellO", sig},
      {"flipped signature bit", key.PublicKey(), "hello", flipped},
      {"other key", other_pub, "hello", sig},
      {"short signature", key.PublicKey(), "hello", sig.substr(0, 63)},
      {"long signature", key.PublicKey(), "hello", sig + "x"},
      {"short key", key.PublicKey().substr(1), "hello", sig},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig)) << c.name;
}

TEST(Ed25519, FromSeedRefusesWrongLength) {
  // Lengths just around 32, plus 0 and 64, must all give kMalformed.
  for (size_t n : {0, 31, 33, 64}) {
    auto r = Ed25519Key::FromSeed(std::string(n, 'x'));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(is(r.error(), kMalformed));
  }
}

// Another implementation checks our signatures: python3-cryptography over the raw public key.
TEST(Ed25519, SignaturesVerifyInPythonCryptography) {
  vel::testing::ScratchDir dir("/tmp/ed25519-test-XXXXXX");
  // The test stops here if no scratch directory path was produced.
  ASSERT_FALSE(dir.path.empty());
  const std::string& d = dir.path;
  auto key = Ed25519Key::Generate();
  std::string msg = "vel-log-v1\nqueue:3:abc\n" + RandomBytes(100);
  // Files are written in binary mode so the raw key, message and signature bytes reach the script
  // unchanged. Each ofstream is a temporary, which closes and flushes at the end of its line,
  // before the script runs.
  std::ofstream(d + "/pub", std::ios::binary) << key.PublicKey();
  std::ofstream(d + "/msg", std::ios::binary) << msg;
  std::ofstream(d + "/sig", std::ios::binary) << key.Sign(msg);
  // This is a valid signature of a different message, so the script must refuse it against msg.
  std::string bad = key.Sign(msg + "x");
  std::ofstream(d + "/bad", std::ios::binary) << bad;
  // The script exits 0 only when the good signature verifies and the bad one raises
  // InvalidSignature. It exits 3 if the bad one is accepted, and an uncaught exception from the
  // good one gives another nonzero status.
  std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "from cryptography.exceptions import InvalidSignature\n"
      "d = sys.argv[1]\n"
      "r = lambda n: open(d + '/' + n, 'rb').read()\n"
      "k = Ed25519PublicKey.from_public_bytes(r('pub'))\n"
      "k.verify(r('sig'), r('msg'))\n"
      "try:\n"
      "    k.verify(r('bad'), r('msg'))\n"
      "    sys.exit(3)\n"
      "except InvalidSignature:\n"
      "    pass\n";
  std::ofstream(d + "/check.py") << script;
  // system returns the shell's wait status, so any nonzero script exit makes rc differ from 0.
  int rc = std::system(("/usr/bin/python3 " + d + "/check.py " + d).c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::system(("rm -rf " + d).c_str()), 0);
}

}  // namespace
}  // namespace vel::crypto
