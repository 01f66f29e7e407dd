/*
 * Tests the wire Reader and Writer and the message encoders built on them. It covers mpint round
 * trips and sign handling, refusal of every truncated prefix, string lengths past the data,
 * name-list edge cases, and round trips of request payloads.
 */
#include "lib/ssh/wire.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/ssh/messages.h"

namespace vel::ssh {
namespace {

TEST(Wire, MpintEncodingFollowsRfc4251) {
  // Each case pairs a magnitude with the hex of its expected encoding: an empty one, a plain one,
  // one needing a 00 pad byte and one whose leading zeros must be dropped.
  struct Case {
    std::string magnitude, hex;
  } cases[] = {
      {"", "00000000"},
      {"\x09\xa3\x78\xf9\xb2\xe3\x32\xa7", "0000000809a378f9b2e332a7"},
      {"\x80", "000000020080"},
      {std::string("\x00\x00\x7f", 3), "000000017f"},
  };
  for (const auto& c : cases) {
    std::string enc = Writer().mpint(c.magnitude).take();
    EXPECT_EQ(crypto::HexEncode(enc), c.hex);
    Reader r(enc);
    auto back = r.mpint();
    ASSERT_TRUE(back);
    // The reader drops leading zeros, so the decoded view is compared with the magnitude stripped
    // the same way.
    std::string want = c.magnitude;
    while (!want.empty() && want[0] == 0) want.erase(0, 1);
    EXPECT_EQ(*back, want);
  }
  // Length 1 with a single byte whose top bit is set is a negative mpint and must be refused.
  std::string negative("\x00\x00\x00\x01\x80", 5);
  Reader neg(negative);
  EXPECT_FALSE(neg.mpint());
}

TEST(Wire, EveryTruncationOfAMessageIsRefused) {
  std::string msg = ChannelOpenConfirmMsg{1, 2, 3, 4}.Encode();
  ASSERT_TRUE(ChannelOpenConfirmMsg::Parse(msg));
  // Each prefix from empty to one byte short must fail with kMalformed; n is printed to show which
  // prefix was wrongly accepted.
  for (size_t n = 0; n < msg.size(); ++n) {
    auto r = ChannelOpenConfirmMsg::Parse(msg.substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(is(r.error(), kMalformed));
  }
  std::string pty = PtyRequest{"xterm", 80, 24, 0, 0, std::string("\x01\x00\x00\x00\x03\x00", 6)}.Encode();
  // Every prefix of the pty request payload must be refused as well.
  for (size_t n = 0; n < pty.size(); ++n) EXPECT_FALSE(PtyRequest::Parse(pty.substr(0, n))) << n;
}

TEST(Wire, StringLengthBeyondTheDataIsRefused) {
  // The length field claims far more than the three bytes that follow it.
  std::string data(
      "\xff\xff\xff\xff"
      "abc",
      7);
  Reader r(data);
  EXPECT_FALSE(r.string());
}

TEST(Wire, NameLists) {
  std::string list = Writer().string("a,b@c.d,e").take();
  Reader ok(list);
  auto names = ok.name_list();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b@c.d", "e"}));
  // An empty name in the middle, at the start or at the end each makes the list malformed.
  for (std::string bad : {"a,,b", ",a", "a,"}) {
    std::string enc = Writer().string(bad).take();
    Reader r(enc);
    EXPECT_FALSE(r.name_list()) << bad;
  }
  // An empty string is a valid, empty name-list.
  std::string none = Writer().string("").take();
  Reader empty(none);
  auto e = empty.name_list();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(Wire, RequestPayloadsRoundTrip) {
  PtyRequest p{"vt100", 132, 43, 640, 480, std::string("\x35\x00\x00\x00\x01\x00", 6)};
  auto pb = PtyRequest::Parse(p.Encode());
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->term, "vt100");
  EXPECT_EQ(pb->cols, 132u);
  EXPECT_EQ(pb->rows, 43u);
  EXPECT_EQ(pb->modes, p.modes);  // modes stay raw, for the caller to interpret
  ExitSignal s{"TERM", true, "killed", ""};
  auto sb = ExitSignal::Parse(s.Encode());
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->signal, "TERM");
  EXPECT_TRUE(sb->core_dumped);
  EXPECT_EQ(sb->message, "killed");
  // Host strings round trip unchanged, including an IPv6 form.
  TcpipOpen t{"::1", 8080, "10.0.0.1", 5555};
  auto tb = TcpipOpen::Parse(t.Encode());
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->host, "::1");
  EXPECT_EQ(tb->port, 8080u);
  EXPECT_EQ(tb->origin_port, 5555u);
}

}  // namespace
}  // namespace vel::ssh
