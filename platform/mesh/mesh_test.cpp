#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "connector/tailnet/tailnet.h"
#include "lib/base/scratch_testutil.h"
#include "platform/mesh/handshake_room.h"
#include "platform/mesh/identity.h"
#include "platform/mesh/loopmesh.h"
#include "platform/mesh/tls.h"

namespace vel::loopmesh {
namespace {

namespace fs = std::filesystem;

// A scratch directory of its own for each test.
struct TempDir : testing::ScratchDir {
  TempDir() : ScratchDir("/tmp/meshtest.XXXXXX") {}
};

TEST(Identity, CreatedOnceThenLoaded) {
  TempDir d;
  auto a = NodeIdentity::LoadOrCreate(d.path);
  ASSERT_TRUE(a) << a.error().message();
  std::string file = d.path + "/node.json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = NodeIdentity::LoadOrCreate(d.path);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->KeyText(), b->KeyText());
  EXPECT_EQ(a->KeyText().size(), 8u + 64u);
  EXPECT_TRUE(a->KeyText().starts_with("nodekey:"));
  EXPECT_EQ(a->StableID().size(), 17u);
  EXPECT_EQ(a->StableID()[0], 'n');
}

TEST(Identity, KnownSeedGivesKnownKey) {
  // RFC 8032 test vector 1.
  auto seed = std::string(
      "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4\x44\x49\xc5\x69\x7b\x32\x69\x19\x70"
      "\x3b\xac"
      "\x03\x1c\xae\x7f\x60",
      32);
  auto id = NodeIdentity::FromSeed(seed);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->KeyText(), "nodekey:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Identity, UnreadableFilesAreReportedAndKept) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  std::vector<Case> cases = {
      {"empty", "", 0600},
      {"not json", "{nope", 0600},
      {"wrong format", R"({"format":2,"private_key":"privkey:)" + std::string(64, '0') + R"("})", 0600},
      {"short key", R"({"format":1,"private_key":"privkey:00"})", 0600},
      {"no prefix", R"({"format":1,"private_key":")" + std::string(64, '0') + R"("})", 0600},
      {"group readable", R"({"format":1,"private_key":"privkey:)" + std::string(64, '0') + R"("})", 0640},
  };
  for (auto& c : cases) {
    TempDir d;
    std::string file = d.path + "/node.json";
    std::ofstream(file) << c.content;
    ::chmod(file.c_str(), c.mode);
    auto id = NodeIdentity::LoadOrCreate(d.path);
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(is(id.error(), tailnet::kIdentityUnreadable)) << c.name;
    EXPECT_EQ(testing::slurp(file), c.content) << c.name;
  }
}

TEST(Identity, SymbolicLinkIsRefused) {
  TempDir d;
  TempDir other;
  ASSERT_TRUE(NodeIdentity::LoadOrCreate(other.path));
  fs::create_symlink(other.path + "/node.json", d.path + "/node.json");
  auto id = NodeIdentity::LoadOrCreate(d.path);
  ASSERT_FALSE(id);
  EXPECT_TRUE(is(id.error(), tailnet::kIdentityUnreadable));
}

TEST(Identity, RefusalsSayWhy) {
  const std::string key = R"({"format":1,"private_key":"privkey:)" + std::string(64, '0') + R"("})";
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    std::string why;
  } cases[] = {
      {"group readable", [&](const std::string& f) { std::ofstream(f) << key, ::chmod(f.c_str(), 0640); },
       "not an owner-only file"},
      {"too large",
       [&](const std::string& f) {
         std::ofstream(f) << key << std::string(5000, ' ');
         ::chmod(f.c_str(), 0600);
       },
       "larger than 4096 bytes"},
      {"directory", [](const std::string& f) { ::mkdir(f.c_str(), 0700); }, "not a regular file"},
      {"link", [](const std::string& f) { fs::create_symlink("/dev/null", f); },
       "open: Too many levels of symbolic links"},
  };
  for (auto& c : cases) {
    TempDir d;
    std::string file = d.path + "/node.json";
    c.make(file);
    auto id = NodeIdentity::LoadOrCreate(d.path);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().message(), "loopmesh: the node identity " + file + " is unreadable: " + c.why)
        << c.name;
  }
}

TEST(SplitAddr, Forms) {
  struct Case {
    std::string in, host;
    int port;
  };
  for (auto& c : std::vector<Case>{{"127.100.0.1:22", "127.100.0.1", 22},
                                   {"127.100.0.1", "127.100.0.1", -1},
                                   {"[::ffff:127.100.0.1]:22", "127.100.0.1", 22},
                                   {"::ffff:127.100.0.1", "127.100.0.1", -1},
                                   {"[fd7a:6c6d:1::2]:22", "fd7a:6c6d:1::2", 22},
                                   {"fd7a:6c6d:1::2", "fd7a:6c6d:1::2", -1}}) {
    auto r = SplitAddr(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  for (auto bad : {"", "vel:22", "127.100.0.1:", "127.100.0.1:x", "127.100.0.1:70000", "[::1", "[::1]x"}) {
    EXPECT_FALSE(SplitAddr(bad)) << bad;
  }
}

// Two TLS endpoints over a socket pair, each relayed to a local socket pair.
struct Pair {
  Fd a_local, b_local;  // what each side's user reads and writes
  Fd a_stop, b_stop;
  std::thread ta, tb;
  std::unique_ptr<TlsStream> sa, sb;
  ~Pair() {
    uint64_t one = 1;
    [[maybe_unused]] auto n1 = ::write(a_stop.get(), &one, sizeof one);
    [[maybe_unused]] auto n2 = ::write(b_stop.get(), &one, sizeof one);
    if (ta.joinable()) ta.join();
    if (tb.joinable()) tb.join();
  }
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Two ends of one TLS connection over a socket pair: (client, server).
std::pair<std::unique_ptr<TlsStream>, std::unique_ptr<TlsStream>> Connected(TlsIdentity& c, TlsIdentity& s) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Result<std::unique_ptr<TlsStream>> server = fail("not run");
  std::thread th([&] { server = s.Handshake(Context::Background(), Fd(sv[1]), true); });
  auto client = c.Handshake(Context::Background(), Fd(sv[0]), false);
  th.join();
  EXPECT_TRUE(client && server);
  if (!client || !server) return {};
  return {std::move(*client), std::move(*server)};
}

// Reads a direct end to the end of its input into `out`, `chunk` bytes a call at most.
void ReadToEnd(TlsStream& s, int stop, std::string& out, size_t chunk) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = s.Read(buf.data(), buf.size(), stop);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) return;
    out.append(buf.data(), *n);
  }
}

// Two nodes with fresh identities in their own folders, each with its TLS identity.
struct TwoNodes {
  TempDir d1, d2;
  Result<NodeIdentity> id1 = NodeIdentity::LoadOrCreate(d1.path);
  Result<NodeIdentity> id2 = NodeIdentity::LoadOrCreate(d2.path);
  Result<std::shared_ptr<TlsIdentity>> t1 = Tls(id1);
  Result<std::shared_ptr<TlsIdentity>> t2 = Tls(id2);

  static Result<std::shared_ptr<TlsIdentity>> Tls(const Result<NodeIdentity>& id) {
    if (!id) return fail(id.error());
    return TlsIdentity::Make(*id);
  }
};

TEST(Tls, MutualHandshakeProvesBothKeysAndRelaysWithHalfClose) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.t1 && nodes.t2);
  auto [client, server] = Connected(**nodes.t1, **nodes.t2);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->peer_key(), nodes.id2->public_key());
  EXPECT_EQ(server->peer_key(), nodes.id1->public_key());

  Pair p;
  int la[2], lb[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, la), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lb), 0);
  p.a_local = Fd(la[0]);
  p.b_local = Fd(lb[0]);
  p.a_stop = Fd(::eventfd(0, EFD_CLOEXEC));
  p.b_stop = Fd(::eventfd(0, EFD_CLOEXEC));
  p.sa = std::move(client);
  p.sb = std::move(server);
  p.ta = std::thread([&, end = la[1]] {
    p.sa->Relay(end, p.a_stop.get());
    ::close(end);
  });
  p.tb = std::thread([&, end = lb[1]] {
    p.sb->Relay(end, p.b_stop.get());
    ::close(end);
  });
  // A sends a large message and ends its input; B reads it all and EOF, then answers.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  std::thread writer([&] {
    size_t off = 0;
    while (off < big.size()) {
      ssize_t n = ::write(p.a_local.get(), big.data() + off, big.size() - off);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
    ::shutdown(p.a_local.get(), SHUT_WR);
  });
  EXPECT_EQ(ReadAll(p.b_local.get()), big);
  writer.join();
  std::string reply = "the answer after the half-close";
  ASSERT_EQ(::write(p.b_local.get(), reply.data(), reply.size()), ssize_t(reply.size()));
  ::shutdown(p.b_local.get(), SHUT_WR);
  EXPECT_EQ(ReadAll(p.a_local.get()), reply);
}

std::string Pattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(first + i % 23);
  return s;
}

// Direct use reads and writes at once on each end (more than the sockets hold, so neither end finishes
// unless its reader runs while its writer waits), against a direct end and against a relayed one.
TEST(Tls, DirectUseCarriesBothWaysAtOnceWithHalfClose) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.t1 && nodes.t2);
  const std::string up = Pattern(6 << 20, 'a'), down = Pattern(5 << 20, 'A');
  for (bool farDirect : {true, false}) {
    SCOPED_TRACE(farDirect ? "direct to direct" : "direct to relay");
    auto [near, far] = Connected(**nodes.t1, **nodes.t2);
    ASSERT_TRUE(near && far);
    Fd nearStop(::eventfd(0, EFD_CLOEXEC)), farStop(::eventfd(0, EFD_CLOEXEC));

    // The near end, direct: writes `up` in pieces of many sizes, then half-closes; reads until the end.
    std::string nearGot;
    Result<void> nearWrote;
    std::thread nearWriter([&] {
      std::string_view rest = up;
      for (size_t step = 1; !rest.empty(); step = step * 7 % 300007 + 1) {
        size_t k = std::min(rest.size(), step);
        if (nearWrote = near->Write(rest.substr(0, k), nearStop.get()); !nearWrote) return;
        rest.remove_prefix(k);
      }
      nearWrote = near->CloseWrite(nearStop.get());
    });
    std::thread nearReader([&] { ReadToEnd(*near, nearStop.get(), nearGot, 70000); });

    // The far end: the same through Read and Write, or through a relay to a local socket.
    std::string farGot;
    std::thread farWriter, farReader, relay;
    Fd local, relayEnd;
    if (farDirect) {
      farWriter = std::thread([&] {
        ASSERT_TRUE(far->Write(down, farStop.get()));
        ASSERT_TRUE(far->CloseWrite(farStop.get()));
      });
      farReader = std::thread([&] { ReadToEnd(*far, farStop.get(), farGot, 50000); });
    } else {
      int lp[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lp), 0);
      local = Fd(lp[0]);
      relayEnd = Fd(lp[1]);
      relay = std::thread([&] { far->Relay(relayEnd.get(), farStop.get()); });
      farWriter = std::thread([&] {
        std::string_view rest = down;
        while (!rest.empty()) {
          ssize_t n = ::write(local.get(), rest.data(), rest.size());
          ASSERT_GT(n, 0);
          rest.remove_prefix(size_t(n));
        }
        ::shutdown(local.get(), SHUT_WR);
      });
      farReader = std::thread([&] { farGot = ReadAll(local.get()); });
    }
    nearWriter.join();
    nearReader.join();
    farWriter.join();
    farReader.join();
    if (relay.joinable()) relay.join();
    EXPECT_TRUE(nearWrote) << nearWrote.error().message();
    EXPECT_TRUE(farGot == up) << "far end got " << farGot.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(nearGot == down) << "near end got " << nearGot.size() << " of " << down.size() << " bytes";
  }
}

// WriteNow takes bytes without waiting: while the peer does not read, the records the socket has no room for
// stay in the stream (Pending) and the next Write, an empty one too, sends them first, in order.
TEST(Tls, WriteNowKeepsWhatTheSocketCannotTakeForTheNextWrite) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.t1 && nodes.t2);
  auto [near, far] = Connected(**nodes.t1, **nodes.t2);
  ASSERT_TRUE(near && far);
  Fd nearStop(::eventfd(0, EFD_CLOEXEC)), farStop(::eventfd(0, EFD_CLOEXEC));
  const std::string up = Pattern(8 << 20, 'n');
  std::string_view rest = up;
  // The far end reads nothing yet: WriteNow fills the socket and then keeps records back.
  while (!near->Pending() && !rest.empty()) {
    size_t k = std::min<size_t>(rest.size(), 64 << 10);
    auto took = near->WriteNow(rest.substr(0, k));
    ASSERT_TRUE(took) << took.error().message();
    ASSERT_EQ(*took, k);
    rest.remove_prefix(k);
  }
  ASSERT_TRUE(near->Pending());
  ASSERT_FALSE(rest.empty());
  std::string farGot;
  std::thread farReader([&] { ReadToEnd(*far, farStop.get(), farGot, 50000); });
  // Flushed by an empty Write, then the rest by WriteNow where nothing is kept and Write where something is.
  ASSERT_TRUE(near->Write("", nearStop.get()));
  EXPECT_FALSE(near->Pending());
  for (size_t step = 1; !rest.empty(); step = step * 7 % 300007 + 1) {
    size_t k = std::min(rest.size(), step);
    if (near->Pending()) {
      ASSERT_TRUE(near->Write(rest.substr(0, k), nearStop.get()));
    } else {
      auto took = near->WriteNow(rest.substr(0, k));
      ASSERT_TRUE(took) << took.error().message();
      ASSERT_EQ(*took, k);
    }
    rest.remove_prefix(k);
  }
  ASSERT_TRUE(near->CloseWrite(nearStop.get()));
  farReader.join();
  EXPECT_TRUE(farGot == up) << "far end got " << farGot.size() << " of " << up.size() << " bytes";
}

// Blocked direct calls end at the stop; Abort ends the stream for the peer, with close_notify when it can.
TEST(Tls, DirectCallsEndAtTheStopAndAbortEndsThePeersInput) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.t1 && nodes.t2);
  auto [near, far] = Connected(**nodes.t1, **nodes.t2);
  ASSERT_TRUE(near && far);
  Fd stop(::eventfd(0, EFD_CLOEXEC)), farStop(::eventfd(0, EFD_CLOEXEC));
  Result<size_t> read = fail("not run");
  Result<void> wrote = fail("not run");
  // Nothing ever arrives for the reader, and the far end never reads what the writer sends.
  std::thread reader([&] {
    char buf[100];
    read = near->Read(buf, sizeof buf, stop.get());
  });
  std::thread writer([&] { wrote = near->Write(std::string(16 << 20, 'w'), stop.get()); });
  uint64_t one = 1;
  ASSERT_EQ(::write(stop.get(), &one, sizeof one), ssize_t(sizeof one));
  reader.join();
  writer.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), kClosed)) << read.error().message();
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(is(wrote.error(), kClosed)) << wrote.error().message();

  // A fresh pair: an Abort with no write under way reaches the peer as the end of its input.
  auto [a, b] = Connected(**nodes.t1, **nodes.t2);
  ASSERT_TRUE(a && b);
  Fd bStop(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(a->Write("last words", bStop.get()));
  a->Abort();
  std::string got;
  ReadToEnd(*b, bStop.get(), got, 64);
  EXPECT_EQ(got, "last words");
}

TEST(Tls, HandshakeEndsWithTheContext) {
  TempDir d;
  auto id = NodeIdentity::LoadOrCreate(d.path);
  auto t = TlsIdentity::Make(*id);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd silent(sv[1]);  // never answers
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto r = (*t)->Handshake(ctx, Fd(sv[0]), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded)) << r.error().message();
}

TEST(Tls, ServerWaitsOnlyBrieflyForTheFirstBytes) {
  TempDir d1, d2;
  auto server_id = NodeIdentity::LoadOrCreate(d1.path);
  auto client_id = NodeIdentity::LoadOrCreate(d2.path);
  auto ts = TlsIdentity::Make(*server_id);
  auto tc = TlsIdentity::Make(*client_id);
  ASSERT_TRUE(ts && tc);
  enum class Client { Silent, Handshakes, HangsUp };
  struct Case {
    const char* name;
    Client client;
    bool ok;
    bool deadline;  // fails as a deadline, within the first-bytes time rather than the context's
  };
  for (auto& c : std::vector<Case>{{"silent", Client::Silent, false, true},
                                   {"handshakes", Client::Handshakes, true, false},
                                   {"hangs up", Client::HangsUp, false, false}}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd client(sv[1]);
    std::thread peer;
    if (c.client == Client::Handshakes) {
      peer = std::thread([&, fd = std::move(client)]() mutable {
        (void)(*tc)->Handshake(Context::Background(), std::move(fd), false);
      });
      // The client's first bytes are there before the server starts waiting for them, however slow the
      // machine is to start the client's thread.
      pollfd first{sv[0], POLLIN, 0};
      EXPECT_EQ(::poll(&first, 1, -1), 1);
    } else if (c.client == Client::HangsUp) {
      client.reset();
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto start = Clock::now();
    auto r = (*ts)->Handshake(ctx, Fd(sv[0]), true, std::chrono::milliseconds(100));
    auto took = Clock::now() - start;
    if (peer.joinable()) peer.join();
    ASSERT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().message());
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    if (c.ok) {
      EXPECT_EQ((*r)->peer_key(), client_id->public_key()) << c.name;
      continue;
    }
    EXPECT_EQ(is(r.error(), kDeadlineExceeded), c.deadline) << c.name << ": " << r.error().message();
    if (c.deadline) {
      EXPECT_EQ(r.error().message(), "loopmesh: TLS handshake: no bytes from the peer within 100ms");
      EXPECT_GE(took, std::chrono::milliseconds(100)) << c.name;
      EXPECT_FALSE(ctx.done()) << c.name;
    }
  }
}

// One step of a listener's handshake room: take (or give back) a place for a connection from `source`.
struct RoomStep {
  bool take;
  std::string source;
  bool listed;
  bool want = true;  // what take answers
  int times = 1;
};

TEST(HandshakeRoom, RoomsAndSharesHold) {
  struct Case {
    const char* name;
    std::vector<RoomStep> steps;
  };
  // Rooms of 4 (unlisted) and 3 (listed), a share of 2 per source.
  std::vector<Case> cases = {
      {"one source gets its share and no more, others still get in",
       {{true, "127.0.0.1", false, true, 2},
        {true, "127.0.0.1", false, false, 3},
        {true, "127.0.0.2", false}}},
      {"the unlisted room fills; listed sources keep theirs",
       {{true, "127.77.0.1", false, true, 2},
        {true, "127.77.0.2", false, true, 2},
        {true, "127.77.0.3", false, false},
        {true, "127.100.1.1", true, true, 2},
        {true, "127.100.1.2", true}}},
      {"the listed room fills; unlisted sources keep theirs",
       {{true, "127.100.1.1", true, true, 2},
        {true, "127.100.1.2", true},
        {true, "127.100.1.3", true, false},
        {true, "127.0.0.1", false}}},
      {"a share counts both rooms (the map may list a source only later)",
       {{true, "127.100.1.1", false}, {true, "127.100.1.1", true}, {true, "127.100.1.1", true, false}}},
      {"a place given back can be taken again",
       {{true, "127.0.0.1", false, true, 2},
        {false, "127.0.0.1", false},
        {true, "127.0.0.1", false},
        {true, "127.0.0.1", false, false}}},
  };
  for (auto& c : cases) {
    HandshakeRoom room({.unlisted = 4, .listed = 3, .per_source = 2});
    size_t step = 0;
    for (auto& s : c.steps) {
      for (int i = 0; i < s.times; i++) {
        if (s.take) {
          EXPECT_EQ(room.take(s.source, s.listed), s.want) << c.name << ", step " << step << ", time " << i;
        } else {
          room.give(s.source, s.listed);
        }
      }
      step++;
    }
  }
}

TEST(HandshakeRoom, AFloodOfTwoHundredLeavesRoomForTheMap) {
  // A local process opening 200 connections, from the kernel's one source address or from 200 addresses the
  // map does not list, or posing as one listed node: a listed node that dials still gets a place.
  struct Case {
    const char* name;
    bool listed;
    std::function<std::string(int)> source;
    size_t held;
  };
  for (auto& c :
       std::vector<Case>{{"one unlisted source", false, [](int) { return std::string("127.0.0.1"); },
                          kMaxHandshakesPerSource},
                         {"many unlisted sources", false,
                          [](int i) { return "127.77.0." + std::to_string(i); }, kMaxHandshakes},
                         {"posing as a listed node", true, [](int) { return std::string("127.100.0.3"); },
                          kMaxHandshakesPerSource}}) {
    HandshakeRoom room;
    size_t taken = 0;
    for (int i = 0; i < 200; i++) taken += room.take(c.source(i), c.listed);
    EXPECT_EQ(taken, c.held) << c.name;
    EXPECT_EQ(room.held(c.listed), c.held) << c.name;
    EXPECT_TRUE(room.take("127.100.0.2", true)) << c.name;
  }
}

TEST(Start, RefusesAnUnreachableControlWithinTheContext) {
  TempDir d;
  Options o;
  o.stateDir = d.path;
  o.controlURL = "http://127.0.0.1:1/mesh";
  o.hostname = "vel";
  o.times.register_retry = std::chrono::milliseconds(20);
  std::vector<std::string> lines;
  o.logf = [&](std::string_view, std::string_view line) { lines.emplace_back(line); };
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = Start(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("loopmesh: did not reach the network: "))
      << r.error().message();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("[v2] ")) << lines[0];
}

}  // namespace
}  // namespace vel::loopmesh
