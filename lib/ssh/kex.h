// Key exchange: algorithm negotiation (RFC 4253 section 7.1), curve25519-sha256 (RFC 8731), ssh-ed25519 host
// key signatures (RFC 8709), the exchange hash and key derivation (RFC 4253 section 7.2), and OpenSSH's
// strict key exchange and ext-info markers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"
#include "lib/ssh/algorithms.h"
#include "lib/ssh/messages.h"

namespace vel::ssh {

inline constexpr std::string_view kKexCurve25519 = "curve25519-sha256";
inline constexpr std::string_view kKexCurve25519Libssh = "curve25519-sha256@libssh.org";
inline constexpr std::string_view kHostKeyEd25519 = "ssh-ed25519";
inline constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kExtInfoServer = "ext-info-s";

// Our KEXINIT for one side with a fresh cookie. `first` adds the strict-kex and ext-info markers, which only
// the first key exchange of a connection carries.
KexInitMsg MakeKexInit(bool server, bool first, const std::vector<std::string>& ciphers);

// Picks, for each category, the client's first choice the server also supports.
Result<Algorithms> Negotiate(const KexInitMsg& client, const KexInitMsg& server);
bool HasName(const std::vector<std::string>& names, std::string_view name);

// An X25519 key pair for one exchange.
struct X25519Pair {
  std::string priv, pub;  // 32 bytes each
};
X25519Pair X25519Generate();
// The shared secret as an unsigned big-endian magnitude; fails on a malformed or low-order peer key.
Result<std::string> X25519Shared(const X25519Pair& own, std::string_view peer_pub);

struct ExchangeHashInput {
  std::string_view v_c, v_s, i_c, i_s, k_s, q_c, q_s, k;  // k: shared secret magnitude
};
std::string ExchangeHash(const ExchangeHashInput& in);

// Key material of `len` bytes for letter 'A'..'F' (RFC 4253 section 7.2).
std::string DeriveKey(std::string_view k, std::string_view h, char letter, std::string_view session_id,
                      size_t len);

// ssh-ed25519 wire forms.
std::string SignatureBlob(std::string_view sig);
// Checks an ssh-ed25519 signature blob over data by the key in key_blob.
Result<void> VerifySignature(std::string_view key_blob, std::string_view data, std::string_view sig_blob);

}  // namespace vel::ssh
