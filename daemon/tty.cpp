/*
 * Turns the terminal modes a peer sends into termios settings on a fresh pseudo-terminal, and sets
 * that terminal's window size. applyModes walks the records and decodes each argument. It passes
 * each opcode to apply, which checks the control-character table first and then the flag table;
 * word picks the termios word by the opcode's range. setModes runs applyModes on attributes read
 * from the secondary side and writes them back only if every record decoded, and openTerminal puts
 * openPTY and setModes together.
 */
#include "daemon/tty.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace vel::daemon {

namespace {

// Ties a wire opcode to its index in c_cc.
struct ControlChar {
  uint8_t op;
  int index;
};
constexpr ControlChar kControlChars[] = {
    {1, VINTR},  {2, VQUIT}, {3, VERASE}, {4, VKILL},     {5, VEOF},     {6, VEOL},    {7, VEOL2},
    {8, VSTART}, {9, VSTOP}, {10, VSUSP}, {12, VREPRINT}, {13, VWERASE}, {14, VLNEXT}, {18, VDISCARD},
};

// Ties a wire opcode to the bits it sets or clears; the bits may span several positions, as CS7
// and CS8 do within CSIZE.
struct Flag {
  uint8_t op;
  tcflag_t bits;
};
constexpr Flag kFlags[] = {
    // input (30-49)
    {30, IGNPAR},
    {31, PARMRK},
    {32, INPCK},
    {33, ISTRIP},
    {34, INLCR},
    {35, IGNCR},
    {36, ICRNL},
    {38, IXON},
    {39, IXANY},
    {40, IXOFF},
    {41, IMAXBEL},
    {42, IUTF8},
    // local (50-69)
    {50, ISIG},
    {51, ICANON},
    {53, ECHO},
    {54, ECHOE},
    {55, ECHOK},
    {56, ECHONL},
    {57, NOFLSH},
    {58, TOSTOP},
    {59, IEXTEN},
    {60, ECHOCTL},
    {61, ECHOKE},
    {62, PENDIN},
    // output (70-89)
    {70, OPOST},
    {72, ONLCR},
    {73, OCRNL},
    {74, ONOCR},
    {75, ONLRET},
    // control (90-109): the character-size masks act whole (CS8's mask covers CS7's bit)
    {90, CS7},
    {91, CS8},
    {92, PARENB},
    {93, PARODD},
};

// The wire's value for a disabled control character.
constexpr uint32_t kWireDisabled = 255;

// Returns null outside 30-109; every opcode in kFlags lies within these ranges, so apply never
// gets null back.
tcflag_t* word(termios& t, uint8_t op) {
  if (op >= 30 && op <= 49) return &t.c_iflag;
  if (op >= 50 && op <= 69) return &t.c_lflag;
  if (op >= 70 && op <= 89) return &t.c_oflag;
  if (op >= 90 && op <= 109) return &t.c_cflag;
  return nullptr;
}

// An opcode in neither table, such as 11, 37 or the speed opcodes 128 and 129, changes nothing.
// Only the argument's low byte reaches c_cc, so 0x118 gives 0x18.
void apply(termios& t, uint8_t op, uint32_t arg) {
  for (const auto& c : kControlChars) {
    if (c.op != op) continue;
    uint32_t v = arg & 0xff;
    t.c_cc[c.index] = v == kWireDisabled ? static_cast<cc_t>(_POSIX_VDISABLE) : static_cast<cc_t>(v);
    return;
  }
  for (const auto& f : kFlags) {
    if (f.op != op) continue;
    tcflag_t* w = word(t, op);
    // Any nonzero argument sets the bits, not only 1. Clearing CS8 removes both CSIZE bits, which
    // leaves CS5.
    if (arg != 0) {
      *w |= f.bits;
    } else {
      *w &= ~f.bits;
    }
    return;
  }
}

}  // namespace

Result<platform::PTY> openPTY() {
  return platform::OpenPTY();
}

Result<void> applyModes(termios& t, std::string_view modes) {
  while (!modes.empty()) {
    auto op = static_cast<uint8_t>(modes[0]);
    // The end check comes before the length check, so bytes after a terminator are never examined,
    // even a short tail.
    if (op == 0 || op >= 160) break;
    // Records before the short one have already changed t; setModes returns here before tcsetattr,
    // so the terminal itself stays unchanged.
    if (modes.size() < 5) return fail(Error::Of(kTruncatedModes));
    uint32_t arg = 0;
    // Bytes 00 00 01 18 give 0x118.
    for (size_t i = 1; i < 5; ++i) arg = (arg << 8) | static_cast<uint8_t>(modes[i]);
    apply(t, op, arg);
    modes.remove_prefix(5);
  }
  return {};
}

Result<void> setModes(int slave, std::string_view modes) {
  // Starting from the terminal's current attributes keeps every setting the peer did not mention.
  termios t{};
  if (::tcgetattr(slave, &t) != 0) return fail(Error::Sys("tcgetattr", errno));
  if (auto r = applyModes(t, modes); !r) return r;
  if (::tcsetattr(slave, TCSANOW, &t) != 0) return fail(Error::Sys("tcsetattr", errno));
  return {};
}

Result<platform::PTY> openTerminal(std::string_view modes) {
  auto p = openPTY();
  if (!p) return fail(p.error());
  if (auto m = setModes(p->slave.get(), modes); !m) return fail(m.error());  // both sides close with p
  return p;
}

Result<void> setSize(int master, uint32_t cols, uint32_t rows) {
  winsize ws{};
  // Clamping stops 70000 from wrapping to 4464 in the 16-bit field.
  ws.ws_row = static_cast<unsigned short>(std::min<uint32_t>(rows, 65535));
  ws.ws_col = static_cast<unsigned short>(std::min<uint32_t>(cols, 65535));
  // ws{} leaves both pixel fields at 0.
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(Error::Sys("set window size", errno));
  return {};
}

}  // namespace vel::daemon
