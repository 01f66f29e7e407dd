// The node's network identity: an Ed25519 key kept in the node's state directory.
//
// The node key text is "nodekey:" followed by the 64 lower-case hex digits of the public key; the stable id is
// "n" followed by the first 16 hex digits of the public key's SHA-256. The private key lives in
// <state>/node.json (owner-only, written atomically) as {"format":1,"private_key":"privkey:<64 hex of the seed>"}.
// A file that exists but cannot be read or decoded is never replaced: loading fails with
// tailnet::kIdentityUnreadable and the caller decides.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::loopmesh {

inline constexpr std::string_view kNodeKeyPrefix = "nodekey:";
inline constexpr std::string_view kIdentityFile = "node.json";

class NodeIdentity {
 public:
  // Loads the identity from `stateDir`, creating and saving a new one when the directory holds none.
  static Result<NodeIdentity> LoadOrCreate(const std::string& stateDir);
  static Result<NodeIdentity> FromSeed(const std::array<uint8_t, 32>& seed);

  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const std::array<uint8_t, 32>& public_key() const { return pub_; }
  std::string KeyText() const { return NodeKeyText(pub_); }
  std::string StableID() const { return StableIDOf(pub_); }
  // Ed25519 signature of `msg`, 64 bytes.
  Result<std::string> Sign(std::string_view msg) const;

  static std::string NodeKeyText(const std::array<uint8_t, 32>& pub);
  static std::string StableIDOf(const std::array<uint8_t, 32>& pub);

 private:
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> pub_{};
};

std::string Hex(std::string_view bytes);

}  // namespace vel::loopmesh
