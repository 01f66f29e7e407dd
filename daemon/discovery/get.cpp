// `get`: one small HTTP/1.0 exchange with a loopback server, bounded in time and size.
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "daemon/discovery/discovery.h"
#include "daemon/discovery/loopback.h"
#include "lib/net/message.h"

namespace vel::daemon {

namespace {

// Strips only spaces and tabs, from both ends; used to isolate the media type in a Content-Type
// value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII case-insensitive comparison; a length mismatch is rejected before any character is
// compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const RE2& titlePattern() {
  // Case-insensitive, with "." also matching newlines; the lazy capture takes the first title
  // only, the opening tag may carry attributes, and the closing tag is matched without its ">".
  static const RE2 re("(?is)<title[^>]*>(.*?)</title");
  return re;
}

}  // namespace

// Status outcomes: -2 when the peek wait fails or its one-byte read hits an end or error; 0 when
// the server speaks first or the head cannot be read; -1 when the exchange deadline passes;
// otherwise the HTTP status. A failed dial returns `g` as constructed.
Got get(const Context& ctx, const DiscoveryTimes& t, const std::vector<std::string>& addrs, int port,
        std::string_view path, std::string_view host, bool peek, bool json, std::string_view body) {
  Got g;
  auto conn = dial(ctx, addrs, port, t.connect);
  if (!conn) return g;
  int fd = conn->get();
  // Peek mode waits up to `t.peek` before writing anything, so a server that greets first can be
  // told apart from one that waits for a request.
  if (peek) {
    auto r = ctx.poll(fd, POLLIN, t.peek);
    if (!r) {
      g.status = -2;
      return g;
    }
    if (*r != 0) {
      char b;
      ssize_t n = ::recv(fd, &b, 1, 0);
      g.status = n > 0 ? 0 : -2;  // data first: not HTTP; an end or an error: the read failed
      return g;
    }
  }
  // The exchange budget starts after the peek, so the peek wait is not charged against it.
  TimePoint deadline = Clock::now() + t.exchange;
  std::string req(body.empty() ? "GET" : "POST");
  req += " ";
  req += path;
  req += " HTTP/1.0\r\n";
  if (!host.empty()) req += "Host: " + std::string(host) + "\r\n";
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += json ? "Accept: application/json\r\n" : "Accept: text/html\r\n";
  req += "User-Agent: Velmora\r\n\r\n";
  req += body;
  // A failed write is left to the read, which sees the same end.
  sendAll(fd, req);

  bool timedOut = false;
  // `left` caps the bytes read across head and body together; once it reaches zero the reader sees
  // an end of stream, so an oversized response is cut short rather than failed.
  size_t left = json ? kJSONLimit : kHTMLLimit;
  net::MessageReader in(
      [&](char* b, size_t n) -> Result<size_t> {
        if (left == 0) return size_t{0};
        auto wait = deadline - Clock::now();
        // Once the deadline has passed, poll is skipped and the read is treated as a timeout.
        auto r = wait > Duration::zero() ? ctx.poll(fd, POLLIN, wait) : Result<short>(short{0});
        if (!r) return fail(r.error());
        if (*r == 0) {
          timedOut = true;
          return fail(Error::Of(kDeadlineExceeded));
        }
        ssize_t k = ::recv(fd, b, std::min(n, left), 0);
        if (k < 0) return fail(Error::Sys("read", errno));
        left -= static_cast<size_t>(k);
        return static_cast<size_t>(k);
      },
      4096);
  auto head = in.ReadResponseHead();
  if (!head) {
    // `timedOut` separates a deadline (-1) from any other head failure (0).
    g.status = timedOut ? -1 : 0;
    return g;
  }
  g.status = head->status;
  if (!json) {
    g.location = net::HeaderValue(head->headers, "Location");
    std::string type = net::HeaderValue(head->headers, "Content-Type");
    // For example, "Text/HTML; charset=utf-8" is cut at ";" to "Text/HTML ", trimmed to
    // "Text/HTML", and matched case-insensitively.
    std::string_view ct = trim(std::string_view(type).substr(0, type.find(';')));
    g.html = iequals(ct, "text/html");
    // A non-HTML page returns its status and Location without reading the body.
    if (!g.html) return g;
  }
  std::string content;
  char buf[8192];
  for (;;) {
    auto n = in.ReadBody(buf, sizeof buf);
    if (!n) {
      // A timed-out JSON read is reported as -1; any other body failure keeps what was read so
      // far.
      if (json && timedOut) {
        g.status = -1;
        return g;
      }
      break;
    }
    if (*n == 0) break;
    content.append(buf, *n);
  }
  if (json) {
    g.content = std::move(content);
    return g;
  }
  std::string title;
  // When no title matches, `content` stays empty.
  if (RE2::PartialMatch(content, titlePattern(), &title)) g.content = UnescapeHTML(title);
  return g;
}

}  // namespace vel::daemon
