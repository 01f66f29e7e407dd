// The node's network identity: an Ed25519 key kept in the node's state directory.
//
// The node key text is "nodekey:" followed by the 64 lower-case hex digits of the public key; the stable id
// is "n" followed by the first 16 hex digits of the public key's SHA-256. The private key lives in
// <state>/node.json (owner-only, written atomically) as {"format":1,"private_key":"privkey:<64 hex of the
// seed>"}. A file that exists but cannot be read or decoded is never replaced: loading fails with
// tailnet::kIdentityUnreadable and the caller decides.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"

namespace vel::loopmesh {

inline constexpr std::string_view kNodeKeyPrefix = "nodekey:";
inline constexpr std::string_view kIdentityFile = "node.json";

class NodeIdentity {
 public:
  // Loads the identity from `stateDir`, creating and saving a new one when the directory holds none.
  static Result<NodeIdentity> LoadOrCreate(const std::string& stateDir);
  static Result<NodeIdentity> FromSeed(std::string_view seed);

  const std::string& seed() const { return key_.Seed(); }
  const std::string& public_key() const { return key_.PublicKey(); }
  std::string KeyText() const { return NodeKeyText(public_key()); }
  std::string StableID() const { return StableIDOf(public_key()); }
  // Ed25519 signature of `msg`, 64 bytes.
  std::string Sign(std::string_view msg) const { return key_.Sign(msg); }

  // The text forms of a 32-byte public key.
  static std::string NodeKeyText(std::string_view pub);
  static std::string StableIDOf(std::string_view pub);

 private:
  explicit NodeIdentity(crypto::Ed25519Key key) : key_(std::move(key)) {}
  crypto::Ed25519Key key_;
};

}  // namespace vel::loopmesh
