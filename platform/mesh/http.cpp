/*
 * Implements a one-shot HTTP/1.1 client over non-blocking sockets, where every wait goes through
 * the context's poll. HttpDo parses the URL, refuses anything but http, and connects to the first
 * resolved address that accepts. It then writes the whole request and reads until the peer closes.
 * The bytes go to ParseHttpResponse, which splits head from body and decodes the body by chunked
 * encoding, Content-Length, or end of stream, all within the size limit.
 */
#include "platform/mesh/http.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/base/fd.h"

namespace vel::loopmesh {
namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Result<Fd> Connect(const Context& ctx, const HttpURL& u) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  // The port is always numeric, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (rc != 0) return fail("loopmesh: resolve " + u.host + ": " + ::gai_strerror(rc));
  Error last("loopmesh: no address for " + u.host);
  // Resolved addresses are tried in order, and the last failure is reported if none connects. Each
  // failed socket is closed by its Fd going out of scope.
  for (auto* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = Error::Sys("loopmesh: socket", errno);
      continue;
    }
    // A non-blocking connect normally returns EINPROGRESS; only other errors mean this address
    // failed at once.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error::Sys("loopmesh: connect " + u.host + ":" + u.port, errno);
      continue;
    }
    // Writability marks the connect as finished. A poll failure from the context ends the whole
    // attempt rather than moving on to the next address.
    auto p = ctx.poll(fd.get(), POLLOUT);
    if (!p) {
      ::freeaddrinfo(res);
      return fail(p.error());
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = Error::Sys("loopmesh: connect " + u.host + ":" + u.port, err);
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return fail(last);
}

}  // namespace

Result<HttpURL> ParseHttpURL(std::string_view url) {
  HttpURL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("loopmesh: not an absolute URL");
  u.scheme = Lower(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return fail("loopmesh: unsupported URL scheme " + u.scheme);
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  // User information is refused outright rather than parsed.
  if (authority.find('@') != std::string_view::npos) return fail("loopmesh: URL carries user information");
  // A bracketed host is stored without brackets, and only ":port" or nothing may follow the ']'.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("loopmesh: malformed URL host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) u.port = std::string(after.substr(1));
    else if (!after.empty()) return fail("loopmesh: malformed URL host");
  } else {
    // Without brackets, the last colon splits host from port; with no colon, the whole authority
    // is the host.
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return fail("loopmesh: URL has no host");
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  unsigned port = 0;
  auto [p, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), port);
  if (ec != std::errc() || p != u.port.data() + u.port.size() || port == 0 || port > 65535) {
    return fail("loopmesh: malformed URL port");
  }
  u.path = path.empty() ? "/" : std::string(path);
  if (u.path.front() == '?') u.path = "/" + u.path;
  return u;
}

Result<HttpResponse> ParseHttpResponse(std::string_view raw, size_t limit) {
  // Without the blank line that ends the head, the reply counts as truncated.
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return fail("loopmesh: truncated HTTP reply");
  std::string_view head = raw.substr(0, head_end);
  std::string_view body = raw.substr(head_end + 4);
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // The status line needs at least 12 characters, a space at index 8 and three digits at 9 to 11.
  // For example, "HTTP/1.1 200 OK" gives status 200.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return fail("loopmesh: malformed HTTP status line");
  }
  HttpResponse r;
  auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, r.status);
  if (ec != std::errc() || p != status_line.data() + 12 || r.status < 100) {
    return fail("loopmesh: malformed HTTP status line");
  }
  bool chunked = false;
  std::optional<size_t> length;
  // A head holding only the status line has no header lines to read.
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("loopmesh: malformed HTTP header");
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    // Header names compare case-insensitively. A repeated Content-Length keeps the last value, and
    // chunked encoding takes precedence over it below.
    if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") {
      size_t n = 0;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec2 != std::errc() || q != value.data() + value.size()) return fail("loopmesh: malformed Content-Length");
      length = n;
    }
  }
  // Each chunk is a hex size line (anything after ';' dropped), then the data and a CRLF. A zero
  // size ends the body, and any trailers are ignored. For example, "5\r\nhello\r\n0\r\n\r\n" gives
  // "hello".
  if (chunked) {
    std::string out;
    for (;;) {
      auto e = body.find("\r\n");
      if (e == std::string_view::npos) return fail("loopmesh: truncated chunked HTTP reply");
      std::string_view size_text = body.substr(0, e);
      if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
      size_t n = 0;
      auto [q, ec2] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
      if (ec2 != std::errc() || q == size_text.data()) return fail("loopmesh: malformed chunk size");
      body = body.substr(e + 2);
      if (n == 0) break;
      // Comparing n against limit first keeps out.size() + n from overflowing when a chunk size is
      // huge.
      if (n > limit || out.size() + n > limit) return fail("loopmesh: HTTP reply too large");
      if (body.size() < n + 2) return fail("loopmesh: truncated chunked HTTP reply");
      out.append(body.substr(0, n));
      body = body.substr(n + 2);
    }
    r.body = std::move(out);
  } else if (length) {
    if (*length > limit) return fail("loopmesh: HTTP reply too large");
    if (body.size() < *length) return fail("loopmesh: truncated HTTP reply");
    r.body = std::string(body.substr(0, *length));
  } else {
    if (body.size() > limit) return fail("loopmesh: HTTP reply too large");
    r.body = std::string(body);
  }
  return r;
}

Result<HttpResponse> HttpDo(const Context& ctx, std::string_view method, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                            size_t limit) {
  auto u = ParseHttpURL(url);
  if (!u) return fail(u.error());
  if (u->scheme != "http") return fail("loopmesh: the control URL must use plain http on this build");
  auto fd = Connect(ctx, *u);
  if (!fd) return fail(fd.error());
  // A host containing ':' is an IPv6 literal, so it is bracketed again for the Host header.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  std::string req = std::string(method) + " " + u->path + " HTTP/1.1\r\nHost: " + host + ":" + u->port +
                    "\r\nConnection: close\r\nAccept: application/json\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST always carries Content-Length, even with an empty body ("Content-Length: 0").
  if (!body.empty() || method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd->get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    // When the socket buffer is full, waits for writability through the context, so the context
    // also bounds the send.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      auto p = ctx.poll(fd->get(), POLLOUT);
      if (!p) return fail(p.error());
      continue;
    }
    return fail(Error::Sys("loopmesh: send to " + u->host, errno));
  }
  std::string raw;
  // Allows 16384 bytes of head beyond the body limit. With limit 65536, reading stops once more
  // than 81920 bytes arrive, before any parsing, so an endless reply cannot grow memory without
  // bound.
  const size_t cap = limit + 16384;  // room for the head
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, size_t(n));
      if (raw.size() > cap) return fail("loopmesh: HTTP reply too large");
      continue;
    }
    // The peer closing its side marks the end of the reply, as the Connection: close request
    // implies.
    if (n == 0) break;
    if (errno == EAGAIN || errno == EINTR) {
      auto p = ctx.poll(fd->get(), POLLIN);
      if (!p) return fail(p.error());
      continue;
    }
    return fail(Error::Sys("loopmesh: receive from " + u->host, errno));
  }
  return ParseHttpResponse(raw, limit);
}

}  // namespace vel::loopmesh
