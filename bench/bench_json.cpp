// lib/json against nlohmann-json on the same texts, in one run: time and peak memory to read a 1 MiB "lease"
// frame from the cloud and 1 MiB arrays of numbers.
//
//   parse:  the text to a document tree (json::Parse; nlohmann::json::parse)
//   decode: the text to the record the daemon keeps (json::Decode into the frame record with its devices, or
//   a
//           std::vector of numbers; nlohmann parses, then fills the same record, its raw members dumped)
//
// Memory: every allocation of this program is counted by the allocator's usable size while one untimed read
// runs; `peak` is the most held at once over what was held before, `kept` what the result holds (the tree,
// or the record: a std::vector<int64_t> of a 1 MiB "[0,0,…]" is itself 4 MiB), `x_input` the peak over the
// text's size.
// Goal: lib/json at most 3 times the text, and at least nlohmann's speed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/json_testdocs.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    int64_t size = static_cast<int64_t>(malloc_usable_size(p));
    int64_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

// The replacement of the global operator delete: what it frees came from malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}
#pragma GCC diagnostic pop

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace vel;
namespace docs = json::testdocs;

const std::string& Frame() {
  static const std::string text = docs::LeaseFrame(1 << 20);
  return text;
}
const std::string& Zeros() {
  static const std::string text = docs::Zeros(1 << 20);
  return text;
}
const std::string& Numbers() {
  static const std::string text = docs::Numbers(1 << 20);
  return text;
}

struct Figures {
  int64_t peak = 0;  // the most held at once during one read, its result included
  int64_t kept = 0;  // held by the result
};

// The figures of one read, its result held until they are taken.
template <class F>
Figures Measure(F&& read) {
  Figures f;
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  {
    auto held = read();
    benchmark::DoNotOptimize(held);
    f.kept = g_live.load();
  }
  g_counting = false;
  f.peak = g_peak.load();
  return f;
}

template <class F>
void Run(benchmark::State& state, const std::string& text, F&& read) {
  Figures f = Measure(read);
  for (auto _ : state) {
    auto held = read();
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  auto bytes = [](int64_t n) {
    return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kDefaults,
                              benchmark::Counter::kIs1024);
  };
  state.counters["peak"] = bytes(f.peak);
  state.counters["kept"] = bytes(f.kept);
  state.counters["x_input"] = static_cast<double>(f.peak) / static_cast<double>(text.size());
}

// ---- parse ----

void Ours(benchmark::State& state, const std::string* text) {
  Run(state, *text, [&] {
    auto v = json::Parse(*text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    return v;
  });
}

void Theirs(benchmark::State& state, const std::string* text) {
  Run(state, *text, [&] { return nlohmann::json::parse(*text); });
}

// ---- decode ----

void OursFrame(benchmark::State& state) {
  Run(state, Frame(), [&] {
    auto m = std::make_unique<docs::Message>();
    if (!json::Decode(Frame(), *m)) state.SkipWithError("decode failed");
    return m;
  });
}

std::string Dump(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? std::string() : it->dump();
}

std::optional<std::string> OptString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

void TheirsFrame(benchmark::State& state) {
  Run(state, Frame(), [&] {
    auto j = nlohmann::json::parse(Frame());
    auto m = std::make_unique<docs::Message>();
    m->type = j.value("type", "");
    m->seq = j.value("seq", int64_t{0});
    m->ttl_ms = j.value("ttl_ms", int64_t{0});
    m->epoch = j.value("epoch", int64_t{0});
    m->revision = j.value("revision", "");
    m->target.text = Dump(j, "target");
    for (const auto& s : j["sources"]) m->sources.push_back({s.dump()});
    for (const auto& h : j["hosts"]) m->hosts.push_back({h.dump()});
    m->account.text = Dump(j, "account");
    m->approval.text = Dump(j, "approval");
    for (const auto& d : j["devices"]) {
      docs::ViewDevice v;
      v.device_id = d.value("device_id", "");
      v.name = d.value("name", "");
      v.mode = OptString(d, "mode");
      v.alias = OptString(d, "alias");
      v.state = d.value("state", "");
      if (auto it = d.find("last_seen_at"); it != d.end() && !it->is_null())
        v.last_seen_at = it->get<int64_t>();
      v.core_version = OptString(d, "core_version");
      v.team.text = Dump(d, "team");
      m->devices.push_back(std::move(v));
    }
    return m;
  });
}

template <class T>
void OursList(benchmark::State& state, const std::string* text) {
  Run(state, *text, [&] {
    std::vector<T> list;
    if (!json::Decode(*text, list)) state.SkipWithError("decode failed");
    return list;
  });
}

template <class T>
void TheirsList(benchmark::State& state, const std::string* text) {
  Run(state, *text, [&] { return nlohmann::json::parse(*text).get<std::vector<T>>(); });
}

void OursZeros(benchmark::State& state) {
  OursList<int64_t>(state, &Zeros());
}
void TheirsZeros(benchmark::State& state) {
  TheirsList<int64_t>(state, &Zeros());
}
void OursNumbers(benchmark::State& state) {
  OursList<double>(state, &Numbers());
}
void TheirsNumbers(benchmark::State& state) {
  TheirsList<double>(state, &Numbers());
}

BENCHMARK_CAPTURE(Ours, parse_frame, &Frame())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Theirs, parse_frame, &Frame())->Unit(benchmark::kMicrosecond);
BENCHMARK(OursFrame)->Name("Ours/decode_frame")->Unit(benchmark::kMicrosecond);
BENCHMARK(TheirsFrame)->Name("Theirs/decode_frame")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Ours, parse_zeros, &Zeros())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Theirs, parse_zeros, &Zeros())->Unit(benchmark::kMicrosecond);
BENCHMARK(OursZeros)->Name("Ours/decode_zeros")->Unit(benchmark::kMicrosecond);
BENCHMARK(TheirsZeros)->Name("Theirs/decode_zeros")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Ours, parse_numbers, &Numbers())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Theirs, parse_numbers, &Numbers())->Unit(benchmark::kMicrosecond);
BENCHMARK(OursNumbers)->Name("Ours/decode_numbers")->Unit(benchmark::kMicrosecond);
BENCHMARK(TheirsNumbers)->Name("Theirs/decode_numbers")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
