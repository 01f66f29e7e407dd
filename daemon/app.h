// The calling app and the hiding of secrets in recorded text.
//
// - Secret patterns: seven regular expressions that hide keys, passwords and tokens in recorded commands (and in
//   the network log's lines). Each match becomes "${1}${2}${3}[hidden]${4}".
// - The `VEL-APP` preface: an optional line "VEL-APP <name>\r\n" sent ahead of an SSH stream, naming the app
//   that opened the connection.
// - `App`: the calling app's name, found by walking at most 8 ancestors of a process through `appTable`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"

namespace vel::daemon {

// Applies the seven secret patterns, in order, each to the result of the previous one.
std::string HideSecrets(std::string_view text);

// The preface's prefix and the reader's buffer: a preface line longer than the buffer is consumed and ignored.
inline constexpr std::string_view kPrefacePrefix = "VEL-APP ";
inline constexpr size_t kPrefaceBuffer = 64;

// The line a client writes ahead of its SSH stream.
std::string PrefaceLine(std::string_view app);
// The app name of one whole preface line (newline included); empty when the line is not a valid preface.
std::string ParsePreface(std::string_view line);
// Reads the optional preface from a fresh stream socket. When the stream does not begin with "VEL-APP ",
// nothing is consumed and the name is empty. Otherwise the line is consumed through its newline (at most
// kPrefaceBuffer bytes) and its name returned, or the empty name when the line is invalid. Never reads past
// the newline, so the SSH stream that follows is untouched.
std::string ReadApp(const Context& ctx, int fd);

// One process as the ancestor walk sees it.
struct ProcessInfo {
  int ppid = 0;
  std::string name;               // the kernel's short command name
  std::vector<std::string> args;  // the argument list
};
using ProcessLookup = std::function<ProcessInfo(int pid)>;

// A process's parent, short name and arguments from /proc. (0, "", none) when the process cannot be read;
// no arguments when only the argument list cannot be read.
ProcessInfo process(int pid);

// The maximum number of processes the ancestor walk looks at.
inline constexpr int kAppAncestors = 8;
// The name used when no ancestor matches `appTable`.
inline constexpr std::string_view kDefaultApp = "Terminal";

// The calling app's name for process `pid`: the walk starts at its parent.
std::string App(int pid, const ProcessLookup& lookup = process);

}  // namespace vel::daemon
