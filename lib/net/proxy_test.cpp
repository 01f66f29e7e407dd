/*
 * Tests ProxyTransport against real servers on loopback: a Serving runs a Server on its own
 * thread, and a Proxy puts a ProxyTransport behind a second Server whose handler forwards every
 * request to the address "up" and records each ProxyInfo and error message under a mutex. Tests
 * drive the proxy either with a Client that keeps no idle connections or with raw sockets when the
 * exact bytes matter, then check the reply, the recorded infos, the dial count and the pool's idle
 * and open counts. The handler records its info only after the client already has the reply, so
 * tests call nth before they look at pool state.
 */
#include "lib/net/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/net/http.h"
#include "lib/net/peer_testutil.h"
#include "lib/net/server.h"
#include "lib/net/websocket.h"

namespace vel::net {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

// A server on one loopback listener, served on a thread until the object goes.
class Serving {
 public:
  // Listening on port 0 lets the system choose a free port, which port() then reads back; serving
  // has started by the time the constructor returns.
  explicit Serving(Handler h, ServerOptions o = {}) : srv_(std::move(h), std::move(o)) {
    auto l = Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    l_ = std::move(*l);
    // Serve's result is discarded; the thread runs until Close in the destructor makes Serve
    // return.
    t_ = std::thread([this] { (void)srv_.Serve(Context::Background(), *l_); });
  }
  ~Serving() {
    // Close must come before join, otherwise join would wait on a Serve that has no reason to
    // return.
    srv_.Close();
    t_.join();
  }
  std::string port() const { return std::to_string(l_->port()); }
  std::string url() const { return "http://127.0.0.1:" + port(); }

 private:
  Server srv_;
  std::unique_ptr<Listener> l_;
  std::thread t_;
};

// A proxy in front of 127.0.0.1:`upstream`: every request goes to the address "up", which the dialler maps
// to that port and counts. When forwarding fails before anything was sent, it answers 502 itself.
class Proxy {
 public:
  // Members are built in declaration order (upstream_, rewrite_, t_, srv_), so the dial function
  // and handler only ever reach members that already exist, and srv_, built last, is destroyed
  // first: its thread stops before the transport, which needs all requests ended, goes away.
  explicit Proxy(std::string upstream, ProxyOptions opts = {}, ProxyRewrite rewrite = nullptr)
      : upstream_(std::move(upstream)),
        rewrite_(std::move(rewrite)),
        t_(
            [this](const Context& ctx, const std::string& address) -> Result<std::unique_ptr<Conn>> {
              EXPECT_EQ(address, "up");
              ++dials;
              // An empty upstream makes every dial fail; this is how a test gets a request that
              // never connects.
              if (upstream_.empty()) return fail(Error("no upstream", kNetwork));
              return Dial(ctx, "127.0.0.1", upstream_, nullptr);
            },
            opts),
        srv_([this](ResponseWriter& w, ServerRequest& r) {
          // body_prefix stays empty because the handler has read nothing of the incoming body;
          // Forward reads it from r itself.
          ProxyRequest out{.address = "up",
                           .method = r.method,
                           .target = r.target,
                           .host = "localhost:" + upstream_,
                           .headers = r.headers,
                           .body_prefix = ""};
          ProxyInfo info;
          auto ok = t_.Forward(r.context(), out, r, w, rewrite_, &info);
          {
            // Recording under mu and notifying cv lets nth wait for it; errors gains an entry only
            // on failure, so its size counts the failed forwards.
            std::lock_guard lk(mu);
            infos.push_back(info);
            if (!ok) errors.push_back(ok.error().message());
            cv.notify_all();
          }
          // The handler may answer on its own only when nothing has reached the client; once
          // replied is true a reply is already under way.
          if (!ok && !info.replied) {
            w.WriteHeader(502);
            (void)w.Write("proxy failed");
          }
        }) {}

  std::string url() const { return srv_.url(); }
  std::string port() const { return srv_.port(); }
  ProxyTransport& transport() { return t_; }
  // What became of the n-th forwarded request (from 1), once its handler has returned: a client has the whole
  // reply a moment before the proxy has put the connection back.
  ProxyInfo nth(size_t n) {
    std::unique_lock lk(mu);
    // Waits at most 10 s so a broken test fails rather than hangs.
    cv.wait_for(lk, 10s, [&] { return infos.size() >= n; });
    // On a time-out a default ProxyInfo (all false, status 0) is returned, so the caller's
    // expectations fail.
    return infos.size() >= n ? infos[n - 1] : ProxyInfo{};
  }

  // Counts every call of the dial function, failed ones included, so a test can tell fresh
  // connections from pooled ones.
  std::atomic<int> dials{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProxyInfo> infos;
  std::vector<std::string> errors;

 private:
  std::string upstream_;
  ProxyRewrite rewrite_;
  ProxyTransport t_;
  Serving srv_;
};

std::shared_ptr<Client> MakeClient() {
  TransportOptions o;
  o.max_idle = 0;  // every client request on a fresh connection to the proxy
  auto c = Client::Make(o);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

Response Do(const std::string& method, const std::string& url, Headers h = {}, std::string body = "") {
  auto r =
      MakeClient()->Do(Context::Background(), Request{method, url, std::move(h), std::move(body)}, 1 << 22);
  EXPECT_TRUE(r) << url << ": " << r.error().message();
  // A failed request yields an empty Response, so the caller's expectations fail instead of using
  // an error as a value.
  return r ? *r : Response{};
}

// A raw client connection to 127.0.0.1:port with a receive time-out, so a broken test fails instead of
// hanging.
Fd Connect(const std::string& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // With a 10 s receive time-out a read that gets nothing returns -1 instead of blocking for ever.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port string from port() is parsed and put in network byte order.
  a.sin_port = htons(uint16_t(std::stoi(port)));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until `until` appears (or the end of the stream / the time-out); returns what was read.
std::string ReadUntil(int fd, std::string_view until) {
  std::string got;
  char buf[4096];
  // An empty `until` never matches, so the loop then runs to the end of the stream, an error or
  // the time-out; this is how replies sent with "Connection: close", or cut short by the proxy,
  // are read whole.
  while (until.empty() || got.find(until) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the end of the stream; a negative value is an error, including the receive time-out.
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

TEST(Proxy, ForwardsAndReusesPooledConnections) {
  Peer peer(false);
  Proxy p(peer.port());
  // The first request must dial; the second one below must reuse that connection, so the dial
  // count stays at 1.
  auto r = Do("GET", p.url() + "/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(HeaderValue(r.headers, "Content-Length"), "5");
  EXPECT_FALSE(p.nth(1).reused);
  r = Do("GET", p.url() + "/echo?a=1&b=%20");
  EXPECT_NE(r.body.find("GET /echo?a=1&b=%20\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Host: localhost:" + peer.port() + "\n"), std::string::npos) << r.body;
  EXPECT_TRUE(p.nth(2).reused);
  // On failure the message shows how many requests were recorded and the first error, to tell a
  // failed forward from a missing one.
  EXPECT_EQ(p.dials.load(), 1) << p.infos.size() << " " << (p.errors.empty() ? "" : p.errors[0]);
  // The connection is back in the pool once the handler has returned (nth waits for that), although the
  // client has closed its connection, and so ended the request, as soon as it had the reply.
  EXPECT_EQ(p.transport().idle("up"), 1u);
  // With no request in flight, closing the idle connections also brings the open count to zero,
  // and the next request must dial again (dials becomes 2).
  p.transport().CloseIdle();
  EXPECT_EQ(p.transport().idle("up"), 0u);
  EXPECT_EQ(p.transport().open("up"), 0u);
  r = Do("GET", p.url() + "/hello");
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(p.nth(3).reused);
  EXPECT_EQ(p.dials.load(), 2);
}

TEST(Proxy, RequestBodiesSizedAndChunkedAndHead) {
  Peer peer(false);
  Proxy p(peer.port());
  auto r = Do("POST", p.url() + "/echo", {{"Content-Type", "text/plain"}}, "sized body");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("POST /echo\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Content-Length: 10\n"), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with("\nsized body")) << r.body;

  // A raw socket is used so the body can be sent chunked, with "Connection: close" so the reply
  // can be read to the end of the stream.
  Fd c = Connect(p.port());
  std::string req =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  ASSERT_EQ(::write(c.get(), req.data(), req.size()), ssize_t(req.size()));
  std::string got = ReadUntil(c.get(), "");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\n"), std::string::npos) << got;  // what the peer received
  EXPECT_NE(got.find("hello world"), std::string::npos) << got;

  // HEAD: the length is passed on, no body follows, and the connection stays usable.
  Fd h = Connect(p.port());
  // Two requests are pipelined on one connection: if the proxy sent a body after the HEAD head, or
  // left the connection unusable, the GET reply would not directly follow the first head.
  std::string two = "HEAD /big?n=1000 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(h.get(), two.data(), two.size()), ssize_t(two.size()));
  got = ReadUntil(h.get(), "\r\n\r\nhello");
  EXPECT_NE(got.find("Content-Length: 1000\r\n"), std::string::npos) << got;
  // /big sends a body of 'x' bytes, so finding none shows that no body followed the HEAD reply.
  EXPECT_EQ(got.find("xxx"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
}

TEST(Proxy, ABrokenRequestBodyNeverReachesTheUpstreamAsComplete) {
  // The upstream records how each request's body ended.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ends;
  Serving up([&](ResponseWriter& w, ServerRequest& r) {
    // ReadAll gives an error when the body does not end properly, which the upstream records as
    // "broken".
    auto body = r.ReadAll(1 << 20);
    {
      std::lock_guard lk(mu);
      ends.push_back(body ? "complete: " + *body : "broken");
      cv.notify_all();
    }
    (void)w.Write("up");
  });
  Proxy p(up.port());
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Cases with half_close end the client's sending side so the proxy sees the end of the stream in
  // the middle of the body; the others are malformed in themselves.
  struct Case {
    const char* name;
    std::string request;
    bool half_close;
  } cases[] = {
      {"bad chunk size", chunked + "5\r\nhello\r\nzz\r\n", false},
      {"chunk size overflows", chunked + "5\r\nhello\r\n1ffffffffffffffff0\r\nx\r\n0\r\n\r\n", false},
      {"chunked body cut short", chunked + "5\r\nhello\r\n", true},
      {"sized body cut short", post + "Content-Length: 10\r\n\r\nhello", true},
      {"sized body longer than its length", post + "Connection: close\r\nContent-Length: 5\r\n\r\nhello!!",
       false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ++n;
    Fd fd = Connect(p.port());
    ASSERT_EQ(::write(fd.get(), c.request.data(), c.request.size()), ssize_t(c.request.size()));
    // Without shutting down the write side the proxy would keep waiting for the rest of the body.
    if (c.half_close) ::shutdown(fd.get(), SHUT_WR);
    std::string got = ReadUntil(fd.get(), "");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502")) << c.name << ": " << got;  // the test proxy's own answer
    // The body failed before any reply, so nothing went to the client and the test proxy's 502 was
    // possible.
    EXPECT_FALSE(p.nth(n).replied) << c.name;
    {
      std::lock_guard lk(p.mu);
      // Exactly one new error per case shows each broken body failed its forward once.
      ASSERT_EQ(p.errors.size(), n) << c.name;
      EXPECT_TRUE(p.errors.back().starts_with("http: malformed request body"))
          << c.name << ": " << p.errors.back();
    }
    // The upstream had the head and then its connection ended before the body did; it is not pooled.
    std::unique_lock lk(mu);
    // The upstream's handler runs on its own server thread, so the test waits for its record.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ends.size() == n; })) << c.name;
    EXPECT_EQ(ends.back(), "broken") << c.name;
    // The connection whose body broke was closed, neither pooled nor still counted against the
    // limit.
    EXPECT_EQ(p.transport().open("up"), 0u) << c.name;
  }
  // A sound request on a new connection goes through.
  auto r = Do("POST", p.url() + "/b", {}, "sound");
  EXPECT_EQ(r.body, "up");
  std::lock_guard lk(mu);
  EXPECT_EQ(ends.back(), "complete: sound");
}

TEST(Proxy, HopByHopHeadersAreRemovedBothWays) {
  // The upstream records what it got and answers with hop-by-hop headers of its own.
  std::mutex mu;
  Headers seen;
  Serving up([&](ResponseWriter& w, ServerRequest& r) {
    {
      std::lock_guard lk(mu);
      seen = r.headers;
    }
    // Connection names X-Gone, so X-Gone must be removed too even though it is not a fixed
    // hop-by-hop name.
    w.headers() = {{"Connection", "X-Gone"},
                   {"X-Gone", "1"},
                   {"Keep-Alive", "timeout=5"},
                   {"Proxy-Authenticate", "Basic"},
                   {"Proxy-Connection", "keep-alive"},
                   {"Trailer", "X-T"},
                   {"Upgrade", "h2c"},
                   {"X-Kept", "yes"},
                   {"Content-Length", "2"}};
    (void)w.Write("ok");
  });
  Proxy p(up.port());
  // Connection names X-Drop alongside keep-alive, so X-Drop must not reach the upstream.
  auto r = Do("GET", p.url() + "/",
              {{"Connection", "X-Drop, keep-alive"},
               {"X-Drop", "1"},
               {"Keep-Alive", "timeout=5"},
               {"Proxy-Connection", "keep-alive"},
               {"Proxy-Authorization", "Basic eA=="},
               {"TE", "trailers"},
               {"Trailer", "X-T"},
               {"Upgrade", "h2c"},
               {"X-Keep", "yes"},
               {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  for (const char* h : {"Connection", "X-Gone", "Keep-Alive", "Proxy-Authenticate", "Proxy-Connection",
                        "Trailer", "Upgrade"}) {
    EXPECT_EQ(HeaderValue(r.headers, h), "") << h;
  }
  EXPECT_EQ(HeaderValue(r.headers, "X-Kept"), "yes");
  std::lock_guard lk(mu);
  for (const char* h :
       {"X-Drop", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "TE", "Trailer", "Upgrade"}) {
    EXPECT_EQ(HeaderValue(seen, h), "") << h;
  }
  EXPECT_EQ(HeaderValue(seen, "X-Keep"), "yes");
  // The client's own choice of encodings passes; the transport asks for none itself.
  EXPECT_EQ(HeaderValue(seen, "Accept-Encoding"), "gzip");
  // Host is the one set in ProxyRequest::host, not the client's.
  EXPECT_EQ(HeaderValue(seen, "Host"), "localhost:" + up.port());
}

TEST(Proxy, RewriteSeesStatusAndHeaders) {
  Peer peer(false);
  int status = 0;
  // The rewrite runs before the reply head goes out and Do waits for that reply, so status is set
  // by the time it is checked.
  Proxy p(peer.port(), {}, [&](int s, Headers& h) {
    status = s;
    for (auto& x : h) {
      if (x.name == "Location") x.value = "http://127.0.0.1:1/hello";
    }
    h.push_back({"X-Added", "1"});
  });
  auto r = Do("GET", p.url() + "/redirect");
  EXPECT_EQ(status, 302);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(HeaderValue(r.headers, "Location"), "http://127.0.0.1:1/hello");
  EXPECT_EQ(HeaderValue(r.headers, "X-Added"), "1");
}

TEST(Proxy, EventStreamsAndChunkedBodiesArriveAsSent) {
  Peer peer(false);
  Proxy p(peer.port());
  Fd c = Connect(p.port());
  std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(c.get(), req.data(), req.size()), ssize_t(req.size()));
  // The first event reaches the client while the upstream still holds the second back.
  std::string got = ReadUntil(c.get(), "data: 1\n\n");
  EXPECT_NE(got.find("data: 1\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_EQ(got.find("data: 2"), std::string::npos);
  // Asking the peer directly for /events-next releases the second event.
  auto n = Do("GET", "http://127.0.0.1:" + peer.port() + "/events-next");
  EXPECT_EQ(n.body, "ok");
  // The reply had no declared length, so it reached the client chunked and ends with the last
  // chunk.
  got += ReadUntil(c.get(), "0\r\n\r\n");
  EXPECT_NE(got.find("data: 2\n\n"), std::string::npos) << got;

  // A large chunked body copied piece by piece must still arrive whole: 300000 bytes of 'x'.
  auto big = Do("GET", p.url() + "/big?n=300000&chunked=1");
  EXPECT_EQ(big.body, std::string(300000, 'x'));
}

TEST(Proxy, WebSocketUpgradeIsCopiedBothWays) {
  Peer peer(false);
  Proxy p(peer.port());
  auto c = MakeClient();
  auto ws = c->DialWebSocket(Context::Background(), "ws://127.0.0.1:" + p.port() + "/ws",
                             {{"X-Test", "through"}}, WebSocketOptions{});
  ASSERT_TRUE(ws) << ws.error().message();
  // The peer answers "header" with the value of the X-Test header, showing request headers crossed
  // the upgrade; the 100000-byte message is large enough that it cannot travel in a single read.
  for (std::string msg : std::vector<std::string>{"one", "header", std::string(100000, 'z')}) {
    ASSERT_TRUE((*ws)->WriteText(Context::Background(), msg));
    auto got = (*ws)->Read(Context::Background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, msg == "header" ? "through" : msg);
  }
  (*ws)->Close(1000, "");
  // The proxy's handler returns once both directions have ended.
  EXPECT_EQ(p.nth(1).status, 101);
  EXPECT_TRUE(p.nth(1).replied);
}

TEST(Proxy, FailuresBeforeAReplyLeaveTheAnswerToTheCaller) {
  // Nothing to dial.
  Proxy none("");
  auto r = Do("GET", none.url() + "/hello");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "proxy failed");
  EXPECT_FALSE(none.nth(1).replied);
  EXPECT_FALSE(none.nth(1).connected);
  EXPECT_EQ(none.transport().open("up"), 0u);

  // Something that does not speak HTTP: the failure is reported on a fresh (not reused) connection.
  Fd ls(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(ls.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls.get(), 4), 0);
  ASSERT_EQ(::getsockname(ls.get(), reinterpret_cast<sockaddr*>(&a), &alen), 0);
  std::thread banner([&] {
    Fd s(::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The banner is written at once; the read then holds the socket open until the proxy has sent
    // its request, after which the socket closes.
    std::string hello = "SSH-2.0-not-http\r\n";
    (void)::write(s.get(), hello.data(), hello.size());
    char buf[1024];
    (void)::read(s.get(), buf, sizeof buf);
  });
  Proxy p(std::to_string(ntohs(a.sin_port)));
  r = Do("GET", p.url() + "/");
  // Joining before the checks ensures the banner side has finished.
  banner.join();
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(p.nth(1).replied);
  // The dial succeeded, so connected is true, while the connection is fresh, so reused is false;
  // after the failure it is not kept either.
  EXPECT_TRUE(p.nth(1).connected);
  EXPECT_FALSE(p.nth(1).reused);
  EXPECT_EQ(p.transport().open("up"), 0u);
}

TEST(Proxy, AnUpstreamCutShortIsCutShortForTheClient) {
  Serving up([](ResponseWriter& w, ServerRequest&) {
    (void)w.Write("partial");
    // Aborting after a write ends the upstream connection in the middle of an unsized reply.
    w.Abort();
  });
  Proxy p(up.port());
  Fd c = Connect(p.port());
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(c.get(), req.data(), req.size()), ssize_t(req.size()));
  std::string got = ReadUntil(c.get(), "");  // to the end of the stream: the proxy closes
  EXPECT_NE(got.find("partial"), std::string::npos) << got;
  // Without the final zero-length chunk the client can tell the reply was cut short.
  EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << got;
  EXPECT_TRUE(p.nth(1).replied);
  EXPECT_EQ(p.transport().open("up"), 0u);
}

TEST(Proxy, ConnectionsPerHostAreLimitedAndIdleOnesExpire) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool go = false;
  // Each handler counts the requests inside at once, keeps the highest count in most, and blocks
  // until go is set.
  Serving up([&](ResponseWriter& w, ServerRequest&) {
    std::unique_lock lk(mu);
    ++inside;
    most = std::max(most, inside);
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    --inside;
    lk.unlock();
    (void)w.Write("done");
  });
  ProxyOptions o;
  o.max_per_host = 2;
  o.max_idle_per_host = 1;
  o.idle_timeout = 300ms;
  Proxy p(up.port(), o);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      if (Do("GET", p.url() + "/").body == "done") ++ok;
    });
  }
  {
    std::unique_lock lk(mu);
    // Two requests are inside the upstream at once, which uses up max_per_host.
    cv.wait(lk, [&] { return inside == 2; });
  }
  // The third request waits for a connection rather than opening a third.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.transport().open("up"), 2u);
  EXPECT_EQ(p.dials.load(), 2);
  {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
  for (auto& t : clients) t.join();
  // Waiting for the third handler to return makes the pool counts final before they are checked.
  p.nth(3);
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(p.transport().idle("up"), 1u);  // the second idle one was over the idle limit and closed
  // The idle connection is closed after the idle time-out.
  for (int i = 0; i < 100 && p.transport().open("up") > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.transport().open("up"), 0u);
}

TEST(Proxy, AStalePooledConnectionIsReplacedWhileNothingIsLost) {
  ServerOptions so;
  so.idle_timeout = 100ms;  // the upstream drops kept-alive connections quickly
  Serving up([](ResponseWriter& w, ServerRequest&) { (void)w.Write("fine"); }, so);
  Proxy p(up.port());
  EXPECT_EQ(Do("GET", p.url() + "/").body, "fine");
  p.nth(1);
  EXPECT_EQ(p.transport().idle("up"), 1u);
  // 400 ms is well past the upstream's 100 ms idle time-out.
  std::this_thread::sleep_for(400ms);  // the upstream has closed its side by now
  EXPECT_EQ(Do("GET", p.url() + "/").body, "fine");
  // The stale pooled connection was replaced by a second dial, and the client still got the whole
  // reply.
  EXPECT_EQ(p.dials.load(), 2);
}

TEST(Proxy, EveryStalePooledConnectionIsPassedOverUntilAFreshOne) {
  ServerOptions so;
  so.idle_timeout = 100ms;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Serving up(
      [&](ResponseWriter& w, ServerRequest& r) {
        // Each /three request is held until all three are inside, so three connections are opened
        // at once.
        if (r.path == "/three") {  // three requests at once: three connections
          std::unique_lock lk(mu);
          ++inside;
          cv.notify_all();
          cv.wait_for(lk, 10s, [&] { return inside >= 3; });
        }
        (void)w.Write("fine");
      },
      so);
  Proxy p(up.port());
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] { EXPECT_EQ(Do("GET", p.url() + "/three").body, "fine"); });
  for (auto& t : clients) t.join();
  p.nth(3);
  // All three go idle, within the default idle limit of 30 per address.
  EXPECT_EQ(p.transport().idle("up"), 3u);
  std::this_thread::sleep_for(400ms);  // the upstream has closed all three by now
  EXPECT_EQ(Do("GET", p.url() + "/").body, "fine");
  // 3 dials for the first requests plus 1 fresh one: every stale connection was passed over rather
  // than failing the request.
  EXPECT_EQ(p.dials.load(), 4);
  EXPECT_FALSE(p.nth(4).reused);
  // Only the fresh connection is back in the pool; the stale ones were closed.
  EXPECT_EQ(p.transport().idle("up"), 1u);
}

TEST(Proxy, HopHeaderHelpers) {
  struct Case {
    Headers in;
    bool upgrade;
    Headers out;
  };
  // Case one: Connection's tokens name X-A, so X-A goes along with Connection and TE, leaving X-B;
  // case two keeps Upgrade and puts "Connection: Upgrade" at the end; case three, without upgrade,
  // removes Upgrade, Transfer-Encoding and Keep-Alive alike.
  const Case cases[] = {
      {{{"connection", "close, X-A"}, {"x-a", "1"}, {"X-B", "2"}, {"te", "trailers"}}, false, {{"X-B", "2"}}},
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}},
       true,
       {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}, {"Connection", "Upgrade"}}},
      {{{"Upgrade", "websocket"}, {"Transfer-Encoding", "chunked"}, {"Keep-Alive", "1"}}, false, {}},
  };
  for (const auto& c : cases) {
    Headers h = c.in;
    RemoveHopHeaders(h, c.upgrade);
    ASSERT_EQ(h.size(), c.out.size());
    for (size_t i = 0; i < h.size(); ++i) {
      EXPECT_EQ(h[i].name, c.out[i].name);
      EXPECT_EQ(h[i].value, c.out[i].value);
    }
  }
  // Both an Upgrade header and an "upgrade" token in Connection are needed; the token matches
  // whatever its letter case.
  EXPECT_TRUE(WantsUpgrade({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}));
  EXPECT_FALSE(WantsUpgrade({{"Upgrade", "websocket"}}));
  EXPECT_FALSE(WantsUpgrade({{"Connection", "upgrade"}}));
}

}  // namespace
}  // namespace vel::net
