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

// What the two directions share: the cipher in force, the sequence number and the counts since the last key
// change.
class PacketDirection {
 public:
  void set_cipher(std::unique_ptr<PacketCipher> c) { cipher_ = std::move(c); }
  // Puts the keys of a finished exchange in force: the new cipher, the counts from zero, and the sequence
  // number from zero when `restart_sequence` (strict key exchange).
  void new_keys(std::unique_ptr<PacketCipher> c, bool restart_sequence) {
    set_cipher(std::move(c));
    if (restart_sequence) seq_ = 0;
    bytes = packets = 0;
  }
  uint32_t sequence() const { return seq_; }

  uint64_t bytes = 0, packets = 0;  // since the last key change

 protected:
  PacketDirection() : cipher_(NoneCipher()) {}
  std::unique_ptr<PacketCipher> cipher_;
  uint32_t seq_ = 0;
};

class PacketDecoder : public PacketDirection {
 public:
  void feed(std::string_view bytes);
  // Room for up to n more bytes at the end of the buffer, for a read to fill in place; commit(k) then keeps
  // the first k of them. Saves copying each read from a buffer of the caller's into the decoder's.
  char* prepare(size_t n);
  void commit(size_t k) { end_ += k; }
  // The next payload, or nullopt when more bytes are needed. Errors are fatal to the connection.
  Result<std::optional<std::string>> next();
  // As next(), but the payload stays in the decoder: the view is valid until the decoder is used again.
  Result<std::optional<std::string_view>> next_view();
  // Bytes buffered but not yet returned as payloads.
  size_t buffered() const { return end_ - off_; }

 private:
  // Makes room for n more bytes after end_, moving what is unread to the front first.
  void reserve(size_t n);

  std::string buf_;  // storage: bytes [off_, end_) are received and not yet returned
  size_t off_ = 0, end_ = 0;
  uint32_t pending_len_ = 0;  // length of the packet being assembled, once read
  bool have_len_ = false;
  std::string body_;
};

class PacketEncoder : public PacketDirection {
 public:
  // Frames, pads and protects one payload; appends the wire bytes to `out`.
  Result<void> encode(std::string_view payload, std::string& out);

 private:
  std::string scratch_;
};

}  // namespace vel::ssh
