#include "lib/ssh/packet.h"

#include "lib/ssh/random.h"
#include "lib/ssh/wire.h"

namespace vel::ssh {

void PacketDecoder::feed(std::string_view bytes_in) {
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(bytes_in);
}

Result<std::optional<std::string>> PacketDecoder::next() {
  std::string_view avail(buf_.data() + off_, buf_.size() - off_);
  if (!have_len_) {
    if (avail.size() < 4) return std::optional<std::string>();
    pending_len_ = cipher_->packet_length(seq_, avail.substr(0, 4));
    size_t aligned = pending_len_ + (cipher_->length_excluded() ? 0 : 4);
    if (pending_len_ < 5 || pending_len_ > kMaxPacketSize || aligned % cipher_->block_size() != 0)
      return fail(Malformed("bad packet length"));
    have_len_ = true;
  }
  size_t total = 4 + size_t(pending_len_) + cipher_->tag_size();
  if (avail.size() < total) return std::optional<std::string>();
  SSH_CHECK(cipher_->open(seq_, avail.substr(0, total), body_));
  off_ += total;
  have_len_ = false;
  ++seq_;
  ++packets;
  bytes += total;
  Reader r(body_);
  SSH_TRY(pad, r.u8());
  if (pad < 4 || size_t(pad) + 1 > body_.size()) return fail(Malformed("bad padding length"));
  std::string payload = body_.substr(1, body_.size() - 1 - pad);
  if (payload.empty()) return fail(Malformed("empty packet"));
  return std::optional<std::string>(std::move(payload));
}

Result<void> PacketEncoder::encode(std::string_view payload, std::string& out) {
  size_t block = cipher_->block_size();
  size_t unpadded = 1 + payload.size() + (cipher_->length_excluded() ? 0 : 4);
  size_t pad = block - (unpadded % block);
  if (pad < 4) pad += block;
  uint32_t len = uint32_t(1 + payload.size() + pad);
  if (len > kMaxPacketSize) return fail("ssh: packet too large");
  // Assigned, not moved into, so that scratch_ keeps its capacity from packet to packet.
  scratch_.assign(Writer().u32(len).u8(uint8_t(pad)).data());
  scratch_.append(payload);
  char padding[32];
  RandomPadding(padding, pad);
  scratch_.append(padding, pad);
  SSH_CHECK(cipher_->seal(seq_, scratch_));
  ++seq_;
  ++packets;
  bytes += scratch_.size();
  out.append(scratch_);
  return {};
}

}  // namespace vel::ssh
