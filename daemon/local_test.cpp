/*
 * Tests the local page gateway against a fake opener that holds the pages file in memory and can
 * be made to fail reading or saving. Some tests drive `Local` directly through `portOf`, `pageAt`
 * and `table`. Others start it with `Serving`, which runs `Serve` on a thread until the object is
 * destroyed, and talk to it over loopback with `Raw` or `Get`. `FreeEntry` picks an entry port
 * whose next few ports can be bound, so the page ports the gateway opens are unlikely to collide
 * with other programs.
 */
#include "daemon/local.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "daemon/daemonlog.h"
#include "lib/base/fd.h"
#include "lib/net/http.h"
#include "lib/net/server.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

// The daemon as the gateway sees it: the pages file in memory (or unreadable), devices, and nothing to dial.
class FakeOpener : public Opener {
 public:
  std::optional<Approval> GetApproval() override { return std::nullopt; }
  std::vector<ViewDevice> Devices() override {
    std::lock_guard lk(mu);
    return devices;
  }
  Result<std::shared_ptr<Stream>> Dial(const std::string&, const std::string&) override {
    return fail(Error("no dialling here"));
  }
  Result<std::string> Key() override { return std::string(32, 'k'); }
  Result<Lease> GetLease() override { return fail(Error("no lease")); }
  Result<std::vector<Page>> Pages() override {
    std::lock_guard lk(mu);
    if (unreadable) return fail(Error("pages: not JSON"));
    return stored;
  }
  // Stores the pages before reporting failure, so a test can see what a failed save tried to
  // write. `saves` counts every attempt.
  Result<void> SavePages(const std::vector<Page>& pages) override {
    std::lock_guard lk(mu);
    ++saves;
    stored = pages;
    if (saveFails) return fail(Error("disk full"));
    return {};
  }
  std::vector<Service> Services() override { return {}; }

  std::mutex mu;
  std::vector<ViewDevice> devices;
  std::vector<Page> stored;
  bool unreadable = false;
  bool saveFails = false;
  int saves = 0;
};

// Log lines, kept for the test.
class Lines : public LogSink {
 public:
  size_t Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    return line.size();
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Checks whether the loopback port can be bound right now. The socket closes when `s` goes out of
// scope, so the port can still be taken before the gateway binds it. If `socket` fails, `bind`
// fails too and this returns false.
bool Bindable(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// An entry port whose first few page ports are free now.
int FreeEntry() {
  // Tries up to 200 random entry ports from 20000 to 59999. Each must have it and the next eight
  // ports bindable. Returns 0 when none qualifies, which callers assert against.
  for (int tries = 0; tries < 200; ++tries) {
    int e = 20000 + int(::random() % 40000);
    bool ok = true;
    for (int p = e; p <= e + 8 && ok; ++p) ok = Bindable(p);
    if (ok) return e;
  }
  return 0;
}

// A gateway served on a thread until the object goes.
class Serving {
 public:
  // `local` is built before the thread starts, and the thread reads `entry_`, so both must be
  // initialised first. The cancelable context is what lets the destructor stop `Serve`.
  Serving(FakeOpener& o, std::string entry, LocalTimes t = {}) : local(o, "dev-a", entry, t), entry_(entry) {
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, c = c] { local.Serve(c, entry_); });
  }
  // Cancels before joining: without the cancel, `Serve` would keep running and `join` would block
  // forever.
  ~Serving() {
    cancel_();
    thread_.join();
  }
  Local local;

 private:
  std::string entry_;
  Canceler cancel_;
  std::thread thread_;
};

// One raw HTTP exchange with 127.0.0.1:port; returns everything the server sent until it closed.
std::string Raw(int port, std::string_view request) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A 10-second receive timeout makes a server that never closes fail the test instead of hanging
  // it.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed `connect` leaves the socket unusable, so each retry opens a fresh one. The retries
  // allow about two seconds (100 × 20 ms) for the listener to appear.
  for (int i = 0; i < 100 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::this_thread::sleep_for(20ms);  // the entry listener opens on the gateway's own thread
  }
  (void)::write(fd.get(), request.data(), request.size());
  std::string got;
  char buf[4096];
  // Reads until EOF, an error or the receive timeout. The reply is complete only if the server
  // closes the connection.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

std::string Get(int port, const std::string& host, const std::string& target, const std::string& extra = "",
                const std::string& method = "GET") {
  // `Connection: close` makes the server close after replying, which is what ends `Raw`'s read
  // loop.
  return Raw(port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                       "Connection: close\r\n\r\n");
}

// True only when the reply carries all three of the gateway's own security headers, with these
// exact values.
bool HasOwnHeaders(const std::string& reply) {
  return reply.find(
             "\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
             "form-action 'self'; frame-ancestors 'none'\r\n") != std::string::npos &&
         reply.find("\r\nCache-Control: no-store\r\n") != std::string::npos &&
         reply.find("\r\nReferrer-Policy: same-origin\r\n") != std::string::npos;
}

TEST(Local, EntryPortMustBeCanonicalAndLeaveRoomForPagePorts) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // 65236 is the largest entry port accepted because the page ports run from entry+1 to entry+299,
  // and 65236 + 299 = 65535. Leading zeros, signs, spaces, exponents and empty text are all
  // refused.
  const Case cases[] = {{"11400", 11400},         {"1", 1},
                        {"65236", 65236},         {"65237", std::nullopt},
                        {"65400", std::nullopt},  {"0", std::nullopt},
                        {"011400", std::nullopt}, {"+1", std::nullopt},
                        {"", std::nullopt},       {"abc", std::nullopt},
                        {" 1", std::nullopt},     {"1e3", std::nullopt},
                        {"-5", std::nullopt},     {"114000", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(EntryPort(c.text), c.want) << c.text;
}

TEST(Local, AnEntryPortThatIsNoNumberOpensNothingAndSaysSoOncePerAddress) {
  auto lines = std::make_shared<Lines>();
  logger().setOutput(lines);
  FakeOpener o;
  {
    // With a 10 ms retry and a 100 ms wait, the entry listener is retried many times, yet each
    // address must log its refusal only once.
    Serving s(o, "65400", LocalTimes{.entry_retry = 10ms});
    std::this_thread::sleep_for(100ms);
  }
  // The sink is detached before the lines are read, so no further writes race with the check.
  logger().setOutput(nullptr);
  std::vector<std::string> got;
  for (const auto& l : lines->all()) {
    // Keeps only the text from "native: " on, dropping whatever the logger puts before it.
    if (l.find("serving pages") != std::string::npos) got.push_back(l.substr(l.find("native: ")));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "native: serving pages on 127.0.0.1:65400: entry port 65400 is not a number from 1 to 65236\n");
  EXPECT_EQ(got[1],
            "native: serving pages on [::1]:65400: entry port 65400 is not a number from 1 to 65236\n");
}

TEST(Local, TableLoadDropsRowsThatDoNotFit) {
  FakeOpener o;
  // Rows are dropped because the page is repeated, the port is repeated, the alias is malformed
  // (upper case, underscore), the port has a leading zero or is missing, or the port lies outside
  // entry+1 to entry+299. The entry port 11400 is itself outside that range.
  o.stored = {{"mac:3000", 11401},    {"mac:3000", 11402},  // the page again
              {"pi:80", 11401},                             // the port again
              {"Bad_Alias:1", 11403}, {"mac:03000", 11404}, {"mac", 11405},
              {"far:1", 11700},       {"near:1", 11400},  // outside the range
              {"a.b:65535", 11699},   {"x-y:22", 11500}};
  Local l(o, "dev-a", "11400");
  EXPECT_EQ(l.pageAt(11401), "mac:3000");
  auto t = l.table();
  ASSERT_TRUE(t);
  // Surviving rows keep their stored order, and the first row of each duplicate wins.
  EXPECT_EQ(*t, (std::vector<Page>{{"mac:3000", 11401}, {"a.b:65535", 11699}, {"x-y:22", 11500}}));
  EXPECT_EQ(o.saves, 0);  // loading alone writes nothing
}

TEST(Local, PortsAreGivenInOrderReusedAndEvictedLeastRecentlyUsedFirst) {
  FakeOpener o;
  Local l(o, "dev-a", "11400");
  int p = 0;
  // An entry of 11400 gives page ports from 11401 upward. Asking again for a known page returns
  // its port instead of a new one.
  ASSERT_TRUE(l.portOf("mac:3000", p));
  EXPECT_EQ(p, 11401);
  ASSERT_TRUE(l.portOf("mac:8080", p));
  EXPECT_EQ(p, 11402);
  ASSERT_TRUE(l.portOf("mac:3000", p));
  EXPECT_EQ(p, 11401);
  // The saved table lists the most recently used page first: mac:3000 moved back to the front when
  // it was asked for again.
  EXPECT_EQ(o.stored, (std::vector<Page>{{"mac:3000", 11401}, {"mac:8080", 11402}}));
  // Pages m:3 to m:299 add 297 more, filling all 299 ports up to 11699.
  for (int i = 3; i <= 299; ++i) ASSERT_TRUE(l.portOf("m:" + std::to_string(i), p));
  EXPECT_EQ(p, 11699);
  EXPECT_EQ(o.stored.size(), 299u);
  // Full: the least recently used page (mac:8080) gives its port up.
  ASSERT_TRUE(l.portOf("new:1", p));
  EXPECT_EQ(p, 11402);
  EXPECT_EQ(o.stored.size(), 299u);
  EXPECT_EQ(o.stored.front(), (Page{"new:1", 11402}));
  EXPECT_EQ(l.pageAt(11402), "new:1");
  EXPECT_TRUE(
      std::none_of(o.stored.begin(), o.stored.end(), [](const Page& x) { return x.page == "mac:8080"; }));
}

TEST(Local, FailuresOfThePagesFile) {
  FakeOpener o;
  o.unreadable = true;
  Local l(o, "dev-a", "11400");
  int p = 0;
  // Reading the table fails, so no port is given and the reader's error comes back unchanged.
  auto r = l.portOf("mac:1", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pages: not JSON");
  EXPECT_EQ(l.pageAt(11401), "");
  EXPECT_FALSE(l.table());
  o.unreadable = false;  // read again on the next use
  o.saveFails = true;
  // Reading works now, but the save fails. The mapping still takes effect in memory and the save
  // error is returned.
  r = l.portOf("mac:1", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(p, 11401);  // the port is given all the same
  EXPECT_EQ(l.pageAt(11401), "mac:1");
}

TEST(Local, AnUnreadablePagesFileIsNotOverwrittenAtStart) {
  FakeOpener o;
  o.unreadable = true;
  {
    // The 50 ms wait gives start-up time to run before the check that it saved nothing over the
    // unreadable file.
    Serving s(o, std::to_string(FreeEntry()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(o.saves, 0);
}

TEST(Local, StartUpDropsRowsWhosePortIsHeldElsewhereAndTheCascadeSkipsThem) {
  int e = FreeEntry();
  ASSERT_NE(e, 0);
  // `held` stays open for the whole test, standing in for another program on entry+2.
  auto held = net::Listen("127.0.0.1:" + std::to_string(e + 2));  // another program's
  ASSERT_TRUE(held);
  FakeOpener o;
  o.stored = {{"a:1", e + 1}, {"b:2", e + 2}, {"c:3", e + 3}};
  Serving s(o, std::to_string(e));
  // Waits up to two seconds for start-up to save the pruned table. The lock is needed because the
  // serving thread writes `stored`.
  for (int i = 0; i < 200 && o.saves == 0; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(o.mu);
    EXPECT_EQ(o.stored, (std::vector<Page>{{"a:1", e + 1}, {"c:3", e + 3}}));
  }
  // The rows' ports listen; a new page skips the held port and takes the next free one.
  EXPECT_NE(Get(e + 1, "127.0.0.1:" + std::to_string(e + 1), "/").find("HTTP/1.1 "), std::string::npos);
  int p = 0;
  // entry+2 is held and entry+3 belongs to c:3, so the next free page port is entry+4.
  ASSERT_TRUE(s.local.portOf("d:4", p));
  EXPECT_EQ(p, e + 4);
}

TEST(Local, EntryRoute) {
  int e = FreeEntry();
  ASSERT_NE(e, 0);
  std::string E = std::to_string(e);
  FakeOpener o;
  ViewDevice b, a;
  b.DeviceID = "dev-b";
  b.Name = "Mac mini";
  b.Alias = "mac-mini";
  a.DeviceID = "dev-a";
  a.Name = "This one";
  a.Alias = "here";
  // dev-a is the ID passed to `Local` by `Serving`, so alias "here" names this machine and
  // mac-mini names the other device.
  o.devices = {b, a};
  Serving s(o, E);
  std::string host = "localhost:" + E;
  struct Case {
    std::string target, extra, method;
    std::string status, location;
  };
  std::string page1 = "http://127.0.0.1:" + std::to_string(e + 1) + "/";
  // Aliases match without regard to case and are stored lower-case. A trailing slash, HEAD and a
  // document fetch are accepted. The own device redirects straight to localhost with no page port.
  // A port of 0, with a leading zero or above 65535, any extra path or query (even an empty one),
  // POST, a leading hyphen or three labels gives 404. Any fetch destination other than document,
  // including an empty one, gives 403.
  const Case cases[] = {
      {"/Mac-Mini/3000", "", "GET", "302", page1},
      {"/mac-mini/3000/", "", "GET", "302", page1},
      {"/mac-mini/3000/", "", "HEAD", "302", page1},
      {"/mac-mini/3000/", "Sec-Fetch-Dest: document\r\n", "GET", "302", page1},
      {"/a.b/65535", "", "GET", "302", "http://127.0.0.1:" + std::to_string(e + 2) + "/"},
      {"/here/3000", "", "GET", "302", "http://localhost:3000/"},
      {"/mac/0", "", "GET", "404", ""},
      {"/mac/03000", "", "GET", "404", ""},
      {"/mac/65536", "", "GET", "404", ""},
      {"/mac/99999", "", "GET", "404", ""},
      {"/mac/3000/x", "", "GET", "404", ""},
      {"/mac/3000?x=1", "", "GET", "404", ""},
      {"/mac/3000?", "", "GET", "404", ""},
      {"/mac/3000", "", "POST", "404", ""},
      {"/-mac/3000", "", "GET", "404", ""},
      {"/a.b.c/3000", "", "GET", "404", ""},
      {"/mac/3000", "Sec-Fetch-Dest: image\r\n", "GET", "403", ""},
      {"/mac/3000", "Sec-Fetch-Dest: \r\n", "GET", "403", ""},
  };
  for (const auto& c : cases) {
    std::string got =
        Get(e, host, c.target, c.extra + (c.method == "POST" ? "Content-Length: 0\r\n" : ""), c.method);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.target << "\n" << got;
    EXPECT_TRUE(HasOwnHeaders(got)) << c.target << "\n" << got;
    if (!c.location.empty()) {
      EXPECT_NE(got.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << c.target << "\n"
                                                                                     << got;
    }
    if (c.status == "404") {
      EXPECT_TRUE(got.ends_with("\r\n\r\nNot found.\n")) << c.target << "\n" << got;
    }
    if (c.status == "403") {
      EXPECT_TRUE(got.ends_with("\r\n\r\nForbidden.\n")) << c.target << "\n" << got;
    }
  }
  // Only the two redirected pages are stored, most recent first. The own device's redirect takes
  // no row.
  EXPECT_EQ(o.stored, (std::vector<Page>{{"a.b:65535", e + 2}, {"mac-mini:3000", e + 1}}));
  // The entry port answers on [::1] too (when this machine has IPv6 loopback).
  auto c = net::Client::Make();
  ASSERT_TRUE(c);
  auto r = (*c)->Do(Context::Background(), {"GET", "http://[::1]:" + E + "/mac-mini/3000", {}, ""}, 4096);
  // The exchange is skipped when it fails, for machines without IPv6 loopback.
  if (r) {
    EXPECT_EQ(r->status, 404);  // the host is [::1], not localhost: no entry route there
  }
}

TEST(Local, RawBadInputGetsTheGatewaysOwnRefusals) {
  int e = FreeEntry();
  ASSERT_NE(e, 0);
  std::string E = std::to_string(e);
  FakeOpener o;
  o.stored = {{"mac:3000", e + 1}};
  Serving s(o, E);
  struct Case {
    std::string request;
    std::string status, body;
    bool close;
  };
  std::string big(70000, 'a');
  std::string P = std::to_string(e + 1);
  // Duplicate Host, Content-Length together with chunked encoding, an oversized header,
  // absolute-form and asterisk-form targets get 400 or 431. These requests do not ask to close, so
  // `Raw` only returns promptly if the gateway closes the connection itself. A foreign host, a
  // zero-padded port, an unused page port and a port outside the range all get 404.
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400", "Bad request.\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400",
       "Bad request.\n", true},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n", "431", "Request headers too large.\n", true},
      {"GET http://127.0.0.1:" + P + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\n\r\n", "400",
       "Bad request.\n", true},
      {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\n\r\n", "400", "Bad request.\n", true},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + P + "\r\nConnection: close\r\n\r\n", "404", "Not found.\n",
       false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:0" + P + "\r\nConnection: close\r\n\r\n", "404", "Not found.\n",
       false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e + 7) + "\r\nConnection: close\r\n\r\n", "404",
       "Not found.\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e + 300) + "\r\nConnection: close\r\n\r\n",
       "404", "Not found.\n", false},
  };
  for (const auto& c : cases) {
    // Both the entry port and a page port must refuse bad input in the same way.
    for (int port : {e, e + 1}) {
      std::string got = Raw(port, c.request);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.request.substr(0, 80) << "\n" << got;
      EXPECT_TRUE(HasOwnHeaders(got)) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
      EXPECT_NE(got.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
      if (c.close) {
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
      }
    }
  }
}

}  // namespace
}  // namespace vel::daemon
