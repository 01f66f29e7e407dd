// Binary packet protocol (RFC 4253 section 6): framing, padding, sequence numbers and the byte and packet
// counts that decide rekeying. The decoder is incremental (bytes in, payloads out) so that it can be fed by a
// socket reader or by a fuzzer alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ssh/cipher.h"

namespace vel::ssh {

// The largest packet accepted or sent (packet length field), as OpenSSH allows.
inline constexpr uint32_t kMaxPacketSize = 256 * 1024;

class PacketDecoder {
 public:
  PacketDecoder() : cipher_(NoneCipher()) {}
  void set_cipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  void reset_sequence() { seq_ = 0; }
  uint32_t sequence() const { return seq_; }

  void feed(std::string_view bytes);
  // The next payload, or nullopt when more bytes are needed. Errors are fatal to the connection.
  Result<std::optional<std::string>> next();
  // Bytes buffered but not yet returned as payloads.
  size_t buffered() const { return buf_.size() - off_; }

  uint64_t bytes = 0, packets = 0;  // since the last key change

 private:
  std::unique_ptr<PacketCipher> cipher_;
  std::string buf_;
  size_t off_ = 0;
  uint32_t seq_ = 0;
  uint32_t pending_len_ = 0;  // length of the packet being assembled, once read
  bool have_len_ = false;
  std::string body_;
};

class PacketEncoder {
 public:
  PacketEncoder() : cipher_(NoneCipher()) {}
  void set_cipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  void reset_sequence() { seq_ = 0; }
  uint32_t sequence() const { return seq_; }
  // Frames, pads and protects one payload; appends the wire bytes to `out`.
  Result<void> encode(std::string_view payload, std::string& out);

  uint64_t bytes = 0, packets = 0;  // since the last key change

 private:
  std::unique_ptr<PacketCipher> cipher_;
  uint32_t seq_ = 0;
  std::string scratch_;
};

}  // namespace vel::ssh
