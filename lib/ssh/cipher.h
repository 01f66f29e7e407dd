// Packet protection for one direction: the cipher and MAC negotiated by a key exchange.
//
// Supported: chacha20-poly1305@openssh.com, aes256-gcm@openssh.com, aes128-gcm@openssh.com, and for peers
// without authenticated ciphers aes256-ctr/aes128-ctr with hmac-sha2-256-etm@openssh.com. Every one of them
// leaves the 4-byte packet length outside the padded part, and every MAC or tag is checked in constant time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/ssh/algorithms.h"

namespace vel::ssh {

inline const ErrorKind kMacError{"ssh: message authentication code incorrect"};

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // The padded part (padding length, payload, padding) is a multiple of this.
  virtual size_t block_size() const = 0;
  // Bytes of tag or MAC after each packet.
  virtual size_t tag_size() const = 0;
  // True when the 4-byte length is excluded from the padded part (every protected mode; not "none").
  virtual bool length_excluded() const = 0;
  // packet = length(4) || padding length || payload || padding; encrypts it in place and appends the tag.
  virtual Result<void> seal(uint32_t seq, std::string& packet) = 0;
  // The packet length from the packet's first 4 bytes as received.
  virtual uint32_t packet_length(uint32_t seq, std::string_view first4) = 0;
  // packet = length(4) || body || tag as received; checks the tag and decrypts the body into `body`.
  virtual Result<void> open(uint32_t seq, std::string_view packet, std::string& body) = 0;
};

// Key material sizes of a negotiated cipher.
struct CipherSpec {
  size_t key_len = 0, iv_len = 0, mac_key_len = 0;
  bool needs_mac = false;  // false for authenticated ciphers, whose MAC negotiation is ignored
};

Result<CipherSpec> SpecOf(std::string_view cipher, std::string_view mac);

std::unique_ptr<PacketCipher> NoneCipher();
Result<std::unique_ptr<PacketCipher>> MakeCipher(std::string_view cipher, std::string_view mac,
                                                 std::string_view key, std::string_view iv,
                                                 std::string_view mac_key, bool encrypt);

}  // namespace vel::ssh
