// Socket owners on Linux. The first way is one exact sock_diag request for the four-tuple (the kernel answers
// from its socket hash, whatever the number of sockets); the second, for kernels or sandboxes without
// sock_diag, reads the tables under /proc/net.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/fd.h"
#include "platform/sockowner.h"

namespace vel::platform {

namespace {

// An address as the lookups compare it: the family, the 16 bytes of an IPv6 address (an IPv4 address in the
// first 4), and the port in host order.
struct Endpoint {
  int family = 0;
  unsigned char addr[16] = {};
  uint16_t port = 0;
};

std::optional<Endpoint> EndpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  e.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(e.addr, &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr, &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

Result<std::pair<Endpoint, Endpoint>> Pair(const sockaddr_storage& local, const sockaddr_storage& remote) {
  auto l = EndpointOf(local), r = EndpointOf(remote);
  if (!l || !r || l->family != r->family) return fail(Error::Sys("socket owner", EAFNOSUPPORT));
  return std::pair{*l, *r};
}

// An IPv4 endpoint as an IPv6 socket connected to it sees it: ::ffff:a.b.c.d.
Endpoint Mapped(const Endpoint& e) {
  Endpoint m;
  m.family = AF_INET6;
  m.addr[10] = m.addr[11] = 0xff;
  std::memcpy(m.addr + 12, e.addr, 4);
  m.port = e.port;
  return m;
}

// States whose socket has a living owner: a listener is no connection's end, and a socket in TIME-WAIT (or a
// request not yet accepted) belongs to no one.
// The kernel's TCP states (include/net/tcp_states.h, which no exported header holds), as sock_diag and the
// tables give them.
enum : int { kTimeWait = 6, kClose = 7, kListen = 10, kNewSynRecv = 12 };

bool Owned(int state) {
  return state != kListen && state != kTimeWait && state != kNewSynRecv && state != kClose;
}

}  // namespace

Result<uid_t> SocketOwnerByDiag(const sockaddr_storage& local, const sockaddr_storage& remote) {
  auto p = Pair(local, remote);
  if (!p) return fail(p.error());
  const auto& [l, r] = *p;
  Fd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s) return fail(Error::Sys("sock_diag: socket", errno));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } q{};
  q.nlh.nlmsg_len = sizeof q;
  q.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.nlh.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  q.nlh.nlmsg_seq = 1;
  q.req.sdiag_family = uint8_t(l.family);
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  q.req.id.idiag_sport = htons(l.port);
  q.req.id.idiag_dport = htons(r.port);
  std::memcpy(q.req.id.idiag_src, l.addr, l.family == AF_INET ? 4 : 16);
  std::memcpy(q.req.id.idiag_dst, r.addr, r.family == AF_INET ? 4 : 16);
  q.req.id.idiag_cookie[0] = q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(Error::Sys("sock_diag: send", errno));

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(s.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error::Sys("sock_diag: receive", errno));
  int left = int(n);
  // NLMSG_OK spelled out: the macro compares the header's unsigned length with the signed count.
  auto fits = [&](const nlmsghdr* h) {
    return left >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) && int64_t(h->nlmsg_len) <= left;
  };
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); fits(h); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != q.nlh.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return fail(Error::Sys("sock_diag", e ? e : EPROTO));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel's lookup falls back to a listener on the address; only the exact socket answers. An IPv6
    // socket that made an IPv4 connection is described with its mapped addresses.
    Endpoint el = l, er = r;
    if (m->idiag_family == AF_INET6 && l.family == AF_INET) {
      el = Mapped(l);
      er = Mapped(r);
    }
    size_t len = el.family == AF_INET ? 4 : 16;
    if (m->idiag_family != el.family || ntohs(m->id.idiag_sport) != el.port ||
        ntohs(m->id.idiag_dport) != er.port || std::memcmp(m->id.idiag_src, el.addr, len) != 0 ||
        std::memcmp(m->id.idiag_dst, er.addr, len) != 0 || !Owned(m->idiag_state)) {
      return fail(Error::Sys("sock_diag", ENOENT));
    }
    return uid_t(m->idiag_uid);
  }
  return fail(Error::Sys("sock_diag: reply", EPROTO));
}

namespace {

// One address column of /proc/net/tcp or tcp6: the address as the kernel's 32-bit words printed in host
// order, a colon, the port in hexadecimal.
bool ParseColumn(std::string_view text, bool six, unsigned char addr[16], uint16_t& port) {
  size_t hexlen = six ? 32 : 8;
  if (text.size() != hexlen + 5 || text[hexlen] != ':') return false;
  auto hex = [](std::string_view s, uint32_t& v) {
    v = 0;
    for (char c : s) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                     : -1;
      if (d < 0) return false;
      v = v << 4 | uint32_t(d);
    }
    return true;
  };
  for (size_t w = 0; w < hexlen / 8; ++w) {
    uint32_t v;
    if (!hex(text.substr(w * 8, 8), v)) return false;
    std::memcpy(addr + w * 4, &v, 4);  // the word as it lies in memory
  }
  uint32_t p;
  if (!hex(text.substr(hexlen + 1), p) || p > 0xffff) return false;
  port = uint16_t(p);
  return true;
}

enum class Found { kNo, kYes, kUnowned };

// Calls `row` with the local and remote endpoint, the state and the owner of each socket in one table, until
// it answers false.
Result<void> ForEachRow(const char* path, bool six,
                        const std::function<bool(const Endpoint&, const Endpoint&, unsigned, uid_t)>& row) {
  FILE* f = std::fopen(path, "re");
  if (!f) return fail(Error::Sys(std::string("open ") + path, errno));
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    char local[64], rem[64];
    unsigned state = 0;
    unsigned long owner = 0;
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu", local, rem, &state, &owner) != 4) continue;
    Endpoint a, b;
    a.family = b.family = six ? AF_INET6 : AF_INET;
    if (!ParseColumn(local, six, a.addr, a.port) || !ParseColumn(rem, six, b.addr, b.port)) continue;
    if (!row(a, b, state, uid_t(owner))) break;
  }
  std::fclose(f);
  return {};
}

// Looks for the socket in one table; its owner goes to `uid`.
Result<Found> Scan(const char* path, bool six, const Endpoint& l, const Endpoint& r, uid_t& uid) {
  size_t len = six ? 16 : 4;
  Found found = Found::kNo;
  auto read = ForEachRow(path, six, [&](const Endpoint& a, const Endpoint& b, unsigned state, uid_t owner) {
    if (a.port != l.port || b.port != r.port || std::memcmp(a.addr, l.addr, len) != 0 ||
        std::memcmp(b.addr, r.addr, len) != 0) {
      return true;
    }
    if (!Owned(int(state))) {
      found = Found::kUnowned;
      return true;
    }
    uid = owner;
    found = Found::kYes;
    return false;
  });
  if (!read) return fail(read.error());
  return found;
}

// A four-tuple as a map key: the two addresses (16 bytes each) and ports.
std::string Key(const Endpoint& l, const Endpoint& r) {
  std::string k(36, '\0');
  std::memcpy(k.data(), l.addr, 16);
  std::memcpy(k.data() + 16, &l.port, 2);
  std::memcpy(k.data() + 18, r.addr, 16);
  std::memcpy(k.data() + 34, &r.port, 2);
  return k;
}

// SocketOwnerByProc for many four-tuples at once: each table is read once for all of them.
std::vector<Result<uid_t>> SocketOwnersByProc(const std::vector<std::pair<Endpoint, Endpoint>>& pairs) {
  struct Look {
    Found found = Found::kNo;
    uid_t uid = 0;
    std::optional<Error> error;
  };
  std::vector<Look> looks(pairs.size());
  // Reads one table for the four-tuples `want` gives (none: the table is not read).
  auto read = [&](bool six, const std::function<std::optional<std::pair<Endpoint, Endpoint>>(size_t)>& want) {
    std::unordered_map<std::string, std::vector<size_t>> wanted;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (auto p = want(i)) wanted[Key(p->first, p->second)].push_back(i);
    }
    if (wanted.empty()) return;
    auto got = ForEachRow(six ? "/proc/net/tcp6" : "/proc/net/tcp", six,
                          [&](const Endpoint& a, const Endpoint& b, unsigned state, uid_t owner) {
                            auto it = wanted.find(Key(a, b));
                            if (it == wanted.end()) return true;
                            for (size_t i : it->second) {
                              Look& l = looks[i];
                              if (l.found == Found::kYes) continue;  // the first owned row answers
                              if (Owned(int(state))) {
                                l.found = Found::kYes;
                                l.uid = owner;
                              } else {
                                l.found = Found::kUnowned;
                              }
                            }
                            return true;
                          });
    if (!got) {
      for (const auto& [key, is] : wanted) {
        for (size_t i : is) looks[i].error = got.error();
      }
    }
  };
  read(false, [&](size_t i) -> std::optional<std::pair<Endpoint, Endpoint>> {
    if (pairs[i].first.family != AF_INET) return std::nullopt;
    return pairs[i];
  });
  // IPv6 sockets, and IPv6 sockets that made an IPv4 connection (to ::ffff:127.0.0.1), listed in tcp6.
  read(true, [&](size_t i) -> std::optional<std::pair<Endpoint, Endpoint>> {
    if (looks[i].error) return std::nullopt;
    if (pairs[i].first.family == AF_INET6) return pairs[i];
    if (looks[i].found != Found::kNo) return std::nullopt;
    return std::pair{Mapped(pairs[i].first), Mapped(pairs[i].second)};
  });
  std::vector<Result<uid_t>> out;
  for (const Look& l : looks) {
    if (l.error) {
      out.push_back(fail(*l.error));
    } else if (l.found != Found::kYes) {
      out.push_back(fail(Error::Sys("/proc/net socket owner", ENOENT)));
    } else {
      out.push_back(l.uid);
    }
  }
  return out;
}

// The pair PeerSocketOwner looks up for `fd`: its peer's address as the local one, its own as the remote one.
Result<std::pair<sockaddr_storage, sockaddr_storage>> PeerPair(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return fail(Error::Sys("getsockname", errno));
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return fail(Error::Sys("getpeername", errno));
  return std::pair{peer, self};
}

}  // namespace

Result<uid_t> SocketOwnerByProc(const sockaddr_storage& local, const sockaddr_storage& remote) {
  auto p = Pair(local, remote);
  if (!p) return fail(p.error());
  const auto& [l, r] = *p;
  uid_t uid = 0;
  Result<Found> got =
      l.family == AF_INET ? Scan("/proc/net/tcp", false, l, r, uid) : Scan("/proc/net/tcp6", true, l, r, uid);
  if (got && *got == Found::kNo && l.family == AF_INET) {
    // An IPv6 socket may have made an IPv4 connection (to ::ffff:127.0.0.1); it is listed in tcp6.
    got = Scan("/proc/net/tcp6", true, Mapped(l), Mapped(r), uid);
  }
  if (!got) return fail(got.error());
  if (*got != Found::kYes) return fail(Error::Sys("/proc/net socket owner", ENOENT));
  return uid;
}

Result<uid_t> SocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  auto got = SocketOwnerByDiag(local, remote);
  // The tables are read only when sock_diag cannot answer at all; its "no such socket" stands.
  if (got || is_errno(got.error(), ENOENT)) return got;
  return SocketOwnerByProc(local, remote);
}

Result<uid_t> PeerSocketOwner(int fd) {
  auto p = PeerPair(fd);
  if (!p) return fail(p.error());
  return SocketOwner(p->first, p->second);
}

std::vector<Result<uid_t>> PeerSocketOwners(std::span<const int> fds) {
  std::vector<Result<uid_t>> out;
  std::vector<size_t> left;  // those sock_diag could not answer, for the tables
  std::vector<std::pair<Endpoint, Endpoint>> pairs;
  for (int fd : fds) {
    auto p = PeerPair(fd);
    if (!p) {
      out.push_back(fail(p.error()));
      continue;
    }
    auto got = SocketOwnerByDiag(p->first, p->second);
    // As SocketOwner: the tables only when sock_diag cannot answer at all; its "no such socket" stands.
    if (got || is_errno(got.error(), ENOENT)) {
      out.push_back(std::move(got));
      continue;
    }
    auto e = Pair(p->first, p->second);
    if (!e) {
      out.push_back(fail(e.error()));
      continue;
    }
    out.push_back(fail(got.error()));
    left.push_back(out.size() - 1);
    pairs.push_back(*e);
  }
  if (!pairs.empty()) {
    auto owners = SocketOwnersByProc(pairs);
    for (size_t i = 0; i < left.size(); ++i) out[left[i]] = std::move(owners[i]);
  }
  return out;
}

std::vector<Result<uid_t>> PeerSocketOwnersByProc(std::span<const int> fds) {
  std::vector<Result<uid_t>> out(fds.size(), fail(Error("no owner")));
  std::vector<size_t> left;
  std::vector<std::pair<Endpoint, Endpoint>> pairs;
  for (size_t i = 0; i < fds.size(); ++i) {
    auto p = PeerPair(fds[i]);
    auto e = p ? Pair(p->first, p->second) : fail(p.error());
    if (!e) {
      out[i] = fail(e.error());
      continue;
    }
    left.push_back(i);
    pairs.push_back(*e);
  }
  auto owners = SocketOwnersByProc(pairs);
  for (size_t i = 0; i < left.size(); ++i) out[left[i]] = std::move(owners[i]);
  return out;
}

}  // namespace vel::platform
