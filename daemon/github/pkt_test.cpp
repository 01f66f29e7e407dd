/*
 * Tests the pkt-line helpers and the counter over in-memory bodies. Each body comes from a Source
 * that hands out a few bytes per read, so Peek and Read must join several reads, and readAll then
 * shows that looking at capabilities consumed nothing. Replies, side-band lines and progress
 * pieces are checked for whole lengths and the 65,520-byte cap. The counter is driven past its
 * limit, drained, stopped and read to its end.
 */
#include "daemon/github/pkt.h"

#include <gtest/gtest.h>

#include <memory>

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

// A body source over fixed bytes, handing out at most `step` bytes per read and counting the reads.
struct Source {
  std::string data;
  size_t step = 7;
  size_t pos = 0;
  int reads = 0;
  bufferedBody::ReadFn fn() {
    return [this](std::span<char> b) -> Result<size_t> {
      ++reads;
      // The smallest of step, buffer and what is left, so a read at the end returns 0, the body's
      // end; with step 7 and a 5-byte buffer each read gives 5.
      size_t n = std::min({step, b.size(), data.size() - pos});
      std::copy_n(data.data() + pos, n, b.data());
      pos += n;
      return n;
    };
  }
};

// The length counts the four hex digits: a 10-byte payload such as "unpack ok\n" gives "000e".
std::string pkt(std::string_view payload) {
  char h[5];
  std::snprintf(h, sizeof h, "%04x", unsigned(payload.size() + 4));
  return std::string(h) + std::string(payload);
}

std::string readAll(bufferedBody& b) {
  std::string out;
  // Five bytes at a time forces many Reads; an error ends the string like the body's end would.
  char buf[5];
  for (;;) {
    auto n = b.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

const std::string kZero(40, '0');
const std::string kOne(40, '1');

TEST(Capabilities, AreReadFromTheFirstCommandWithoutConsumingTheBody) {
  // Two 40-character names and a ref, the shape of a push's command line; capabilities follow a
  // NUL.
  std::string command = kZero + " " + kOne + " refs/heads/main";
  struct Case {
    std::string name, body;
    std::vector<std::string> words;
    bool noCommands;
  } cases[] = {
      {"plain",
       pkt(command + std::string(1, '\0') + "report-status side-band-64k agent=git/2.39\n") + "0000PACK",
       {"report-status", "side-band-64k", "agent=git/2.39"},
       false},
      {"after shallow lines",
       pkt("shallow " + kOne) + pkt("shallow " + kZero) +
           pkt(command + std::string(1, '\0') + " ofs-delta  quiet") + "0000",
       {"ofs-delta", "quiet"},
       false},
      {"nothing to update", "0000", {}, true},
      {"no NUL", pkt(command + " report-status\n") + "0000", {}, false},
      {"length not hexadecimal", "00zz" + command, {}, false},
      {"length below 4", "0003" + command, {}, false},
      {"shorter than its length",
       pkt(command + std::string(1, '\0') + "report-status").substr(0, 40),
       {},
       false},
      {"a flush after shallow lines", pkt("shallow " + kOne) + "0000", {}, false},
      {"empty", "", {}, false},
  };
  // The "shorter than its length" case is cut at 40 bytes, before the NUL, so it gives no words. A
  // flush after shallow lines leaves noCommands false, since only a flush as the very first line
  // counts.
  for (const auto& c : cases) {
    Source src{c.body};
    bufferedBody body(src.fn());
    auto caps = capabilities(body);
    EXPECT_EQ(caps.words, c.words) << c.name;
    EXPECT_EQ(caps.noCommands, c.noCommands) << c.name;
    EXPECT_EQ(readAll(body), c.body) << c.name;  // every byte is still there for the cloud
  }
}

TEST(Capabilities, OnlyTheFirstWindowIsLookedAt) {
  // The line is 100 + 1 + 13 + 4 = 118 bytes, longer than the 64-byte window, so it does not end
  // within it and gives no words.
  std::string first = pkt(std::string(100, 'x') + std::string(1, '\0') + "side-band-64k");
  Source src{first + "0000"};
  bufferedBody body(src.fn(), 64);
  EXPECT_TRUE(capabilities(body, 64).words.empty());
  // At most the window is read from the client.
  EXPECT_LE(src.pos, 64u);  // no more than the window was read from the client
  Source whole{first + "0000"};
  bufferedBody wide(whole.fn(), 65536);
  EXPECT_TRUE(capabilities(wide).has("side-band-64k"));
}

TEST(CompletePkts, Table) {
  struct Case {
    std::string reply;
    bool complete;
  } cases[] = {
      {"0000", true},
      {pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000", true},
      {pkt("\x01" + pkt("unpack ok\n") + "0000") + "0000", true},
      {"", false},
      {pkt("unpack ok\n"), false},                  // no final flush
      {pkt("unpack ok\n") + "0000" + "00", false},  // a piece after it
      {"0001" + std::string("0000"), false},        // a length of 1
      {"0003x0000", false},                         // a length of 3
      {"00ffunpack ok\n0000", false},               // runs past the end
      {"zzzz0000", false},
  };
  // The nested case carries a whole pkt-line inside a band-1 payload; only the outer lengths are
  // checked.
  for (const auto& c : cases) EXPECT_EQ(completePkts(c.reply), c.complete) << c.reply;
}

TEST(Sideband, OneLineOnTheBand) {
  // "vel: no\n" is 8 bytes, plus the band byte and the four digits: 13, "000d".
  EXPECT_EQ(sidebandPkt(3, "vel: no\n"), std::string("000d\x03vel: no\n"));
  EXPECT_EQ(sidebandPkt(2, ""), std::string("0005\x02"));
}

TEST(Sideband, ProgressIsCutAfterEachNewlineAndToFitOnePktLine) {
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  };
  std::string big(70000, 'x');
  for (const Case& c : std::vector<Case>{{"a\nbc\n", {2, 3}},
                                         {"no newline", {10}},
                                         {"", {}},
                                         {big + "\n", {65515, 70001 - 65515}},
                                         {std::string(65515, 'y'), {65515}}}) {
    auto pieces = progressPieces(c.text);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
      std::string pkt = sidebandPkt(2, p);
      EXPECT_LE(pkt.size(), 65520u);
      // Each piece written on band 2 declares exactly its own size.
      EXPECT_EQ(std::stoul(pkt.substr(0, 4), nullptr, 16), pkt.size());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(Sideband, AnErrorLineIsCutToFitOnePktLine) {
  EXPECT_EQ(errorPkt("approval needed"), sidebandPkt(3, "vel: approval needed\n"));
  std::string pkt = errorPkt(std::string(100000, 'z'));
  // 4 digits, the band, "vel: ", 65,509 bytes of the message and the newline make 65,520, "fff0".
  EXPECT_EQ(pkt.size(), 65520u);
  EXPECT_EQ(pkt.substr(0, 4), "fff0");
  EXPECT_EQ(pkt.substr(4, 7), "\3vel: z");
  EXPECT_EQ(pkt.back(), '\n');
}

TEST(StillLine, MinutesRoundedUp) {
  struct Case {
    Duration left;
    int minutes;
  } cases[] = {{300s, 5}, {299s, 5}, {241s, 5}, {240s, 4}, {60s, 1}, {61s, 2}, {1ms, 1}, {1ns, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(stillLine("ABC-123", c.left), "Still waiting for ABC-123, " + std::to_string(c.minutes) +
                                                " min left. If this command stops, run it again.\n");
  }
}

TEST(Counter, StopsAtItsLimitAndDrains) {
  Source src{std::string(25, 'a'), 10};
  bufferedBody body(src.fn());
  counter c(body, 12);
  char buf[64];
  auto n = c.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  // The first read brings n to 10, within 12; the second brings it to 20 and is refused.
  n = c.Read(buf);  // 20 bytes in all: over the limit, and this read passes nothing on
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "native: request over its limit");
  auto st = c.state();
  EXPECT_TRUE(st.over);
  EXPECT_EQ(st.n, 20);
  EXPECT_FALSE(st.done);
  // Draining reads the 5 bytes left, so the body reaches its end and is done.
  c.drain(1 << 20);
  EXPECT_EQ(src.pos, 25u);  // the rest was read and dropped
  EXPECT_TRUE(c.state().done);
  n = c.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "native: request body stopped");
}

TEST(Counter, DrainIsBoundedAndStopReadsNothing) {
  Source big{std::string(1000, 'b'), 10};
  bufferedBody body(big.fn());
  counter c(body, 1 << 20);
  // Drain stops at its 100-byte bound, short of the 1,000-byte end, so the body is not done.
  c.drain(100);
  EXPECT_EQ(big.pos, 100u);
  EXPECT_FALSE(c.state().done);

  Source small{std::string(50, 'c'), 10};
  bufferedBody body2(small.fn());
  counter d(body2, 1 << 20);
  char buf[16];
  ASSERT_TRUE(d.Read(buf));
  d.stop();
  int reads = small.reads;
  EXPECT_FALSE(d.Read(buf));
  // After stop, Read fails without touching the source.
  EXPECT_EQ(small.reads, reads);
  auto st = d.state();
  EXPECT_EQ(st.n, 10);
  EXPECT_FALSE(st.done);
}

TEST(Counter, TheEndOfTheBodyIsDone) {
  Source src{std::string(9, 'd'), 100};
  bufferedBody body(src.fn());
  // A body of exactly the limit is not over: only more than max bytes is.
  counter c(body, 9);
  char buf[64];
  EXPECT_EQ(*c.Read(buf), 9u);
  EXPECT_EQ(*c.Read(buf), 0u);
  auto st = c.state();
  EXPECT_TRUE(st.done);
  EXPECT_FALSE(st.over);
}

}  // namespace
}  // namespace vel::daemon
