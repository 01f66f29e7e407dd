/*
 * Tests the local web gateway against fakes of the daemon: entry port parsing, loading the page
 * table, giving out and evicting page ports, the entry route, refusals of malformed HTTP, the
 * per-page confirmation and proxying with cookie and header rewrites, error pages, and page
 * streams carried over SSH. Serving runs Local::Serve on a thread of its own, and the tests reach
 * it as a browser would, over loopback sockets, checking status lines, headers and bodies as text.
 * The Page tests swap the transport to peers for LocalTimes::dial, which leads to an in-process
 * App. The PeerStreams tests go through a real SSH handshake with SSHPeer. Every gateway's entry
 * port comes from FreeEntry.
 */
#include "daemon/local/local.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "daemon/daemonlog.h"
#include "lib/base/fd.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/openssh.h"
#include "lib/net/http.h"
#include "lib/net/server.h"
#include "lib/ssh/connection.h"
#include "lib/ssh/requests.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

// The daemon as the gateway sees it: the pages file in memory (or unreadable), devices, and nothing to dial.
class FakeOpener : public Opener {
 public:
  virtual ~FakeOpener() = default;

 public:
  // Each getter takes mu, because the gateway calls them from its serving thread while a test may
  // be changing the fields under the same lock.
  std::optional<Approval> GetApproval() override {
    std::lock_guard lk(mu);
    return approval;
  }
  std::vector<ViewDevice> Devices() override {
    std::lock_guard lk(mu);
    return devices;
  }
  // A plain error, not kOffline: tests that need to reach a program go through LocalTimes::dial or
  // SSHOpener instead.
  Result<std::shared_ptr<Stream>> Dial(const std::string&, const std::string&) override {
    return fail(Error("no dialling here"));
  }
  // The tests recompute the confirmation cookie and the cookie prefix as HMAC-SHA256 under this
  // same 32-byte key, so PageSetup, SSHSetup and the approval test must use the same string.
  Result<std::string> Key() override { return std::string(32, 'k'); }
  // Without a lease the gateway shows its not-ready page (503), which ConfirmationOnceThenProxied
  // checks by resetting lease.
  Result<Lease> GetLease() override {
    std::lock_guard lk(mu);
    if (!lease) return fail(Error("no lease"));
    return *lease;
  }
  Result<std::vector<Page>> Pages() override {
    std::lock_guard lk(mu);
    // unreadable stands for a pages file that does not parse; the error text is checked verbatim
    // in FailuresOfThePagesFile.
    if (unreadable) return fail(Error("pages: not JSON"));
    return stored;
  }
  // stored is replaced before saveFails is checked, so a failed save still shows what the gateway
  // tried to write, and saves counts every attempt; saves == 0 is how tests show that a load wrote
  // nothing.
  Result<void> SavePages(const std::vector<Page>& pages) override {
    std::lock_guard lk(mu);
    ++saves;
    stored = pages;
    if (saveFails) return fail(Error("disk full"));
    return {};
  }
  std::vector<Service> Services() override { return {}; }

  // Guards every field below; tests lock it when they read or change a field while a gateway
  // serves.
  std::mutex mu;
  std::vector<ViewDevice> devices;
  std::vector<Page> stored;
  std::optional<Lease> lease;
  std::optional<Approval> approval;
  bool unreadable = false;
  bool saveFails = false;
  int saves = 0;
};

// Log lines, kept for the test.
class Lines : public LogSink {
 public:
  // notify_all after each line wakes any waitFor, which then recounts the matching lines.
  size_t Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    cv.notify_all();
    return line.size();
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return lines;
  }
  // Waits (at most 10 s, so a broken test fails) until `n` lines hold `part`.
  bool waitFor(size_t n, std::string_view part) {
    std::unique_lock lk(mu);
    // The predicate recounts every line holding part on each wake-up; wait_for returns false when
    // 10 s pass first, so the caller's ASSERT fails instead of hanging.
    return cv.wait_for(lk, 10s, [&] {
      return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
               return l.find(part) != std::string::npos;
             })) >= n;
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

// Whether a loopback IPv4 bind of port succeeds right now. There is no SO_REUSEADDR, so a port
// that someone listens on fails, and the Fd closes the socket on return, which frees the port
// again.
bool Bindable(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// An entry port whose first few page ports are free now. It lies below the range the kernel takes source
// ports from, where a connection to a port nobody listens on yet can end up connected to itself.
int FreeEntry() {
  // Seeded once per process, so repeated calls draw fresh candidates.
  static std::mt19937 gen{std::random_device{}()};
  for (int tries = 0; tries < 200; ++tries) {
    int e = std::uniform_int_distribution<int>(12000, 32000)(gen);
    bool ok = true;
    // The entry and its next eight ports (e.g. 20000..20008) must all bind, because tests use page
    // ports up to e+7. A candidate fails as soon as one of them is taken.
    for (int p = e; p <= e + 8 && ok; ++p) ok = Bindable(p);
    if (ok) return e;
  }
  // 0 after 200 failed draws; callers ASSERT_NE against it.
  return 0;
}

// A gateway served on a thread until the object goes.
class Serving {
 public:
  // The same entry text is both the gateway's configured entry and the port that Serve listens on.
  Serving(FakeOpener& o, std::string entry, LocalTimes t = {})
      : local(o, "dev-a", entry, std::move(t)), entry_(entry) {
    // Serve runs until this context ends, so cancel_ is the only way to stop the thread.
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The lambda captures this; local and entry_ are already built when the thread starts, and the
    // thread must not outlive the object, which the destructor ensures.
    thread_ = std::thread([this, c = c] { local.Serve(c, entry_); });
  }
  ~Serving() {
    // Cancel before join: otherwise join would wait forever on a Serve that has not been told to
    // stop.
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
  // SO_RCVTIMEO of 10 s makes a read from a server that never closes end with an error, so the
  // read loop below returns what it got.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Up to 100 tries 20 ms apart (about 2 s) while the listener comes up. A socket whose connect
  // failed is replaced with a fresh one before the next try.
  for (int i = 0; i < 100 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::this_thread::sleep_for(20ms);  // the entry listener opens on the gateway's own thread
  }
  (void)::write(fd.get(), request.data(), request.size());
  std::string got;
  char buf[4096];
  // Reads until the peer closes (0), an error occurs or the receive timeout fires (-1); the reply
  // is whatever arrived before then.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// Each header in extra must end with CRLF. Connection: close makes the server close after
// replying, which is what ends Raw's read loop.
std::string Get(int port, const std::string& host, const std::string& target, const std::string& extra = "",
                const std::string& method = "GET") {
  return Raw(port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                       "Connection: close\r\n\r\n");
}

// Every reply the gateway writes itself carries these three headers. Each is matched with CRLF on
// both sides, so only a whole header line counts.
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
  // 65236 is kMaxEntryPort (65535 - 299) and is accepted; 65237 is refused because 65237 + 299 =
  // 65536. Leading zeros, signs, spaces, exponents and empty text are refused as well.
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
    // With a 10 ms retry, 100 ms allows many attempts, yet exactly two lines are expected: an
    // entry port that is no number is reported once per address, not on every retry.
    Serving s(o, "65400", LocalTimes{.entry_retry = 10ms, .dial = nullptr});
    std::this_thread::sleep_for(100ms);
  }
  logger().setOutput(nullptr);
  std::vector<std::string> got;
  for (const auto& l : lines->all()) {
    // Keeps the text from "native: " on, dropping whatever the logger puts in front of it.
    if (l.find("serving pages") != std::string::npos) got.push_back(l.substr(l.find("native: ")));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "native: serving pages on 127.0.0.1:65400: entry port 65400 is not a number from 1 to 65236\n");
  EXPECT_EQ(got[1],
            "native: serving pages on [::1]:65400: entry port 65400 is not a number from 1 to 65236\n");
}

TEST(Local, AnUnusableEntryPortLeavesTheStoredTableForALaterStart) {
  int e = FreeEntry();
  ASSERT_NE(e, 0);
  auto lines = std::make_shared<Lines>();
  logger().setOutput(lines);
  FakeOpener o;
  // Rows made for entry e, stored out of port order, must come back unchanged after the bad
  // starts.
  const std::vector<Page> rows = {{"mac:3000", e + 2}, {"pi:80", e + 1}};
  o.stored = rows;
  // "65400" is above kMaxEntryPort; "0" and "x" are not numbers from 1 up.
  for (std::string bad : {"65400", "0", "x"}) {
    SCOPED_TRACE(bad);
    size_t before = lines->all().size();
    Serving s(o, bad);
    // Two more lines, one for each loopback address, show that the gateway has tried and given up
    // before the table is checked.
    ASSERT_TRUE(lines->waitFor(before + 2, "native: serving pages on "));
    // With no usable entry the table is never loaded: table() stays nullopt, portOf fails and
    // pageAt knows no page.
    EXPECT_FALSE(s.local.table());
    int p = 0;
    EXPECT_FALSE(s.local.portOf("new:1", p));  // no page can be given a port either
    EXPECT_EQ(s.local.pageAt(e + 1), "");
  }
  logger().setOutput(nullptr);
  {
    std::lock_guard lk(o.mu);
    // No save happened, so the stored rows are left for a later start with the right entry.
    EXPECT_EQ(o.saves, 0);
    EXPECT_EQ(o.stored, rows);
  }
  // No page listener opened for the stored rows.
  EXPECT_TRUE(Bindable(e + 1) && Bindable(e + 2));  // nothing listens for the rows

  // A start with the port the rows were made for finds them and serves their ports.
  Serving s(o, std::to_string(e));
  // Any HTTP reply shows that e+2 now listens; the Host names the page port so the request reaches
  // the page handling.
  EXPECT_NE(Get(e + 2, "127.0.0.1:" + std::to_string(e + 2), "/").find("HTTP/1.1 "), std::string::npos);
  EXPECT_EQ(s.local.pageAt(e + 1), "pi:80");
  EXPECT_EQ(s.local.pageAt(e + 2), "mac:3000");
  std::lock_guard lk(o.mu);
  EXPECT_EQ(o.stored, rows);
}

TEST(Local, TableLoadDropsRowsThatDoNotFit) {
  FakeOpener o;
  // As the expected table shows, the first row for a page wins, a later row for the same page or
  // the same port is dropped, so are rows with malformed page text, and so are ports outside
  // entry+1..entry+299 (11700, and 11400 itself); the kept rows keep their order.
  o.stored = {{"mac:3000", 11401},    {"mac:3000", 11402},  // the page again
              {"pi:80", 11401},                             // the port again
              {"Bad_Alias:1", 11403}, {"mac:03000", 11404}, {"mac", 11405},
              {"far:1", 11700},       {"near:1", 11400},  // outside the range
              {"a.b:65535", 11699},   {"x-y:22", 11500}};
  Local l(o, "dev-a", "11400");
  EXPECT_EQ(l.pageAt(11401), "mac:3000");
  auto t = l.table();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<Page>{{"mac:3000", 11401}, {"a.b:65535", 11699}, {"x-y:22", 11500}}));
  // Loading filters rows in memory only; the dropped rows stay in the file until something saves.
  EXPECT_EQ(o.saves, 0);  // loading alone writes nothing
}

TEST(Local, PortsAreGivenInOrderReusedAndEvictedLeastRecentlyUsedFirst) {
  FakeOpener o;
  Local l(o, "dev-a", "11400");
  int p = 0;
  // A new page takes the lowest free port above the entry: 11401, then 11402.
  ASSERT_TRUE(l.portOf("mac:3000", p));
  EXPECT_EQ(p, 11401);
  ASSERT_TRUE(l.portOf("mac:8080", p));
  EXPECT_EQ(p, 11402);
  ASSERT_TRUE(l.portOf("mac:3000", p));
  EXPECT_EQ(p, 11401);
  // Reusing mac:3000 moves its row to the front: the table is kept most recently used first.
  EXPECT_EQ(o.stored, (std::vector<Page>{{"mac:3000", 11401}, {"mac:8080", 11402}}));
  // Pages m:3 .. m:299 take 11403 .. 11699, filling all 299 page ports.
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
  // The read error is returned as it is, and nothing is cached: pageAt and table() also find no
  // table.
  auto r = l.portOf("mac:1", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pages: not JSON");
  EXPECT_EQ(l.pageAt(11401), "");
  EXPECT_FALSE(l.table());
  // A failed load is not remembered, so the next portOf reads the file again.
  o.unreadable = false;  // read again on the next use
  o.saveFails = true;
  r = l.portOf("mac:1", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  // The table in memory takes the new row even though the save failed, so pageAt already finds it.
  EXPECT_EQ(p, 11401);  // the port is given all the same
  EXPECT_EQ(l.pageAt(11401), "mac:1");
}

TEST(Local, AnUnreadablePagesFileIsNotOverwrittenAtStart) {
  FakeOpener o;
  o.unreadable = true;
  {
    Serving s(o, std::to_string(FreeEntry()));
    std::this_thread::sleep_for(50ms);
  }
  // A pages file that could not be read is never saved over at start-up, so its contents are not
  // lost.
  EXPECT_EQ(o.saves, 0);
}

TEST(Local, StartUpDropsRowsWhosePortIsHeldElsewhereAndTheCascadeSkipsThem) {
  int e = FreeEntry();
  ASSERT_NE(e, 0);
  // Held by another listener for the whole test, so the gateway cannot bind e+2.
  auto held = net::Listen("127.0.0.1:" + std::to_string(e + 2));  // another program's
  ASSERT_TRUE(held);
  FakeOpener o;
  o.stored = {{"a:1", e + 1}, {"b:2", e + 2}, {"c:3", e + 3}};
  Serving s(o, std::to_string(e));
  // Waits up to 2 s for the start-up save that drops the row whose port is held.
  for (int i = 0; i < 200 && o.saves == 0; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(o.mu);
    EXPECT_EQ(o.stored, (std::vector<Page>{{"a:1", e + 1}, {"c:3", e + 3}}));
  }
  // The rows' ports listen; a new page skips the held port and takes the next free one.
  EXPECT_NE(Get(e + 1, "127.0.0.1:" + std::to_string(e + 1), "/").find("HTTP/1.1 "), std::string::npos);
  int p = 0;
  ASSERT_TRUE(s.local.portOf("d:4", p));
  // e+1 and e+3 have rows and e+2 is held, so the next new page gets e+4.
  EXPECT_EQ(p, e + 4);
}

TEST(Local, EntryRoute) {
  int e = FreeEntry();
  ASSERT_NE(e, 0);
  std::string E = std::to_string(e);
  FakeOpener o;
  // a carries the gateway's own device ID "dev-a", so its alias "here" is this machine.
  ViewDevice b, a;
  b.DeviceID = "dev-b";
  b.Name = "Mac mini";
  b.Alias = "mac-mini";
  a.DeviceID = "dev-a";
  a.Name = "This one";
  a.Alias = "here";
  o.devices = {b, a};
  Serving s(o, E);
  std::string host = "localhost:" + E;
  struct Case {
    std::string target, extra, method;
    std::string status, location;
  };
  std::string page1 = "http://127.0.0.1:" + std::to_string(e + 1) + "/";
  // Aliases are matched in lower case and a trailing slash is allowed, so /Mac-Mini/3000 and
  // /mac-mini/3000/ share one page port. The own machine's alias redirects straight to localhost.
  // Ports 0, with leading zeros or above 65535, extra path segments, any query (even empty), POST,
  // a leading hyphen and three labels give 404. A Sec-Fetch-Dest other than document, empty
  // included, gives 403.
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
  // Only pages given ports are stored, most recently used first: a.b:65535 came last; the redirect
  // for "here" made no row.
  EXPECT_EQ(o.stored, (std::vector<Page>{{"a.b:65535", e + 2}, {"mac-mini:3000", e + 1}}));
  // The entry port answers on [::1] too (when this machine has IPv6 loopback).
  auto c = net::Client::Make();
  ASSERT_TRUE(c);
  // Checked only when [::1] can be reached; the Host is then [::1], not localhost, so even a known
  // alias answers 404.
  auto r = (*c)->Do(Context::Background(), {"GET", "http://[::1]:" + E + "/mac-mini/3000", {}, ""}, 4096);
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
  // 70000 bytes in one header value, used to exceed the gateway's header size limit.
  std::string big(70000, 'a');
  std::string P = std::to_string(e + 1);
  // Duplicate Host, Content-Length with chunked encoding, absolute-form and asterisk-form targets
  // give 400; oversized headers give 431; a foreign Host, a Host port with a leading zero, a page
  // port with no row (e+7) and one outside the range (e+300) give 404. For the first five cases
  // the gateway itself must close the connection.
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
    // The entry port and a page port must refuse the same input in the same way.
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

namespace vel::daemon {
namespace {

// A page's program: records what reaches it and answers by path.
class App {
 public:
  App()
      : srv_([this](net::ResponseWriter& w, net::ServerRequest& r) {
          // Reads at most 1 MiB of body; a failed read is recorded as an empty body.
          auto body = r.ReadAll(1 << 20);
          {
            std::lock_guard lk(mu);
            seen.push_back(r.headers);
            bodies.push_back(body ? *body : "");
          }
          // Seven Set-Cookie headers, some named like the gateway's own cookies, some nameless or
          // expiring, for the reply rewrite test.
          if (r.path == "/set") {
            w.headers() = {{"Set-Cookie", "sid=1; Path=/; HttpOnly"},
                           {"Set-Cookie", "theme= dark ; Path=/"},
                           {"Set-Cookie", "vel_open_1=x"},
                           {"Set-Cookie", "vel123_a=1"},
                           {"Set-Cookie", "=nameless"},
                           {"Set-Cookie", "gone=; Max-Age=0"},
                           {"Set-Cookie", "old=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT"}};
          } else if (r.path == "/login-here") {
            // A redirect to the page's own address on its machine, which the gateway is expected
            // to point back to the page port; /login-away uses another port and must pass
            // unchanged.
            w.headers() = {{"Location", "http://localhost:3000/login?x=1"}};
            w.WriteHeader(302);
            return;
          } else if (r.path == "/login-away") {
            w.headers() = {{"Location", "http://localhost:3001/login"}};
            w.WriteHeader(302);
            return;
          }
          // Other paths echo the method and target, so tests can check with ends_with what reached
          // the program.
          std::string text = "app:" + r.method + " " + r.target;
          w.headers().push_back({"Content-Length", std::to_string(text.size())});
          (void)w.Write(text);
        }) {
    // Port 0 lets the kernel pick a free port, which port() reports.
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    t_ = std::thread([this] { (void)srv_.Serve(Context::Background(), *l_); });
  }
  ~App() {
    // Closing the server makes Serve return, so the join can finish.
    srv_.Close();
    t_.join();
  }
  std::string port() const { return std::to_string(l_->port()); }
  // Empty headers when no request has arrived yet.
  net::Headers last() {
    std::lock_guard lk(mu);
    return seen.empty() ? net::Headers{} : seen.back();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  std::mutex mu;
  std::vector<net::Headers> seen;
  std::vector<std::string> bodies;

 private:
  net::Server srv_;
  std::unique_ptr<net::Listener> l_;
  std::thread t_;
};

// The first "CRLF name: " anywhere in reply, so a missing header gives "", not a match in the
// status line. The + 4 skips CRLF and ": ", and the value runs to the next CRLF.
std::string HeaderOf(const std::string& reply, const std::string& name) {
  auto at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

// Every value of name in order, stopping at the blank line that ends the headers so the body
// cannot add matches.
std::vector<std::string> HeadersOf(const std::string& reply, const std::string& name) {
  std::vector<std::string> out;
  size_t at = 0, end = reply.find("\r\n\r\n");
  while ((at = reply.find("\r\n" + name + ": ", at)) != std::string::npos && at < end) {
    at += name.size() + 4;
    out.push_back(reply.substr(at, reply.find("\r\n", at) - at));
  }
  return out;
}

// A lease with one host, dev-b, known only by alias "mac" and user "b"; SSHSetup replaces its key
// line with the SSH peer's real one.
Lease OneHost() {
  Lease l;
  Host h;
  h.DeviceID = "dev-b";
  h.NodeKey = "nodekey:b";
  h.Key = "ssh-ed25519 AAAA";
  h.User = "b";
  h.Aliases = {"mac"};
  l.Hosts = {h};
  return l;
}

// A gateway whose page transport reaches the App (or fails as told), with page mac:3000 on E+1.
struct PageSetup {
  explicit PageSetup(
      std::function<Result<std::unique_ptr<net::Conn>>(const Context&, const std::string&)> dial = nullptr)
      : e(FreeEntry()) {
    o.stored = {{"mac:3000", e + 1}};
    o.lease = OneHost();
    ViewDevice b;
    b.DeviceID = "dev-b";
    b.Name = "Mac <mini>";
    b.Alias = "mac";
    o.devices = {b};
    if (!dial) {
      // The default transport skips the peer and connects straight to the App, asserting that only
      // mac:3000 is ever dialled.
      dial = [this](const Context& ctx, const std::string& page) -> Result<std::unique_ptr<net::Conn>> {
        EXPECT_EQ(page, "mac:3000");
        return net::Dial(ctx, "127.0.0.1", app.port(), nullptr);
      };
    }
    s = std::make_unique<Serving>(o, std::to_string(e), LocalTimes{.entry_retry = 30s, .dial = dial});
    P = std::to_string(e + 1);
    // The confirmation cookie is named after the page port and holds base64url of HMAC-SHA256 over
    // "page@port" under Key(). It binds page and port, so once the port serves another page the
    // cookie no longer matches.
    cookie = "vel_open_" + P + "=" +
             crypto::Base64UrlEncode(crypto::HmacSha256(std::string(32, 'k'), "mac:3000@" + P));
    // The prefix the page's cookies get in the browser: "vel", the page port, "_", hex of the
    // first 4 HMAC bytes over "cookies page@port" (8 hex digits), "_". For port 11401: "vel11401_"
    // + 8 hex digits + "_".
    prefix =
        "vel" + P + "_" +
        crypto::HexEncode(crypto::HmacSha256(std::string(32, 'k'), "cookies mac:3000@" + P).substr(0, 4)) +
        "_";
  }
  // A Content-Length is sent when there is a body or the method is POST, so an empty POST still
  // says Content-Length: 0.
  std::string req(const std::string& method, const std::string& target, const std::string& extra = "",
                  const std::string& body = "") {
    return Raw(e + 1, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\n" + extra +
                          (body.empty() && method != "POST"
                               ? ""
                               : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                          "Connection: close\r\n\r\n" + body);
  }
  // Members are destroyed in reverse order, so s (which holds a reference to o) stops serving
  // before o and the App go away.
  App app;
  int e;
  FakeOpener o;
  std::unique_ptr<Serving> s;
  std::string P, cookie, prefix;
};

TEST(Page, ConfirmationOnceThenProxied) {
  PageSetup t;
  std::string origin = "Origin: http://127.0.0.1:" + t.P + "\r\n";
  // Without the cookie the gateway answers with its own confirmation page, and the program sees
  // nothing.
  std::string got = t.req("GET", "/a?b=1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(HasOwnHeaders(got)) << got;
  EXPECT_NE(got.find("<title>Open port 3000? · Velmora</title>"), std::string::npos) << got;
  EXPECT_NE(got.find("It runs on Mac &lt;mini&gt;."), std::string::npos) << got;
  EXPECT_NE(got.find("<input type=\"hidden\" name=\"vel_open\" value=\"1\">"), std::string::npos) << got;
  EXPECT_EQ(t.app.count(), 0u);

  std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // A form POST of vel_open=1 with this page's Origin confirms: 303 back to the same target, with
  // the cookie for a year (31536000 s = 365 days).
  got = t.req("POST", "/a?b=1", form + origin, "vel_open=1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 303 ")) << got;
  EXPECT_EQ(HeaderOf(got, "Location"), "http://127.0.0.1:" + t.P + "/a?b=1");
  EXPECT_EQ(HeaderOf(got, "Set-Cookie"), t.cookie + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  EXPECT_TRUE(HasOwnHeaders(got));
  // No Origin, a foreign Origin or "null" refuses the confirmation.
  for (std::string bad : {"", "Origin: http://evil.example\r\n", "Origin: null\r\n"}) {
    got = t.req("POST", "/a", form + bad, "vel_open=1");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 ")) << bad << got;
    EXPECT_TRUE(got.ends_with("Forbidden.\n")) << got;
  }
  // Not a confirmation, and no cookie: refused; a cookie of the wrong value counts as none.
  got = t.req("POST", "/a", "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n" + origin,
              "vel_open=1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403 ")) << got;
  got = t.req("GET", "/", "Cookie: vel_open_" + t.P + "=AAAA\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("Open port 3000?"), std::string::npos);
  EXPECT_EQ(t.app.count(), 0u);

  // With the cookie: proxied, the confirmation form with a charset too, its body intact.
  std::string c = "Cookie: " + t.cookie + "\r\n";
  got = t.req("GET", "/a?b=1", c);
  EXPECT_TRUE(got.ends_with("app:GET /a?b=1")) << got;
  // Once the cookie is set, form posts, even ones that look like confirmations, go to the program
  // with their body unchanged.
  got = t.req("POST", "/f", c + "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n" + origin,
              "vel_open=1");
  EXPECT_TRUE(got.ends_with("app:POST /f")) << got;
  got = t.req("POST", "/g", c + "Content-Type: application/x-www-form-urlencoded\r\n" + origin, "vel_open=2");
  EXPECT_TRUE(got.ends_with("app:POST /g")) << got;
  {
    std::lock_guard lk(t.app.mu);
    EXPECT_EQ(t.app.bodies.back(), "vel_open=2");
  }
  // A foreign origin with the cookie: refused, the app sees nothing.
  size_t before = t.app.count();
  for (std::string bad : {"Origin: http://evil.example\r\n", "Origin: null\r\n"}) {
    got = t.req("POST", "/h", c + bad, "x=1");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 ")) << got;
  }
  // Origin: null is let through when Sec-Fetch-Site says same-origin.
  got = t.req("POST", "/h", c + "Origin: null\r\nSec-Fetch-Site: same-origin\r\n", "x=1");
  EXPECT_TRUE(got.ends_with("app:POST /h")) << got;
  EXPECT_EQ(t.app.count(), before + 1);

  // Without a lease: the not-ready page.
  {
    std::lock_guard lk(t.o.mu);
    t.o.lease.reset();
  }
  // Without a lease the not-ready page is shown whether or not the cookie is present.
  for (std::string extra : {std::string(), c}) {
    got = t.req("GET", "/", extra);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_NE(got.find("Velmora isn’t ready"), std::string::npos);
  }
}

TEST(Page, RequestAndReplyRewrites) {
  PageSetup t;
  std::string c = "Cookie: " + t.cookie + "\r\n";
  std::string got = t.req("GET", "/set", c);
  auto sets = HeadersOf(got, "Set-Cookie");
  // Reply cookies: sid gets the page prefix; the theme line is expected as it is; cookies named
  // like the gateway's own, and the nameless one, are dropped; expiring cookies (Max-Age=0, a past
  // Expires) appear both prefixed and unprefixed.
  EXPECT_EQ(sets, (std::vector<std::string>{t.prefix + "sid=1; Path=/; HttpOnly", "theme= dark ; Path=/",
                                            t.prefix + "gone=; Max-Age=0", "gone=; Max-Age=0",
                                            t.prefix + "old=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT",
                                            "old=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT"}))
      << got;
  // Only this page's cookies go out, unprefixed; the gateway's and other pages' never.
  got = t.req("GET", "/x",
              "Cookie: " + t.cookie + "; " + t.prefix + "sid=1; theme=dark; other=1\r\nCookie: " + "vel" +
                  t.P + "_00000000_sid=2; theme=light\r\n" + "Origin: http://127.0.0.1:" + t.P +
                  "\r\nReferer: http://127.0.0.1:" + t.P +
                  "/a/b?c\r\nX-Forwarded-For: 1.2.3.4\r\nForwarded: for=x\r\nX-Forwarded-Host: h\r\n"
                  "X-Forwarded-Proto: https\r\nConnection: X-Hop\r\nX-Hop: 1\r\n");
  EXPECT_TRUE(got.ends_with("app:GET /x")) << got;
  auto h = t.app.last();
  EXPECT_EQ(net::HeaderValue(h, "Cookie"), "sid=1; theme=dark");
  // Host, Origin and Referer name the page's own address on its machine, and forwarding headers
  // and headers listed in Connection are removed.
  EXPECT_EQ(net::HeaderValue(h, "Host"), "localhost:3000");
  EXPECT_EQ(net::HeaderValue(h, "Origin"), "http://localhost:3000");
  EXPECT_EQ(net::HeaderValue(h, "Referer"), "http://localhost:3000/a/b?c");
  for (const char* gone :
       {"X-Forwarded-For", "Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Hop"}) {
    EXPECT_EQ(net::HeaderValue(h, gone), "") << gone;
  }
  // A top-level visit from elsewhere is one typed in.
  t.req("GET", "/", c + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: document\r\n");
  EXPECT_EQ(net::HeaderValue(t.app.last(), "Sec-Fetch-Site"), "none");
  // Redirects to the program's own loopback address come back to the page port; others pass.
  got = t.req("GET", "/login-here", c);
  EXPECT_EQ(HeaderOf(got, "Location"), "http://127.0.0.1:" + t.P + "/login?x=1");
  got = t.req("GET", "/login-away", c);
  EXPECT_EQ(HeaderOf(got, "Location"), "http://localhost:3001/login");
}

TEST(Page, ACookieIsVoidOnceItsPortServesAnotherPage) {
  PageSetup t;
  // This first request makes the gateway load its table, so the rows changed next are read only by
  // a new gateway.
  EXPECT_TRUE(
      t.req("GET", "/").starts_with("HTTP/1.1 200 "));  // the first gateway has loaded and saved its table
  {
    std::lock_guard lk(t.o.mu);
    t.o.stored = {{"mac:8080", t.e + 1}};
  }
  // A fresh gateway reads the table again.
  t.s.reset();
  t.s = std::make_unique<Serving>(t.o, std::to_string(t.e));
  std::string got = t.req("GET", "/", "Cookie: " + t.cookie + "\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // The old cookie was made for mac:3000 on this port, so it does not match mac:8080 and the
  // confirmation is shown again.
  EXPECT_NE(got.find("Open port 8080?"), std::string::npos) << got;
}

TEST(Page, ErrorPages) {
  struct Case {
    std::string name;
    std::function<Result<std::unique_ptr<net::Conn>>(const Context&, const std::string&)> dial;
    std::string status, title, message;
  };
  const Case cases[] = {
      {"offline",
       [](const Context&, const std::string&) -> Result<std::unique_ptr<net::Conn>> {
         // The gateway tests the error's kind (kOffline), not its text, to choose the offline
         // message.
         return fail(Error::WrapAs("Mac is offline or unreachable", Error::Of(kOffline)));
       },
       "502", "Can’t reach Mac &lt;mini&gt;", "It’s offline. Try again when it’s back."},
      {"dial failed",
       [](const Context&, const std::string&) -> Result<std::unique_ptr<net::Conn>> {
         return fail(Error("handshake failed"));
       },
       "502", "Can’t reach Mac &lt;mini&gt;", "This computer can’t connect to it."},
  };
  for (const auto& c : cases) {
    PageSetup t(c.dial);
    std::string got = t.req("GET", "/", "Cookie: " + t.cookie + "\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.name << got;
    EXPECT_NE(got.find("<h1>" + c.title + "</h1><p>" + c.message + "</p>"), std::string::npos)
        << c.name << got;
    EXPECT_TRUE(HasOwnHeaders(got));
  }
}

TEST(Page, ATeamMachineNotInTheLeaseExplainsTheApproval) {
  struct Case {
    std::optional<std::string> state;
    std::string alias, message;
  };
  // As tested, the approval is explained only when the page's alias ends in the approval's team ID
  // (mac.acme); another suffix, or no approval, gets the generic message. The team name is
  // HTML-escaped.
  const Case cases[] = {
      {"blocked", "mac.acme", "Acme &amp; Co blocked this computer. Ask a team admin."},
      {"waiting", "mac.acme",
       "Acme &amp; Co hasn’t approved this computer yet. A team admin can approve it in the Console, under "
       "Team › "
       "Personal machines."},
      {"blocked", "mac.other", "This computer can’t connect to it."},
      {std::nullopt, "mac.acme", "This computer can’t connect to it."},
  };
  for (const auto& c : cases) {
    int e = FreeEntry();
    FakeOpener o;
    std::string page = c.alias + ":3000";
    o.stored = {{page, e + 1}};
    o.lease = OneHost();  // lists "mac" only
    if (c.state) o.approval = Approval{Team{"acme", "Acme & Co"}, *c.state};
    Serving s(o, std::to_string(e));
    std::string P = std::to_string(e + 1);
    // The cookie must be made for the page in this case, since its alias varies.
    std::string cookie = "vel_open_" + P + "=" +
                         crypto::Base64UrlEncode(crypto::HmacSha256(std::string(32, 'k'), page + "@" + P));
    std::string got = Get(e + 1, "127.0.0.1:" + P, "/", "Cookie: " + cookie + "\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got;
    EXPECT_NE(got.find("<h1>Can’t reach " + c.alias + "</h1><p>" + c.message + "</p>"), std::string::npos)
        << c.alias << got;
  }
}

TEST(Page, APlainTCPServiceIsNoWebPage) {
  // Binding port 0 then getsockname yields a free port for a one-shot service that greets without
  // speaking HTTP.
  Fd ls(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(ls.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls.get(), 4), 0);
  ASSERT_EQ(::getsockname(ls.get(), reinterpret_cast<sockaddr*>(&a), &alen), 0);
  std::string port = std::to_string(ntohs(a.sin_port));
  // Accepts one connection, writes one non-HTTP line and closes it.
  std::thread greeter([&] {
    Fd s(::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string hello = "220 not a web server\r\n";
    (void)::write(s.get(), hello.data(), hello.size());
  });
  PageSetup t(
      [port](const Context& ctx, const std::string&) { return net::Dial(ctx, "127.0.0.1", port, nullptr); });
  std::string got = t.req("GET", "/", "Cookie: " + t.cookie + "\r\n");
  // Joined after the request, whose dial satisfied the accept.
  greeter.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got;
  EXPECT_NE(
      got.find("<h1>This isn’t a web page</h1><p>Port 3000 on Mac &lt;mini&gt; doesn’t answer as a web page. "
               "Use it as a program instead.</p>"),
      std::string::npos)
      << got;
}

}  // namespace
}  // namespace vel::daemon

namespace vel::daemon {
namespace {

// A peer's SSH service for the gateway's client: it reads the VEL-APP line, admits the user "b" without
// authentication and answers direct-tcpip opens: port 1 nothing listens, port 2 needs Full access, port 3 a
// command rule, port 4 the authority changed (first `changed` opens only); other ports are forwarded to
// 127.0.0.1.
class SSHPeer {
 public:
  // Finds a free port by listening on port 0 and closing that listener, then binds a raw socket to
  // the same port with SO_REUSEADDR, because the accept loop must read the VEL-APP line from the
  // plain fd before the SSH handshake.
  SSHPeer() : key(crypto::Ed25519Key::Generate()) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = (*l)->port();
    l->reset();
    ls_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(ls_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(ls_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(ls_.get(), 16), 0);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~SSHPeer() {
    // done_ and shutdown make the blocked accept4 fail. The accept loop is joined before the
    // connections are closed, so none is added after the copy; closing them ends the serve
    // threads, and then every thread is joined.
    done_ = true;
    ::shutdown(ls_.get(), SHUT_RDWR);
    accepter_.join();
    std::vector<std::shared_ptr<ssh::Connection>> conns;
    {
      std::lock_guard lk(mu);
      conns = conns_;
    }
    for (auto& c : conns) c->close();
    for (auto& t : threads_) t.join();
  }
  std::string keyLine() const { return crypto::SshPublicKeyLine(key.PublicKey()); }
  // The connections not yet closed; TheHostKeyIsPinnedToTheLease polls it.
  int live() {
    std::lock_guard lk(mu);
    return int(std::count_if(conns_.begin(), conns_.end(), [](auto& c) { return !c->closed(); }));
  }

  crypto::Ed25519Key key;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> apps;  // the VEL-APP lines' names, in order
  int changed = 0;

 private:
  void acceptLoop() {
    for (;;) {
      Fd fd(::accept4(ls_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // accept4 fails once the socket is shut down; done_ also stops a connection accepted while
      // stopping.
      if (!fd || done_) return;
      std::string line;
      char c;
      while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
      {
        std::lock_guard lk(mu);
        // substr(8) drops "VEL-APP " (8 characters) and the CR is cut first, so apps holds only
        // the app name, e.g. "Browser".
        apps.push_back(line.substr(0, line.find('\r')).substr(8));
      }
      ssh::ServerConfig cfg;
      cfg.host_key = key;
      // Only user "b" with the "none" method is admitted; the host key is the generated key.
      cfg.authenticate = [](const ssh::AuthRequest& r) {
        return ssh::AuthDecision{r.user == "b" && r.method == "none", ""};
      };
      auto conn = ssh::ServerHandshake(Context::Background(), ssh::FdStream(std::move(fd)), std::move(cfg));
      // A failed handshake, such as a client rejecting the host key, is skipped and never counted
      // in conns_.
      if (!conn) continue;
      std::lock_guard lk(mu);
      conns_.push_back(*conn);
      threads_.emplace_back([this, cn = *conn] { serve(cn); });
    }
  }
  void serve(std::shared_ptr<ssh::Connection> conn) {
    // Each channel open is answered in turn until the connection ends.
    while (auto nc = conn->accept(Context::Background())) {
      auto open = ssh::TcpipOpen::Parse(nc->extra());
      if (nc->type() != "direct-tcpip" || !open) {
        (void)nc->reject(3, "unknown");
        continue;
      }
      EXPECT_EQ(open->host, "localhost");
      if (open->port == 1) {
        (void)nc->reject(2, "connect failed");
        continue;
      }
      if (open->port == 2) {
        (void)nc->reject(1, "vel: ports need Full access on this machine");
        continue;
      }
      if (open->port == 3) {
        (void)nc->reject(1, "denied by a rule");
        continue;
      }
      // While changed is above zero, each open of port 4 is refused once and changed counts down;
      // after that port 4 is forwarded to forward4.
      if (open->port == 4) {
        std::lock_guard lk(mu);
        if (changed > 0) {
          --changed;
          (void)nc->reject(1, "vel: Code authority changed; reconnect");
          continue;
        }
      }
      // Port 4 goes to forward4, every other port to the same port on 127.0.0.1.
      auto up = net::Dial(Context::Background(), "127.0.0.1",
                          std::to_string(open->port == 4 ? forward4 : open->port), nullptr);
      if (!up) {
        (void)nc->reject(2, "connect failed");
        continue;
      }
      auto ch = nc->accept();
      if (!ch) continue;
      std::shared_ptr<net::Conn> u = std::move(*up);
      std::lock_guard lk(mu);
      // Program to channel: when the program's side ends, the channel's write side is closed so
      // the gateway sees the end of the reply.
      threads_.emplace_back([ch = *ch, u] {
        char buf[16384];
        for (;;) {
          auto n = u->Read(Context::Background(), buf);
          if (!n || *n == 0 || !ch->write(Context::Background(), std::string_view(buf, *n))) break;
        }
        (void)ch->close_write();
        ch->close();
      });
      // Channel to program: when the gateway's side ends, the connection to the program is closed.
      threads_.emplace_back([ch = *ch, u] {
        char buf[16384];
        for (;;) {
          auto n = ch->read(Context::Background(), buf, sizeof buf);
          if (!n || *n == 0 || !u->Write(Context::Background(), std::string_view(buf, *n))) break;
        }
        u->Close();
      });
    }
  }

 public:
  int forward4 = 0;  // where port 4 goes once the authority has settled

 private:
  Fd ls_;
  std::atomic<bool> done_{false};
  std::thread accepter_;
  std::vector<std::shared_ptr<ssh::Connection>> conns_;
  std::vector<std::thread> threads_;
};

// The daemon's dialled stream: a socket to the SSH peer after the VEL-APP line.
class SocketStream : public Stream {
 public:
  // Overrides only fd(), so the gateway moves bytes through the socket with Stream's own Read and
  // Write.
  explicit SocketStream(Fd fd) : fd_(std::move(fd)) {}
  int fd() const override { return fd_.get(); }
  std::string RemoteAddr() const override { return ""; }
  // Shuts both directions down at once; the Fd itself closes when the stream is destroyed.
  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  Fd fd_;
};

class SSHOpener : public FakeOpener {
 public:
  explicit SSHOpener(SSHPeer& p) : peer(p) {}
  // Each call opens a new connection, so dials counts the SSH connections the gateway makes. A
  // refused connect is wrapped in kOffline, as the gateway expects for an unreachable peer.
  Result<std::shared_ptr<Stream>> Dial(const std::string& alias, const std::string& app) override {
    EXPECT_EQ(alias, "mac");
    ++dials;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return fail(Error::WrapAs("mac is offline or unreachable", Error::Of(kOffline)));
    }
    // The peer reads this line before the SSH handshake.
    std::string line = "VEL-APP " + app + "\r\n";
    (void)::write(fd.get(), line.data(), line.size());
    return std::shared_ptr<Stream>(std::make_shared<SocketStream>(std::move(fd)));
  }
  SSHPeer& peer;
  std::atomic<int> dials{0};
};

// A gateway whose pages go through the SSH peer: the pages mac:<app>, mac:1 .. mac:4 on E+1 .. E+5.
struct SSHSetup {
  // o(peer) relies on peer being declared before o. forward4 is set to the App's port so mac:4
  // reaches the program once its refusals run out.
  explicit SSHSetup(bool team = false) : o(peer), e(FreeEntry()) {
    peer.forward4 = std::stoi(app.port());
    o.stored = {
        {"mac:" + app.port(), e + 1}, {"mac:1", e + 2}, {"mac:2", e + 3}, {"mac:3", e + 4}, {"mac:4", e + 5}};
    Lease l = OneHost();
    // The gateway's SSH client checks the peer's host key against the lease, so the lease must
    // carry the key the peer really uses.
    l.Hosts[0].Key = peer.keyLine();
    o.lease = l;
    ViewDevice b;
    b.DeviceID = "dev-b";
    b.Name = "Mac";
    b.Alias = "mac";
    // With a team, the Full access refusal names the team's admins instead of the machine's own
    // setting.
    if (team) b.TeamOf = Team{"acme", "Acme & Co"};
    o.devices = {b};
    s = std::make_unique<Serving>(o, std::to_string(e));
  }
  // The cookie is made for the page given, so one helper serves every page port.
  std::string get(int pagePort, const std::string& page, const std::string& target = "/") {
    std::string P = std::to_string(pagePort);
    std::string cookie = "vel_open_" + P + "=" +
                         crypto::Base64UrlEncode(crypto::HmacSha256(std::string(32, 'k'), page + "@" + P));
    return Raw(pagePort, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\nCookie: " + cookie +
                             "\r\nConnection: close\r\n\r\n");
  }
  App app;
  SSHPeer peer;
  SSHOpener o;
  int e;
  std::unique_ptr<Serving> s;
};

// The message block from <h1> through the first </p> after it; the whole reply when either is
// missing, so a failed match shows everything.
std::string Shown(const std::string& reply) {
  auto a = reply.find("<h1>");
  auto b = reply.find("</p>", a);
  return a == std::string::npos || b == std::string::npos ? reply : reply.substr(a, b + 4 - a);
}

TEST(PeerStreams, PagesGoOverOneSSHConnectionPerPage) {
  SSHSetup t;
  std::string page = "mac:" + t.app.port();
  // Two requests to one page reuse one connection: one dial, one VEL-APP line naming "Browser".
  EXPECT_TRUE(t.get(t.e + 1, page, "/x").ends_with("app:GET /x"));
  EXPECT_TRUE(t.get(t.e + 1, page, "/y").ends_with("app:GET /y"));
  EXPECT_EQ(t.o.dials.load(), 1);
  {
    std::lock_guard lk(t.peer.mu);
    EXPECT_EQ(t.peer.apps, std::vector<std::string>{"Browser"});
  }
  // Another page of the same machine has a connection of its own.
  EXPECT_TRUE(t.get(t.e + 5, "mac:4", "/z").ends_with("app:GET /z"));
  EXPECT_EQ(t.o.dials.load(), 2);
  EXPECT_EQ(t.app.last().size() > 0, true);
  EXPECT_EQ(net::HeaderValue(t.app.last(), "Host"), "localhost:4");
}

TEST(PeerStreams, RefusalsBecomeMessagePages) {
  struct Case {
    bool team;
    int offset;
    std::string page, status, shown;
  };
  // Reason 2 (connect failed) gives 502 "nothing on this port"; the Full access and rule refusals
  // give 403. With a team the message names the team; without, the machine's own setting.
  const Case cases[] = {
      {false, 2, "mac:1", "502",
       "<h1>Nothing on port 1</h1><p>Nothing on Mac is using this port. Check the number, or start the "
       "program "
       "first.</p>"},
      {true, 3, "mac:2", "403",
       "<h1>You can’t open this</h1><p>You have Read only on Mac. Ask an admin of Acme &amp; Co for Full "
       "access.</p>"},
      {false, 3, "mac:2", "403",
       "<h1>You can’t open this</h1><p>Mac is set to Read only. Change it to Full access to open this.</p>"},
      {false, 4, "mac:3", "403", "<h1>You can’t open this</h1><p>A rule on Mac blocks it.</p>"},
  };
  for (const auto& c : cases) {
    SSHSetup t(c.team);
    std::string got = t.get(t.e + c.offset, c.page);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.page << got;
    EXPECT_EQ(Shown(got), c.shown) << c.page;
    // A refusal keeps the connection, so each case makes only one dial.
    EXPECT_EQ(t.o.dials.load(), 1) << c.page;  // a refusal is no reason to reconnect
  }
}

TEST(PeerStreams, AuthorityChangedIsRetriedOnceOnANewConnection) {
  SSHSetup t;
  {
    std::lock_guard lk(t.peer.mu);
    t.peer.changed = 2;  // refused on the first connection and on the one made to retry: the refusal stands
  }
  // changed = 2: the open is refused on the first connection and again on the retry's new
  // connection, giving 502 after two dials.
  std::string got = t.get(t.e + 5, "mac:4", "/a");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got;
  EXPECT_EQ(t.o.dials.load(), 2);
  {
    std::lock_guard lk(t.peer.mu);
    t.peer.changed = 1;  // once only: the retry on a new connection gets through
  }
  // changed = 1: the refusal on the existing (second) connection triggers one retry on a third,
  // which succeeds: dials reach 3.
  EXPECT_TRUE(t.get(t.e + 5, "mac:4", "/b").ends_with("app:GET /b"));
  EXPECT_EQ(t.o.dials.load(), 3);
}

TEST(PeerStreams, TheHostKeyIsPinnedToTheLease) {
  SSHSetup t;
  std::string page = "mac:" + t.app.port();
  EXPECT_TRUE(t.get(t.e + 1, page).ends_with("app:GET /"));
  EXPECT_EQ(t.peer.live(), 1);
  // The lease now lists another key: the connection ends within about a second, and no new one is accepted.
  {
    std::lock_guard lk(t.o.mu);
    t.o.lease->Hosts[0].Key = crypto::SshPublicKeyLine(crypto::Ed25519Key::Generate().PublicKey());
  }
  // Polls up to 60 × 50 ms = 3 s for the gateway to drop the connection after the lease's key
  // changed.
  for (int i = 0; i < 60 && t.peer.live() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.peer.live(), 0);
  // A new handshake fails on the changed key, so the generic cannot-connect page appears.
  std::string got = t.get(t.e + 1, page);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got;
  EXPECT_EQ(Shown(got), "<h1>Can’t reach Mac</h1><p>This computer can’t connect to it.</p>");
}

}  // namespace
}  // namespace vel::daemon
