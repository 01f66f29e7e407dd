/*
 * Round-trips packets through an encoder and decoder keyed alike, and checks that the decoder
 * refuses tampered, out-of-order and oversized input. Each test builds fresh pairs, so both sides'
 * sequence numbers start from zero together.
 */
#include "lib/ssh/packet.h"

#include <gtest/gtest.h>

#include "lib/ssh/cipher.h"
#include "lib/ssh/wire.h"

namespace vel::ssh {
namespace {

struct Pair {
  PacketEncoder enc;
  PacketDecoder dec;
};

// Fills key, IV and MAC key with fixed letters at the lengths the cipher and MAC need; the last
// argument picks the sealing or the opening side.
void Key(Pair& p, const std::string& cipher) {
  std::string mac = "hmac-sha2-256-etm@openssh.com";
  auto spec = SpecOf(cipher, mac);
  ASSERT_TRUE(spec) << cipher;
  std::string key(spec->key_len, 'K'), iv(spec->iv_len, 'I'), mk(spec->mac_key_len, 'M');
  auto e = MakeCipher(cipher, mac, key, iv, mk, true);
  auto d = MakeCipher(cipher, mac, key, iv, mk, false);
  ASSERT_TRUE(e && d);
  p.enc.set_cipher(std::move(*e));
  p.dec.set_cipher(std::move(*d));
}

std::vector<std::string> AllCiphers() {
  auto v = DefaultCiphers();
  // The unkeyed cipher leads, so framing alone is tested first.
  v.insert(v.begin(), "none");
  return v;
}

TEST(Packet, RoundTripsEveryCipherWhateverTheChunking) {
  for (const auto& cipher : AllCiphers()) {
    Pair p;
    if (cipher != "none") Key(p, cipher);
    std::vector<std::string> payloads;
    std::string wire;
    // Sizes around 16-byte boundaries, and one payload larger than 32 KiB.
    for (size_t n : {1, 2, 15, 16, 17, 255, 4096, 32768 + 100}) {
      std::string payload(n, char('a' + n % 26));
      // Byte 94 is kMsgChannelData, giving each payload a plausible message number.
      payload[0] = char(94);
      payloads.push_back(payload);
      ASSERT_TRUE(p.enc.encode(payload, wire));
    }
    // Byte by byte for the first half, then the rest at once.
    std::vector<std::string> got;
    size_t half = wire.size() / 2;
    // i steps by one until half, then jumps straight to the end after the rest has been fed in one
    // piece.
    for (size_t i = 0; i < wire.size(); i = i < half ? i + 1 : wire.size()) {
      p.dec.feed(i < half ? wire.substr(i, 1) : wire.substr(i));
      while (true) {
        auto r = p.dec.next();
        ASSERT_TRUE(r) << cipher << ": " << r.error().message();
        if (!*r) break;
        got.push_back(**r);
      }
    }
    EXPECT_EQ(got, payloads) << cipher;
    // One sequence number per packet decoded.
    EXPECT_EQ(p.dec.sequence(), payloads.size());
  }
}

TEST(Packet, AnyAlteredByteIsRefused) {
  for (const auto& cipher : DefaultCiphers()) {
    std::string wire;
    {
      Pair p;
      Key(p, cipher);
      ASSERT_TRUE(p.enc.encode(std::string("\x5e"
                                           "some channel data",
                                           18),
                               wire));
    }
    for (size_t i = 0; i < wire.size(); ++i) {
      Pair p;
      Key(p, cipher);
      std::string bad = wire;
      // Flips one bit at each position in turn, a fresh decoder each time.
      bad[i] ^= 0x01;
      p.dec.feed(bad);
      auto r = p.dec.next();
      // Either refused at once, or (a changed length) still waiting for bytes that never come.
      EXPECT_TRUE(!r || !*r) << cipher << " byte " << i;
      if (!r) {
        EXPECT_TRUE(is(r.error(), kMacError) || is(r.error(), kMalformed)) << r.error().message();
      }
    }
  }
}

TEST(Packet, SequenceNumbersBindPacketsToTheirPlace) {
  for (const auto& cipher : DefaultCiphers()) {
    Pair p;
    Key(p, cipher);
    std::string first, second;
    ASSERT_TRUE(
        p.enc.encode("\x5e"
                     "one",
                     first));
    ASSERT_TRUE(
        p.enc.encode("\x5e"
                     "two",
                     second));
    // The decoder expects sequence 0, but this packet was sealed as 1, so it must not come out as
    // a payload.
    p.dec.feed(second);  // replayed out of order
    auto r = p.dec.next();
    EXPECT_TRUE(!r || !*r) << cipher;
  }
}

TEST(Packet, OversizedLengthIsRefusedBeforeBuffering) {
  PacketDecoder d;
  // The length is far above kMaxPacketSize, and only these four bytes are fed.
  d.feed(std::string("\x00\x10\x00\x08", 4));  // 1 MiB + 8
  auto r = d.next();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kMalformed));
}

}  // namespace
}  // namespace vel::ssh
