/*
 * Serves one HTTP/1.1 request read from a byte stream. A GET of /v1/models is answered from the
 * services' model lists. A POST to a known model path is checked by modelRequest, matched to a
 * service by answers (exact names first, then loose), and forwarded to that service on loopback
 * with a fresh Host, Content-Length and Connection: close. The server's answer is relayed with its
 * framing headers rebuilt and, when chunked, re-chunked piece by piece, while a second thread
 * drains the stream so that the stream's end cuts the server off.
 */
#include "daemon/ssh/models.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <thread>

#include "lib/base/text.h"
#include "lib/json/json.h"

namespace vel::daemon {

namespace {

const std::string kNotFound = "Not found.";
const std::string kTooLarge = "A request can be at most 32 MiB.";
const std::string kNeedModel = "Send a JSON object with one \"model\", a string.";
const std::string kUnreachable = "The model\u2019s server can\u2019t be reached.";
const std::string kNoAnswer = "The model\u2019s server gave no answer.";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request target's path, percent-decoded; nullopt when the escapes are malformed.
std::optional<std::string> requestPath(std::string_view target) {
  // The query is dropped before decoding, so an escaped '?' (%3F) stays in the path.
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    // A '%' needs two more characters: "a%2" fails, while "%2F" decodes to '/', letting
    // "/v1/chat%2Fcompletions" match.
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimLatest(std::string_view s) {
  constexpr std::string_view kLatest = ":latest";
  // Only one trailing ":latest" is removed: "x:latest:latest" becomes "x:latest".
  if (s.size() >= kLatest.size() && s.substr(s.size() - kLatest.size()) == kLatest) {
    s.remove_suffix(kLatest.size());
  }
  return s;
}

// The IP address part of "ip:port", "[ip]:port" or a bare address.
std::string addrHost(std::string_view addr) {
  // The bracketed form yields what lies between the brackets: "[::]:1234" gives "::".
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return std::string(addr.substr(1, close == std::string_view::npos ? addr.size() - 1 : close - 1));
  }
  in6_addr v6;
  // A bare IPv6 address is returned whole, since its last colon is not a port separator.
  if (::inet_pton(AF_INET6, std::string(addr).c_str(), &v6) == 1) return std::string(addr);
  size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

bool skipped(std::string_view name) {
  // These request headers are never forwarded; ServeModels writes its own Host, Content-Length and
  // Connection.
  for (std::string_view h :
       {"Host", "Origin", "Referer", "Expect", "Connection", "Content-Length", "Transfer-Encoding"}) {
    if (json::EqualFold(name, h)) return true;
  }
  return false;
}

std::string hex(size_t n) {
  char buf[32];
  // Lower-case hex without prefix, as chunk size lines need: 26 gives "1a".
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

std::string modelsAnswer(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + net::StatusText(status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string modelsError(std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").begin_object().key("message").value(message).end_object().end_object();
  return w.finish().value_or("{}");
}

ModelRequest modelRequest(const net::RequestHead& head,
                          const std::function<Result<size_t>(char*, size_t)>& readBody) {
  ModelRequest r;
  auto path = requestPath(head.target);
  bool known =
      path && std::find(std::begin(kModelPaths), std::end(kModelPaths), *path) != std::end(kModelPaths);
  // Only a POST to one of kModelPaths, after decoding, goes on; anything else, including an
  // undecodable path, is a 404.
  if (head.method != "POST" || !known) {
    r.status = 404;
    r.message = kNotFound;
    return r;
  }
  char buf[16384];
  // Reading stops once the body passes the limit by one byte or the source ends, so 33554432 bytes
  // pass and 33554433 is caught without reading more.
  while (r.body.size() <= kModelsBodyLimit) {
    size_t want = std::min(sizeof buf, kModelsBodyLimit + 1 - r.body.size());
    auto n = readBody(buf, want);
    // A failed read leaves status 0 and marks the request unreadable; ServeModels then sends
    // nothing.
    if (!n) {
      r.unreadable = true;
      return r;
    }
    if (*n == 0) break;
    r.body.append(buf, *n);
  }
  if (r.body.size() > kModelsBodyLimit) {
    r.status = 413;
    r.message = kTooLarge;
    return r;
  }
  // The whole body is one document: as long as the body limit allows, with any number of values.
  json::ParseOptions po;
  po.max_size = kModelsBodyLimit;
  po.max_values = SIZE_MAX;
  auto doc = json::Parse(r.body, po);
  const json::Value* model = nullptr;
  int count = 0;
  // Only top-level members named exactly "model" count; a duplicate key makes count 2.
  if (doc && doc->is_object()) {
    for (const auto& m : doc->members()) {
      if (m.name != "model") continue;
      ++count;
      model = &m.value;
    }
  }
  // count == 1 guarantees model is set before it is dereferenced.
  if (count != 1 || !model->is_string()) {
    r.status = 400;
    r.message = kNeedModel;
    return r;
  }
  r.name = model->str();
  // The offsets span the raw quoted text, escapes included, so a caller can splice another JSON
  // string in its place.
  r.start = model->begin_offset();
  r.end = model->end_offset();
  return r;
}

bool answers(std::string_view served, std::string_view requested, bool loose) {
  if (served == requested) return true;
  if (!loose) return false;
  return trimLatest(lower(served)) == trimLatest(lower(requested));
}

void ServeModels(ByteStream& ch, const std::vector<Service>& services,
                 const std::function<void(int)>& reached, Duration dialTimeout) {
  // Closes ch on every return path, after the locals declared below have been destroyed.
  struct closeAtEnd {
    ByteStream& s;
    ~closeAtEnd() { s.close(); }
  } closer{ch};
  size_t taken = 0;
  net::MessageReader in(
      [&](char* b, size_t n) -> Result<size_t> {
        // Past 34603008 bytes taken (head, framing and body), reads report end of stream rather
        // than failing.
        if (taken >= kModelsReadLimit) return size_t{0};
        auto k = ch.read(b, std::min(n, kModelsReadLimit - taken));
        if (k) taken += *k;
        return k;
      },
      4096);
  auto head = in.ReadRequestHead();
  if (!head) return;

  auto answer = [&](int status, std::string_view json) { (void)ch.write(modelsAnswer(status, json)); };
  auto path = requestPath(head->target);
  if (head->method == "GET" && path && *path == "/v1/models") {
    json::Writer w;
    w.begin_object().key("data").begin_array();
    for (const auto& s : services) {
      if (!s.Models) continue;
      for (const auto& m : *s.Models) {
        w.begin_object();
        w.key("chat").value(m.Chat);
        w.key("id").value(m.ID);
        w.key("object").value("model");
        w.key("owned_by").value(s.Name);
        w.end_object();
      }
    }
    w.end_array().key("object").value("list").end_object();
    answer(200, w.finish().value_or("{}"));
    return;
  }

  // The body comes through the head's reader, which undoes the request's own framing, chunked
  // included.
  ModelRequest mr = modelRequest(*head, [&](char* b, size_t n) { return in.ReadBody(b, n); });
  if (mr.unreadable) return;
  const Service* chosen = nullptr;
  // Every service is tried exactly before any loose match, so an exact id on a later service beats
  // a loose one on an earlier service.
  for (bool loose : {false, true}) {
    for (const auto& s : services) {
      if (!s.Models) continue;
      for (const auto& m : *s.Models) {
        if (answers(m.ID, mr.name, loose)) {
          chosen = &s;
          break;
        }
      }
      if (chosen) break;
    }
    if (chosen) break;
  }
  // A failed check is answered with its own status before a missing model is reported.
  if (mr.status != 0) return answer(mr.status, modelsError(mr.message));
  if (!chosen) return answer(404, modelsError("This machine has no model " + Quote(mr.name) + "."));

  int port = chosen->Port;
  // Only the host of Addr is used, turned into loopback addresses; the port comes from Port.
  auto server = dial(Context::Background(), loopbacks(addrHost(chosen->Addr)), port, dialTimeout);
  if (!server) return answer(502, modelsError(kUnreachable));
  int sfd = server->get();
  reached(port);

  // Whatever else arrives on the channel is dropped; the channel's end stops the server's answer.
  std::thread drain([&ch, sfd] {
    // Reads until end or error, then shuts the server socket so a blocked read of the server's
    // answer returns.
    char buf[4096];
    for (;;) {
      auto n = ch.read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    ::shutdown(sfd, SHUT_RDWR);
  });
  // Declared after drain so it is destroyed first: shutting the socket and closing ch unblock both
  // threads, and drain is joined before its std::thread is destroyed.
  struct joinAtEnd {
    ByteStream& ch;
    std::thread& t;
    int fd;
    ~joinAtEnd() {
      ::shutdown(fd, SHUT_RDWR);
      ch.close();
      t.join();
    }
  } joiner{ch, drain, sfd};

  std::string req = head->method + " " + head->target + " HTTP/1.1\r\n";
  req += "Host: localhost:" + std::to_string(port) + "\r\n";
  for (const auto& h : head->headers) {
    if (skipped(h.name)) continue;
    req += h.name + ": " + h.value + "\r\n";
  }
  // The body goes out length-framed whatever the client used: two 16-byte chunks become
  // Content-Length: 32.
  req += "Content-Length: " + std::to_string(mr.body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += mr.body;
  if (!sendAll(sfd, req)) return;

  net::MessageReader resp(
      [sfd](char* b, size_t n) -> Result<size_t> {
        for (;;) {
          ssize_t k = ::recv(sfd, b, n, 0);
          if (k >= 0) return static_cast<size_t>(k);
          if (errno == EINTR) continue;
          return fail(Error::Sys("read", errno));
        }
      },
      4096);
  auto rh = resp.ReadResponseHead();
  if (!rh) return answer(502, modelsError(kNoAnswer));
  // Version 10 stays HTTP/1.0; any other is written as HTTP/1.1.
  std::string out = "HTTP/1." + std::to_string(rh->version == 10 ? 0 : 1) + " " + std::to_string(rh->status) +
                    (rh->reason.empty() ? "" : " " + rh->reason) + "\r\n";
  for (const auto& h : rh->headers) {
    // The server's framing and connection headers are dropped and rebuilt from the parsed head,
    // since the body is re-framed below.
    if (json::EqualFold(h.name, "Connection") || json::EqualFold(h.name, "Content-Length") ||
        json::EqualFold(h.name, "Transfer-Encoding")) {
      continue;
    }
    out += h.name + ": " + h.value + "\r\n";
  }
  if (rh->chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (rh->contentLength) {
    out += "Content-Length: " + std::to_string(*rh->contentLength) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!ch.write(out)) return;
  char buf[16384];
  for (;;) {
    // ReadBody hands out decoded bytes, so chunked input arrives unframed and is framed again
    // here.
    auto n = resp.ReadBody(buf, sizeof buf);
    if (!n) return;
    if (*n == 0) break;
    std::string_view piece(buf, *n);
    if (rh->chunked) {
      // One channel write (one SSH packet) per piece: size line, data and line end together.
      std::string framed = hex(*n) + "\r\n";
      framed.append(piece);
      framed += "\r\n";
      if (!ch.write(framed)) return;
    } else if (!ch.write(piece)) {
      return;
    }
  }
  // The closing zero chunk is written only after the body was read to its end.
  if (rh->chunked) (void)ch.write("0\r\n\r\n");
}

}  // namespace vel::daemon
