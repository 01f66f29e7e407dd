// ECDSA P-256 keys, self-signed X.509 certificates and public-key pins.
//
//   auto key = vel::crypto::P256Key::Generate();                      // Result<P256Key>
//   vel::crypto::CertificateTemplate t{.common_name = "service", .ip_addresses = {"127.0.0.1"}, ...};
//   auto der = vel::crypto::SelfSignedCertificate(*key, t);           // Result<std::string>, DER
//   std::string pin = vel::crypto::SPKIPin(key->PublicKeyDER());      // "sha256//" + 44 base64 characters
//
// A pin names a public key, not a certificate: the SHA-256 digest of the key's DER SubjectPublicKeyInfo, in
// the form curl's `--pinnedpubkey` and git's `http.pinnedPubkey` take.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vel::crypto {

inline constexpr std::string_view kPinPrefix = "sha256//";

class P256Key {
 public:
  // A new key from the system's secure random source.
  static Result<P256Key> Generate();

  // The public key as DER SubjectPublicKeyInfo.
  Result<std::string> PublicKeyDER() const;
  // The private key as PEM PKCS#8 ("-----BEGIN PRIVATE KEY-----").
  Result<std::string> PrivateKeyPEM() const;

  P256Key(P256Key&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
  P256Key& operator=(P256Key&& o) noexcept;
  P256Key(const P256Key&) = delete;
  P256Key& operator=(const P256Key&) = delete;
  ~P256Key();

  void* native() const { return pkey_; }  // the EVP_PKEY

 private:
  explicit P256Key(void* pkey) : pkey_(pkey) {}
  void* pkey_;
};

// What a self-signed end-entity certificate says. It never carries the CA flag (no basic constraints).
struct CertificateTemplate {
  std::string common_name;
  uint64_t serial = 1;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  std::vector<std::string> ip_addresses = {};  // subject alternative names, IPv4 or IPv6 literals
  std::vector<std::string> dns_names = {};     // subject alternative names
  bool digital_signature = true;               // key usage (critical)
  bool server_auth = true;                     // extended key usage
};

// The certificate of `t` signed by `key` itself (ECDSA with SHA-256), as DER.
Result<std::string> SelfSignedCertificate(const P256Key& key, const CertificateTemplate& t);

// A DER certificate as PEM ("-----BEGIN CERTIFICATE-----").
std::string CertificatePEM(std::string_view der);

// The DER SubjectPublicKeyInfo of a DER certificate.
Result<std::string> CertificateSPKI(std::string_view der);

// "sha256//" followed by the standard base64 (with padding) of SHA-256(spki_der).
std::string SPKIPin(std::string_view spki_der);

// `t` plus `years` calendar years, in UTC; a day that does not exist in the target year (29 February) rolls
// over into the next month, as a calendar addition does.
std::chrono::system_clock::time_point AddYears(std::chrono::system_clock::time_point t, int years);

}  // namespace vel::crypto
