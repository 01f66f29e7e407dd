// Helpers shared by the two example programs: addresses, files, and moving bytes between fds and channels.
#pragma once

#include <string>

#include "lib/base/fd.h"
#include "lib/ssh/connection.h"

namespace example {

// Splits "HOST:PORT" or "[HOST]:PORT".
bool SplitHostPort(const std::string& s, std::string& host, std::string& port);
// A connected TCP socket, or an invalid Fd with errno text in err.
vel::Fd Dial(const std::string& host, const std::string& port, std::string& err);
vel::Result<std::string> ReadFile(const std::string& path);
// Copies fd to the channel until EOF on fd, then sends EOF on the channel (when send_eof).
void FdToChannel(int fd, vel::ssh::Channel& ch, bool ext, bool send_eof);
// Copies the channel's data (or stderr) to fd until the channel's EOF.
void ChannelToFd(vel::ssh::Channel& ch, int fd, bool ext);
bool WriteAll(int fd, const char* p, size_t n);
// Signals by their names in exit-signal and signal requests ("TERM"): the number, 0 for a name not known.
int SignalNumber(const std::string& name);
// The name of a signal number; "SIG<n>" for one not known.
std::string SignalName(int sig);

}  // namespace example
