/*
 * Tests name matching and listing names, the cache and rebuild rules of reach, concurrent peer
 * listing, and the page policy. CountingOpener stands in for the daemon: it has one device,
 * optional leased peers, and a Services call that is counted, can be slowed, and records how many
 * calls overlap. Peer streams are served over Unix socket pairs by detached threads that send a
 * canned HTTP reply.
 */
#include "daemon/local/models_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/base/fd.h"
#include "lib/net/conn_internal.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

// An entry with no addr, shaped like a peer's chat model, with server "srv".
reached R(std::string id, std::string alias) {
  return reached{Model{std::move(id), true}, "srv", std::move(alias), ""};
}

TEST(ModelsFind, StrictRoundFirstThenLooseWithTheAliasEnding) {
  std::vector<reached> list = {R("llama3:latest", "a"), R("Llama3", "b"), R("qwen", "b"), R("qwen", "c")};
  struct Case {
    std::string name;
    int want;  // index in list, -1 for none
  };
  const Case cases[] = {
      {"llama3:latest", 0},    // strict
      {"Llama3", 1},           // strict beats the loose match of the first entry
      {"LLAMA3", 0},           // loose: the first in list order
      {"llama3:latest@b", 1},  // loose with b's alias
      {"qwen", 2},
      {"qwen@c", 3},
      {"qwen@d", -1},
      {"qwen:latest", 2},
      {"qwen:latest:latest", -1},  // one ":latest" only
      {"", -1},
      {"@b", -1},
  };
  // Pointer difference from list.data() gives the index of the matched entry.
  for (const auto& c : cases) {
    const reached* got = find(list, c.name);
    EXPECT_EQ(got ? int(got - list.data()) : -1, c.want) << c.name;
  }
}

TEST(ModelsFind, ListedNamesGiveARepeatedIdItsAlias) {
  std::vector<reached> list = {R("x", "a"), R("y", "a"), R("x", "b"), R("x", "c")};
  EXPECT_EQ(listedNames(list), (std::vector<std::string>{"x", "y", "x@b", "x@c"}));
}

// The daemon with only services: counted, slow when asked to be.
class CountingOpener : public Opener {
 public:
  std::optional<Approval> GetApproval() override { return std::nullopt; }
  std::vector<ViewDevice> Devices() override {
    ViewDevice d;
    d.DeviceID = "dev-a";
    d.Alias = "a";
    return {d};
  }
  Result<std::shared_ptr<Stream>> Dial(const std::string&, const std::string&) override {
    return fail(Error("no dialling"));
  }
  Result<std::string> Key() override { return std::string(32, 'k'); }
  Result<Lease> GetLease() override {
    if (peers.empty()) return fail(Error("no lease"));
    Lease l;
    // Each host's aliases are {"old-p", p}. Only p, the last one, should be asked, as the keys in
    // the peer test confirm.
    for (const auto& p : peers) l.Hosts.push_back(Host{"dev-" + p, "", "", "", {"old-" + p, p}});
    l.Hosts.push_back(Host{"dev-none", "", "", "", {}});  // no alias: not asked
    return l;
  }
  Result<std::vector<Page>> Pages() override { return std::vector<Page>{}; }
  Result<void> SavePages(const std::vector<Page>&) override { return {}; }
  std::vector<Service> Services() override {
    ++calls;
    // The compare-exchange loop raises most to the highest number of Services calls seen running
    // at once. On failure, m is reloaded.
    int now = ++inside;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(slow);
    --inside;
    Service s;
    s.Name = "ollama";
    s.Addr = "127.0.0.1:11434";
    // Each rebuild gets a distinct id, m1, m2 and so on, so a test can tell which rebuild it saw.
    s.Models = std::vector<Model>{{"m" + std::to_string(calls.load()), true}};
    return {s};
  }
  std::atomic<int> calls{0};
  std::atomic<int> inside{0}, most{0};  // rebuilds running now, and at most at once
  Duration slow = 0ms;
  std::vector<std::string> peers;
};

TEST(ModelsReach, CachedForItsAgeAndRebuiltOnceForConcurrentRefreshes) {
  CountingOpener o;
  ModelsTimes t;
  t.cache = 300ms;
  // The null stream is never called: with no peers, GetLease fails and no peer is asked.
  Models m(o, "dev-a", nullptr, t);
  auto first = m.reach(false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].model.ID, "m1");
  EXPECT_EQ(first[0].alias, "a");
  EXPECT_EQ(first[0].addr, "127.0.0.1:11434");
  EXPECT_EQ(m.reach(false)[0].model.ID, "m1");  // cached
  EXPECT_EQ(o.calls.load(), 1);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(m.reach(false)[0].model.ID, "m2");  // too old: rebuilt

  // Callers that find the list too old at the same time share one rebuild.
  std::this_thread::sleep_for(350ms);
  o.slow = 200ms;
  std::vector<std::thread> ts;
  std::atomic<int> sawNew{0};
  // The list has expired and the rebuild takes 200 ms. One thread rebuilds, and the other three
  // wait on listing_ and then find m3 current, so calls rises by exactly one.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (m.reach(false)[0].model.ID == "m3") ++sawNew;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(o.calls.load(), 3);
  EXPECT_EQ(sawNew.load(), 4);
  // A refresh does not take a list whose building began before it did, however young; refreshes that
  // overlap are made one after the other.
  ts.clear();
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { (void)m.reach(true); });
  for (auto& th : ts) th.join();
  // Overlapping refreshes never run Services together, so most stays 1. A refresh that starts
  // after another rebuild began can reuse it, so only a lower bound on calls holds.
  EXPECT_GE(o.calls.load(), 4);
  EXPECT_EQ(o.most.load(), 1);
  int before = o.calls.load();
  EXPECT_EQ(m.reach(true)[0].model.ID, "m" + std::to_string(before + 1));
}

// A peer's answer to the listing, served over a socket pair.
std::unique_ptr<net::Conn> Answering(std::string reply, Duration delay = 0ms) {
  // The thread reads up to the blank line ending the request head, waits, sends the reply, and
  // shuts its write side so the client sees EOF. It then drains until the client closes.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread([fd = sv[1], reply, delay] {
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    std::this_thread::sleep_for(delay);
    // The client may have given up on this peer already: no SIGPIPE for the whole test binary.
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }).detach();
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  return net::internal::TCPStream(Fd(sv[0]));
}

std::string Reply(std::string status, std::string body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

TEST(ModelsReach, PeerListsAreAskedConcurrentlyWithinTheirLimits) {
  CountingOpener o;
  o.peers = {"good", "slow", "moved", "huge", "wrong", "gone"};
  ModelsTimes t;
  t.listing = 500ms;
  // good without its closing brace, then list_limit spaces, then "}" is valid JSON longer than the
  // limit. Only the cut at list_limit makes it fail.
  std::string big(t.list_limit, ' ');
  std::mutex mu;
  std::vector<std::string> keys;
  Models m(
      o, "dev-a",
      [&](const Context&, const std::string& key, bool listing) -> Result<std::unique_ptr<net::Conn>> {
        EXPECT_TRUE(listing);
        {
          std::lock_guard lk(mu);
          keys.push_back(key);
        }
        std::string good = R"({"data":[{"id":"z","chat":true,"owned_by":"lm"},{"id":"e","owned_by":"lm"}]})";
        if (key == "good:models") return Answering(Reply("200 OK", good));
        if (key == "slow:models") return Answering(Reply("200 OK", good), 3s);
        if (key == "moved:models") {
          return Answering("HTTP/1.1 302 Found\r\nLocation: /v1/models\r\nContent-Length: 0\r\n\r\n");
        }
        if (key == "huge:models")
          return Answering(Reply("200 OK", good.substr(0, good.size() - 1) + big + "}"));
        if (key == "wrong:models") return Answering(Reply("200 OK", R"({"data":[{"id":7}]})"));
        return fail(Error("gone is offline or unreachable"));
      },
      t);
  auto start = Clock::now();
  auto list = m.reach(false);
  // Under 2 s despite the 3 s delay: the peers are asked in parallel, and the slow one is dropped
  // after the 500 ms listing time.
  EXPECT_LT(Clock::now() - start, 2s);  // the slow peer is given up after the listing time, all at once
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"gone:models", "good:models", "huge:models", "moved:models",
                                            "slow:models", "wrong:models"}));
  // Three entries: the local model plus good's two. The slow, moved, huge, wrong and gone peers
  // add nothing.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].alias, "a");  // sorted by alias: "a" before "good"
  EXPECT_EQ(list[1].model, (Model{"z", true}));
  EXPECT_EQ(list[1].server, "lm");
  EXPECT_EQ(list[1].alias, "good");
  EXPECT_EQ(list[1].addr, "");
  // "e" carries no chat field and decodes as false.
  EXPECT_EQ(list[2].model, (Model{"e", false}));
}

TEST(ModelsPage, ThePolicyNamesTheScriptsDigest) {
  EXPECT_FALSE(chatScript().empty());
  std::string p = chatPolicy();
  EXPECT_TRUE(
      p.starts_with("default-src 'none'; style-src 'unsafe-inline'; img-src data:; script-src 'sha256-"));
  EXPECT_TRUE(p.ends_with("='; font-src data:; connect-src 'self'; frame-ancestors 'none'"));
  // A 32-byte SHA-256 is 44 base64 characters: ten 4-character groups for 30 bytes, plus one group
  // for the last 2 bytes, ending in a single '='.
  EXPECT_EQ(p.size(), std::string_view("default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                                       "script-src 'sha256-'; font-src data:; connect-src 'self'; "
                                       "frame-ancestors 'none'")
                              .size() +
                          44);
}

}  // namespace
}  // namespace vel::daemon
