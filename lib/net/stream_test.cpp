// The streamed call (body produced while it is sent, reply read as it arrives) and the pinned client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/crypto/x509.h"
#include "lib/net/http.h"
#include "lib/net/server.h"

namespace vel::net {
namespace {

using namespace std::chrono_literals;

// Runs a Server on a loopback port in a background thread for the scope of a test; the destructor
// closes the server before joining, so Serve returns.
class Serving {
 public:
  explicit Serving(Handler h, ServerOptions o = {}) : srv_(std::move(h), std::move(o)) {
    // Port 0 lets the kernel pick a free port; url() reads the chosen one back from the listener.
    auto l = Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    l_ = std::move(*l);
    t_ = std::thread([this] { (void)srv_.Serve(Context::Background(), *l_); });
  }
  ~Serving() {
    srv_.Close();
    t_.join();
  }
  std::string url(bool tls, const std::string& path = "/") const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(l_->port()) + path;
  }

 private:
  Server srv_;
  std::unique_ptr<Listener> l_;
  std::thread t_;
};

// A fresh self-signed certificate for 127.0.0.1 and the pin of its key.
struct Identity {
  std::string cert_pem, key_pem, pin;
  Identity() {
    auto key = crypto::P256Key::Generate().value();
    auto now = std::chrono::system_clock::now();
    // The validity window runs from an hour back to a day ahead, so the certificate is current
    // whenever the test runs.
    auto der = crypto::SelfSignedCertificate(key, {.common_name = "test",
                                                   .not_before = now - 1h,
                                                   .not_after = now + 24h,
                                                   .ip_addresses = {"127.0.0.1"}})
                   .value();
    cert_pem = crypto::CertificatePEM(der);
    key_pem = key.PrivateKeyPEM().value();
    pin = crypto::SPKIPin(key.PublicKeyDER().value());
  }
  ServerOptions options() const {
    ServerOptions o;
    o.tls = TLSConfig::Server(cert_pem, key_pem).value();
    return o;
  }
};

// The two messages PinnedClient reports: the first for a key that does not match the pin, the
// second for a URL that is not https. The tests compare error texts against them.
const PinnedTexts kTexts{"not the pinned key", "TLS only"};

void Hello(ResponseWriter& w, ServerRequest&) {
  (void)w.Write("hello");
}

TEST(Pinned, TrustsTheKeyItIsGivenAndNothingElse) {
  Identity id, other;
  Serving s(Hello, id.options());
  // The pin is "sha256//" followed by base64; dropping those eight characters leaves the base64 of
  // the raw digest.
  std::string pin64 = id.pin.substr(8);
  std::string raw = crypto::Base64Decode(pin64).value();
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {id.pin, true},
      {pin64, false},                                                 // the right digest without its prefix
      {"sha256//" + crypto::Base64Encode(raw.substr(0, 31)), false},  // 31 bytes
      {"sha256//" + crypto::Base64Encode(raw + "x"), false},          // 33 bytes
      {"sha256//" + pin64.substr(0, 43), false},                      // not base64 with padding
      {"sha256//", false},
      {"", false},
      {other.pin, false},
  };
  for (const auto& c : cases) {
    // Every pin, even an empty one, yields a client. A pin is judged at the handshake, so a bad
    // one fails the request with kTLSVerify rather than failing PinnedClient.
    auto client = PinnedClient(c.pin, 10s, kTexts).value();
    auto r = client->Do(Context::Background(), Request{"GET", s.url(true), {}, ""}, 1024);
    EXPECT_EQ(bool(r), c.ok) << c.pin;
    if (r) {
      EXPECT_EQ(r->body, "hello");
    } else {
      EXPECT_EQ(r.error().message(), "not the pinned key") << c.pin;
      EXPECT_TRUE(is(r.error(), kTLSVerify));
    }
  }
}

TEST(Pinned, RefusesPlainHTTPWithoutSendingAndEndsAtItsTimeOut) {
  // A listener nobody serves: a connection attempt would be pending on it.
  auto l = Listen("127.0.0.1:0").value();
  Identity id;
  auto client = PinnedClient(id.pin, 300ms, kTexts).value();
  auto r =
      client->Do(Context::Background(),
                 Request{"POST", "http://127.0.0.1:" + std::to_string(l->port()) + "/v1/x", {}, "{}"}, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TLS only");
  auto s =
      client->Stream(Context::Background(),
                     StreamRequest{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(l->port())});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "TLS only");

  // A server that never answers: the client's own time-out ends the call.
  Serving slow(
      [](ResponseWriter& w, ServerRequest& r) {
        // The handler holds its reply for 5 s, far past the client's 300 ms, so only the client's
        // deadline can end the call before the 3 s bound below.
        r.context().wait_for(5s);
        (void)w.Write("late");
      },
      id.options());
  auto start = Clock::now();
  auto t = client->Do(Context::Background(), Request{"GET", slow.url(true), {}, ""}, 1024);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), kDeadlineExceeded)) << t.error().message();
  EXPECT_LT(Clock::now() - start, 3s);
}

// What a handler saw of a streamed request.
struct Seen {
  std::mutex mu;
  std::string body;
  bool chunked = false;
  std::optional<uint64_t> length;
  std::string agent, visit;
};

// A source that gives `total` bytes in pieces of `piece`, counting what it gave.
BodySource Pieces(size_t total, size_t piece, std::atomic<size_t>* given = nullptr) {
  // The count left is shared, so every copy of the source draws from the same budget.
  auto left = std::make_shared<size_t>(total);
  return [left, piece, given](std::span<char> buf) -> Result<size_t> {
    // Each call gives at most piece bytes and never more than the buffer; a result of 0 ends the
    // body. E.g. a total of 196625 with 1000-byte pieces takes 196 full calls and a last one of
    // 625.
    size_t n = std::min({*left, piece, buf.size()});
    // The letters cycle with the count left, so each byte depends on its position and a lost or
    // reordered piece would change the body.
    for (size_t i = 0; i < n; ++i) buf[i] = char('a' + (*left - i) % 26);
    *left -= n;
    if (given) *given += n;
    return n;
  };
}

TEST(Stream, SendsChunkedOrSizedBodiesAndReadsTheReply) {
  Seen seen;
  Serving s([&](ResponseWriter& w, ServerRequest& r) {
    auto body = r.ReadAll(8 << 20);
    std::lock_guard lk(seen.mu);
    seen.body = body.value_or("<error>");
    seen.chunked = r.chunked;
    seen.length = r.content_length;
    seen.agent = HeaderValue(r.headers, "User-Agent");
    seen.visit = HeaderValue(r.headers, "X-Visit");
    w.headers().push_back({"Content-Type", "text/x-count"});
    (void)w.Write(std::to_string(seen.body.size()));
  });
  auto client = Client::Make().value();
  for (bool sized : {false, true}) {
    // 196625 bytes is a multiple of neither 64 KiB nor the 1000-byte pieces.
    size_t total = 3 * 65536 + 17;
    StreamRequest req{.method = "POST",
                      .url = s.url(false, "/up"),
                      .headers = {{"X-Visit", "v1"}, {"User-Agent", "git/2"}, {"Content-Length", "5"}},
                      .body = Pieces(total, 1000)};
    if (sized) req.length = total;
    auto r = client->Stream(Context::Background(), std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->status, 200);
    EXPECT_EQ(HeaderValue((*r)->headers, "Content-Type"), "text/x-count");
    std::string got;
    // A 7-byte buffer makes the six-digit count "196625" span at least one more Read before end of
    // stream.
    char buf[7];
    for (;;) {
      auto n = (*r)->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, std::to_string(total));
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.body.size(), total);
    EXPECT_EQ(seen.chunked, !sized);
    EXPECT_EQ(seen.length, sized ? std::optional<uint64_t>(total) : std::nullopt);
    EXPECT_EQ(seen.agent, "git/2");
    EXPECT_EQ(seen.visit, "v1");
  }
}

// The reply's pieces reach the caller as they are written, not when the reply ends.
TEST(Stream, ReplyArrivesAsItIsWritten) {
  std::mutex mu;
  std::condition_variable cv;
  bool next = false;
  Serving s([&](ResponseWriter& w, ServerRequest&) {
    (void)w.Write("first");
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return next; });
    lk.unlock();
    (void)w.Write("second");
  });
  auto client = Client::Make().value();
  auto r = client->Stream(Context::Background(), StreamRequest{.url = s.url(false)});
  ASSERT_TRUE(r) << r.error().message();
  char buf[64];
  // The handler is blocked until next is set, so this Read returning "first" shows the reply is
  // passed on before it ends.
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  {
    std::lock_guard lk(mu);
    next = true;
  }
  cv.notify_all();
  std::string rest;
  while (auto m = (*r)->Read(buf)) {
    if (*m == 0) break;
    rest.append(buf, *m);
  }
  EXPECT_EQ(rest, "second");
}

TEST(Stream, ASourceErrorEndsTheCallAndCutsTheRequest) {
  std::atomic<bool> handler_failed{false};
  Serving s([&](ResponseWriter& w, ServerRequest& r) {
    auto body = r.ReadAll(8 << 20);
    handler_failed = !body;
    (void)w.Write("x");
  });
  auto client = Client::Make().value();
  auto given = std::make_shared<size_t>(0);
  BodySource src = [given](std::span<char> buf) -> Result<size_t> {
    // After ten 10000-byte pieces the source fails. The call must return that error, and the
    // server must see a body that never completes.
    if (*given >= 100000) return fail(Error("source stopped"));
    size_t n = std::min<size_t>(buf.size(), 10000);
    std::fill_n(buf.data(), n, 'x');
    *given += n;
    return n;
  };
  auto r = client->Stream(Context::Background(),
                          StreamRequest{.method = "POST", .url = s.url(false), .body = src});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "source stopped");
  // Polls for up to 100 × 20 ms = 2 s for the handler to see its read fail.
  for (int i = 0; i < 100 && !handler_failed; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(handler_failed);
}

// A server that answers before the body has ended: the reply is read at once and ending the exchange stops
// the body, whose source would never end by itself.
TEST(Stream, AnEarlyReplyIsReadAndEndsTheBody) {
  Serving s([](ResponseWriter& w, ServerRequest&) {
    w.WriteHeader(413);
    w.headers().push_back({"Connection", "close"});
    (void)w.Write("too big");
  });
  auto client = Client::Make().value();
  std::atomic<size_t> given{0};
  // The source fills every buffer it is given and never returns 0, so only ending the exchange
  // stops the body.
  BodySource endless = [&given](std::span<char> buf) -> Result<size_t> {
    std::fill(buf.begin(), buf.end(), 'y');
    given += buf.size();
    return buf.size();
  };
  auto r = client->Stream(Context::Background(),
                          StreamRequest{.method = "POST", .url = s.url(false), .body = endless});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status, 413);
  char buf[64];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "too big");
  r->reset();  // joins the body's thread
  // With the stream gone, the count must stay the same over 50 ms: nothing draws from the source
  // any more.
  size_t at = given;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(given.load(), at);
}

TEST(Stream, TheContextEndsTheReply) {
  Serving s([](ResponseWriter& w, ServerRequest& r) {
    (void)w.Write("part");
    r.context().wait_for(10s);
  });
  auto client = Client::Make().value();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = client->Stream(ctx, StreamRequest{.url = s.url(false)});
  ASSERT_TRUE(r);
  char buf[64];
  ASSERT_TRUE((*r)->Read(buf));
  // The thread is joined before the next Read, so the context has already ended when that Read
  // starts while the handler is still waiting.
  std::thread([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  }).join();
  auto start = Clock::now();
  auto n = (*r)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), kCanceled)) << n.error().message();
  // The handler waits 10 s, so an answer within 2 s can only come from the cancelled context.
  EXPECT_LT(Clock::now() - start, 2s);
}

// Calls without a body share a kept-alive connection; a call with one takes a connection of its own.
TEST(Stream, ReusesConnectionsOnlyForCallsWithoutABody) {
  std::mutex mu;
  std::vector<std::string> peers;
  // The remote address includes the client's port, so two equal entries mean the two calls used
  // one connection.
  Serving s([&](ResponseWriter& w, ServerRequest& r) {
    (void)r.ReadAll(1 << 20);
    {
      std::lock_guard lk(mu);
      peers.push_back(r.remote_address);
    }
    (void)w.Write("ok");
  });
  auto client = Client::Make().value();
  auto call = [&](bool body) {
    StreamRequest req{.method = body ? "POST" : "GET", .url = s.url(false)};
    if (body) req.body = Pieces(10, 10);
    auto r = client->Stream(Context::Background(), std::move(req));
    ASSERT_TRUE(r);
    char buf[8];
    // The reply is read to its end so that a call without a body can leave its connection for the
    // next call.
    while (auto n = (*r)->Read(buf)) {
      if (*n == 0) break;
    }
  };
  call(false);
  call(false);
  call(true);
  std::lock_guard lk(mu);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_NE(peers[2], peers[1]);
}

}  // namespace
}  // namespace vel::net
