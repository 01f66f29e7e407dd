/*
 * Frames SSH packets in both directions. PacketDecoder buffers received bytes, has the cipher read
 * each packet's length from its first four bytes, checks that length, waits for the whole packet
 * and its tag, has the cipher open it and then strips the padding. PacketEncoder pads a payload to
 * the cipher's block size and has the cipher seal it in place. Each side passes its sequence
 * number to every cipher call and advances it, and its packet and byte counts, only after a packet
 * has gone through.
 */
#include "lib/ssh/packet.h"

#include <algorithm>
#include <cstring>

#include "lib/ssh/random.h"
#include "lib/ssh/wire.h"

namespace vel::ssh {

void PacketDecoder::reserve(size_t n) {
  // Once everything has been read, the buffer rewinds to its start at no cost.
  if (off_ == end_) off_ = end_ = 0;
  if (buf_.size() - end_ >= n) return;
  // Compacts only when the tail is too short. Example: size 16, off 8, end 12, n 10: 4 bytes free,
  // so 4 unread bytes move to the front, leaving 12 free, and no resize follows.
  if (off_ > 0) {
    std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
    end_ -= off_;
    off_ = 0;
  }
  // Growing to at least double keeps repeated small reserves amortized.
  if (buf_.size() - end_ < n) buf_.resize(std::max(end_ + n, 2 * buf_.size()));
}

void PacketDecoder::feed(std::string_view bytes_in) {
  if (bytes_in.empty()) return;  // an empty view may carry no data pointer, which memcpy must not get
  std::memcpy(prepare(bytes_in.size()), bytes_in.data(), bytes_in.size());
  commit(bytes_in.size());
}

char* PacketDecoder::prepare(size_t n) {
  reserve(n);
  return buf_.data() + end_;
}

Result<std::optional<std::string>> PacketDecoder::next() {
  SSH_TRY(p, next_view());
  if (!p) return std::optional<std::string>();
  // Copies, so the payload outlives the next call that reuses body_.
  return std::optional<std::string>(std::string(*p));
}

Result<std::optional<std::string_view>> PacketDecoder::next_view() {
  std::string_view avail(buf_.data() + off_, end_ - off_);
  if (!have_len_) {
    if (avail.size() < 4) return std::optional<std::string_view>();
    // The cipher decodes the length, since under some ciphers it is encrypted and depends on the
    // sequence number.
    pending_len_ = cipher_->packet_length(seq_, avail.substr(0, 4));
    // When the cipher keeps the length field out of its blocks, only the rest must align;
    // otherwise the 4-byte field counts too. Example: length 28 with the field counted gives 32, a
    // multiple of 16.
    size_t aligned = pending_len_ + (cipher_->length_excluded() ? 0 : 4);
    // Checked before any body is buffered, so a huge length fails after four bytes instead of
    // waiting for them.
    if (pending_len_ < 5 || pending_len_ > kMaxPacketSize || aligned % cipher_->block_size() != 0)
      return fail(Malformed("bad packet length"));
    // Kept so that later calls, while the body is still arriving, do not decode the length again.
    have_len_ = true;
  }
  // Length field, the packet itself, then the cipher's tag.
  size_t total = 4 + size_t(pending_len_) + cipher_->tag_size();
  if (avail.size() < total) return std::optional<std::string_view>();
  // A failed open returns before seq_ moves, leaving the decoder at the same packet.
  SSH_CHECK(cipher_->open(seq_, avail.substr(0, total), body_));
  off_ += total;
  have_len_ = false;
  ++seq_;
  ++packets;
  bytes += total;
  Reader r(body_);
  SSH_TRY(pad, r.u8());
  // RFC 4253 requires at least 4 bytes of padding, and the padding plus its length byte must fit
  // in the body.
  if (pad < 4 || size_t(pad) + 1 > body_.size()) return fail(Malformed("bad padding length"));
  // Example: a 12-byte body with pad 6 leaves a 5-byte payload after the length byte.
  std::string_view payload = std::string_view(body_).substr(1, body_.size() - 1 - pad);
  // A payload needs at least its message number.
  if (payload.empty()) return fail(Malformed("empty packet"));
  return std::optional<std::string_view>(payload);
}

Result<void> PacketEncoder::encode(std::string_view payload, std::string& out) {
  size_t block = cipher_->block_size();
  size_t unpadded = 1 + payload.size() + (cipher_->length_excluded() ? 0 : 4);
  // Example: block 16, a 10-byte payload with the length field counted gives unpadded 15 and pad
  // 1; since 1 < 4 the pad becomes 17, len 28, and 28 + 4 = 32 aligns.
  size_t pad = block - (unpadded % block);
  if (pad < 4) pad += block;
  uint32_t len = uint32_t(1 + payload.size() + pad);
  if (len > kMaxPacketSize) return fail("ssh: packet too large");
  // Assigned, not moved into, so that scratch_ keeps its capacity from packet to packet.
  scratch_.assign(Writer().u32(len).u8(uint8_t(pad)).data());
  scratch_.append(payload);
  // pad is at most block + 3, which this buffer must hold.
  char padding[32];
  RandomPadding(padding, pad);
  scratch_.append(padding, pad);
  SSH_CHECK(cipher_->seal(seq_, scratch_));
  ++seq_;
  ++packets;
  // Counts the sealed size, tag included, toward the rekey threshold.
  bytes += scratch_.size();
  out.append(scratch_);
  return {};
}

}  // namespace vel::ssh
