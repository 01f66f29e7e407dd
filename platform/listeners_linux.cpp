/*
 * Finds listening TCP sockets on Linux by reading the kernel's TCP tables and matching socket
 * inodes against each process's open descriptors. listenRows fills one map from inode to address
 * and port out of /proc/net/tcp and tcp6. ListeningSockets then walks /proc in ascending pid
 * order, reads each fd link, and emits one entry for every "socket:[inode]" found in the map,
 * named by the escaped /proc/<pid>/comm. ListerEscape renders ASCII byte by byte and decodes
 * longer UTF-8 sequences, testing printability in a C.UTF-8 locale. EphemeralPorts reads the two
 * numbers of the port-range file.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <netinet/in.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "lib/base/fd.h"
#include "lib/base/utf8.h"
#include "platform/listeners.h"

namespace vel::platform {

namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the "st" column

// Reads the whole file in 64 KiB pieces until read returns 0, retrying reads interrupted by a
// signal. An open failure keeps its errno so callers can test for ENOENT.
Result<std::string> readAll(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::Sys("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::Sys("read " + path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Splits on spaces, tabs and newlines and drops empty fields. Column padding in the kernel tables
// and the trailing newline of the port-range file therefore produce no empty entries.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    auto space = [&](size_t k) { return line[k] == ' ' || line[k] == '\t' || line[k] == '\n'; };
    while (i < line.size() && space(i)) ++i;
    size_t j = i;
    while (j < line.size() && !space(j)) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// True only when the whole string is hex digits that fit in 32 bits. An empty string or trailing
// junk fails because ptr must reach the end.
bool hex32(std::string_view s, uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel prints each 32-bit word of the
// address in host byte order.
bool parseAddress(std::string_view text, bool v6, std::string& ip, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = text.substr(0, colon), p = text.substr(colon + 1);
  uint32_t pv = 0;
  // A port of "1F90" gives 8080; anything above 0xFFFF is rejected.
  if (!hex32(p, pv) || pv > 0xFFFF) return false;
  port = static_cast<uint16_t>(pv);
  char buf[INET6_ADDRSTRLEN];
  if (!v6) {
    uint32_t w = 0;
    if (a.size() != 8 || !hex32(a, w)) return false;
    in_addr v4;
    // The kernel printed the word in host byte order, so copying its in-memory bytes restores the
    // network-order address. For example, "0100007F" on a little-endian host gives bytes 7F 00 00
    // 01, which is 127.0.0.1.
    std::memcpy(&v4, &w, 4);
    if (v4.s_addr == INADDR_ANY) {
      ip = "0.0.0.0";
      return true;
    }
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    ip = buf;
    return true;
  }
  if (a.size() != 32) return false;
  in6_addr addr;
  for (int i = 0; i < 4; ++i) {
    uint32_t w = 0;
    if (!hex32(a.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
    // Each of the four 8-digit groups is one host-order word, copied the same way into the next
    // 4-byte slot.
    std::memcpy(&addr.s6_addr[i * 4], &w, 4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&addr)) {
    ip = "0.0.0.0";  // the lister shows "*" for the wildcard of either family
    return true;
  }
  // A mapped address is shown in dotted IPv4 form from its last four bytes, matching what
  // ListeningSocket::address promises.
  if (IN6_IS_ADDR_V4MAPPED(&addr)) {
    ::inet_ntop(AF_INET, &addr.s6_addr[12], buf, sizeof buf);
    ip = buf;
    return true;
  }
  ::inet_ntop(AF_INET6, &addr, buf, sizeof buf);
  ip = buf;
  return true;
}

struct Row {
  std::string ip;
  uint16_t port = 0;
};

// The LISTEN rows of one table by socket inode. A table that does not exist (no IPv6) adds nothing.
Result<void> listenRows(const std::string& path, bool v6, std::map<uint64_t, Row>& rows) {
  auto text = readAll(path);
  if (!text) {
    if (is_errno(text.error(), ENOENT)) return {};
    return fail(text.error());
  }
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // When no newline remains, the last line is consumed whole.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The first line of each table holds the column headings.
    if (header) {
      header = false;
      continue;
    }
    auto f = fields(line);
    // Field 1 is the local address, field 3 the state and field 9 the inode. Short rows and states
    // other than LISTEN are skipped.
    if (f.size() < 10 || f[3] != kListen) continue;
    Row r;
    if (!parseAddress(f[1], v6, r.ip, r.port)) continue;
    uint64_t inode = 0;
    auto res = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (res.ec != std::errc() || inode == 0) continue;
    // Both tables share one map, so a later row with the same inode replaces the earlier one.
    rows[inode] = r;
  }
  return {};
}

// The numeric entries of a directory, ascending.
std::vector<long> numbered(const std::string& dir) {
  std::vector<long> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    long v = 0;
    auto r = std::from_chars(n.data(), n.data() + n.size(), v);
    if (r.ec == std::errc() && r.ptr == n.data() + n.size() && !n.empty()) out.push_back(v);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

locale_t utf8Locale() {
  // Created once on first use. If the locale is unavailable, newlocale returns 0 and every
  // non-ASCII character is then hex-escaped.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string ListerEscape(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto hexByte = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  while (!name.empty()) {
    auto c = static_cast<unsigned char>(name[0]);
    // ASCII is handled one byte at a time: named escapes, DEL as \x7f, other control bytes in
    // caret form (0x01 becomes "^A"), and everything else copied.
    if (c < 0x80) {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\\':
          out += "\\\\";
          break;
        case 0x7f:
          hexByte(c);
          break;
        default:
          if (c < 0x20) {
            out += '^';
            out += static_cast<char>(c + 0x40);
          } else {
            out += static_cast<char>(c);
          }
      }
      name.remove_prefix(1);
      continue;
    }
    // Non-ASCII input is decoded one sequence at a time. A printable character keeps its original
    // bytes; otherwise each of its r.width bytes is written as \xNN.
    utf8::Rune r = utf8::Decode(name);
    locale_t loc = utf8Locale();
    bool printable =
        r.valid && loc != static_cast<locale_t>(0) && ::iswprint_l(static_cast<wint_t>(r.rune), loc);
    if (printable) {
      out.append(name.substr(0, r.width));
    } else {
      for (size_t i = 0; i < r.width; ++i) hexByte(static_cast<unsigned char>(name[i]));
    }
    name.remove_prefix(r.width);
  }
  return out;
}

Result<std::vector<ListeningSocket>> ListeningSockets() {
  std::map<uint64_t, Row> rows;
  if (auto r = listenRows("/proc/net/tcp", false, rows); !r) return fail(r.error());
  if (auto r = listenRows("/proc/net/tcp6", true, rows); !r) return fail(r.error());
  std::vector<ListeningSocket> out;
  // With no listening rows there is nothing to match, so /proc is not walked.
  if (rows.empty()) return out;
  for (long pid : numbered("/proc")) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::vector<const Row*> found;
    for (long fd : numbered(dir + "/fd")) {
      char buf[64];
      std::string link = dir + "/fd/" + std::to_string(fd);
      // A link that cannot be read is skipped, for example another user's descriptor or one whose
      // process has exited. So is a link that fills the 64-byte buffer, since it may be truncated.
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
      std::string_view target(buf, static_cast<size_t>(n));
      if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
      // Strips the 8-byte "socket:[" and the closing "]", so "socket:[12345]" leaves "12345".
      target = target.substr(8, target.size() - 9);
      uint64_t inode = 0;
      auto res = std::from_chars(target.data(), target.data() + target.size(), inode);
      if (res.ec != std::errc()) continue;
      if (auto it = rows.find(inode); it != rows.end()) found.push_back(&it->second);
    }
    // Processes with no listening socket are skipped before their comm is read.
    if (found.empty()) continue;
    auto comm = readAll(dir + "/comm");
    // An unreadable comm gives an empty name rather than failing the whole listing.
    std::string name = comm ? *comm : "";
    if (name.ends_with('\n')) name.pop_back();
    name = ListerEscape(name);
    // Emits one entry per matching descriptor, so a socket shared by several descriptors or
    // processes appears once for each.
    for (const Row* r : found) out.push_back({static_cast<int>(pid), name, r->ip, r->port});
  }
  return out;
}

Result<PortRange> EphemeralPorts() {
  constexpr std::string_view kPath = "/proc/sys/net/ipv4/ip_local_port_range";
  auto text = readAll(std::string(kPath));
  if (!text) return fail(text.error());
  auto f = fields(*text);
  PortRange r;
  auto num = [](std::string_view s, uint32_t& v) {
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
  };
  // The file must hold exactly two decimal numbers, such as "32768\t60999\n".
  if (f.size() != 2 || !num(f[0], r.first) || !num(f[1], r.last)) {
    return fail(Error(std::string(kPath) + ": unexpected contents"));
  }
  return r;
}

}  // namespace vel::platform
