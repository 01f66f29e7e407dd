/*
 * Helpers for reaching servers on the loopback interface. `loopbacks` turns a listening address
 * into the concrete addresses to try, and `dial` tries them in order under one shared deadline.
 * After a connection is made, `sendAll` writes a whole request to it. `ParseURLRef` splits a
 * reference into parts without decoding escapes. `ResolveURLRef` combines two parsed references
 * through `mergePaths` and `removeDotSegments`, and `here` parses a URL to decide whether it names
 * the loopback server on a given port.
 */
#include "daemon/discovery/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace vel::daemon {

namespace {

// Brackets IPv6 literals, so ("::1", 8080) gives "[::1]:8080"; used only in error text.
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Consumes `in` from the front. For example, "/a/b/../c/./d" appends "/a" and "/b", then "/../"
  // pops "/b", "/c" is appended, "/./" becomes "/", and "/d" is appended, giving "/a/c/d".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Drops "/." and leaves the following "/" in the input.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Pops the last output segment together with its leading slash.
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // An ordinary segment is copied up to the next "/", keeping its own leading slash.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string mergePaths(const URLRef& base, const std::string& ref) {
  // A base with an authority and an empty path resolves against "/".
  if (base.authority && base.path.empty()) return "/" + ref;
  auto slash = base.path.rfind('/');
  // Keeps the base path through its last slash: base "/docs/a.html" with ref "b.html" gives
  // "/docs/b.html"; a base without a slash gives the ref alone.
  return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref;
}

}  // namespace

std::vector<std::string> loopbacks(std::string_view ip) {
  std::string text(ip);
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (v4.s_addr == INADDR_ANY) return {"127.0.0.1", "::1"};
    return {text};
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr mapped;
      std::memcpy(&mapped, &v6.s6_addr[12], 4);
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &mapped, buf, sizeof buf);
      return loopbacks(buf);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return {"::1", "127.0.0.1"};
  }
  return {text};
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure, so the loop cannot spin without making progress.
    if (k <= 0) return false;
    data.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// Each address is tried in turn; connect runs non-blocking so poll can bound it by the time left,
// and `last` keeps the most recent failure.
Result<Fd> dial(const Context& ctx, const std::vector<std::string>& addrs, int port, Duration timeout) {
  TimePoint deadline = Clock::now() + timeout;
  std::optional<Error> last;
  for (const auto& a : addrs) {
    // When this check stops the first address, no attempt was made and the result is "no address".
    if (Clock::now() >= deadline || ctx.done()) break;
    std::string where = "dial tcp " + joinHostPort(a, port);
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, a.c_str(), &s4->sin_addr) == 1) {
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *s4;
    } else if (::inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr) == 1) {
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *s6;
    } else {
      last = Error(where + ": not an IP address");
      continue;
    }
    Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = Error::Sys(where + ": socket", errno);
      continue;
    }
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::Sys(where + ": connect", errno);
      continue;
    }
    if (rc != 0) {
      // The socket becomes writable when the connect finishes; SO_ERROR then tells whether it
      // succeeded.
      auto r = ctx.poll(fd.get(), POLLOUT, deadline - Clock::now());
      if (!r) {
        last = Error::Wrap(where + ": ", r.error());
        continue;
      }
      if (*r == 0) {
        last = Error(where + ": i/o timeout", kDeadlineExceeded);
        continue;
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        last = Error::Sys(where + ": connect", soerr);
        continue;
      }
    }
    // Restores blocking mode for callers' plain reads and writes, and disables Nagle so a small
    // request goes out at once.
    int fl = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  if (!last) return fail("no address");
  return fail(*last);
}

std::string URLRef::String() const {
  std::string out;
  // Absent parts are omitted, while a present empty part keeps its separator, so an empty query
  // still writes "?".
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string URLRef::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

Result<URLRef> ParseURLRef(std::string_view text) {
  // Every byte is checked before splitting: bytes up to 0x20 and 0x7f are rejected, and "%" needs
  // two hex digits after it, so "a%2" fails because i+2 equals the size.
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return fail("invalid character in URL");
    if (c == '%' && (i + 2 >= text.size() || !hexDigit(text[i + 1]) || !hexDigit(text[i + 2]))) {
      return fail("invalid URL escape");
    }
  }
  URLRef u;
  std::string_view rest = text;
  // The fragment is split off before the query, so a "?" after "#" stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":" before any "/".
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  // A colon counts as a scheme separator only if it comes before any "/": "a/b:c" has no scheme,
  // while "1x:y" fails.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view s = rest.substr(0, colon);
    bool ok = !s.empty() && std::isalpha(static_cast<unsigned char>(s[0]));
    for (char c : s) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (!ok) return fail("missing protocol scheme or colon in first path segment");
    u.scheme = lower(s);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information is skipped for the port check only; the authority is stored whole.
    std::string_view hostport =
        auth.substr(auth.rfind('@') == std::string_view::npos ? 0 : auth.rfind('@') + 1);
    size_t close = hostport.rfind(']');
    size_t pc = hostport.rfind(':');
    // A port is the text after the last ":" only if that colon follows any "]", so "[::1]" is not
    // read as having a port; an empty port passes.
    if (pc != std::string_view::npos && (close == std::string_view::npos || pc > close)) {
      for (char c : hostport.substr(pc + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port in URL");
      }
    }
    if (!hostport.empty() && hostport[0] == '[' && close == std::string_view::npos) {
      return fail("missing ']' in host");
    }
    u.authority = std::string(auth);
  }
  u.path = std::string(rest);
  return u;
}

// A ref with a scheme stands alone; one with an authority takes only the base scheme. An empty
// path keeps the base path and takes the ref query, falling back to the base query; otherwise the
// path is absolute or merged.
URLRef ResolveURLRef(const URLRef& base, const URLRef& ref) {
  URLRef t;
  if (ref.scheme) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  if (ref.authority) {
    t = ref;
    t.scheme = base.scheme;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.authority = base.authority;
  t.fragment = ref.fragment;
  if (ref.path.empty()) {
    t.path = base.path;
    t.query = ref.query ? ref.query : base.query;
    return t;
  }
  t.path = removeDotSegments(ref.path[0] == '/' ? ref.path : mergePaths(base, ref.path));
  t.query = ref.query;
  return t;
}

bool here(std::string_view url, std::string_view port) {
  auto u = ParseURLRef(url);
  if (!u) return false;
  if (!u->scheme && !u->authority) return true;
  if (u->scheme != "http" || !u->authority) return false;
  if (u->authority->find('@') != std::string::npos) return false;
  std::string a = lower(*u->authority);
  for (std::string h : {"localhost", "127.0.0.1", "[::1]"}) {
    if (a == h + ":" + std::string(port)) return true;
    if (a == h && port == "80") return true;
  }
  return false;
}

}  // namespace vel::daemon
