/*
 * Builds and negotiates key-exchange offers, performs X25519 agreement through OpenSSL's EVP
 * interface, and computes the exchange hash, the derived keys and the Ed25519 signature forms. A
 * caller makes offers with MakeKexInit and settles them with Negotiate. It then makes a pair with
 * X25519Generate and turns the peer's public value into a secret with X25519Shared. The secret and
 * ExchangeHash's output feed DeriveKey once for each key letter. Every hash here is SHA-256.
 */
#include "lib/ssh/kex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/crypto/crypto.h"
#include "lib/crypto/openssh.h"
#include "lib/ssh/cipher.h"
#include "lib/ssh/random.h"

namespace vel::ssh {

namespace {
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

bool HasName(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

KexInitMsg MakeKexInit(bool server, bool first, const std::vector<std::string>& ciphers) {
  KexInitMsg m;
  m.cookie = RandomBytes(16);
  // Two names for one algorithm are offered, so that peers knowing either can agree.
  m.kex = {std::string(kKexCurve25519), std::string(kKexCurve25519Libssh)};
  if (first) {
    // These markers travel as key-exchange names, and Negotiate drops them before picking.
    m.kex.emplace_back(server ? kExtInfoServer : kExtInfoClient);
    m.kex.emplace_back(server ? kStrictServer : kStrictClient);
  }
  m.host_key = {std::string(kHostKeyEd25519)};
  m.cipher_c2s = m.cipher_s2c = ciphers;
  m.mac_c2s = m.mac_s2c = DefaultMacs();
  m.comp_c2s = m.comp_s2c = {"none"};
  return m;
}

namespace {
Result<std::string> Pick(const std::vector<std::string>& client, const std::vector<std::string>& server,
                         std::string_view what) {
  // The client's order decides; the server's order plays no part.
  for (const auto& c : client)
    if (HasName(server, c)) return c;
  return fail("ssh: no common " + std::string(what) + " algorithm");
}

// The MAC list matters only for ciphers without their own authentication.
Result<std::string> PickMac(const std::string& cipher, const std::vector<std::string>& client,
                            const std::vector<std::string>& server) {
  auto spec = SpecOf(cipher, "");
  // SpecOf with an empty MAC name succeeds only for ciphers that carry their own authentication;
  // for those the negotiated MAC is the empty string.
  if (spec) return std::string();  // authenticated cipher: the MAC is implicit
  return Pick(client, server, "MAC");
}
}  // namespace

Result<Algorithms> Negotiate(const KexInitMsg& c, const KexInitMsg& s) {
  Algorithms a;
  std::vector<std::string> kex;
  // Only the two curve25519 names survive from the client's list, so markers and unknown names can
  // never be picked.
  for (const auto& k : c.kex)
    if (k == kKexCurve25519 || k == kKexCurve25519Libssh) kex.push_back(k);
  SSH_TRY(kx, Pick(kex, s.kex, "key exchange"));
  SSH_TRY(hk, Pick(c.host_key, s.host_key, "host key"));
  SSH_TRY(cc, Pick(c.cipher_c2s, s.cipher_c2s, "client-to-server cipher"));
  SSH_TRY(sc, Pick(c.cipher_s2c, s.cipher_s2c, "server-to-client cipher"));
  SSH_TRY(mc, PickMac(cc, c.mac_c2s, s.mac_c2s));
  SSH_TRY(ms, PickMac(sc, c.mac_s2c, s.mac_s2c));
  // "none" is the only compression method, and it must appear in all four lists.
  if (!HasName(c.comp_c2s, "none") || !HasName(s.comp_c2s, "none") || !HasName(c.comp_s2c, "none") ||
      !HasName(s.comp_s2c, "none"))
    return fail("ssh: no common compression algorithm");
  a.kex = kx;
  a.host_key = hk;
  a.cipher_c2s = cc;
  a.cipher_s2c = sc;
  a.mac_c2s = mc;
  a.mac_s2c = ms;
  return a;
}

X25519Pair X25519Generate() {
  X25519Pair p;
  p.priv = RandomBytes(32);
  p.pub.resize(32);
  size_t n = 32;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(p.priv), p.priv.size());
  if (!key || EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(p.pub.data()), &n) != 1)
    p.pub.clear();  // an empty public key, which the peer refuses
  EVP_PKEY_free(key);
  return p;
}

Result<std::string> X25519Shared(const X25519Pair& own, std::string_view peer_pub) {
  if (peer_pub.size() != 32) return fail(Malformed("X25519 public key is not 32 bytes"));
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(own.priv), own.priv.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer_pub), peer_pub.size());
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::string out(32, '\0');
  size_t n = 32;
  bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);
  if (!ok) return fail("ssh: X25519 key agreement failed");
  unsigned char acc = 0;
  // The bytes are ORed together, so every byte is read no matter where a nonzero one sits. An
  // all-zero result comes from a low-order peer key.
  for (char c : out) acc |= static_cast<unsigned char>(c);
  if (acc == 0) return fail("ssh: X25519 shared secret is zero");
  // RFC 8731: the 32 bytes are read as a big-endian number.
  size_t lead = 0;
  while (lead < out.size() && out[lead] == 0) ++lead;
  return out.substr(lead);
}

std::string ExchangeHash(const ExchangeHashInput& in) {
  Writer w;
  // The hash input is fixed: the two version strings, the two KEXINIT payloads, the host key and
  // the two ephemeral keys as strings, then K as an mpint.
  w.string(in.v_c).string(in.v_s).string(in.i_c).string(in.i_s).string(in.k_s).string(in.q_c).string(in.q_s);
  w.mpint(in.k);
  return crypto::Sha256(w.data());
}

std::string DeriveKey(std::string_view k, std::string_view h, char letter, std::string_view session_id,
                      size_t len) {
  // K is encoded as an mpint once and reused in every round; the letter is a single byte.
  std::string kenc = Writer().mpint(k).take();
  std::string out = crypto::Sha256(kenc + std::string(h) + letter + std::string(session_id));
  while (out.size() < len) out += crypto::Sha256(kenc + std::string(h) + out);
  // This wipes the copy of the secret held in the mpint encoding.
  OPENSSL_cleanse(kenc.data(), kenc.size());
  out.resize(len);
  return out;
}

std::string SignatureBlob(std::string_view sig) {
  return Writer().string(kHostKeyEd25519).string(sig).take();
}

Result<void> VerifySignature(std::string_view key_blob, std::string_view data, std::string_view sig_blob) {
  SSH_TRY(pub, crypto::ParseSshPublicKeyBlob(key_blob));
  Reader r(sig_blob);
  SSH_TRY(alg, r.string());
  // The signature must be exactly 64 bytes, with nothing after it.
  SSH_TRY(sig, r.fixed_string(64));
  SSH_CHECK(r.finish());
  if (alg != kHostKeyEd25519) return fail("ssh: signature algorithm is not ssh-ed25519");
  if (!crypto::Ed25519Verify(pub, data, sig)) return fail("ssh: signature does not verify");
  return {};
}

}  // namespace vel::ssh
