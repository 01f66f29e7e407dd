#include "lib/crypto/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "lib/crypto/crypto.h"

namespace vel::crypto {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Error Failed(std::string_view what) {
  std::string detail = OpenSSLErrors();
  return Error(std::string(what) + (detail.empty() ? "" : ": " + detail));
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

EVP_PKEY* Key(const P256Key& k) {
  return static_cast<EVP_PKEY*>(k.native());
}

// Adds one extension written in OpenSSL's configuration syntax ("critical,digitalSignature").
Result<void> AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(Failed("x509: extension " + value));
  return {};
}

Result<void> SetTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (!ASN1_TIME_set(field, secs)) return fail(Failed("x509: validity time"));
  return {};
}

}  // namespace

Result<P256Key> P256Key::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return fail(Failed("p256: key generation"));
  return P256Key(k);
}

P256Key& P256Key::operator=(P256Key&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    pkey_ = o.pkey_;
    o.pkey_ = nullptr;
  }
  return *this;
}

P256Key::~P256Key() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}

Result<std::string> P256Key::PublicKeyDER() const {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(Key(*this), &out);
  if (n <= 0) return fail(Failed("p256: public key encoding"));
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  return der;
}

Result<std::string> P256Key::PrivateKeyPEM() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), Key(*this), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(Failed("p256: private key encoding"));
  }
  return BioText(b.get());
}

Result<std::string> SelfSignedCertificate(const P256Key& key, const CertificateTemplate& t) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), t.serial) != 1) {
    return fail(Failed("x509: certificate"));
  }
  if (auto r = SetTime(X509_getm_notBefore(cert.get()), t.not_before); !r) return fail(r.error());
  if (auto r = SetTime(X509_getm_notAfter(cert.get()), t.not_after); !r) return fail(r.error());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!t.common_name.empty() &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(t.common_name.data()),
                                 int(t.common_name.size()), -1, 0) != 1) {
    return fail(Failed("x509: subject"));
  }
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), Key(key)) != 1) {
    return fail(Failed("x509: issuer or key"));
  }
  if (t.digital_signature) {
    if (auto r = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !r)
      return fail(r.error());
  }
  if (t.server_auth) {
    if (auto r = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !r) return fail(r.error());
  }
  std::string san;
  for (const auto& ip : t.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& dns : t.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  if (!san.empty()) {
    if (auto r = AddExtension(cert.get(), NID_subject_alt_name, san); !r) return fail(r.error());
  }
  if (X509_sign(cert.get(), Key(key), EVP_sha256()) <= 0) return fail(Failed("x509: signing"));
  unsigned char* out = nullptr;
  int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return fail(Failed("x509: encoding"));
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  return der;
}

std::string CertificatePEM(std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

Result<std::string> CertificateSPKI(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert) return fail(Error("x509: not a DER certificate: " + OpenSSLErrors(), kMalformed));
  unsigned char* out = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
  if (n <= 0) return fail(Failed("x509: public key encoding"));
  std::string spki(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  return spki;
}

std::string SPKIPin(std::string_view spki_der) {
  return std::string(kPinPrefix) + Base64Encode(Sha256(spki_der));
}

std::chrono::system_clock::time_point AddYears(std::chrono::system_clock::time_point t, int years) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto frac = t - secs;
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  tm.tm_year += years;
  time_t back = timegm(&tm);  // normalises 29 February of a common year to 1 March
  return std::chrono::system_clock::from_time_t(back) + frac;
}

}  // namespace vel::crypto
