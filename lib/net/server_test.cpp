/*
 * Exercises the HTTP/1.1 server end to end over real loopback sockets: each test starts a Server
 * through `Running`, or by hand when it needs several listeners or its own context, and then talks
 * raw bytes to it through small socket helpers (Dial, SendAll, ReadToEOF, ReadN, ReadReply,
 * Exchange). Tests check request framing and its refusals, reply framing, time-outs, connection
 * caps and per-source shares, admission checks, contexts, upgrades and shutdown. A second group
 * drives the same `Routes` handler with curl and a Python script, over plain TCP and over TLS,
 * using a certificate that openssl generates per test. The last tests pin `loops` to run the
 * event-loop mode directly: handlers that call MayBlock, silent connections, and a stress mix of
 * early endings. Every helper read is bounded by the 10 s receive time-out that Dial sets, so a
 * server that stops answering fails a test instead of hanging it.
 */
#include "lib/net/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// VEL_TEST_SERVER_LOOPS=n runs every test's servers on n event loops (ctest runs the suite both ways).
ServerOptions Looped(ServerOptions o) {
  // An unset variable leaves the options' own `loops`. A value strtoul cannot parse gives 0, which
  // the other tests treat as the mode without loops (see RefusalsAreDecidedOnTheAcceptingThread).
  if (const char* n = std::getenv("VEL_TEST_SERVER_LOOPS")) o.loops = std::strtoul(n, nullptr, 10);
  return o;
}

// A server on one listener, served on a thread of the test until the object goes.
class Running {
 public:
  // Port 0 in the default address lets the system choose a free port, which the tests read back
  // through port(). The listener is opened before the serving thread starts, so a client may dial
  // as soon as the constructor returns.
  explicit Running(Handler h, ServerOptions o = {}, const std::string& address = "127.0.0.1:0")
      : srv_(std::move(h), Looped(std::move(o))) {
    auto l = Listen(address);
    EXPECT_TRUE(l) << l.error().message();
    l_ = std::move(*l);
    // `served_` is written only by this thread and is only readable safely after the join in the
    // destructor.
    t_ = std::thread([this] { served_ = srv_.Serve(Context::Background(), *l_); });
  }
  // Close must come before join: Serve returns only once the server is closed, so joining first
  // would wait forever.
  ~Running() {
    srv_.Close();
    t_.join();
  }
  uint16_t port() const { return l_->port(); }
  Server& server() { return srv_; }
  Listener& listener() { return *l_; }
  std::thread::id serving_thread() const { return t_.get_id(); }
  std::string url(bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }

 private:
  // Declared first, so the server exists before the constructor body calls Listen and starts
  // serving on it.
  Server srv_;
  std::unique_ptr<Listener> l_;
  std::thread t_;
  // The result of Serve, set when the serving thread returns.
  Result<void> served_;
};

Fd Dial(uint16_t port, const char* ip = "127.0.0.1") {
  bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Every later recv on this socket gives up after 10 s, which is what lets ReadToEOF tell a
  // stalled server from a closed one.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) fd.reset();
  return fd;
}

// send may take only part of the data, so the loop advances past what was sent. MSG_NOSIGNAL turns
// a write to a closed peer into an error instead of a SIGPIPE that would kill the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

struct Received {
  std::string text;
  bool eof = false;  // the server closed (rather than the 10 s receive time-out passing)
};

// Collects bytes until recv returns 0 or fails. `eof` is false only when the loop ended some other
// way, mainly through the receive time-out that Dial sets.
Received ReadToEOF(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.text.append(buf, size_t(n));
      continue;
    }
    // Closing a socket that still holds unread input makes the kernel send a reset instead of a
    // normal close. A server that refuses a request it has not fully read therefore often shows as
    // ECONNRESET, and that counts as the end too.
    r.eof = n == 0 || errno == ECONNRESET;
    return r;
  }
}

// Reads until `text` holds `want` bytes or more (or the stream ends).
std::string ReadN(int fd, size_t want) {
  std::string text;
  char buf[65536];
  while (text.size() < want) {
    // Asks for no more than is still wanted, so the bytes after the wanted ones (the next reply,
    // or an upgraded stream) stay in the socket for the next read.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - text.size()), 0);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

// Reads one reply whose body has a Content-Length.
std::string ReadReply(int fd) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) text += c;
  auto at = text.find("Content-Length: ");
  if (at == std::string::npos) return text;
  // 16 is the length of "Content-Length: ". stoul stops at the CR, so "Content-Length: 5\r\n"
  // reads 5 more bytes. A reply without that header is returned as its head alone.
  return text + ReadN(fd, std::stoul(text.substr(at + 16)));
}

// One connection, one write, then everything until the server closes. It is for requests the
// server is expected to end: a close, a refusal or a time-out.
Received Exchange(uint16_t port, std::string_view bytes, const char* ip = "127.0.0.1") {
  Fd fd = Dial(port, ip);
  EXPECT_TRUE(fd);
  EXPECT_TRUE(SendAll(fd.get(), bytes));
  return ReadToEOF(fd.get());
}

// Each search starts one byte after the last match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Setting Content-Length before the first write makes the reply sized rather than chunked (see
// ReplyFraming).
void Reply(ResponseWriter& w, std::string_view body) {
  w.headers().push_back({"Content-Length", std::to_string(body.size())});
  (void)w.Write(body);
}

// A request head of exactly `size` bytes (padded with one header), ending the connection after its reply.
std::string HeadOfSize(size_t size) {
  std::string start = "GET /pad HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  // Size must be at least 58, the length of `start` plus `end`. HeadOfSize(65536) pads the X-Pad
  // value with 65478 bytes.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// Each bad head is followed on the same connection by a valid request. The refusal must therefore
// come with Connection: close, answer nothing after it and never reach the handler.
TEST(Server, FramingRefusalsCloseWithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    ++calls;
    (void)r.ReadAll(1 << 20);
    Reply(w, "handled");
  });
  // A status of -1 marks a fault that sits in the body, which the server finds only when the
  // handler reads it.
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"length and gzip",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"two equal lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\nhello", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"hex length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\nhello", 400},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", 400},
      {"length too large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       400},
      {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked twice in a list",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"two chunked fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"gzip field then chunked field",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked with a parameter",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n", 400},
      {"folded with a space", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
      {"folded host", "GET / HTTP/1.1\r\nHost:\r\n a\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"two hosts in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: a\r\n\r\n", 400},
      {"bad version", "GET / HTTX/1.1\r\nHost: a\r\n\r\n", 400},
      {"control byte in a value",
       std::string("GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x01"
                   "c\r\n\r\n"),
       400},
      {"nul in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\0c\r\n\r\n"s, 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", -1},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, 'x'),
       400},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 400},
      {"head one byte too long", HeadOfSize(65537), 431},
      {"head far too long", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n",
       431},
      {"request line too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& c : cases) {
    // A fresh connection per case, so one refusal cannot affect the next case.
    auto got = Exchange(s.port(), c.head + next);
    EXPECT_TRUE(got.eof) << c.name;
    // The handler did run for a body fault, so its call is cleared before later cases check that
    // no call happened.
    if (c.status < 0) {
      // A malformed body is found by the handler's read: the handler runs, the connection ends.
      EXPECT_EQ(Count(got.text, "HTTP/1.1 "), 1u) << c.name << ": " << got.text;
      calls = 0;
      continue;
    }
    // The first 12 bytes are the status line up to the code, e.g. "HTTP/1.1 400".
    EXPECT_EQ(got.text.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << got.text;
    // Counting status lines proves that the pipelined `next` request was never answered after the
    // refusal.
    EXPECT_EQ(Count(got.text, "HTTP/1.1 "), 1u) << c.name << ": the pipelined request was answered";
    EXPECT_NE(got.text.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(calls.load(), 0) << c.name;
  }
}

// Edge cases the parser must still accept. The handler echoes method, target and body, so each
// expected reply body shows exactly what the server parsed.
TEST(Server, StrictFramingStillTakesWhatIsValid) {
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    auto body = r.ReadAll(1 << 20);
    Reply(w, r.method + " " + r.target + " " + (body ? *body : "error: " + body.error().message()));
  });
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // of the reply
  } cases[] = {
      {"1.0 without host", "GET /x?q HTTP/1.0\r\n\r\n", "GET /x?q "},
      {"chunked in capitals",
       "POST /c HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\nTrailer: t\r\n\r\n",
       "POST /c hello!"},
      {"length with spaces around",
       "POST /l HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length:  5 \r\n\r\nhello",
       "POST /l hello"},
      {"zero length", "POST /z HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "POST /z "},
      {"head of exactly the limit", HeadOfSize(65536), "GET /pad "},
  };
  for (const auto& c : cases) {
    auto got = Exchange(s.port(), c.request);
    EXPECT_TRUE(got.eof) << c.name;
    EXPECT_EQ(got.text.substr(0, 15), "HTTP/1.1 200 OK") << c.name << ": " << got.text;
    auto at = got.text.find("\r\n\r\n");
    // The reply body is whatever follows the first blank line, or empty if no head ended.
    EXPECT_EQ(at == std::string::npos ? "" : got.text.substr(at + 4), c.body) << c.name;
  }
}

// A framing fault in the body must fail the read that meets it and every read after it. The bytes
// delivered before the fault must never look like a complete body.
TEST(Server, ABrokenBodyFailsEveryReadAndNeverReadsAsComplete) {
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    std::string got;
    char buf[4];  // small reads, so that a body's last bytes come in a read of their own
    Result<size_t> n;
    while ((n = r.Read(std::span<char>(buf, sizeof buf))) && *n > 0) got.append(buf, *n);
    std::string text = "read " + got;
    if (!n) {
      // A second read after the failure shows whether the error sticks, giving ", again" in the
      // reply.
      auto again = r.Read(std::span<char>(buf, sizeof buf));
      text += std::string(is(n.error(), kBadBody) ? ", bad body" : ", other error: " + n.error().message()) +
              (!again && is(again.error(), kBadBody) ? ", again" : ", not again");
    }
    Reply(w, text);
  });
  std::string big(70000, 'e');
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool half_close;    // the client ends its sending side after the request
    std::string reply;  // the reply's body
  } cases[] = {
      {"bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", false, "read , bad body, again"},
      {"chunk size overflows", chunked + "1ffffffffffffffff0\r\nhello\r\n0\r\n\r\n", false,
       "read , bad body, again"},
      {"chunk longer than its size", chunked + "5\r\nhello!\r\n0\r\n\r\n", false,
       "read hell, bad body, again"},
      {"chunk extension past the buffer", chunked + "5;x=" + big + "\r\nhello\r\n0\r\n\r\n", false,
       "read , bad body, again"},
      {"trailer past the buffer", chunked + "5\r\nhello\r\n0\r\nX-T: " + big + "\r\n\r\n", false,
       "read hello, bad body, again"},
      {"chunked body cut short", chunked + "5\r\nhello\r\n", true, "read hello, bad body, again"},
      {"sized body cut short", post + "Content-Length: 10\r\n\r\nhello", true, "read hello, bad body, again"},
      {"sized body longer than its length",
       post + "Connection: close\r\nContent-Length: 6\r\n\r\nhello!, and more", false,
       "read hell, bad body, again"},
      {"chunked body longer than its framing",
       post + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n0\r\n\r\nmore", false,
       "read , bad body, again"},
  };
  for (const auto& c : cases) {
    Fd fd = Dial(s.port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(SendAll(fd.get(), c.request)) << c.name;
    // For the cut-short cases the client ends its sending side, so the server sees the end of the
    // stream in the middle of the body.
    if (c.half_close) ::shutdown(fd.get(), SHUT_WR);
    auto got = ReadToEOF(fd.get());
    EXPECT_TRUE(got.eof) << c.name;
    EXPECT_EQ(got.text.substr(0, 15), "HTTP/1.1 200 OK") << c.name << ": " << got.text;
    // A body that failed leaves the stream position unknown, so the reply must end the connection.
    EXPECT_NE(got.text.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << got.text;
    auto at = got.text.find("\r\n\r\n");
    EXPECT_EQ(at == std::string::npos ? "" : got.text.substr(at + 4), c.reply) << c.name;
  }
  // A kept-alive request's body may be followed by the next request: that is pipelining, not a long body.
  auto got = Exchange(s.port(), post + "Content-Length: 5\r\n\r\nhello" + post +
                                    "Connection: close\r\nContent-Length: 3\r\n\r\nbye");
  // Bytes after a kept-alive request's Content-Length are a second request, not an over-long body:
  // two 200 replies, with "bye" last.
  EXPECT_EQ(Count(got.text, "HTTP/1.1 200 OK"), 2u) << got.text;
  EXPECT_NE(got.text.find("read hello"), std::string::npos) << got.text;
  EXPECT_TRUE(got.text.ends_with("read bye")) << got.text;
}

// A body that stops coming ends the handler's read at the body time-out, and every later read, instead of
// holding the connection for as long as the client keeps it open.
TEST(Server, AStalledBodyFailsAtTheBodyTimeOut) {
  // The client announces 100 bytes and sends 4. With a 300 ms body time-out the read fails
  // quickly, and the second read fails the same way.
  ServerOptions o;
  o.body_timeout = 300ms;
  Running s(
      [&](ResponseWriter& w, ServerRequest& r) {
        auto body = r.ReadAll(1024);
        std::string text = body ? "read " + *body : body.error().message();
        char c;
        auto again = r.Read(std::span<char>(&c, 1));
        text += !again && is(again.error(), kDeadlineExceeded) ? ", again" : ", not again";
        Reply(w, text);
      },
      o);
  Fd fd = Dial(s.port());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(SendAll(fd.get(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nsome"));
  auto got = ReadToEOF(fd.get());  // the client keeps its end open: the server ends the connection
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.text.substr(0, 15), "HTTP/1.1 200 OK") << got.text;
  EXPECT_NE(got.text.find("\r\nConnection: close\r\n"), std::string::npos) << got.text;
  // The reply body is the deadline error's message followed by ", again", which proves both reads
  // failed with kDeadlineExceeded.
  EXPECT_TRUE(got.text.ends_with("\r\n\r\n" + Error::Of(kDeadlineExceeded).message() + ", again"))
      << got.text;
}

// A connection from 127.0.0.1 + `last` (127.0.0.2, …) to the server's port.
Fd DialFrom(uint16_t port, int last) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000000u + uint32_t(last));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7f000001u);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

// Parties by source address: one that opens more connections than its share and sends nothing keeps only its
// share, the rest are closed at once, and another party is served although the silent ones would fill every
// place of the server.
TEST(Server, APartyHoldsNoMoreThanItsShareOfThePlaces) {
  ServerOptions o;
  o.max_connections = 4;
  o.max_per_peer = 2;
  o.head_timeout = 600s;  // the silent connections hold their places for the whole test
  o.peer = [](int fd) -> std::optional<uint64_t> {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return {};
    uint32_t ip = ntohl(a.sin_addr.s_addr);
    if (ip == 0x7f000009u) return std::nullopt;  // a party that cannot be named
    return ip;
  };
  Running s([&](ResponseWriter& w, ServerRequest&) { Reply(w, "served"); }, o);
  std::vector<Fd> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(DialFrom(s.port(), 2));
    ASSERT_TRUE(silent.back());
  }
  // Four of the six are closed unread; two keep their places (they see nothing until the head time-out).
  std::vector<bool> ended(silent.size());
  size_t closed = 0;
  // Loops until four connections have ended. An ended socket is passed to poll as -1 so poll skips
  // it, and each socket that becomes readable must show a close (recv 0 or less), not data.
  while (closed < 4) {
    std::vector<pollfd> ps;
    for (size_t i = 0; i < silent.size(); ++i) ps.push_back({ended[i] ? -1 : silent[i].get(), POLLIN, 0});
    ASSERT_GT(::poll(ps.data(), ps.size(), 60000), 0);
    for (size_t i = 0; i < ps.size(); ++i) {
      if (!ps[i].revents) continue;
      char c;
      ASSERT_LE(::recv(silent[i].get(), &c, 1, 0), 0);
      ended[i] = true;
      ++closed;
    }
  }
  EXPECT_EQ(closed, 4u);
  // A refused connection is closed before the server counts it out: wait for the count to settle.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       s.server().active() != 2u && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s.server().active(), 2u);
  // Another party is served, and one that cannot be named is closed unread.
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    Fd other = DialFrom(s.port(), 3);
    ASSERT_TRUE(other);
    ASSERT_TRUE(SendAll(other.get(), req));
    EXPECT_TRUE(ReadToEOF(other.get()).text.ends_with("served"));
  }
  Fd nameless = DialFrom(s.port(), 9);
  ASSERT_TRUE(nameless);
  (void)SendAll(nameless.get(), req);
  auto got = ReadToEOF(nameless.get());
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.text, "");
}

TEST(Server, AListenersAdmissionCheckClosesRefusedConnectionsUnread) {
  std::atomic<int> calls{0};
  Running s([&](ResponseWriter& w, ServerRequest&) { ++calls, Reply(w, "served"); });
  std::atomic<bool> admit{false};
  std::atomic<int> checked{0};
  // The check receives the accepted socket itself, so getpeername succeeds on it. Its return value
  // decides whether the connection goes on.
  s.listener().Admit([&](int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);  // the accepted socket
    ++checked;
    return admit.load();
  });
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // Refused: closed with nothing written, and the handler never called.
  auto refused = Exchange(s.port(), req);
  EXPECT_TRUE(refused.eof);
  EXPECT_EQ(refused.text, "");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(checked.load(), 1);
  admit = true;
  auto served = Exchange(s.port(), req);
  EXPECT_TRUE(served.text.starts_with("HTTP/1.1 200 OK")) << served.text;
  EXPECT_TRUE(served.text.ends_with("served")) << served.text;
  EXPECT_EQ(checked.load(), 2);
  // Removing the check admits every connection without calling it, so `checked` stays at 2.
  s.listener().Admit(nullptr);  // every connection again
  EXPECT_TRUE(Exchange(s.port(), req).text.ends_with("served"));
  EXPECT_EQ(checked.load(), 2);
}

// With a thread per connection, the listener's check and the party's share are decided on the accepting
// thread before the connection gets a thread or a place: while one is looked at, only the connections
// admitted before it are counted, and a burst of refused ones is closed on that thread while an admitted one
// holds its place. The parties are named one by one (`peer`) or for all waiting connections at once
// (`peers`).
TEST(Server, RefusalsAreDecidedOnTheAcceptingThread) {
  // When VEL_TEST_SERVER_LOOPS asks for loops, admission happens elsewhere, and the thread and
  // count checks below would not hold.
  if (Looped({}).loops > 0) GTEST_SKIP() << "on loops a connection is admitted on its fiber";
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "peers" : "peer");
    std::mutex mu;
    struct Look {
      std::thread::id thread;
      size_t active;  // connections the server counted while this one was looked at
    };
    std::vector<Look> checked, named;
    Server* srv = nullptr;
    // Records, for each connection looked at, the calling thread and the server's active count at
    // that moment. `srv` is null until the server is reachable, so early looks record 0.
    auto look = [&](std::vector<Look>& into, size_t n) {
      std::lock_guard lk(mu);
      for (size_t i = 0; i < n; ++i) into.push_back({std::this_thread::get_id(), srv ? srv->active() : 0});
    };
    auto source = [](int fd) -> std::optional<uint64_t> {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
      return ntohl(a.sin_addr.s_addr);
    };
    ServerOptions o;
    o.max_per_peer = 1;
    o.head_timeout = 600s;  // the admitted connection holds its place for the whole test
    if (batch) {
      // The batch form gets every waiting socket in one call and returns one name per socket, in
      // the same order.
      o.peers = [&](std::span<const int> fds) {
        look(named, fds.size());
        std::vector<std::optional<uint64_t>> out;
        for (int fd : fds) out.push_back(source(fd));
        return out;
      };
    } else {
      o.peer = [&](int fd) {
        look(named, 1);
        return source(fd);
      };
    }
    Running s([&](ResponseWriter& w, ServerRequest&) { Reply(w, "served"); }, o);
    {
      std::lock_guard lk(mu);
      srv = &s.server();
    }
    s.listener().Admit([&](int fd) {
      look(checked, 1);
      return source(fd) != 0x7f000005u;  // a source the listener refuses outright
    });
    Fd held = DialFrom(s.port(), 2);
    ASSERT_TRUE(held);
    // Beyond the share of 127.0.0.2, and refused by the listener: each is closed unread.
    std::vector<Fd> refused;
    for (int i = 0; i < 40; ++i) refused.push_back(DialFrom(s.port(), i % 2 ? 2 : 5));
    for (auto& r : refused) {
      ASSERT_TRUE(r);
      auto got = ReadToEOF(r.get());
      EXPECT_TRUE(got.eof);
      EXPECT_EQ(got.text, "");
    }
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(Exchange(s.port(), req).text.ends_with("served"));  // from 127.0.0.1
    std::lock_guard lk(mu);
    // Every connection passed the listener's check; those from 127.0.0.5 went no further.
    EXPECT_EQ(checked.size(), 42u);
    EXPECT_EQ(named.size(), 22u);
    for (const auto* looks : {&checked, &named}) {
      for (size_t i = 0; i < looks->size(); ++i) {
        // The serving thread of `Running` is the one that accepts, so every check ran before any
        // connection got a thread of its own.
        EXPECT_EQ((*looks)[i].thread, s.serving_thread()) << i;
        // Only `held` ever counts as active while another connection is looked at, so no refused
        // connection took a place even briefly.
        EXPECT_LE((*looks)[i].active, 1u) << i;  // the held one
      }
    }
  }
}

TEST(Server, RefusalTextsComeFromTheHook) {
  std::atomic<int> calls{0};
  ServerOptions o;
  // The hook supplies headers and body for each refusal status. The server keeps the hook's
  // headers in order but replaces Content-Length and Connection with its own values.
  o.refusal = [](int status) {
    Refusal r;
    r.headers = {{"Content-Security-Policy", "default-src 'none'"},
                 {"Cache-Control", "no-store"},
                 {"Content-Type", "text/plain; charset=utf-8"},
                 {"Content-Length", "999"},  // the server's own
                 {"Connection", "keep-alive"}};
    r.body = status == 431 ? "Request headers too large.\n" : "Bad request.\n";
    return r;
  };
  Running s([&](ResponseWriter& w, ServerRequest&) { ++calls, Reply(w, "x"); }, o);
  // No Host header, so a 400. Its body "Bad request.\n" is 13 bytes, hence Content-Length: 13 in
  // place of the hook's 999.
  EXPECT_EQ(
      Exchange(s.port(), "GET / HTTP/1.1\r\n\r\n").text,
      "HTTP/1.1 400 Bad Request\r\nContent-Security-Policy: default-src 'none'\r\nCache-Control: no-store\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\nConnection: close\r\n\r\nBad "
      "request.\n");
  // A 70000-byte head is over the limit, so 431. The body is 27 bytes.
  EXPECT_EQ(Exchange(s.port(), HeadOfSize(70000)).text,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Security-Policy: default-src 'none'\r\n"
            "Cache-Control: no-store\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\n"
            "Connection: close\r\n\r\nRequest headers too large.\n");
  Running plain([&](ResponseWriter& w, ServerRequest&) { Reply(w, "x"); });
  // Without a hook the body is the status line text, "400 Bad Request", 15 bytes.
  EXPECT_EQ(Exchange(plain.port(), "GET / HTTP/1.1\r\n\r\n").text,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, ReplyFraming) {
  std::mutex mu;
  std::vector<std::string> errors;
  // Records each write result in call order, so the final check matches them to the /nocontent and
  // /over handlers.
  auto note = [&](const Result<void>& r) {
    std::lock_guard lk(mu);
    errors.push_back(r ? "ok" : r.error().message());
  };
  ServerOptions o;
  // Short idle time-out: the kept-alive 1.0 case ends through it, so ReadToEOF returns quickly.
  o.idle_timeout = 300ms;
  Running s(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.path == "/sized") {
          Reply(w, "hello");
        } else if (r.path == "/chunks") {
          (void)w.Write("hel");
          (void)w.Write("");
          (void)w.Write("lo");
        } else if (r.path == "/nocontent") {
          w.WriteHeader(204);
          note(w.Write("x"));
        } else if (r.path == "/short") {
          // Declares 5 bytes but writes 3. The reply then cannot be completed, so the connection
          // ends, and the pipelined /sized request on it goes unanswered.
          w.headers().push_back({"Content-Length", "5"});
          (void)w.Write("hel");
        } else if (r.path == "/over") {
          w.headers().push_back({"Content-Length", "3"});
          // A write past the declared length fails whole, with nothing sent. The next write that
          // fits is sent, so the body is "abc".
          note(w.Write("hello"));
          note(w.Write("abc"));
        } else if (r.path == "/headers") {
          w.WriteHeader(201);
          w.WriteHeader(500);  // too late: the first status counts
          // The headers go out with the first write, so this replacement still counts. In the
          // expected reply, CR and LF in a value become spaces, the field with a space in its name
          // is dropped, and gzip is replaced by chunked.
          w.headers() = {{"X-Split", "a\r\nInjected: 1"}, {"Bad Name", "x"}, {"Transfer-Encoding", "gzip"}};
          (void)w.Write("ok");
        }
      },
      o);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"nothing written", "GET /empty HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"sized", "GET /sized HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"chunked", "GET /chunks HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
      {"to the end for 1.0", "GET /chunks HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"},
      {"1.0 kept alive", "GET /sized HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"},
      {"head", "HEAD /sized HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"no content", "GET /nocontent HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"short body ends the connection",
       "GET /short HTTP/1.1\r\nHost: a\r\n\r\nGET /sized HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"},
      {"beyond the length", "GET /over HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"headers are sanitised", "GET /headers HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-Split: a  Injected: 1\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n"},
      {"pipelined",
       "GET /sized HTTP/1.1\r\nHost: a\r\n\r\nGET /chunks HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto got = Exchange(s.port(), c.request);
    EXPECT_TRUE(got.eof) << c.name;
    EXPECT_EQ(got.text, c.reply) << c.name;
  }
  std::lock_guard lk(mu);
  // One entry per `note` call: /nocontent's write, then the two writes of /over.
  EXPECT_EQ(errors, (std::vector<std::string>{kBodyNotAllowed.name, kContentLength.name, "ok"}));
}

TEST(Server, SlowHeadIsCutAtTheHeadTimeOut) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.head_timeout = 2s;
  Running s([&](ResponseWriter& w, ServerRequest&) { ++calls, Reply(w, "x"); }, o);
  // One byte a second: the first request's head is timed from the connection's start, a later one's from its
  // first byte (not from the end of the reply before it).
  for (bool later : {false, true}) {
    Fd fd = Dial(s.port());
    ASSERT_TRUE(fd);
    if (later) {
      ASSERT_TRUE(SendAll(fd.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_EQ(ReadReply(fd.get()).substr(0, 15), "HTTP/1.1 200 OK");
      std::this_thread::sleep_for(1500ms);  // idle, within the idle time-out
    }
    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    // Sends one byte per second, sleeping in 100 ms steps so `stop` takes effect quickly. The
    // 28-byte head would take about 28 s, far past the 2 s time-out.
    std::thread slow([&] {
      for (char c : std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")) {
        if (stop || !SendAll(fd.get(), std::string_view(&c, 1))) return;
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    auto got = ReadToEOF(fd.get());
    auto took = Clock::now() - t0;
    stop = true;
    slow.join();
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.text, "");
    // For the later head, timing from the end of the earlier reply would cut at about 0.5 s, under
    // the 1.9 s bound. Timing from its first byte gives about 2 s.
    EXPECT_GE(took, 1900ms) << later;
    EXPECT_LT(took, 3500ms) << later;
  }
  // Only the complete request sent before the idle sleep reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, IdleConnectionIsClosedAtTheIdleTimeOut) {
  ServerOptions o;
  o.idle_timeout = 500ms;
  Running s([&](ResponseWriter& w, ServerRequest&) { Reply(w, "x"); }, o);
  Fd fd = Dial(s.port());
  ASSERT_TRUE(SendAll(fd.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(ReadReply(fd.get()).substr(0, 15), "HTTP/1.1 200 OK");
  auto t0 = Clock::now();
  auto got = ReadToEOF(fd.get());
  auto took = Clock::now() - t0;
  EXPECT_TRUE(got.eof);
  // Closed by the 500 ms idle time-out, with slack for scheduling.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
}

TEST(Server, ConnectionCapHoldsUnder500Connections) {
  constexpr size_t kCap = 16, kClients = 500;
  std::atomic<int> now{0}, most{0};
  // The first handlers hold their connections until the cap is reached, so reaching it does not depend on
  // how the clients happen to be scheduled; a cap that can't be reached shows as a wait that runs out.
  std::mutex mu;
  std::condition_variable full;
  ServerOptions o;
  o.max_connections = kCap;
  Running s(
      [&](ResponseWriter& w, ServerRequest&) {
        int n = ++now;
        // Raises `most` to n unless another handler has already raised it further.
        // compare_exchange_weak reloads `m` on failure, so the loop stops once most ≥ n.
        for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
        }
        MayBlock();  // waits on a condition variable (when served on an event loop)
        {
          std::unique_lock lk(mu);
          // The handler that is the kCap-th at once wakes the others. Each waits, for at most 60
          // s, until the peak has reached the cap.
          if (n == int(kCap)) full.notify_all();
          full.wait_for(lk, 60s, [&] { return most.load() >= int(kCap); });
        }
        --now;
        Reply(w, "served");
      },
      o);
  std::atomic<size_t> served{0}, refused{0};
  std::atomic<size_t> seen_active{0};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Fd fd = Dial(s.port());
      if (!fd) {
        ++refused;
        return;
      }
      if (!SendAll(fd.get(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return;
      auto got = ReadToEOF(fd.get());
      if (got.text.ends_with("\r\n\r\nserved")) ++served;
    });
  }
  // Samples the server's active count every millisecond until every client has finished, keeping
  // the largest value seen.
  std::thread sampler([&] {
    while (served + refused < kClients) {
      size_t a = s.server().active();
      if (a > seen_active) seen_active = a;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& t : clients) t.join();
  sampler.join();
  // Connections beyond the cap are not refused: all 500 connect and are eventually served as
  // places free up.
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(served.load(), kClients);
  // The peak of concurrent handlers equals the cap exactly, so it was reached and never exceeded.
  EXPECT_EQ(size_t(most.load()), kCap);  // reached, never passed
  EXPECT_LE(seen_active.load(), kCap);
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..".
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(Server, ListenersCloseOneAtATimeAndCloseEndsEverything) {
  // A sanitizer starts a thread of its own with the process's first other thread: one started and ended
  // first leaves only the server's to count.
  std::thread([] {}).join();
  size_t threads_before = ThreadCount();
  {
    std::atomic<bool> read_failed{false};
    Server srv([&](ResponseWriter& w, ServerRequest& r) {
      if (r.path == "/stuck") {
        auto body = r.ReadAll(100);  // the client never sends all the body it announced
        read_failed = !body;
        return;
      }
      // Replies with the local address the connection came in on, which tells which listener
      // served it.
      Reply(w, r.local_address);
    });
    auto l4 = Listen("127.0.0.1:0");
    auto l6 = Listen("[::1]:0");
    ASSERT_TRUE(l4 && l6);
    // An IPv6 listener's address is bracketed, as in "[::1]:port".
    EXPECT_EQ((*l6)->address(), "[::1]:" + std::to_string((*l6)->port()));
    Result<void> r4, r6;
    std::thread t4([&] { r4 = srv.Serve(Context::Background(), **l4); });
    std::thread t6([&] { r6 = srv.Serve(Context::Background(), **l6); });
    uint16_t p4 = (*l4)->port(), p6 = (*l6)->port();

    Fd kept = Dial(p4);
    ASSERT_TRUE(SendAll(kept.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(ReadReply(kept.get()).ends_with("127.0.0.1:" + std::to_string(p4)));

    (*l4)->Close();
    t4.join();
    ASSERT_FALSE(r4);
    EXPECT_TRUE(is(r4.error(), kClosed)) << r4.error().message();
    // A refused dial and a successful Listen on the same port both show the socket was released.
    EXPECT_FALSE(Dial(p4));  // refused: the address is free
    auto again = Listen("127.0.0.1:" + std::to_string(p4));
    EXPECT_TRUE(again) << "the port was not released";
    again->reset();
    // The other listener serves on, and so does the connection accepted before the close.
    EXPECT_TRUE(Exchange(p6, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "::1")
                    .text.ends_with("[::1]:" + std::to_string(p6)));
    ASSERT_TRUE(SendAll(kept.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(ReadReply(kept.get()).ends_with("127.0.0.1:" + std::to_string(p4)));

    // Close wakes a handler blocked on the body, ends idle connections and every Serve.
    Fd stuck = Dial(p6, "::1");
    ASSERT_TRUE(SendAll(stuck.get(), "POST /stuck HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab"));
    while (srv.active() < 2) std::this_thread::sleep_for(5ms);
    auto t0 = Clock::now();
    srv.Close();
    // Close returns within a second even though a handler is blocked reading a body.
    EXPECT_LT(Clock::now() - t0, 1s);
    t6.join();
    ASSERT_FALSE(r6);
    // A Serve ended by the server's Close fails with kServerClosed, unlike the listener close
    // above.
    EXPECT_TRUE(is(r6.error(), kServerClosed)) << r6.error().message();
    EXPECT_TRUE(read_failed);
    EXPECT_TRUE(ReadToEOF(kept.get()).eof);
    EXPECT_EQ(srv.active(), 0u);
    // Serve on a closed server fails at once with kServerClosed.
    auto late = srv.Serve(Context::Background(), **l6);
    EXPECT_TRUE(!late && is(late.error(), kServerClosed));
  }
  // Counted after the server is destroyed: none of its threads remain.
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST(Server, EndOfServesContextEndsItsConnections) {
  Server srv([&](ResponseWriter& w, ServerRequest&) { Reply(w, "x"); });
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto ctx_and_cancel = WithCancel(Context::Background());
  auto& ctx = ctx_and_cancel.first;
  auto& cancel = ctx_and_cancel.second;
  Result<void> r;
  std::thread t([&] { r = srv.Serve(ctx, **l); });
  Fd fd = Dial((*l)->port());
  ASSERT_TRUE(SendAll(fd.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(ReadReply(fd.get()).substr(0, 15), "HTTP/1.1 200 OK");
  // Canceling the context given to Serve ends that Serve with kCanceled and closes its kept-alive
  // connection.
  cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled));
  EXPECT_TRUE(ReadToEOF(fd.get()).eof);
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outcomes;
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    (void)r.ReadAll(100);  // the client's end is watched for once the body is read
    bool ended = r.context().wait_for(r.path == "/wait-long" ? 10s : 1s);
    {
      std::lock_guard lk(mu);
      outcomes.push_back(r.path + (ended ? ": ended" : ": stayed"));
    }
    cv.notify_all();
    if (!ended) Reply(w, "stayed");
  });
  auto wait_for = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return outcomes.size() >= n; });
  };
  {
    Fd fd = Dial(s.port());
    // Sends the whole request, then closes the socket after 200 ms, while the handler is still
    // waiting.
    ASSERT_TRUE(SendAll(fd.get(), "POST /wait-long HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"));
    std::this_thread::sleep_for(200ms);
  }  // closed
  auto t0 = Clock::now();
  ASSERT_TRUE(wait_for(1));
  // The context ends when the client goes, well before the handler's 10 s wait would.
  EXPECT_LT(Clock::now() - t0, 2s);
  // A client that pipelines its next request is still there.
  Fd fd = Dial(s.port());
  // The second request is already in the socket while the first handler waits. Unread input is not
  // taken as the client leaving, so both handlers wait their full second and reply.
  ASSERT_TRUE(SendAll(fd.get(),
                      "GET /pipelined HTTP/1.1\r\nHost: a\r\n\r\nGET /second HTTP/1.1\r\nHost: "
                      "a\r\nConnection: close\r\n\r\n"));
  auto got = ReadToEOF(fd.get());
  EXPECT_EQ(Count(got.text, "stayed"), 2u) << got.text;
  ASSERT_TRUE(wait_for(3));
  std::lock_guard lk(mu);
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"/wait-long: ended", "/pipelined: stayed", "/second: stayed"}));
}

TEST(Server, ReadsAndWritesEndWithTheCallersContext) {
  std::mutex mu;
  std::vector<std::string> seen;
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    // A 300 ms deadline on top of the request's context, passed to ReadAll and Write so they stop
    // when it passes.
    auto ctx_and_cancel = WithTimeout(r.context(), 300ms);
    auto& ctx = ctx_and_cancel.first;
    auto t0 = Clock::now();
    std::string what;
    if (r.path == "/read") {  // the client announced a body it never sends
      auto body = r.ReadAll(ctx, 100);
      what = body ? "read" : body.error().message();
    } else {  // the client never reads the reply
      std::string piece(1 << 16, 'w');
      Result<void> wr;
      // The client never reads, so the socket buffers fill and a write blocks until the deadline
      // fails it. The 100000-write limit only stops the loop if the writes somehow keep
      // succeeding.
      for (int i = 0; i < 100000 && wr; ++i) wr = w.Write(ctx, piece);
      what = wr ? "written" : wr.error().message();
    }
    std::lock_guard lk(mu);
    seen.push_back(what + (Clock::now() - t0 < 2s ? " in time" : " late"));
  });
  Fd reader = Dial(s.port()), writer = Dial(s.port());
  ASSERT_TRUE(SendAll(reader.get(), "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_TRUE(SendAll(writer.get(), "GET /write HTTP/1.1\r\nHost: a\r\n\r\n"));
  // A body read that failed leaves the connection unusable, so the reader's connection is closed.
  EXPECT_TRUE(ReadToEOF(reader.get()).eof);  // and the connection is closed after
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (seen.size() == 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"context deadline exceeded in time",
                                            "context deadline exceeded in time"}));
}

TEST(Server, UpgradeHandsOverTheStreamWithTheBytesAfterTheHead) {
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    // The Upgrade and Connection headers set here are the ones sent with the 101 reply.
    w.headers() = {{"Upgrade", "echo"}, {"Connection", "Upgrade"}};
    auto u = w.Upgrade();
    ASSERT_TRUE(u) << u.error().message();
    // Once upgraded, the writer refuses further HTTP writes.
    EXPECT_FALSE(w.Write("late"));
    // `pending` holds the bytes that arrived after the head, here "first ", which the stream
    // itself will not return again.
    std::string seen = u->pending;
    char b[64];
    while (seen.find("END") == std::string::npos) {
      auto n = u->conn->Read(r.context(), b);
      if (!n) break;
      seen.append(b, *n);
    }
    (void)u->conn->Write(r.context(), "echo:" + seen);
    u->conn->Close();
  });
  Fd fd = Dial(s.port());
  ASSERT_TRUE(SendAll(fd.get(),
                      "GET /raw HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nfirst "));
  std::string want = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  // ReadN reads exactly the 101 head, leaving the echo in the socket for ReadToEOF.
  EXPECT_EQ(ReadN(fd.get(), want.size()), want);
  ASSERT_TRUE(SendAll(fd.get(), "second END"));
  auto got = ReadToEOF(fd.get());
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.text, "echo:first second END");
}

// ---- Real clients: curl, Python's http.client, aiohttp ----

std::string TestData(const std::string& name) {
  // VEL_NET_TESTDATA is the directory of test data, defined outside this file.
  return std::string(VEL_NET_TESTDATA) + "/" + name;
}

// The routes server_clients.py expects (described there), plus a record of what they saw.
struct Routes {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> expect_continue{0};

  void operator()(ResponseWriter& w, ServerRequest& r) {
    if (HeaderValue(r.headers, "Expect") == "100-continue") ++expect_continue;
    if (r.path == "/hello") {
      w.headers().push_back({"X-Remote", r.remote_address});
      Reply(w, "hello");
    } else if (r.path == "/echo") {
      // Echoes the body back in 64 KiB writes, stopping at the first failed write. A body the read
      // refuses gets no reply body.
      auto body = r.ReadAll(16 << 20);
      if (!body) return;
      for (size_t at = 0; at < body->size(); at += 65536) {
        if (!w.Write(std::string_view(*body).substr(at, 65536))) return;
      }
    } else if (r.path == "/events") {
      {
        std::lock_guard lk(mu);
        released = false;
      }
      w.headers().push_back({"Content-Type", "text/event-stream"});
      (void)w.Write("data: 1\n\n");
      auto& ctx = r.context();
      auto wake = ctx.wake_on_done(mu, cv);
      std::unique_lock lk(mu);
      // The wait ends when /next sets `released`, when the context is done, or after 20 s. `wake`
      // stays in scope for the whole wait.
      cv.wait_for(lk, 20s, [&] { return released || ctx.done(); });
      lk.unlock();
      // The second event is sent only if the client is still there.
      if (!ctx.done()) (void)w.Write("data: 2\n\n");
    } else if (r.path == "/next") {
      {
        std::lock_guard lk(mu);
        released = true;
      }
      cv.notify_all();
      Reply(w, "released");
    } else if (r.path == "/ws") {
      WebSocketEcho(w, r);
    } else {
      w.WriteHeader(404);
    }
  }

  // Answers the opening handshake, then echoes text messages and answers a close frame (small frames only).
  static void WebSocketEcho(ResponseWriter& w, ServerRequest& r) {
    // The client's key plus the fixed suffix of the WebSocket handshake is SHA-1 hashed and
    // Base64-encoded into Sec-WebSocket-Accept, which the client checks.
    std::string key = HeaderValue(r.headers, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[20];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), sha, &len, EVP_sha1(), nullptr);
    w.headers() = {
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(sha), len))}};
    auto u = w.Upgrade();
    if (!u) return;
    std::string in = u->pending;
    // Reads from the upgraded stream until `in` holds at least n bytes, returning false on a
    // failed read.
    auto need = [&](size_t n) {
      char b[4096];
      while (in.size() < n) {
        auto got = u->conn->Read(r.context(), b);
        if (!got) return false;
        in.append(b, *got);
      }
      return true;
    };
    for (;;) {
      if (!need(2)) return;
      // The opcode is the low 4 bits of the first byte; the low 7 bits of the second byte give the
      // payload length.
      int op = in[0] & 0x0f;
      size_t plen = in[1] & 0x7f, at = 2;
      // A length of 126 means the real length is in the next two bytes, big-endian, and the mask
      // key then starts at byte 4.
      if (plen == 126) {
        if (!need(4)) return;
        plen = (size_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
        at = 4;
      }
      // A client frame carries a 4-byte mask key before its payload, so a whole frame is at + 4 +
      // plen bytes.
      if (!need(at + 4 + plen)) return;
      std::string payload = in.substr(at + 4, plen);
      // Unmasks byte i with key byte i % 4.
      for (size_t i = 0; i < plen; ++i) payload[i] ^= in[at + i % 4];
      in.erase(0, at + 4 + plen);
      // The reply frame sets the final-fragment bit with the same opcode and no mask. A 300-byte
      // payload is sent with length bytes 126, 0x01, 0x2c.
      std::string frame(1, char(0x80 | op));
      if (plen < 126) {
        frame += char(plen);
      } else {
        frame += char(126);
        frame += char(plen >> 8);
        frame += char(plen & 0xff);
      }
      frame += payload;
      if (!u->conn->Write(r.context(), frame)) return;
      // Opcode 8 is close: its echo is the answer, and the handler ends.
      if (op == 8) return;  // the close frame, answered
    }
  }
};

struct Cert {
  testing::ScratchDir dir{"/tmp/velsrv-XXXXXX"};
  std::string cert, key;
  Cert() {
    Command cmd{.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "key.pem", "-out",
                         dir / "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1,DNS:localhost"}};
    auto r = RunCapture(Context::Background(), cmd);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    // The PEM texts, loaded after openssl has written the files.
    cert = testing::slurp(dir / "cert.pem");
    key = testing::slurp(dir / "key.pem");
  }
};

// Server options whose `tls` is set only when the certificate and key load; otherwise the failure
// is reported and the options stay plain.
ServerOptions WithTLS(const Cert& c) {
  ServerOptions o;
  auto tls = TLSConfig::Server(c.cert, c.key);
  EXPECT_TRUE(tls) << tls.error().message();
  if (tls) o.tls = *tls;
  return o;
}

// Output above max_output is not kept, so the 2 MiB echo passes 4 MiB. A failed run gives an empty
// Captured, whose status the callers then check.
Captured RunTool(std::vector<std::string> argv, size_t max_output = 1 << 20) {
  auto r = RunCapture(Context::Background(), Command{.argv = std::move(argv)},
                      CaptureOptions{.max_output = max_output});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Captured{};
}

// The parameter chooses TLS (true) or plain TCP (false).
class RealClients : public ::testing::TestWithParam<bool> {};

TEST_P(RealClients, PythonHttpClientAndAiohttp) {
  bool tls = GetParam();
  Cert cert;
  // The handler holds a shared pointer because Routes, with its mutex, cannot be copied into the
  // lambda.
  auto routes = std::make_shared<Routes>();
  Running s([routes](ResponseWriter& w, ServerRequest& r) { (*routes)(w, r); },
            tls ? WithTLS(cert) : ServerOptions{});
  std::vector<std::string> argv = {"/usr/bin/python3", TestData("server_clients.py"), s.url(tls)};
  // The script gets the certificate file to trust when TLS is on.
  if (tls) argv.push_back(cert.dir / "cert.pem");
  auto out = RunTool(argv);
  EXPECT_TRUE(out.status.success()) << out.out << out.err;
  EXPECT_NE(out.out.find("all passed"), std::string::npos) << out.out << out.err;
}

TEST_P(RealClients, Curl) {
  bool tls = GetParam();
  Cert cert;
  auto routes = std::make_shared<Routes>();
  Running s([routes](ResponseWriter& w, ServerRequest& r) { (*routes)(w, r); },
            tls ? WithTLS(cert) : ServerOptions{});
  std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "--http1.1"};
  if (tls) curl.insert(curl.end(), {"--cacert", cert.dir / "cert.pem"});
  auto with = [&](std::vector<std::string> more) {
    auto a = curl;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  std::string base = s.url(tls);

  // Two transfers in one run: the second reuses the first's connection.
  auto two = RunTool(with({"-w", "%{num_connects}\n", base + "/hello", base + "/hello"}));
  EXPECT_EQ(two.out, "hello1\nhello0\n") << two.err;

  // A 2 MiB upload: curl asks for "100 Continue" and, told to wait 30 s for it, goes on only when it comes.
  std::string big(2 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = char(rng());
  {
    std::ofstream f(cert.dir / "big", std::ios::binary);
    f << big;
  }
  auto t0 = Clock::now();
  auto up = RunTool(
      with({"--expect100-timeout", "30", "--data-binary", "@" + cert.dir / "big", base + "/echo"}), 4 << 20);
  // curl was told to wait 30 s for 100 Continue, so finishing well under that shows the server
  // sent it.
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_TRUE(up.out == big) << up.out.size() << " " << up.err;
  EXPECT_GT(routes->expect_continue.load(), 0);

  // A chunked upload.
  auto chunked =
      RunTool(with({"-H", "Transfer-Encoding: chunked", "--data-binary", "streamed body", base + "/echo"}));
  EXPECT_EQ(chunked.out, "streamed body") << chunked.err;

  if (tls) {
    // Pins each TLS version in turn; a verify result of 0 means curl accepted the certificate.
    for (const char* v : {"1.2", "1.3"}) {
      auto pinned = RunTool(
          with({"--tlsv" + std::string(v), "--tls-max", v, "-w", " %{ssl_verify_result}", base + "/hello"}));
      EXPECT_EQ(pinned.out, "hello 0") << v << ": " << pinned.err;
    }
  }
}

// Names the instances Plain and TLS.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, RealClients, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "TLS" : "Plain"; });

TEST(TLSConfigServer, SilentClientIsCutAtTheHeadTimeOut) {
  Cert cert;
  ServerOptions o = WithTLS(cert);
  o.head_timeout = 1s;
  std::atomic<int> calls{0};
  Running s([&](ResponseWriter& w, ServerRequest&) { ++calls, Reply(w, "x"); }, o);
  Fd fd = Dial(s.port());
  ASSERT_TRUE(fd);
  auto t0 = Clock::now();
  // The head time-out also covers a TLS handshake that never starts.
  auto got = ReadToEOF(fd.get());  // no ClientHello is ever sent
  auto took = Clock::now() - t0;
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.text, "");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(calls.load(), 0);
}

TEST(TLSConfigServer, RefusesAKeyThatDoesNotFitTheCertificate) {
  Cert a, b;
  // A key from a different certificate is refused with kTLS.
  auto bad = TLSConfig::Server(a.cert, b.key);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), kTLS)) << bad.error().message();
  EXPECT_FALSE(TLSConfig::Server("not a certificate", a.key));
  EXPECT_TRUE(TLSConfig::Server(a.cert, a.key));
}

}  // namespace
}  // namespace vel::net

namespace vel::net {
namespace {

// On an event loop, a handler that waits on a condition variable says so first (MayBlock) and leaves the
// loop with its connection: a second request, on the same single loop, is served meanwhile and ends the wait.
TEST(Server, AHandlerThatMayBlockLeavesTheLoopForTheOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  ServerOptions o;
  // A single loop, so /wait and /release would have to share it.
  o.loops = 1;
  Running srv(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.path == "/wait") {
          // Declared before blocking, so the connection leaves the loop and the loop stays free
          // for /release.
          MayBlock();
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return released; });
        } else {
          std::lock_guard lk(mu);
          released = true;
          cv.notify_all();
        }
        Reply(w, r.path);
      },
      o);
  Fd waiting = Dial(srv.port());
  ASSERT_TRUE(SendAll(waiting.get(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Served while /wait still blocks. Its handler sets `released`, which lets /wait reply.
  auto release = Exchange(srv.port(), "GET /release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(release.text.find("/release"), std::string::npos) << release.text;
  std::string reply = ReadReply(waiting.get());
  EXPECT_NE(reply.find("/wait"), std::string::npos) << reply;
  // The connection that left goes on serving on its thread.
  ASSERT_TRUE(SendAll(waiting.get(), "GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = ReadReply(waiting.get());
  EXPECT_NE(reply.find("/again"), std::string::npos) << reply;
}

// Many silent connections on one loop hold up no one: each waits as a fiber, and a request on another
// connection is answered at once; the silent ones are still cut at the head time-out.
TEST(Server, SilentConnectionsOnALoopStarveNoOne) {
  ServerOptions o;
  o.loops = 1;
  o.head_timeout = std::chrono::seconds(2);
  Running srv([](ResponseWriter& w, ServerRequest& r) { Reply(w, r.path); }, o);
  std::vector<Fd> silent;
  // 200 connections that never send anything, all on the one loop.
  for (int i = 0; i < 200; ++i) silent.push_back(Dial(srv.port()));
  // Answered at once despite the 200 silent connections, which are cut only at the 2 s head
  // time-out.
  auto got = Exchange(srv.port(), "GET /talk HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.text.find("/talk"), std::string::npos) << got.text;
  for (auto& fd : silent) {
    auto r = ReadToEOF(fd.get());  // closed by the server at the head time-out, unanswered
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.text, "");
  }
}

// Thousands of short requests on several loops, in every way a request ends: answered after the client has
// ended its side, pipelined, cut off inside the head, abandoned with a reset before the reply, and held by a
// handler until the client goes away. Most handlers leave their loop (MayBlock) and end as soon as they have
// answered, so the thread a connection leaves for often ends it before its loop has handed that thread over.
// Every complete request is answered, every connection ends, and Close ends the requests still held.
TEST(ServerLoops, ThousandsOfRequestsThatEndEarlyOrLeaveTheirLoop) {
  constexpr int kClients = 8, kEach = 400, kHeld = 32;
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  ServerOptions o;
  o.loops = 4;
  auto srv = std::make_unique<Running>(
      [&](ResponseWriter& w, ServerRequest& r) {
        // Every path but /stay leaves its loop.
        if (r.path != "/stay") MayBlock();
        if (r.path == "/hold") {
          {
            std::lock_guard lk(mu);
            ++held;
            cv.notify_all();
          }
          r.context().wait();  // until the client goes away or the server closes
          return;
        }
        Reply(w, r.path);
      },
      o);
  uint16_t port = srv->port();
  std::vector<std::string> failures;
  // Keeps at most 20 failures, so a systematic fault does not flood the output.
  auto failed = [&](std::string what) {
    std::lock_guard lk(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  // Sends the bytes, then ends the client's sending side.
  auto half = [](const Fd& fd, std::string_view bytes) {
    return SendAll(fd.get(), bytes) && ::shutdown(fd.get(), SHUT_WR) == 0;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        Fd fd = Dial(port);
        if (!fd) return failed("dial");
        // (c + i) % 6 picks one of six endings, so each client thread cycles through all of them.
        switch ((c + i) % 6) {
          case 0:
          case 1: {
            std::string path = (c + i) % 6 == 0 ? "/stay" : "/leave";
            if (!half(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return failed("send");
            auto got = ReadToEOF(fd.get());
            if (!got.eof || !got.text.starts_with("HTTP/1.1 200") || !got.text.ends_with(path)) {
              failed(path + ": " + got.text);
            }
            break;
          }
          case 2: {
            if (!half(fd, "GET /leave HTTP/1.1\r\nHost: x\r\n\r\nGET /stay HTTP/1.1\r\nHost: x\r\n\r\n")) {
              return failed("send");
            }
            auto got = ReadToEOF(fd.get());
            auto first = got.text.find("/leave"), second = got.text.find("/stay");
            if (!got.eof || Count(got.text, "HTTP/1.1 200") != 2 || first == std::string::npos ||
                second == std::string::npos || first > second) {
              failed("pipelined: " + got.text);
            }
            break;
          }
          case 3: {
            // Abandoned: the reset reaches the server before, during or after the reply.
            if (!SendAll(fd.get(), "GET /leave HTTP/1.1\r\nHost: x\r\n\r\n")) return failed("send");
            // Linger on with a zero time makes the close at the end of this iteration, when `fd`
            // goes, send a reset instead of a normal close.
            linger l{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
          }
          case 4: {
            // The head is cut after "Ho" and the stream ends, so the request is never complete and
            // must never be answered.
            if (!half(fd, "GET /leave HTTP/1.1\r\nHo")) return failed("send");
            auto got = ReadToEOF(fd.get());
            if (!got.eof || got.text.find("/leave") != std::string::npos) failed("cut head: " + got.text);
            break;
          }
          case 5: {
            // Held until the server sees the client's end.
            if (!half(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")) return failed("send");
            // The handler waits on its context, so the connection ends only because the server
            // noticed the half close.
            if (!ReadToEOF(fd.get()).eof) failed("held request never ended");
            break;
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});

  // Requests held when the server closes end with it.
  {
    std::lock_guard lk(mu);
    // Counts only the 32 holds below, not those from the loop above.
    held = 0;
  }
  std::vector<Fd> holding;
  for (int i = 0; i < kHeld; ++i) {
    holding.push_back(Dial(port));
    ASSERT_TRUE(SendAll(holding.back().get(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    std::unique_lock lk(mu);
    // Waits until all 32 handlers are inside their wait, so Close has to end them.
    cv.wait(lk, [&] { return held == kHeld; });
  }
  srv->server().Close();
  // Once Close returns, no connection is still counted.
  EXPECT_EQ(srv->server().active(), 0u);
  for (auto& fd : holding) EXPECT_TRUE(ReadToEOF(fd.get()).eof);
  // Destroying `Running` closes the server again and joins the serving thread.
  srv.reset();
}

}  // namespace
}  // namespace vel::net
