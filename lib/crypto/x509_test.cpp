#include "lib/crypto/x509.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::crypto {
namespace {

using std::chrono::system_clock;

// The standard output of a shell command, read to its end.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

system_clock::time_point UTC(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

TEST(P256, KeysDiffer) {
  auto a = P256Key::Generate();
  auto b = P256Key::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PublicKeyDER().value(), b->PublicKeyDER().value());
  EXPECT_EQ(a->PublicKeyDER()->size(), 91u);  // the SubjectPublicKeyInfo of an uncompressed P-256 point
  EXPECT_EQ(a->PrivateKeyPEM()->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

// The certificate as openssl(1) reads it, and the pin as openssl computes it from the certificate.
TEST(SelfSigned, OpenSSLReadsWhatWasAsked) {
  testing::ScratchDir dir("/tmp/vx509-XXXXXX");
  ASSERT_FALSE(dir.path.empty());
  auto key = P256Key::Generate();
  ASSERT_TRUE(key);
  auto der = SelfSignedCertificate(*key, {.common_name = "Velmora test service",
                                          .serial = 1,
                                          .not_before = UTC(2026, 1, 2, 3, 4, 5),
                                          .not_after = UTC(2036, 1, 2, 3, 4, 5),
                                          .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(der) << der.error().message();
  {
    std::ofstream f(dir / "c.pem");
    f << CertificatePEM(*der);
  }
  std::string text = Shell("openssl x509 -noout -text -in " + dir / "c.pem");
  for (const char* want :
       {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Signature Algorithm: ecdsa-with-SHA256",
        "Issuer: CN = Velmora test service", "Subject: CN = Velmora test service",
        "Not Before: Jan  2 03:04:05 2026 GMT", "Not After : Jan  2 03:04:05 2036 GMT",
        "X509v3 Key Usage: critical\n                Digital Signature\n",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
        "X509v3 Subject Alternative Name: \n                IP Address:127.0.0.1\n", "NIST CURVE: P-256"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
  EXPECT_EQ(text.find("DNS:"), std::string::npos) << text;
  // Self-signed: the certificate verifies against itself.
  EXPECT_NE(Shell("openssl verify -partial_chain -CAfile " + dir / "c.pem" + " " + dir / "c.pem" + " 2>&1")
                .find(": OK"),
            std::string::npos);

  std::string pin = Shell("openssl x509 -pubkey -noout -in " + dir / "c.pem" +
                          " | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
  while (!pin.empty() && pin.back() == '\n') pin.pop_back();
  auto spki = CertificateSPKI(*der);
  ASSERT_TRUE(spki);
  EXPECT_EQ(*spki, key->PublicKeyDER().value());
  EXPECT_EQ(SPKIPin(*spki), "sha256//" + pin);
  EXPECT_EQ(SPKIPin(*spki).size(), 8u + 44u);
}

TEST(SelfSigned, RefusesWhatIsNotACertificate) {
  auto r = CertificateSPKI("not der");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kMalformed));
}

TEST(AddYears, CalendarYears) {
  struct Case {
    system_clock::time_point from;
    int years;
    system_clock::time_point want;
  } cases[] = {
      {UTC(2026, 12, 14, 20, 7, 1), 10, UTC(2036, 12, 14, 20, 7, 1)},
      {UTC(2024, 2, 29, 12), 10, UTC(2034, 3, 1, 12)},  // no 29 February in 2034
      {UTC(2024, 2, 29), 4, UTC(2028, 2, 29)},
      {UTC(1999, 12, 31, 23, 59, 59), 1, UTC(2000, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddYears(c.from, c.years), c.want);
  }
  auto t = UTC(2026, 1, 1) + std::chrono::milliseconds(250);
  EXPECT_EQ(AddYears(t, 10), UTC(2036, 1, 1) + std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace vel::crypto
