// The programs listening for TCP connections on this computer, as the system's open-files lister reports them
// when run as this process's user (`lsof -nP +c 0 -iTCP -sTCP:LISTEN -F pcn`, in a UTF-8 locale), and the
// range of ports the system hands out to outgoing connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vel::platform {

// One listening socket of one process. Descriptors that share a socket each count, as the lister shows them.
struct ListeningSocket {
  int pid = 0;
  std::string command;  // the short command name, with unprintable bytes escaped as the lister escapes them
  std::string address;  // the IP address text: "0.0.0.0" for either family's wildcard, an IPv4-mapped IPv6
                        // address in its IPv4 form (the lister shows both so)
  uint16_t port = 0;
};

// The listening sockets of the processes this user may inspect, by process id and then descriptor number.
// Linux: the LISTEN rows of /proc/net/tcp and /proc/net/tcp6, matched by socket inode to /proc/<pid>/fd and
// named by /proc/<pid>/comm.
Result<std::vector<ListeningSocket>> ListeningSockets();

// The first and last port of the ephemeral range. Linux: /proc/sys/net/ipv4/ip_local_port_range.
struct PortRange {
  uint32_t first = 0;
  uint32_t last = 0;
};
Result<PortRange> EphemeralPorts();

// A command name as the lister prints it: "\b", "\f", "\n", "\r", "\t" and "\\" as backslash escapes, other
// control bytes as "^X", and every byte of a sequence that is not a printable UTF-8 character as "\xNN".
std::string ListerEscape(std::string_view name);

}  // namespace vel::platform
