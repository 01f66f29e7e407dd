// Discovery's parts: the lister's output, the listener filter, display text and references, URLs, and passes
// against small servers in this process.
#include "daemon/discovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/discovery/loopback.h"
#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/json/json.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(Lsof, FieldLines) {
  auto got = Lsof(
      "p123\ncnode\nn*:3000\nn[::1]:3001\nn127.0.0.1:80\nf7\nn:99\nnbad:1\nn1.2.3.4:70000\nn1.2.3.4:x\n"
      "p+9\ncsecond one\n\nn[::ffff:127.0.0.1]:5000\npnope\nn[fe80::1]:6000\n");
  std::vector<Listener> want = {
      {"0.0.0.0", 3000, 123, "node", ""}, {"::1", 3001, 123, "node", ""},
      {"127.0.0.1", 80, 123, "node", ""}, {"::ffff:127.0.0.1", 5000, 9, "second one", ""},
      {"fe80::1", 6000, 0, "", ""},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Lsof("").empty());
}

TEST(Listed, KeepsLoopbackUserProgramsOnUsablePorts) {
  const std::string app = "/home/u/bin/app";
  struct Case {
    Listener l;
    bool kept;
  };
  Case cases[] = {
      {{"127.0.0.1", 3000, 10, "a", app}, true},
      {{"::1", 3001, 10, "a", app}, true},
      {{"0.0.0.0", 3002, 10, "a", app}, true},
      {{"::", 3003, 10, "a", app}, true},
      {{"::ffff:127.0.0.1", 3004, 10, "a", app}, true},
      {{"192.168.1.5", 3005, 10, "a", app}, false},
      {{"127.100.0.1", 3006, 10, "a", app}, false},  // the private network's address
      {{"127.0.0.2", 3007, 10, "a", app}, false},
      {{"127.0.0.1", 3008, 42, "self", app}, false},  // this process
      {{"127.0.0.1", 8080, 10, "py", "/usr/bin/python3"}, false},
      {{"127.0.0.1", 8081, 10, "py", "/usr/local/bin/python3"}, true},
      {{"127.0.0.1", 8082, 10, "x", "/bin/x"}, false},
      {{"127.0.0.1", 8083, 10, "x", "/sbin/x"}, false},
      {{"127.0.0.1", 8084, 10, "x", "/System/x"}, false},
      {{"127.0.0.1", 8085, 10, "x", "/Library/Apple/x"}, false},
      {{"127.0.0.1", 8086, 10, "x", ""}, true},  // unreadable executable
      {{"127.0.0.1", 443, 10, "a", app}, true},
      {{"127.0.0.1", 80, 10, "a", app}, true},
      {{"127.0.0.1", 1023, 10, "a", app}, false},
      {{"127.0.0.1", 1024, 10, "a", app}, true},
      {{"127.0.0.1", 32768, 10, "a", app}, false},  // the ephemeral range's ends
      {{"127.0.0.1", 60999, 10, "a", app}, false},
      {{"127.0.0.1", 61000, 10, "a", app}, true},
  };
  // Ports 80, 443 and 1024 upward are kept, while 1023 and both ends of the ephemeral range are
  // not.
  for (const auto& c : cases) {
    auto got = Listed({c.l}, 32768, 60999, 42);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.l.IP << " " << c.l.Port << " " << c.l.Exe;
  }
}

// Ports 3000, 4000 and 5000 each have two listeners. The lower non-zero PID wins, and PID 0
// neither replaces a real PID nor keeps one out.
TEST(Listed, OnePerPortLowestPIDThenSortedAndCut) {
  std::vector<Listener> in = {
      {"0.0.0.0", 3000, 500, "a", ""}, {"::", 3000, 300, "b", ""},       // the lower PID wins
      {"::1", 4000, 7, "c", ""},       {"127.0.0.1", 4000, 0, "d", ""},  // no PID never replaces one
      {"127.0.0.1", 5000, 0, "e", ""}, {"::1", 5000, 9, "f", ""},        // a PID replaces none
  };
  auto got = Listed(in, 32768, 60999, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].PID, 300);
  EXPECT_EQ(got[1].Name, "c");
  EXPECT_EQ(got[2].Name, "f");

  // 70 ports fed in descending order come back ascending and cut to the first 64, 2000 through
  // 2063.
  std::vector<Listener> many;
  for (int i = 69; i >= 0; --i) many.push_back({"127.0.0.1", 2000 + i, 10, "x", ""});
  auto cut = Listed(many, 32768, 60999, 1);
  ASSERT_EQ(cut.size(), 64u);
  for (size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i].Port, 2000 + static_cast<int>(i));
}

TEST(Clean, WhiteSpaceControlsAndLength) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My\n   App", "My App"},
      {"\tA\u00a0\u2003B\u3000", "A B"},
      {"a\u200bb\u0007c\u00adD", "abcD"},  // Cf and Cc removed
      {"a \u200b b", "a  b"},              // runs of white space first, then the format character goes
      {"\xff ok", "\xef\xbf\xbd ok"},      // invalid UTF-8 reads as U+FFFD
      {std::string(39, 'x') + " yz", std::string(39, 'x')},  // cut at 40 characters, then trimmed
      {"\xc3\xa9" + std::string(44, 'e'), "\xc3\xa9" + std::string(39, 'e')},  // characters, not bytes
      {"", ""},
      {" \n\t ", ""},
  };
  // The 40-character cut counts code points, not bytes, and trimming follows it: 39 x, a space and
  // "yz" cut at the space, which is then trimmed away.
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// The references are decoded as Python's html.unescape decodes them (it follows the HTML standard).
TEST(UnescapeHTML, AgreesWithPython) {
  // The inputs cover references without semicolons, longest-prefix named matches, numeric edge
  // values, overflow, and bare or empty ampersands.
  std::vector<std::string> inputs = {
      "a &amp; b",
      "&lt;&gt;&quot;&#39;",
      "&ampx &amp",
      "&notit; &notin; &not",
      "&#x41;&#65;&#x1F600;",
      "&#0;&#x80;&#x9F;",
      "&#xD800;&#x110000;",
      "&#1;&#x7f;",
      "&unknown; & &;",
      "&AElig &Eacute;",
      "&#65 &#x42x",
      "&NotEqualTilde;",
      "&acE; &amp;&",
      "&#99999999999999999999;",
      "&bne;&#xFFFE;",
  };
  // Each result is printed hex-encoded with surrogatepass, so lone surrogates and embedded
  // newlines survive the one-line-per-input transfer.
  std::string script =
      "import html,sys,json\nfor s in json.load(sys.stdin): sys.stdout.write(html.unescape(s).encode('utf-8',"
      "'surrogatepass').hex()+'\\n')\n";
  json::Writer w;
  w.begin_array();
  for (const auto& s : inputs) w.value(s);
  w.end_array();
  auto r = RunCapture(Context::Background(), Command{.argv = {"/usr/bin/python3", "-c", script}},
                      CaptureOptions{.input = w.finish().value()});
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
  std::vector<std::string> want;
  std::string_view out = r->out;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view hex = out.substr(0, nl);
    std::string bytes;
    // Two hex digits become one byte, rebuilding the UTF-8 that Python produced.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    want.push_back(bytes);
    out.remove_prefix(nl + 1);
  }
  // One output line per input keeps the pairs below aligned.
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(UnescapeHTML(inputs[i]), want[i]) << inputs[i];
}

TEST(Here, LoopbackURLsOnThePort) {
  struct Case {
    std::string url, port;
    bool want;
  } cases[] = {
      {"/login", "3000", true},
      {"login?x=1", "3000", true},
      {"http://localhost:3000/x", "3000", true},
      {"HTTP://LOCALHOST:3000", "3000", true},
      {"http://127.0.0.1:3000", "3000", true},
      {"http://[::1]:3000/", "3000", true},
      {"http://localhost/", "80", true},
      {"http://localhost/", "3000", false},
      {"http://localhost:80/", "80", true},
      {"http://localhost:3001/", "3000", false},
      {"https://localhost:3000/", "3000", false},
      {"http://u@localhost:3000/", "3000", false},
      {"//localhost:3000/", "3000", false},  // a host without a scheme
      {"http://example.com:3000/", "3000", false},
      {"http://127.0.0.2:3000/", "3000", false},
      {"http://local host:3000/", "3000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(here(c.url, c.port), c.want) << c.url << " " << c.port;
}

// RFC 3986 section 5.4's examples.
TEST(URLRef, ResolvesAsTheRFCSays) {
  auto base = ParseURLRef("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  // Every reference must parse before it is resolved against the base from the RFC's examples.
  for (const auto& [ref, want] : cases) {
    auto r = ParseURLRef(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(ResolveURLRef(*base, *r).String(), want) << ref;
  }
  // A base holding only "/" turns a relative reference into a path-only URL. RequestURI gives "/"
  // when an absolute URL has no path.
  URLRef root;
  root.path = "/";
  auto rel = ResolveURLRef(root, *ParseURLRef("login?next=/"));
  EXPECT_EQ(rel.String(), "/login?next=/");
  EXPECT_EQ(rel.RequestURI(), "/login?next=/");
  EXPECT_EQ(ResolveURLRef(root, *ParseURLRef("http://localhost:9")).RequestURI(), "/");
  // A space in the host, a bad percent escape, a scheme starting with a digit, a non-numeric port
  // and an unclosed bracket all fail to parse.
  for (std::string bad : {"http://a b/", "/x%zz", "1a:b", "http://h:x/", "http://[::1/"}) {
    EXPECT_FALSE(ParseURLRef(bad)) << bad;
  }
}

// A listening socket of this process on `addr` (v6only for "::").
Fd listenOn(const std::string& addr, int& port) {
  sockaddr_storage ss{};
  socklen_t len;
  Fd fd;
  // Any colon selects IPv6. The caller's port is both input and output: 0 asks the kernel for one,
  // and getsockname reads it back.
  if (addr.find(':') != std::string::npos) {
    fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // V6ONLY on "::" lets it share a port number with an IPv4 wildcard socket. Other IPv6
    // addresses leave it off, which binding the mapped loopback address needs.
    int v6only = addr == "::" ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
    len = sizeof *s4;
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << addr;
  EXPECT_EQ(::listen(fd.get(), 64), 0);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// The platform's lister and Debian's lsof (parsed by `Lsof`) agree on this process's listeners, its command
// name holding bytes the lister escapes.
TEST(Listening, AgreesWithLsof) {
  // The 17 zeroed bytes leave room for a terminator after a name of up to 16 bytes.
  char old[17] = {};
  ::prctl(PR_GET_NAME, old);
  ::prctl(PR_SET_NAME, "d\xc3\xa9\x01 x\\\n\x7f\xff");
  int p1 = 0, p2 = 0, p3 = 0, p4 = 0;
  // a and b share p1: the IPv4 and IPv6 wildcards on one port.
  Fd a = listenOn("0.0.0.0", p1), b = listenOn("::", p1), c = listenOn("::1", p2),
     d = listenOn("::ffff:127.0.0.1", p3), e = listenOn("127.0.0.1", p4);
  // The duplicate descriptor of e is expected to add a sixth entry, on top of the five sockets.
  Fd dup(::fcntl(e.get(), F_DUPFD_CLOEXEC, 0));
  // Keeps only this process's entries and clears Exe, which Lsof never fills.
  auto mine = [](std::vector<Listener> v) {
    std::erase_if(v, [](const Listener& l) { return l.PID != ::getpid(); });
    for (auto& l : v) l.Exe.clear();
    return v;
  };
  auto ours = listening(Context::Background());
  // -nP skips name and port lookups, "+c 0" asks for the whole command, and "-F pcn" gives the
  // field lines that Lsof parses. LANG fixes the locale lsof escapes under.
  auto r = RunCapture(Context::Background(),
                      Command{.argv = {"/usr/bin/lsof", "-nP", "+c", "0", "-iTCP", "-sTCP:LISTEN", "-F",
                                       "pcn", "-a", "-p", std::to_string(::getpid())},
                              .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  ::prctl(PR_SET_NAME, old);
  ASSERT_TRUE(ours) << ours.error().message();
  ASSERT_TRUE(r) << r.error().message();
  auto theirs = Lsof(r->out);
  EXPECT_EQ(mine(ours->listeners), theirs) << r->out;
  ASSERT_EQ(mine(ours->listeners).size(), 6u);
  EXPECT_EQ(theirs[0].Name, "d\xc3\xa9^A x\\\\\\n\\x7f\\xff");
  for (const auto& l : ours->listeners) {
    // Exe for this process must equal the /proc/self/exe link.
    if (l.PID == ::getpid()) {
      char exe[4096];
      ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
      EXPECT_EQ(l.Exe, std::string(exe, static_cast<size_t>(n)));
    }
  }
}

// A small HTTP server on 127.0.0.1: `answer` gives the raw response to each request's path and body (empty:
// close at once). Requests are counted by path.
class Server {
 public:
  using Answer = std::function<std::string(const std::string& path, const std::string& body)>;
  // The port is bound before the accept thread starts, so port() is valid once the constructor
  // returns.
  explicit Server(Answer answer, Duration delay = {}) : answer_(std::move(answer)), delay_(delay) {
    fd_ = listenOn("127.0.0.1", port_);
    thread_ = std::thread([this] { loop(); });
  }
  // shutdown makes the blocked accept4 fail so loop returns. Connection threads are joined only
  // after that, since loop is the only code that adds to conns_.
  ~Server() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int count(const std::string& path) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& p : paths_) n += p == path;
    return n;
  }
  std::vector<std::string> bodies(const std::string& path) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < paths_.size(); ++i)
      if (paths_[i] == path) out.push_back(bodies_[i]);
    return out;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { serve(Fd(c)); });
    }
  }
  void serve(Fd c) {
    std::string in;
    char buf[4096];
    size_t end;
    // Reads until the blank line that ends the headers; a peer that closes first gets no answer
    // and is not recorded.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t want = 0;
    // 16 is the length of "Content-Length: ". Without that exact header the body is taken as
    // empty.
    if (auto cl = in.find("Content-Length: "); cl != std::string::npos) want = std::stoul(in.substr(cl + 16));
    // With the header end at offset 100 and a length of 20, this waits for 124 bytes.
    while (in.size() < end + 4 + want) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    // The request target is the text between the first two spaces of the request line.
    std::string path = in.substr(in.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string body = in.substr(end + 4);
    {
      std::lock_guard lk(mu_);
      paths_.push_back(path);
      bodies_.push_back(body);
    }
    // The delay comes after the request is recorded, so the count includes a request whose client
    // gave up.
    if (delay_ > Duration::zero()) std::this_thread::sleep_for(delay_);
    // An empty answer sends nothing, and the connection closes when c is destroyed.
    std::string out = answer_(path, body);
    ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
  }

  Answer answer_;
  Duration delay_;
  Fd fd_;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> paths_, bodies_;
};

// Builds a whole HTTP/1.0 response with a fixed reason phrase and a Content-Length that matches
// the body.
std::string reply(int status, std::string_view type, std::string_view body) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A "list" object whose data array holds one {"id": ...} per id, the shape the first
// ListsThatGiveNoModels case accepts.
std::string modelList(const std::vector<std::string>& ids) {
  json::Writer w;
  w.begin_object().member("object", "list").key("data").begin_array();
  for (const auto& id : ids) w.begin_object().member("id", id).end_object();
  w.end_array().end_object();
  return reply(200, "application/json", w.finish().value());
}

// The peek drops to 50 ms and the exchange to 300 ms so odd servers fail fast; connect keeps its
// default.
DiscoveryTimes quick() {
  DiscoveryTimes t;
  t.peek = 50ms;
  t.exchange = 300ms;
  return t;
}

TEST(Get, StatusesOfOddServers) {
  auto t = quick();
  Server closes([](const std::string&, const std::string&) { return std::string(); });
  Server garbage([](const std::string&, const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); });
  Server slow(
      [](const std::string&, const std::string&) { return reply(200, "text/html", "<title>x</title>"); },
      600ms);
  Server page([](const std::string&, const std::string&) {
    return reply(200, "Text/HTML; charset=utf-8", "<html><TITLE lang=en>A &amp;\n B</title></html>");
  });
  std::vector<std::string> lo = {"127.0.0.1"};
  int unused = 0;
  { Fd f = listenOn("127.0.0.1", unused); }
  EXPECT_EQ(get(Context::Background(), t, lo, unused, "/", "", true, false).status, 0);  // nothing listens
  // An answer whose first line is not an HTTP status line reads as 0.
  EXPECT_EQ(get(Context::Background(), t, lo, garbage.port(), "/", "", false, false).status, 0);
  // With peek on, the server stays silent for the 50 ms peek, then its 600 ms delay outlasts the
  // 300 ms exchange, giving -1.
  EXPECT_EQ(get(Context::Background(), t, lo, slow.port(), "/", "", true, false).status, -1);
  auto g = get(Context::Background(), t, lo, page.port(), "/", "", true, false);
  EXPECT_EQ(g.status, 200);
  EXPECT_TRUE(g.html);
  // The title tag is found in any case and with attributes, its reference is decoded and its inner
  // newline kept. The content type matches regardless of case and parameters.
  EXPECT_EQ(g.content, "A &\n B");
  // With peek off, the server's close without a status line ends the exchange with 0.
  EXPECT_EQ(get(Context::Background(), t, lo, closes.port(), "/", "", false, false).status, 0);  // no answer

  // A server that speaks first is not HTTP (0); one that closes at once ends the early read (-2).
  int talkPort = 0, closePort = 0;
  Fd talk = listenOn("127.0.0.1", talkPort), shut = listenOn("127.0.0.1", closePort);
  std::thread th([&] {
    Fd c(::accept4(talk.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::send(c.get(), "220 hi\r\n", 8, MSG_NOSIGNAL);
    Fd s(::accept4(shut.get(), nullptr, nullptr, SOCK_CLOEXEC));
    s.reset();
    std::this_thread::sleep_for(200ms);
  });
  // The "220" line arrives within the 50 ms peek, marking a server that speaks first.
  EXPECT_EQ(get(Context::Background(), t, lo, talkPort, "/", "", true, false).status, 0);
  // The peer's close is seen by the peek read, which reports -2.
  EXPECT_EQ(get(Context::Background(), t, lo, closePort, "/", "", true, false).status, -2);
  th.join();
}

// Two model servers, the one on the lower port listing `low` and the other `high`; one pass over them.
std::vector<Service> passOver(const std::vector<std::string>& low, const std::vector<std::string>& high) {
  // The bodies are filled in after both servers have started, since the ports are unknown until
  // then; the lambdas capture them by reference, and requests arrive only once Pass runs.
  std::string bodies[2];
  auto serve = [&](int i) {
    return [&bodies, i](const std::string& p, const std::string&) {
      return p == "/v1/models" ? bodies[i] : reply(404, "text/plain", "");
    };
  };
  Server a(serve(0)), b(serve(1));
  // The kernel picks the ports, so which server is lower is decided at run time. The lower one
  // gets low, because Pass walks listeners in port order.
  bool aLow = a.port() < b.port();
  bodies[aLow ? 0 : 1] = modelList(low);
  bodies[aLow ? 1 : 0] = modelList(high);
  Discovery d;
  d.times = quick();
  // The listeners are handed over sorted by port, as Pass expects.
  std::vector<Listener> ls = {{"127.0.0.1", std::min(a.port(), b.port()), 1, "a", ""},
                              {"127.0.0.1", std::max(a.port(), b.port()), 2, "b", ""}};
  return Pass(Context::Background(), d, ls);
}

std::vector<std::string> ids(const Service& s) {
  std::vector<std::string> out;
  for (const auto& m : *s.Models) out.push_back(m.ID);
  return out;
}

TEST(Pass, RepeatedIDsAndTheCapOf200) {
  // 150 ids, then 100 of which 10 repeat: repeats are dropped, and m199 is the 200th distinct id.
  std::vector<std::string> low, high, want;
  for (int i = 0; i < 150; ++i) low.push_back("m" + std::to_string(i));
  for (int i = 140; i < 240; ++i) high.push_back("m" + std::to_string(i));
  for (int i = 150; i < 200; ++i) want.push_back("m" + std::to_string(i));
  auto out = passOver(low, high);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ids(out[0]), low);
  // want is m150 to m199: m140 to m149 repeat the first server's ids, and 150 + 50 reaches the 200
  // cap.
  EXPECT_EQ(ids(out[1]), want);
}

TEST(Pass, TheCapOfModelJSONBytes) {
  // Ids of 128 characters, most of them "<" (written \u003c): the array stops below 32,768 bytes, and every
  // model after the first that would break it goes, short ones in later services too.
  std::vector<std::string> big;
  // Each id is a three-digit number plus 125 '<', 128 characters in all, matching kMaxIDLength.
  // Escaped, each is about 750 bytes, so 60 cannot fit in 32,768.
  for (int i = 0; i < 60; ++i) big.push_back(std::to_string(100 + i) + std::string(125, '<'));
  auto out = passOver(big, {"tiny"});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[1].Models);
  EXPECT_TRUE(out[1].Models->empty());
  auto arrayBytes = [](const std::vector<Model>& ms) {
    json::Writer w;
    w.begin_array();
    for (const auto& m : ms) w.begin_object().member("id", m.ID).member("chat", m.Chat).end_object();
    w.end_array();
    return w.finish().value().size();
  };
  auto kept = *out[0].Models;
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(arrayBytes(kept), kMaxModelsJSON);
  // The next id in order would push the array over the cap, so the cut falls as late as possible.
  kept.push_back({big[kept.size()], true});
  EXPECT_GT(arrayBytes(kept), kMaxModelsJSON);
}

TEST(Pass, EightNewProbesAPassAndThreeForTransientFailures) {
  auto t = quick();
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<Listener> ls;
  // All ten servers answer 503, a transient failure, to every request.
  for (int i = 0; i < 10; ++i) {
    servers.push_back(std::make_unique<Server>(
        [](const std::string&, const std::string&) { return reply(503, "text/html", "busy"); }));
  }
  for (size_t i = 0; i < servers.size(); ++i)
    ls.push_back({"127.0.0.1", servers[i]->port(), 100 + static_cast<int>(i), "s", ""});
  // Pass expects port order, and the eight lowest ports are the ones probed first.
  std::sort(ls.begin(), ls.end(), [](auto& x, auto& y) { return x.Port < y.Port; });
  Discovery d;
  d.times = t;
  // The first eight (by port) take three passes of retries before the last two are probed.
  std::vector<size_t> sizes;
  for (int pass = 0; pass < 7; ++pass) sizes.push_back(Pass(Context::Background(), d, ls).size());
  // The first eight spend their three web attempts on passes 1–3 and stay listed after that. Pass
  // 4 starts the last two, which use theirs on passes 4–6.
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 8, 10, 10, 10, 10}));
  // Every server saw exactly kWebAttempts page probes across the seven passes.
  for (auto& s : servers) EXPECT_EQ(s->count("/"), 3) << s->port();
  // The model list of a 503 server is worth asking again: it is asked on every pass.
  auto lowest = std::min_element(servers.begin(), servers.end(),
                                 [](auto& x, auto& y) { return x->port() < y->port(); });
  // The lowest server is listed from the first pass, so it is asked for /v1/models on all seven.
  EXPECT_EQ((*lowest)->count("/v1/models"), 7);
}

TEST(ReadModels, OllamaShowOncePerDigestAndATimeOutStopsShows) {
  auto t = quick();
  // a and b share digest d1, emb has d2, and far has d3 plus a remote_host.
  std::string tags =
      R"({"models":[{"name":"a:latest","digest":"d1"},{"name":"b:latest","digest":"d1"},)"
      R"({"name":"emb:latest","digest":"d2"},{"name":"far:latest","digest":"d3","remote_host":"h"}]})";
  std::atomic<bool> slowShow = false;
  Server s([&](const std::string& p, const std::string& body) {
    if (p == "/api/tags") return reply(200, "application/json", tags);
    if (p == "/api/show") {
      if (slowShow) std::this_thread::sleep_for(500ms);
      bool emb = body.find("emb") != std::string::npos;
      return reply(200, "application/json",
                   emb ? R"({"capabilities":["embedding"]})" : R"({"capabilities":["completion"]})");
    }
    return reply(404, "text/plain", "");
  });
  std::map<std::string, bool> kinds;
  auto r = readModels(Context::Background(), t, "127.0.0.1", s.port(), "ollama", true, kinds);
  ASSERT_TRUE(r.models);
  // d1 is shown once, for a, and b reuses the answer. emb's capabilities lack completion, so it is
  // not chat. far is never shown and still counts as chat.
  std::vector<Model> want = {
      {"a:latest", true}, {"b:latest", true}, {"emb:latest", false}, {"far:latest", true}};
  EXPECT_EQ(*r.models, want);
  EXPECT_EQ(s.bodies("/api/show"),
            (std::vector<std::string>{R"({"model":"a:latest"})", R"({"model":"emb:latest"})"}));
  // With both digests already in kinds, this read sends no further show requests.
  r = readModels(Context::Background(), t, "127.0.0.1", s.port(), "ollama", false, kinds);
  EXPECT_EQ(*r.models, want);
  EXPECT_EQ(s.count("/api/show"), 2);

  // A show that times out: chat yes, nothing cached, no more shows in that read.
  std::map<std::string, bool> fresh;
  slowShow = true;
  // The 500 ms show outlasts the 300 ms exchange. Only one more show is sent, raising the count
  // from 2 to 3.
  r = readModels(Context::Background(), t, "127.0.0.1", s.port(), "ollama", false, fresh);
  ASSERT_TRUE(r.models);
  for (const auto& m : *r.models) EXPECT_TRUE(m.Chat) << m.ID;
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(s.count("/api/show"), 3);
}

// A list needs object "list" and a data array of objects that each carry a string id, with member
// names in any case. An empty array is a valid empty list, and none of these 200 answers asks for
// a retry.
TEST(ReadModels, ListsThatGiveNoModels) {
  auto t = quick();
  struct Case {
    std::string body;
    bool models;
    bool retry;
  } cases[] = {
      {R"({"object":"list","data":[{"id":"x"}]})", true, false},
      {R"({"OBJECT":"list","Data":[{"ID":"x"}]})", true, false},  // member names in any case
      {R"({"object":"lists","data":[{"id":"x"}]})", false, false},
      {R"({"object":"list","data":[{"id":5}]})", false, false},
      {R"({"object":"list","data":[{"id":"x"},{"name":"y"}]})", false, false},
      {R"({"object":"list"})", false, false},
      {R"({"object":"list","data":"x"})", false, false},
      {R"({"object":"list","data":[]})", true, false},
      {R"(not json)", false, false},
  };
  for (const auto& c : cases) {
    Server s([&](const std::string&, const std::string&) { return reply(200, "application/json", c.body); });
    std::map<std::string, bool> kinds;
    auto r = readModels(Context::Background(), t, "127.0.0.1", s.port(), "srv", false, kinds);
    EXPECT_EQ(r.models.has_value(), c.models) << c.body;
    EXPECT_EQ(r.retry, c.retry) << c.body;
  }
  // A 502 gives no models but sets retry, as a 500-class failure.
  Server busy([](const std::string&, const std::string&) { return reply(502, "text/plain", ""); });
  std::map<std::string, bool> kinds;
  auto r = readModels(Context::Background(), t, "127.0.0.1", busy.port(), "srv", false, kinds);
  EXPECT_FALSE(r.models);
  EXPECT_TRUE(r.retry);
}

}  // namespace
}  // namespace vel::daemon
