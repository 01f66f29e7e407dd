// How fast a write to a stalled SSH peer returns once its Context ends: the time from cancelling the writer's
// Context to the write's return, for a write held by each of the three things that can hold it (the peer's
// channel window, the writer backlog toward a peer that stopped reading its socket, a key exchange the peer
// does not answer). Goal: within 100 ms. Each iteration's time is that latency alone (manual time).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/ssh/connection.h"

namespace {

using namespace vel;
using namespace vel::ssh;
using namespace std::chrono_literals;

// A stream whose reads can be held back: while paused, bytes already read are held and no more are taken.
class GatedStream final : public Stream {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false, down = false;
    void set(bool p) {
      std::lock_guard g(mu);
      paused = p;
      cv.notify_all();
    }
    bool pass() {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !paused || down; });
      return !down;
    }
  };
  GatedStream(std::unique_ptr<Stream> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (!gate_->pass()) return fail(Error::Of(kClosed));
    auto r = inner_->read(buf, n);
    if (!gate_->pass()) return fail(Error::Of(kClosed));
    return r;
  }
  Result<void> write(std::string_view data) override { return inner_->write(data); }
  void shutdown() override {
    {
      std::lock_guard g(gate_->mu);
      gate_->down = true;
      gate_->cv.notify_all();
    }
    inner_->shutdown();
  }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<Gate> gate_;
};

struct Pair {
  std::shared_ptr<Connection> server, client;
  std::shared_ptr<Channel> server_end;  // of one channel the client opened
  std::shared_ptr<GatedStream::Gate> gate = std::make_shared<GatedStream::Gate>();
};

Pair Connect(uint32_t client_window) {
  static const crypto::Ed25519Key key = crypto::Ed25519Key::Generate();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  Pair p;
  ServerConfig sc;
  sc.host_key = key;
  sc.authenticate = [](const AuthRequest&) { return AuthDecision{true, ""}; };
  ClientConfig cc;
  cc.user = "bench";
  cc.verify_host_key = [](std::string_view) -> Result<void> { return {}; };
  cc.limits.window = client_window;
  auto ctx = Context::Background();
  auto server = std::async(std::launch::async, [&] { return ServerHandshake(ctx, FdStream(Fd(sv[0])), sc); });
  auto client = ClientHandshake(ctx, std::make_unique<GatedStream>(FdStream(Fd(sv[1])), p.gate), cc);
  auto s = server.get();
  if (!s || !client) abort();
  p.server = *s;
  p.client = *client;
  auto acc = std::async(std::launch::async, [&]() -> Result<std::shared_ptr<Channel>> {
    auto nc = p.server->accept(ctx);
    if (!nc) return fail(nc.error());
    return nc->accept();
  });
  auto ch = p.client->open(ctx, "bench");
  auto peer = acc.get();
  if (!ch || !peer) abort();
  p.server_end = *peer;
  return p;
}

enum class Hold { kWindow, kBacklog, kKeyExchange };

void Stalled(benchmark::State& state, Hold hold) {
  Pair p = Connect(hold == Hold::kWindow ? 64 * 1024 : 256u << 20);
  if (hold != Hold::kWindow) p.gate->set(true);  // the client stops reading its socket
  if (hold == Hold::kKeyExchange && !p.server->rekey()) abort();
  // Backlog: the first write fills the socket and the writer's backlog; later writes wait at once.
  std::string data(hold == Hold::kKeyExchange ? 1024 : 8 << 20, 'x');
  Duration worst{};
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<Clock::rep> done_at{0};
    std::thread w([&, c = ctx] {
      auto r = p.server_end->write(c, data);
      done_at.store(Clock::now().time_since_epoch().count());
      if (r) abort();  // the write was meant to be held
    });
    std::this_thread::sleep_for(50ms);  // well inside the wait
    auto t0 = Clock::now();
    cancel();
    w.join();
    Duration took = TimePoint(Clock::duration(done_at.load())) - t0;
    worst = std::max(worst, took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["worst_ms"] = std::chrono::duration<double, std::milli>(worst).count();
  p.gate->set(false);
  p.server->close();
  p.client->close();
}

BENCHMARK_CAPTURE(Stalled, window, Hold::kWindow)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Stalled, backlog, Hold::kBacklog)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Stalled, key_exchange, Hold::kKeyExchange)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
