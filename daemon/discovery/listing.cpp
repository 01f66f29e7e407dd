// The listeners: `listening` (the platform's lister), `Lsof` (the lister's field output), `executable` and
// `Listed`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "daemon/discovery/discovery.h"
#include "platform/executable.h"
#include "platform/listeners.h"

namespace vel::daemon {

namespace {

// The canonical text of an IP address; nullopt when `text` is none.
std::optional<std::string> parseIP(const std::string& text) {
  // Round-tripping through inet_pton and inet_ntop gives one spelling per address, for example
  // "0:0:0:0:0:0:0:1" becomes "::1", so later text comparisons work.
  char buf[INET6_ADDRSTRLEN];
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return std::nullopt;
}

// A path under these prefixes counts as a system program, except anything under "/usr/local/".
constexpr std::string_view kSystemPrefixes[] = {"/System/", "/usr/", "/bin/", "/sbin/", "/Library/Apple/"};
// The only addresses `Listed` keeps, compared as canonical text.
constexpr std::string_view kLoopbackOrAny[] = {"127.0.0.1", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"};

bool systemProgram(std::string_view exe) {
  if (exe.starts_with("/usr/local/")) return false;
  return std::any_of(std::begin(kSystemPrefixes), std::end(kSystemPrefixes),
                     [&](std::string_view p) { return exe.starts_with(p); });
}

}  // namespace

// Parses lister field output one line at a time, keyed by the first character. A "p" line starts a
// process and clears its command, a "c" line sets the command, and each valid "n" line adds a
// listener with the current pid and command and an empty executable.
std::vector<Listener> Lsof(std::string_view output) {
  std::vector<Listener> out;
  int pid = 0;
  std::string name;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.empty()) continue;
    std::string_view rest = line.substr(1);
    switch (line[0]) {
      case 'p': {
        int v = 0;
        std::string_view digits = rest.starts_with('+') ? rest.substr(1) : rest;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // A leading "+" is accepted; empty or malformed pid text sets the pid to 0.
        pid = r.ec == std::errc() && r.ptr == digits.data() + digits.size() && !digits.empty() ? v : 0;
        name.clear();
        break;
      }
      case 'c':
        name = std::string(rest);
        break;
      case 'n': {
        // Uses the last ":" because IPv6 hosts contain colons; a colon at position 0 means there
        // is no host.
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0) break;
        std::string_view portText = rest.substr(colon + 1);
        uint16_t port = 0;
        auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The port must be all digits and fit 16 bits, so "*:70000" is skipped.
        if (r.ec != std::errc() || r.ptr != portText.data() + portText.size() || portText.empty()) break;
        std::string_view host = rest.substr(0, colon);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
        std::optional<std::string> ip =
            host == "*" ? std::optional<std::string>("0.0.0.0") : parseIP(std::string(host));
        if (!ip) break;
        out.push_back({*ip, port, pid, name, ""});
        break;
      }
      default:
        break;
    }
  }
  return out;
}

std::string executable(int pid) {
  return platform::ProcessExecutable(pid);
}

// Fails when either the ephemeral range or the socket list cannot be read; each listener's
// executable is looked up by its pid.
Result<Listening> listening(const Context& ctx) {
  (void)ctx;  // the lister reads the process table in place; nothing to wait for
  auto range = platform::EphemeralPorts();
  if (!range) return fail(range.error());
  auto sockets = platform::ListeningSockets();
  if (!sockets) return fail(sockets.error());
  Listening out{{}, range->first, range->last};
  for (auto& s : *sockets) out.listeners.push_back({s.address, s.port, s.pid, s.command, executable(s.pid)});
  return out;
}

// Keeps listeners on loopback or any address, that are not `self` and not system programs, on port
// 80, 443 or above 1023, and outside the inclusive range [first, last].
std::vector<Listener> Listed(const std::vector<Listener>& listeners, uint32_t first, uint32_t last,
                             int self) {
  std::map<int, Listener> byPort;
  for (const auto& l : listeners) {
    if (std::find(std::begin(kLoopbackOrAny), std::end(kLoopbackOrAny), l.IP) == std::end(kLoopbackOrAny))
      continue;
    if (l.PID == self || systemProgram(l.Exe)) continue;
    if (!(l.Port > 1023 || l.Port == 80 || l.Port == 443)) continue;
    auto p = static_cast<uint32_t>(l.Port);
    if (p >= first && p <= last) continue;
    auto [it, added] = byPort.try_emplace(l.Port, l);
    // Among duplicates on one port, a known pid replaces an unknown one and a lower pid replaces a
    // higher one: pids 0, 512, then 300 on port 3000 end with 300.
    if (!added && (it->second.PID == 0 || (l.PID != 0 && l.PID < it->second.PID))) it->second = l;
  }
  std::vector<Listener> out;
  // The map iterates in ascending port order, so the result is sorted by port and the cap drops
  // the highest ports.
  for (auto& [port, l] : byPort) {
    if (out.size() == kMaxListeners) break;
    out.push_back(l);
  }
  return out;
}

}  // namespace vel::daemon
