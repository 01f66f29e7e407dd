/*
 * Checks terminal-mode decoding and window sizing against real pseudo-terminals. rec builds wire
 * records and attrs reads back the secondary side's attributes. Most cases compare the outcome
 * with a terminal opened plainly or with a single bit. The character-size case runs applyModes on
 * bare attributes, so it never depends on the sizes a kernel accepts.
 */
#include "daemon/tty.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <string>
#include <vector>

namespace vel::daemon {
namespace {

// Encodes one record as a peer sends it. For example, rec(1, 0x118) gives the bytes 01 00 00 01
// 18.
std::string rec(uint8_t op, uint32_t arg) {
  return std::string{static_cast<char>(op), static_cast<char>(arg >> 24), static_cast<char>(arg >> 16),
                     static_cast<char>(arg >> 8), static_cast<char>(arg)};
}

// EXPECT rather than ASSERT, so a failed read is reported and the zeroed attributes are still
// returned.
termios attrs(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

// Compares only the four flag words against a terminal opened without modes; c_cc is not compared.
TEST(Terminal, EmptyModesKeepTheDefaults) {
  auto plain = openPTY();
  auto p = openTerminal("");
  ASSERT_TRUE(plain && p);
  termios a = attrs(plain->slave.get()), b = attrs(p->slave.get());
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
}

struct ModeCase {
  const char* name;
  std::string modes;
  std::function<void(const termios&)> check;
};

// Every case opens its own terminal, so no case sees another's settings. In the "opcode 200" case,
// the third record that would turn ECHO back on is never reached. In the "skipped" case, the
// opcodes in range but absent from the tables, and the speeds, pass without stopping the walk, so
// the final IUTF8 still applies.
TEST(Terminal, ModesApplyInOrder) {
  const std::vector<ModeCase> cases = {
      {"echo off, canonical on", rec(53, 0) + rec(51, 1),
       [](const termios& t) {
         EXPECT_EQ(t.c_lflag & ECHO, 0u);
         EXPECT_NE(t.c_lflag & ICANON, 0u);
       }},
      {"CS7 0 then CS8 1 gives 8 bits", rec(90, 0) + rec(91, 1),
       [](const termios& t) { EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)); }},
      {"VINTR 3", rec(1, 3), [](const termios& t) { EXPECT_EQ(t.c_cc[VINTR], 3); }},
      {"VINTR 0x103 keeps the low 8 bits", rec(1, 0x103),
       [](const termios& t) { EXPECT_EQ(t.c_cc[VINTR], 3); }},
      {"VINTR 0x118 is ^X", rec(1, 0x118), [](const termios& t) { EXPECT_EQ(t.c_cc[VINTR], 0x18); }},
      {"255 disables the character", rec(2, 255),
       [](const termios& t) { EXPECT_EQ(t.c_cc[VQUIT], static_cast<cc_t>(_POSIX_VDISABLE)); }},
      {"opcode 200 ends the modes", rec(53, 0) + rec(200, 0) + rec(53, 1),
       [](const termios& t) { EXPECT_EQ(t.c_lflag & ECHO, 0u); }},
      {"opcode 0 ends the modes", rec(53, 0) + rec(0, 0) + "junk",
       [](const termios& t) { EXPECT_EQ(t.c_lflag & ECHO, 0u); }},
      {"skipped opcodes and speeds",
       rec(11, 1) + rec(37, 1) + rec(52, 1) + rec(71, 1) + rec(128, 38400) + rec(129, 38400) + rec(42, 1),
       [](const termios& t) { EXPECT_NE(t.c_iflag & IUTF8, 0u); }},
      {"output and input flags", rec(70, 0) + rec(36, 0) + rec(38, 1),
       [](const termios& t) {
         EXPECT_EQ(t.c_oflag & OPOST, 0u);
         EXPECT_EQ(t.c_iflag & ICRNL, 0u);
         EXPECT_NE(t.c_iflag & IXON, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = openTerminal(c.modes);
    ASSERT_TRUE(p) << p.error().message();
    c.check(attrs(p->slave.get()));
  }
}

// The character size acts on whole masks, in record order. (Some kernels' pseudo-terminals accept only
// 8-bit characters, so the smaller sizes are checked on the attributes themselves.)
TEST(Terminal, CharacterSizeMasksActInOrder) {
  struct Case {
    std::string modes;
    tcflag_t want;
  };
  // Start from CS8. Setting CS8 then clearing CS7 removes CS7's bit from CS8's mask, while
  // clearing CS8 outright removes the whole mask and gives CS5.
  const Case cases[] = {
      {rec(90, 0) + rec(91, 1), CS8},
      {rec(91, 1) + rec(90, 0), CS8 & ~CS7},
      {rec(91, 0) + rec(90, 1), CS7},
      {rec(91, 0), CS5},
  };
  for (const auto& c : cases) {
    termios t{};
    t.c_cflag = CS8;
    ASSERT_TRUE(applyModes(t, c.modes));
    EXPECT_EQ(t.c_cflag & CSIZE, c.want);
  }
}

TEST(Terminal, TruncatedRecordFails) {
  // The second record holds only opcode 53 and two argument bytes, so decoding fails even though
  // the first record was whole.
  auto p = openTerminal(rec(53, 0) + std::string("\x35\x00\x00", 3));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "truncated terminal modes");
  EXPECT_TRUE(is(p.error(), kTruncatedModes));
}

TEST(Terminal, WindowSizeIsCapped) {
  auto p = openPTY();
  ASSERT_TRUE(p);
  // 70000 in both directions must read back as the cap, 65535. 80 by 24 then shows that ordinary
  // sizes pass through unchanged, and fd -1 makes the ioctl fail.
  ASSERT_TRUE(setSize(p->master.get(), 70000, 70000));
  winsize ws{};
  ASSERT_EQ(::ioctl(p->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 65535);
  EXPECT_EQ(ws.ws_row, 65535);
  ASSERT_TRUE(setSize(p->master.get(), 80, 24));
  ASSERT_EQ(::ioctl(p->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 80);
  EXPECT_EQ(ws.ws_row, 24);
  EXPECT_EQ(ws.ws_xpixel, 0);
  EXPECT_FALSE(setSize(-1, 1, 1));
}

}  // namespace
}  // namespace vel::daemon
