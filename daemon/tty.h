// Terminals of SSH sessions: a pseudo-terminal opened with the terminal modes the peer's client sent
// (RFC 4254 section 8), and its window size.
//
// Encoded modes are 5-byte records, an opcode and a 32-bit big-endian argument, ended by opcode 0, by an
// opcode of 160 or more, or by the end of the string. Control-character opcodes set the character to the
// argument's low 8 bits (255, the wire's "disabled", becomes this system's disabled value); flag opcodes set
// (argument not 0) or clear the flag's bits in the input (30-49), local (50-69), output (70-89) or control
// (90-109) word. Other opcodes below 160 are skipped.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"
#include "platform/pty.h"

namespace vel::daemon {

inline const ErrorKind kTruncatedModes{"truncated terminal modes"};

// A new pseudo-terminal, neither side the daemon's controlling terminal.
Result<platform::PTY> openPTY();
// Applies the encoded modes to a set of terminal attributes, record by record.
Result<void> applyModes(termios& t, std::string_view modes);
// Applies the encoded modes to the terminal's attributes (read, changed, written back at once).
Result<void> setModes(int slave, std::string_view modes);
// openPTY, then setModes on the secondary side; nothing stays open on failure.
Result<platform::PTY> openTerminal(std::string_view modes);
// Sets the window size on the primary side: columns and rows each capped at 65,535, pixel sizes 0.
Result<void> setSize(int master, uint32_t cols, uint32_t rows);

}  // namespace vel::daemon
