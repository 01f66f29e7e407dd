#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "platform/desktop/app.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/dialogs.h"
#include "platform/desktop/ipc.h"
#include "platform/desktop/loopback.h"
#include "platform/desktop/registry.h"
#include "platform/desktop/run_loop.h"
#include "platform/desktop/single_instance.h"
#include "platform/desktop/sync.h"

namespace vel::desktop {
namespace {

using namespace std::chrono_literals;

std::string TempDir() {
  char tmpl[] = "/tmp/vdesk-XXXXXX";
  return ::mkdtemp(tmpl);
}

// ---- grants and arguments ----

TEST(Grants, ByWindowLabelAndLocalPagesOnly) {
  AppConfig c;
  c.grants["a"] = {{"github-approval", true}, {"main", true}};
  c.grants["b"] = {{"main", true}};
  c.grants["open"] = {{"main", false}};
  struct Case {
    const char* cmd;
    const char* label;
    bool local;
    bool want;
  } cases[] = {
      {"a", "main", true, true},
      {"a", "github-approval", true, true},
      {"b", "github-approval", true, false},
      {"b", "main", false, false},
      {"B", "main", true, false},
      {"unknown", "main", true, false},
      {"b", "Main", true, false},
      {"open", "main", false, true},
      {"a", "other", true, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Allowed(c, k.cmd, k.label, k.local), k.want) << k.cmd << " " << k.label << " " << k.local;
  }
  EXPECT_EQ(NotAllowedText("github_decide"), "Command github_decide not allowed by ACL");
  EXPECT_EQ(NotFoundText("x"), "command x not found");
  EXPECT_EQ(StateNotManagedText("code_view"), "state not managed for command `code_view`");
}

TEST(Args, RequiredOptionalAndVariantsNameTheKey) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"enabled":true,"n":1,"list":["a"],"pick":"x"})", std::nullopt},
      {R"({"n":1,"list":[],"pick":"y"})", "invalid args `enabled` for command `cmd`: the key is missing"},
      {R"({"enabled":null,"n":1,"list":[]})", "invalid args `enabled` for command `cmd`: the key is missing"},
      {R"({"enabled":1,"n":1,"list":[]})",
       "invalid args `enabled` for command `cmd`: expected a boolean, found number"},
      {R"({"Enabled":true,"n":1,"list":[]})", "invalid args `enabled` for command `cmd`: the key is missing"},
      {R"({"enabled":true,"n":-1,"list":[]})",
       "invalid args `n` for command `cmd`: expected an unsigned 64-bit integer, found -1"},
      {R"({"enabled":true,"n":1.5,"list":[]})",
       "invalid args `n` for command `cmd`: expected an unsigned 64-bit integer, found 1.5"},
      {R"({"enabled":true,"n":1,"list":[1]})",
       "invalid args `list` for command `cmd`: expected an array of strings, found an element of type "
       "number"},
      {R"({"enabled":true,"n":1,"list":[],"opt":3})",
       "invalid args `opt` for command `cmd`: expected a string, found number"},
      {R"({"enabled":true,"n":1,"list":[],"pick":"z"})",
       "invalid args `pick` for command `cmd`: unknown variant \"z\""},
      {R"({"enabled":true,"n":18446744073709551615,"list":[],"opt":null,"pick":null})", std::nullopt},
  };
  for (const auto& k : cases) {
    auto v = json::Parse(k.json);
    ASSERT_TRUE(v) << k.json;
    Args a("cmd", *v);
    bool enabled = false;
    uint64_t n = 0;
    std::vector<std::string> list;
    std::optional<std::string> opt, pick;
    a.required("enabled", enabled).required("n", n).required("list", list).optional("opt", opt);
    a.optional_one_of("pick", pick, {"x", "y"});
    EXPECT_EQ(a.error(), k.want) << k.json;
  }
}

TEST(EventHub, ListenersPerWindowUntilThePageStartsAgain) {
  EventHub h;
  EXPECT_FALSE(h.listening("main", "e"));
  uint64_t a = h.listen("main", "e");
  uint64_t b = h.listen("main", "e");
  EXPECT_NE(a, b);
  EXPECT_TRUE(h.listening("main", "e"));
  EXPECT_FALSE(h.listening("github-approval", "e"));
  EXPECT_TRUE(h.unlisten("main", "e", a));
  EXPECT_FALSE(h.unlisten("main", "e", a));
  EXPECT_TRUE(h.listening("main", "e"));
  h.clear("main");
  EXPECT_FALSE(h.listening("main", "e"));
}

// ---- assets ----

struct Stored {
  std::string key, bytes;
  size_t plain;
};

Stored Compress(std::string key, const std::string& plain) {
  size_t n = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return {std::move(key), std::move(out), plain.size()};
}

TEST(Assets, PathsFallBackToThePageWithItsPolicy) {
  std::vector<Stored> files = {Compress("/index.html", "<html>page</html>"),
                               Compress("/assets/app.js", "console.log(1)"),
                               Compress("/docs/index.html", "<p>docs</p>"),
                               Compress("/a b.css", "b{}"),
                               {"/broken.js", "not brotli", 5}};
  AssetTable t;
  for (const auto& f : files) {
    t.entries.push_back(
        {f.key, {reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size()}, f.plain});
  }
  t.global_script_hashes = {"'sha256-abc='"};
  t.page_script_hashes["/index.html"] = {};
  const std::string csp = "default-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost";
  struct Case {
    const char* path;
    const char* body;
    const char* type;
    bool page;
  } cases[] = {
      {"/", "<html>page</html>", "text/html", true},
      {"", "<html>page</html>", "text/html", true},
      {"/index.html", "<html>page</html>", "text/html", true},
      {"/machines", "<html>page</html>", "text/html", true},
      {"/machines/", "<html>page</html>", "text/html", true},
      {"/assets/app.js", "console.log(1)", "text/javascript", false},
      {"/assets/app.js/", "console.log(1)", "text/html", false},
      {"/assets/%61pp.js", "console.log(1)", "text/javascript", false},
      {"/a%20b.css", "b{}", "text/css", false},
      {"/docs", "<p>docs</p>", "text/html", true},
      // An entry that does not decompress counts as absent: the fallbacks lead to the page.
      {"/broken.js", "<html>page</html>", "text/javascript", true},
      {"/%ff%fe", "<html>page</html>", "text/html", true},
  };
  for (const auto& k : cases) {
    auto r = ServeAsset(t, csp, k.path, {"http://127.0.0.1:9999"});
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->content_type, k.type) << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
    EXPECT_EQ(r->csp.has_value(), k.page) << k.path;
    if (k.page) {
      EXPECT_EQ(*r->csp,
                "default-src 'self'; script-src 'self' 'sha256-abc='; connect-src ipc: http://ipc.localhost "
                "http://127.0.0.1:9999")
          << k.path;
    }
  }
  AssetTable empty;
  EXPECT_FALSE(ServeAsset(empty, csp, "/"));
  EXPECT_EQ(PagePolicy("default-src 'none'", {"'sha256-x='"}, {}),
            "default-src 'none'; script-src 'sha256-x='");
}

// ---- primitives ----

TEST(Gate, OnePermitTriedOrAwaited) {
  Gate g;
  auto p = g.try_acquire();
  ASSERT_TRUE(p);
  EXPECT_FALSE(g.try_acquire());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(g.acquire(ctx));
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto q = g.acquire(Context::Background());
    got = q.has_value();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  p.reset();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(g.held());
}

TEST(InFlight, IdleWhenEveryTokenIsDone) {
  InFlight f;
  auto a = f.enter();
  {
    auto b = f.enter();
    EXPECT_EQ(f.count(), 2u);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(f.wait_idle(ctx));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    a.done();
  });
  EXPECT_TRUE(f.wait_idle(Context::Background()));
  t.join();
}

TEST(Watch, ReceiversSeeEveryNewVersion) {
  Watch<int> w(1);
  auto [v0, ver0] = w.borrow();
  EXPECT_EQ(v0, 1);
  std::thread t([&] { w.send(2); });
  auto got = w.changed(Context::Background(), ver0);
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 2);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(w.changed(ctx, got->second));
}

// Each wait on something that never comes, and what a caller learns when its context ends first.
struct NeverReady {
  const char* what;
  std::function<bool(const Context&)> ends;  // true: the wait gave up
};

std::vector<NeverReady> Waits(Gate& gate, InFlight& flight, Watch<int>& watch, WakeSignal& wake) {
  return {
      {"Gate::acquire", [&](const Context& c) { return !gate.acquire(c).has_value(); }},
      {"InFlight::wait_idle", [&](const Context& c) { return !flight.wait_idle(c); }},
      {"Watch::changed", [&](const Context& c) { return !watch.changed(c, watch.borrow().second); }},
      {"WakeSignal::wait", [&](const Context& c) { return !wake.wait(c); }},
  };
}

TEST(Waits, AContextThatHasEndedEndsTheWaitAtOnce) {
  Gate gate;
  auto held = gate.try_acquire();
  InFlight flight;
  auto busy = flight.enter();
  Watch<int> watch(0);
  WakeSignal wake;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (const auto& w : Waits(gate, flight, watch, wake)) EXPECT_TRUE(w.ends(ctx)) << w.what;
}

TEST(Waits, ACancelRacingTheStartOfAWaitEndsIt) {
  // The cancelling thread runs the wake-up while the waiter registers, takes its mutex or leaves.
  Gate gate;
  auto held = gate.try_acquire();
  InFlight flight;
  auto busy = flight.enter();
  Watch<int> watch(0);
  WakeSignal wake;
  for (const auto& w : Waits(gate, flight, watch, wake)) {
    for (int i = 0; i < 200; ++i) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::thread canceller([cancel = cancel] { cancel(); });
      EXPECT_TRUE(w.ends(ctx)) << w.what;
      canceller.join();
    }
  }
}

TEST(NamedMutex, AHolderLeavingByExceptionBreaksIt) {
  NamedMutex coded("connector", "connector_unavailable");
  ASSERT_TRUE(coded.lock());
  try {
    auto g = coded.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(coded.broken());
  auto r = coded.lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector_unavailable");

  EXPECT_DEATH(
      {
        NamedMutex fatal("setup mutex");
        try {
          auto g = fatal.lock_or_die();
          throw std::runtime_error("boom");
        } catch (const std::runtime_error&) {
        }
        (void)fatal.lock_or_die();
      },
      "setup mutex");
}

TEST(StateRegistry, TheFirstRegistrationStays) {
  StateRegistry r;
  EXPECT_EQ(r.get<int>(), nullptr);
  EXPECT_TRUE(r.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.get<int>(), 1);
  EXPECT_TRUE(r.manage(std::make_shared<std::string>("s")));
}

TEST(OwnRunLoop, JobsAndTimersRunInOrderOnTheLoop) {
  OwnRunLoop loop;
  std::vector<int> seen;
  // Jobs come from another thread; the timer is set by the last job, so a poster descheduled for longer
  // than the timer's delay cannot reorder them.
  std::thread poster([&] {
    loop.post([&] { seen.push_back(1); });
    loop.post([&] {
      seen.push_back(2);
      loop.post_after(20ms, [&] {
        seen.push_back(3);
        loop.quit(7);
      });
    });
  });
  EXPECT_EQ(loop.run(), 7);
  poster.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(WorkerPool, RunsJobsAndRefusesAfterStop) {
  WorkerPool pool("test", 2);
  std::atomic<int> n{0};
  InFlight f;
  for (int i = 0; i < 10; ++i) {
    auto tok = std::make_shared<InFlight::Token>(f.enter());
    pool.submit([&n, tok] { ++n; });
  }
  EXPECT_TRUE(f.wait_idle(Context::Background()));
  EXPECT_EQ(n, 10);
  pool.stop();
  EXPECT_FALSE(pool.submit([] {}));
}

// ---- single instance ----

TEST(SingleInstance, TheSecondLaunchHandsItsArgumentsToTheFirst) {
  std::string dir = TempDir();
  auto first = SingleInstance::Acquire(dir, {});
  ASSERT_TRUE(first) << first.error().message();
  auto* primary = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_TRUE(primary);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::mutex mu;
  std::vector<Launch> got;
  (*primary)->serve([&](Launch l) {
    std::lock_guard lk(mu);
    got.push_back(std::move(l));
  });
  auto second = SingleInstance::Acquire(dir, Launch{{"--x", "a\nb"}, "/tmp"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Delivered>(*second));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"--x", "a\nb"}));
    EXPECT_EQ(got[0].cwd, "/tmp");
  }
  (*primary)->stop();
  first = Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Delivered>>(
      Unexpected<Error>(Error("released")));
  // The lock went with the first: the next launch is the first again.
  auto third = SingleInstance::Acquire(dir, {});
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*third));
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, APeerOfAnotherUserIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string dir = TempDir();
  auto first = SingleInstance::Acquire(dir, {});
  ASSERT_TRUE(first);
  auto& primary = std::get<std::unique_ptr<SingleInstance>>(*first);
  std::atomic<int> heard{0};
  primary->serve([&](Launch) { ++heard; });
  // Open the folder and the socket to everyone: only the peer check is left to keep the stranger out.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(primary->socket_path().c_str(), 0777), 0);
  std::string path = primary->socket_path();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    const char msg[] = "{\"args\":[\"x\"],\"cwd\":\"/\"}\n";
    // The primary may refuse the stranger before the message is written: a reset or a closed pipe is a
    // refusal.
    ssize_t w = ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) ::_exit(0);
    if (w != sizeof msg - 1) ::_exit(4);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);  // the primary closes (or resets) without answering
    ::_exit(n > 0 ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(heard, 0);
  // The owner is still heard.
  auto second = SingleInstance::Acquire(dir, Launch{{"y"}, "/"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(heard, 1);
  primary->stop();
  std::filesystem::remove_all(dir);
}

// ---- the application's context ----

// Runs `body` in a child process, as App::run ends the process it runs in, with the write end of a pipe;
// returns what the child wrote there until it ended, and expects it to have exited with status 0.
std::string InChild(const std::function<void(int out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(12);  // the body's run did not end the process
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return got;
}

// A command still waiting when the person quits stops waiting: the application's context has ended by the
// time the Exit event is delivered. Run in a child, as App::run ends its process.
TEST(App, TheContextEndsWithTheRunLoopBeforeTheExitEvent) {
  const std::string got = InChild([](int out) {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool waiting = false, ended = false;
    };
    auto shared = std::make_shared<Shared>();
    BuildOptions opts;
    opts.backend = std::make_unique<LoopbackBackend>();
    opts.home = "/tmp";
    auto built = Builder()
                     .setup([shared](App& app) -> Result<void> {
                       // In flight on a worker: waits on nothing but the application's context.
                       app.workers().submit([shared, &app] {
                         const Context& ctx = app.context();
                         std::unique_lock lk(shared->mu);
                         OnDone wake = ctx.wake_on_done(shared->mu, shared->cv);
                         shared->waiting = true;
                         shared->cv.notify_all();
                         shared->cv.wait(lk, [&] { return ctx.done(); });
                         shared->ended = true;
                         shared->cv.notify_all();
                       });
                       return {};
                     })
                     .build(AppConfig{}, AssetTable{}, std::move(opts));
    if (!built) ::_exit(10);
    (*built)->run([shared, out](App& app, RunEvent& ev) {
      if (ev.kind == RunEventKind::kReady) {
        std::unique_lock lk(shared->mu);
        shared->cv.wait(lk, [&] { return shared->waiting; });
        app.request_exit(0);
      }
      if (ev.kind != RunEventKind::kExit) return;
      std::unique_lock lk(shared->mu);
      // The bound only keeps a broken build from hanging the test; the wait ends as soon as the job does.
      const char answer = shared->cv.wait_for(lk, 60s, [&] { return shared->ended; }) ? 'y' : 'n';
      if (::write(out, &answer, 1) != 1) ::_exit(11);
    });
  });
  EXPECT_EQ(got, "y");
}

// ---- the loopback window ----

class AnsweringHost : public BackendHost {
 public:
  void ipc(const std::string&, bool, std::string command, std::string args, Reply reply) override {
    reply(Ok("{\"command\":" + json::Quote(command, false) + ",\"args\":" + args + "}"));
  }
  void window_event(WindowEvent&) override {}
  void page_started(const std::string&) override {}
  std::optional<AssetResponse> asset(std::string_view, const std::vector<std::string>&) override {
    return std::nullopt;
  }
};

int DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{60, 0};  // only keeps a broken build from hanging the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What the server sends until it ends the connection (or the receive bound passes).
std::string ReadUntilEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  return out;
}

// Another account opens many connections to the window's port and holds them: most send a request head and
// hold its body back, some hold their head unfinished. The window's own command is still answered, and a
// refused request is answered without its body.
TEST(Loopback, AnotherAccountsStalledConnectionsDoNotLockTheWindowOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  LoopbackBackend backend(::fopen("/dev/null", "w"));
  AnsweringHost host;
  ASSERT_TRUE(backend.start(host));
  ASSERT_TRUE(backend.create_window(WindowSpec{.label = "main", .url = "index.html"}));
  const std::string url = backend.url_of("main");
  const std::string token = url.substr(url.find("&token=") + 7);
  const uint16_t port = backend.port();
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // More stalled connections than the server has places, every one connected before the window's own.
  constexpr int kStalledBodies = 1100, kStalledHeads = 100;
  std::vector<int> stalled;
  std::thread stranger([&] {
    const int own = ::setfsuid(65534);  // sockets made on this thread belong to that account
    for (int i = 0; i < kStalledBodies + kStalledHeads; ++i) {
      int fd = DialLoopback(port);
      if (fd < 0) break;
      stalled.push_back(fd);
      std::string bytes = "POST /ipc/x HTTP/1.1\r\n";
      if (i < kStalledBodies) bytes += host_line + "Content-Length: 100\r\n\r\n";
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) break;
    }
    ::setfsuid(own);
  });
  stranger.join();
  ASSERT_EQ(stalled.size(), size_t(kStalledBodies + kStalledHeads));

  int fd = DialLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"on":true})";
  const std::string req = "POST /ipc/preferences HTTP/1.1\r\n" + host_line + "Authorization: Bearer " +
                          token + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string got = ReadUntilEnd(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with(R"({"ok":{"command":"preferences","args":{"on":true}}})")) << got;

  // Each stalled request that had a place was refused at once, its body unread, and its connection ended;
  // the others beyond the account's share were closed unread.
  size_t answered = 0;
  if (got.starts_with("HTTP/1.1 200 OK\r\n")) {
    for (int i = 0; i < kStalledBodies; ++i) {
      std::string refused = ReadUntilEnd(stalled[size_t(i)]);
      if (refused.empty()) continue;
      ++answered;
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
      EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
      EXPECT_TRUE(refused.ends_with("\r\n\r\nUnauthorized.")) << refused;
    }
  }
  EXPECT_GT(answered, 0u);
  for (int s : stalled) ::close(s);
  backend.stop();
}

// ---- dialogs ----

TEST(ScriptedDialogs, AnswersLineByLineAndWritesEachDialog) {
  std::string dir = TempDir();
  std::string answers = dir + "/answers";
  FILE* f = std::fopen(answers.c_str(), "w");
  std::fputs("1\n[\"/a\",\"file:///b\"]\nnone\n7\n", f);
  std::fclose(f);
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  {
    ScriptedDialogs d(answers, log);
    EXPECT_TRUE(d.can_show());  // the answers stand for a person
    MessageDialog m{"Move?", "Why \"so\"", {"Move", "Quit"}};
    EXPECT_EQ(d.message(m), 1);
    EXPECT_EQ(d.pick_folders("Pick"), (std::vector<PickedItem>{{PickedItem::Kind::kPath, "/a"},
                                                               {PickedItem::Kind::kUrl, "file:///b"}}));
    EXPECT_EQ(d.message(m), -1);  // none
    EXPECT_EQ(d.message(m), -1);  // 7 is no button
    EXPECT_EQ(d.message(m), -1);  // past the end
  }
  // Without answers no dialog reaches anyone.
  EXPECT_FALSE(ScriptedDialogs(std::nullopt, log).can_show());
  std::fclose(log);
  std::string out(buf, len);
  std::free(buf);
  EXPECT_EQ(
      out.substr(0, out.find('\n')),
      R"(dialog: {"kind":"message","message":"Move?","informative":"Why \"so\"","buttons":["Move","Quit"],"answer":1})");
  EXPECT_NE(
      out.find(
          R"("kind":"folders","message":"Pick","informative":"","buttons":[],"answer":["/a","file:///b"]})"),
      std::string::npos);
  std::filesystem::remove_all(dir);
}

// Records the thread each dialog is shown on and answers the second button and two folders.
class ThreadDialogs : public Dialogs {
 public:
  int message(const MessageDialog& d) override {
    std::lock_guard lk(mu);
    threads.push_back(std::this_thread::get_id());
    messages.push_back(d.title + "|" + d.message);
    return 1;
  }
  std::optional<std::vector<PickedItem>> pick_folders(const std::string&) override {
    std::lock_guard lk(mu);
    threads.push_back(std::this_thread::get_id());
    return std::vector<PickedItem>{{PickedItem::Kind::kPath, "/a"}, {PickedItem::Kind::kPath, "/b"}};
  }
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<std::string> messages;
};

// Dialogs asked for from a worker are shown on the loop's thread and their answers reach the worker; a
// message told from a worker is shown there too. Run in a child, as App::run ends its process.
TEST(AppDialogs, AskedFromAWorkerTheyAreShownOnTheLoopThread) {
  const std::string got = InChild([](int out) {
    auto dialogs = std::make_shared<ThreadDialogs>();
    BuildOptions opts;
    opts.backend = std::make_unique<LoopbackBackend>(::fopen("/dev/null", "w"));
    opts.home = "/tmp";
    opts.dialogs = dialogs;
    auto built = Builder().build(AppConfig{}, AssetTable{}, std::move(opts));
    if (!built) ::_exit(10);
    const std::thread::id loop_thread = std::this_thread::get_id();
    (*built)->run([dialogs, out, loop_thread](App& app, RunEvent& ev) {
      if (ev.kind != RunEventKind::kReady) return;
      app.workers().submit([&app, dialogs, out, loop_thread] {
        std::string answer;
        answer += std::to_string(
            app.ask(MessageDialog{.message = "Asked", .informative = "", .buttons = {"A", "B"}}));
        auto picked = app.pick_folders("");
        answer += picked ? "," + std::to_string(picked->size()) : ",none";
        app.tell(MessageDialog{.message = "Told", .informative = "", .buttons = {"OK"}, .title = "T"});
        // Posted after the told message: once it ran, the message has been shown.
        answer +=
            "," + std::to_string(app.ask(MessageDialog{.message = "Last", .informative = "", .buttons = {}}));
        {
          std::lock_guard lk(dialogs->mu);
          for (auto id : dialogs->threads) answer += id == loop_thread ? ",loop" : ",other";
          for (const auto& m : dialogs->messages) answer += "," + m;
        }
        if (::write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(11);
        ::close(out);
        app.request_exit(0);
      });
    });
  });
  EXPECT_EQ(got, "1,2,1,loop,loop,loop,loop,|Asked,T|Told,|Last");
}

// The dialog service used from any thread but the loop's ends the process with a line that says so.
TEST(AppDialogs, ADialogShownOffTheMainThreadEndsTheProcess) {
  EXPECT_DEATH(
      {
        BuildOptions opts;
        opts.backend = std::make_unique<LoopbackBackend>(::fopen("/dev/null", "w"));
        opts.home = "/tmp";
        auto built = Builder().build(AppConfig{}, AssetTable{}, std::move(opts));
        if (!built) std::abort();
        App& app = **built;
        std::thread([&app] { (void)app.dialogs().pick_folders(""); }).join();
      },
      "fatal: a folder picker was used off the main thread");
}

}  // namespace
}  // namespace vel::desktop
