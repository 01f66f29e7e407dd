/*
 * Exercises the HTTP client and WebSocket against a Peer process, run plain or with TLS, whose
 * paths (/echo, /big, /slow, /status, /ws and others) produce the replies checked. It covers URL
 * parsing, requests and status text, unfollowed redirects, body limits and truncation, connection
 * reuse, deadlines and cancellation, connect failures, and certificate and host-name checks. On
 * the WebSocket side it covers echo, size limits, close codes, refused handshakes and aborts. Two
 * tests hand crafted frames to a WebSocket through EndedConn, with no peer at all.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/base/scratch_testutil.h"
#include "lib/net/http.h"
#include "lib/net/peer_testutil.h"
#include "lib/net/websocket.h"

namespace vel::net {
namespace {

using testing::Peer;

// A failed Make is recorded as a test failure at the call site.
std::shared_ptr<Client> MakeClient() {
  auto c = Client::Make();
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// A failed request is recorded and an empty Response returned, so the caller's checks fail instead
// of the test stopping.
Response Get(Client& c, const std::string& url, size_t limit = 1 << 20) {
  auto r = c.Do(Context::Background(), Request{"GET", url, {}, ""}, limit);
  EXPECT_TRUE(r) << url << ": " << r.error().message();
  return r ? *r : Response{};
}

// Accepted forms show the scheme lowered, 443 filled in for wss, the fragment dropped, a bracketed
// IPv6 host kept as is, and an empty target becoming "/". Rejected ones are an unknown scheme,
// user info, an out-of-range port, an empty host, no scheme, and a space in the path.
TEST(URL, Parse) {
  struct Case {
    const char* in;
    bool ok;
    const char *scheme, *host, *port, *target;
  } cases[] = {
      {"https://cloud.example:8443/api/x?y=1", true, "https", "cloud.example", "8443", "/api/x?y=1"},
      {"http://127.0.0.1:34567", true, "http", "127.0.0.1", "34567", "/"},
      {"WSS://h/p#frag", true, "wss", "h", "443", "/p"},
      {"ws://[::1]:80/a", true, "ws", "[::1]", "80", "/a"},
      {"ftp://h/", false, "", "", "", ""},
      {"http://user@h/", false, "", "", "", ""},
      {"http://h:99999/", false, "", "", "", ""},
      {"http:///x", false, "", "", "", ""},
      {"h/x", false, "", "", "", ""},
      {"http://h/a b", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_EQ(bool(u), c.ok) << c.in;
    if (!u) {
      EXPECT_TRUE(is(u.error(), kBadURL));
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
  }
  // authority() leaves out the port when it is the scheme's default and keeps it otherwise.
  EXPECT_EQ(ParseURL("https://h:443/")->authority(), "h");
  EXPECT_EQ(ParseURL("http://h:8080/")->authority(), "h:8080");
}

TEST(HTTP, GetPostHeadersAndStatusText) {
  Peer peer(false);
  auto c = MakeClient();
  std::string base = "http://127.0.0.1:" + peer.port();
  auto r = Get(*c, base + "/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.status_text(), "200 OK");
  EXPECT_EQ(r.body, "hello");

  // /echo answers with the request line, the headers and the body, so the checks see what the
  // client actually sent, including Content-Length 2 for "{}".
  auto p = c->Do(Context::Background(),
                 Request{"POST",
                         base + "/echo?q=1",
                         {{"X-Vel-Challenge", "abc"}, {"Content-Type", "application/json"}},
                         "{}"},
                 1 << 16);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->body.substr(0, p->body.find('\n')), "POST /echo?q=1");
  EXPECT_NE(p->body.find("X-Vel-Challenge: abc\n"), std::string::npos) << p->body;
  EXPECT_NE(p->body.find("Content-Length: 2\n"), std::string::npos) << p->body;
  EXPECT_EQ(p->body.substr(p->body.size() - 3), "\n{}");

  auto s = Get(*c, base + "/status/426");
  EXPECT_EQ(s.status, 426);
  EXPECT_EQ(s.status_text(), "426 Upgrade Required");
  EXPECT_EQ(s.body, "refused");
}

TEST(HTTP, RedirectsAreNotFollowed) {
  Peer peer(false);
  auto c = MakeClient();
  auto r = Get(*c, "http://127.0.0.1:" + peer.port() + "/redirect");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(HeaderValue(r.headers, "location"), "/hello");
}

TEST(HTTP, BodyReadUpToLimit) {
  Peer peer(false);
  auto c = MakeClient();
  std::string base = "http://127.0.0.1:" + peer.port();
  // Each case gives the size served, chunked or not, the limit, the expected body size and the
  // truncated flag. For example, 5000 bytes at limit 4096 gives 4096, truncated, while exactly
  // 65536 at limit 65536 is whole.
  struct Case {
    size_t n;
    bool chunked;
    size_t limit;
    size_t want;
    bool truncated;
  } cases[] = {
      {100000, false, 65536, 65536, true}, {100000, true, 65536, 65536, true},
      {65536, false, 65536, 65536, false}, {4096, true, 65536, 4096, false},
      {5000, false, 4096, 4096, true},
  };
  for (const auto& k : cases) {
    auto r = Get(*c, base + "/big?n=" + std::to_string(k.n) + (k.chunked ? "&chunked=1" : ""), k.limit);
    EXPECT_EQ(r.body.size(), k.want) << k.n;
    EXPECT_EQ(r.truncated, k.truncated) << k.n;
  }
}

TEST(HTTP, ConnectionsAreReusedOnlyAfterAWholeReply) {
  Peer peer(false);
  auto c = MakeClient();
  std::string base = "http://127.0.0.1:" + peer.port();
  // The echo ends with the client's port, so equal ports mean the same connection was used.
  auto port_of = [](const Response& r) { return r.body.substr(r.body.find("X-Peer-Port: ")); };
  auto a = Get(*c, base + "/echo");
  auto b = Get(*c, base + "/echo");
  EXPECT_EQ(port_of(a), port_of(b));
  // With limit 100 the 10000-byte reply is left unread, so its connection cannot go back to the
  // pool and the next request needs a new one.
  Get(*c, base + "/big?n=10000", 100);  // cut short: that connection is dropped
  auto d = Get(*c, base + "/echo");
  EXPECT_NE(port_of(b), port_of(d));
}

TEST(HTTP, DeadlineAndCancelWakeABlockedRequest) {
  Peer peer(false);
  auto c = MakeClient();
  std::string url = "http://127.0.0.1:" + peer.port() + "/slow";
  // /slow does not answer within 200 ms, so the deadline ends the request with kDeadlineExceeded.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = c->Do(dctx, Request{"GET", url, {}, ""}, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded)) << r.error().message();

  auto cctx_and_cancel = WithCancel(Context::Background());
  auto& cctx = cctx_and_cancel.first;
  auto& cancel = cctx_and_cancel.second;
  // Cancels from another thread after 100 ms while Do is blocked; the request must end with
  // kCanceled.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r2 = c->Do(cctx, Request{"GET", url, {}, ""}, 100);
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), kCanceled)) << r2.error().message();
}

TEST(HTTP, ConnectFailureIsANetworkError) {
  auto c = MakeClient();
  // Port 1 on loopback: nothing listens there.
  auto r = c->Do(Context::Background(), Request{"GET", "http://127.0.0.1:1/", {}, ""}, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kNetwork)) << r.error().message();
}

class TLSTest : public ::testing::Test {
 protected:
  // Each test makes its client after calling this, so the client uses the file named here;
  // TearDown unsets it so later tests see the default store.
  void TrustOnly(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(TLSTest, VerifiesAgainstTheTrustStoreAndHostName) {
  Peer peer(true);
  TrustOnly(peer.file("cert.pem"));
  auto c = MakeClient();
  // The peer's certificate is accepted both by address and as localhost.
  EXPECT_EQ(Get(*c, "https://127.0.0.1:" + peer.port() + "/hello").body, "hello");
  EXPECT_EQ(Get(*c, "https://localhost:" + peer.port() + "/hello").body, "hello");

  // The second port serves a certificate for another name; trusted, yet the name does not match.
  {
    // The bundle joins both certificates, so either is trusted; only the name check can then
    // refuse the second port.
    std::ofstream bundle(peer.file("both.pem"));
    std::ifstream a(peer.file("cert.pem")), b(peer.file("other.pem"));
    bundle << a.rdbuf() << b.rdbuf();
  }
  TrustOnly(peer.file("both.pem"));
  auto c2 = MakeClient();
  auto r = c2->Do(Context::Background(),
                  Request{"GET", "https://127.0.0.1:" + peer.port(1) + "/hello", {}, ""}, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kTLSVerify)) << r.error().message();
}

TEST_F(TLSTest, UntrustedCertificateIsRefused) {
  Peer peer(true);
  TrustOnly(peer.file("other.pem"));
  auto c = MakeClient();
  auto r = c->Do(Context::Background(), Request{"GET", "https://127.0.0.1:" + peer.port() + "/hello", {}, ""},
                 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kTLSVerify)) << r.error().message();
}

// A failed dial is recorded and gives a null pointer.
std::unique_ptr<WebSocket> DialWS(Client& c, const std::string& url, Headers h = {}, size_t limit = 1 << 20) {
  auto ws = c.DialWebSocket(Context::Background(), url, h, WebSocketOptions{limit});
  EXPECT_TRUE(ws) << ws.error().message();
  return ws ? std::move(*ws) : nullptr;
}

TEST(WebSocket, EchoHeadersPingAndLargeMessages) {
  Peer peer(false);
  auto c = MakeClient();
  auto ws = DialWS(*c, "ws://127.0.0.1:" + peer.port() + "/ws", {{"X-Test", "four"}});
  ASSERT_TRUE(ws);
  auto bg = Context::Background();
  ASSERT_TRUE(ws->WriteText(bg, "{\"type\":\"renew\"}\n"));
  EXPECT_EQ(*ws->Read(bg), "{\"type\":\"renew\"}\n");
  ASSERT_TRUE(ws->WriteText(bg, "header"));
  EXPECT_EQ(*ws->Read(bg), "four");
  ASSERT_TRUE(ws->WriteText(bg, "ping"));
  EXPECT_EQ(*ws->Read(bg), "pinged");
  ASSERT_TRUE(ws->WriteText(bg, "big:70000"));
  EXPECT_EQ(ws->Read(bg)->size(), 70000u);
  std::string large(200000, 'z');
  ASSERT_TRUE(ws->WriteText(bg, large));
  EXPECT_EQ(*ws->Read(bg), large);
}

TEST(WebSocket, OverLimitClosesWith1009AndPeerCloseIsReported) {
  Peer peer(false);
  auto c = MakeClient();
  std::string base = "127.0.0.1:" + peer.port();
  auto bg = Context::Background();
  // The close code the peer recorded last, read until it is `want` or the tries run out.
  auto last_close = [&](const std::string& want) {
    std::string seen;
    for (int i = 0; i < 100 && seen != want; ++i) {
      seen = Get(*c, "http://" + base + "/last-close").body;
      if (seen != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  };
  {
    // With a limit of 1000, a 1000-byte message arrives, while 1001 bytes gives kMessageTooBig and
    // the peer records close code 1009.
    auto ws = DialWS(*c, "ws://" + base + "/ws", {}, 1000);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->WriteText(bg, "big:1000"));
    EXPECT_EQ(ws->Read(bg)->size(), 1000u);
    ASSERT_TRUE(ws->WriteText(bg, "big:1001"));
    auto r = ws->Read(bg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kMessageTooBig)) << r.error().message();
  }
  EXPECT_EQ(last_close("1009"), "1009");

  auto ws = DialWS(*c, "ws://" + base + "/ws");
  ASSERT_TRUE(ws);
  // The close code chosen here is what the peer records, checked as 1007.
  ws->Close(kCloseInvalidPayload, "failed to unmarshal JSON");
  EXPECT_EQ(last_close("1007"), "1007");

  auto ws2 = DialWS(*c, "ws://" + base + "/ws");
  ASSERT_TRUE(ws2);
  // Asks the peer to close with 4001; Read then reports kWebSocketClosed, and peer_close_code
  // returns the peer's code.
  ASSERT_TRUE(ws2->WriteText(bg, "close:4001"));
  auto r = ws2->Read(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kWebSocketClosed));
  EXPECT_EQ(ws2->peer_close_code(), 4001);
}

TEST(WebSocket, RefusedHandshakeReportsStatus) {
  Peer peer(false);
  auto c = MakeClient();
  int status = 0;
  // The status out-parameter receives the HTTP status of the refused handshake.
  auto ws = c->DialWebSocket(Context::Background(), "ws://127.0.0.1:" + peer.port() + "/ws?refuse=426", {},
                             WebSocketOptions{}, &status);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(is(ws.error(), kBadHandshake));
  EXPECT_EQ(status, 426);
}

TEST(WebSocket, AbortWakesABlockedReader) {
  Peer peer(false);
  auto c = MakeClient();
  auto ws = DialWS(*c, "ws://127.0.0.1:" + peer.port() + "/ws");
  ASSERT_TRUE(ws);
  // Abort from a second thread must wake the Read blocked below.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ws->Abort();
  });
  auto r = ws->Read(Context::Background());
  t.join();
  EXPECT_FALSE(r);
}

// A Conn with nothing more to read: the frames under test are handed to the WebSocket as already received.
class EndedConn : public Conn {
 public:
  // Reads end at once and writes succeed, so the only frames the WebSocket sees are those given to
  // its constructor.
  Result<size_t> Read(const Context&, std::span<char>) override { return fail(Error::Of(kEOF)); }
  Result<void> Write(const Context&, std::string_view) override { return {}; }
  void Close() override {}
};

TEST(WebSocket, ContinuationLengthCannotWrapPastTheReadLimit) {
  // "abcde" opens a fragmented message; the continuation claims 2^64 - 5 bytes, so a plain sum wraps to 0.
  std::string frames = std::string(
                           "\x01\x05"
                           "abcde",
                           7) +
                       std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xfb", 10) + "xyz";
  // With a read limit of 1000, the two fragments' lengths must be judged against the limit without
  // their sum wrapping, so the result is kMessageTooBig rather than a message.
  WebSocket ws(std::make_unique<EndedConn>(), frames, WebSocketOptions{1000});
  auto r = ws.Read(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kMessageTooBig)) << r.error().message();
}

TEST_F(TLSTest, SecureWebSocket) {
  Peer peer(true);
  TrustOnly(peer.file("cert.pem"));
  auto c = MakeClient();
  auto ws = DialWS(*c, "wss://localhost:" + peer.port() + "/ws");
  ASSERT_TRUE(ws);
  auto bg = Context::Background();
  // A 100000-byte message goes out and returns whole over TLS.
  std::string large(100000, 'q');
  ASSERT_TRUE(ws->WriteText(bg, large));
  EXPECT_EQ(*ws->Read(bg), large);
}

}  // namespace
}  // namespace vel::net

namespace vel::net {
namespace {

using testing::Peer;

TEST_F(TLSTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  Peer peer(true);
  TrustOnly(peer.file("cert.pem"));
  auto c = MakeClient();
  auto ws = DialWS(*c, "wss://localhost:" + peer.port() + "/ws");
  ASSERT_TRUE(ws);
  auto bg = Context::Background();
  ASSERT_TRUE(ws->WriteText(bg, "drop"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the peer's reset arrive
  Result<void> w;
  // Writes keep going until one fails or 50 have been tried; without the peer's reset each would
  // succeed, and a write to the dead connection must return an error rather than a SIGPIPE ending
  // the process.
  for (int i = 0; i < 50 && w; ++i) w = ws->WriteText(bg, std::string(10000, 'a'));
  EXPECT_FALSE(w);  // and the process is still here
}

}  // namespace
}  // namespace vel::net
