// The activity log's costs: records per second with a forced write per record (on the disk of the current
// directory, or $VEL_BENCH_DIR), from one appender and from sixteen at once (they share syncs), against a
// plain loop of write and sync of the same bytes; sixteen appenders against one in alternating rounds on one
// log (the scaling figure); the signing and encoding alone; and building one upload frame of 64 KiB.
//
// Every record is signed with a real Ed25519 key and synced to the file system the directory is on, as the
// daemon's log is; the label names that file system. A sync's cost swings with what else the disk and the
// processors do, so the rates of BM_AppendThreads, measured one after the other, can be far apart for that
// reason alone; BM_AppendScaling measures both in turns and reports the ratio of each round.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/actlog/log.h"
#include "lib/base/fd.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/ed25519.h"

namespace {

namespace fs = std::filesystem;
using vel::daemon::Log;
using vel::daemon::Record;

// A scratch directory under $VEL_BENCH_DIR (or here), on the file system being measured.
struct Dir : vel::testing::ScratchDir {
  Dir()
      : ScratchDir(std::string(std::getenv("VEL_BENCH_DIR") ? std::getenv("VEL_BENCH_DIR") : ".") +
                   "/.bench-actlog-XXXXXX") {}
};

// The file system the records go to, since a forced write costs what the disk under it costs.
std::string fsName(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return "unknown fs";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x794c7630:
      return "overlayfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    default:
      return "fs 0x" + vel::crypto::HexEncode(std::string(reinterpret_cast<const char*>(&fs.f_type), 4));
  }
}

vel::crypto::Ed25519Key key() {
  return *vel::crypto::Ed25519Key::FromSeed(std::string(32, 'k'));
}

Record sample(size_t scriptBytes) {
  Record r;
  r.Type = "start";
  r.Visit = "vis_0123456789abcdef0123456789abcdef";
  r.Source = "dev_source";
  r.Session = "ses_1";
  r.Kind = "exec";
  r.Command = "git status && make -j8 test 2>&1 | tail -n 40 # <café & co>";
  r.Script = std::string(scriptBytes, 's');
  return r;
}

// One record appended and forced to disk per iteration.
void BM_AppendWithSync(benchmark::State& state) {
  Dir d;
  auto l = Log::OpenLog(d.path + "/log", "dev_bench", key());
  l->Start();
  for (auto _ : state) {
    Record r = sample(size_t(state.range(0)));
    if (!l->Append(r)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(fsName(d.path));
}
BENCHMARK(BM_AppendWithSync)->Arg(0)->Arg(16384)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Appenders at once on one log, each appending records until the time is up; every record is on disk when
// its append returns. Items per second is the log's rate over all threads.
std::unique_ptr<Dir> sharedDir;
std::unique_ptr<Log> sharedLog;
void BM_AppendThreads(benchmark::State& state) {
  if (state.thread_index() == 0) {  // the others wait at the loop's start until this is done
    sharedDir = std::make_unique<Dir>();
    sharedLog = Log::OpenLog(sharedDir->path + "/log", "dev_bench", key());
    sharedLog->Start();
  }
  for (auto _ : state) {
    Record r = sample(0);
    if (!sharedLog->Append(r)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {  // the loop's end waits for every thread
    state.SetLabel(fsName(sharedDir->path));
    sharedLog.reset();
    sharedDir.reset();
  }
}
BENCHMARK(BM_AppendThreads)->Threads(1)->Threads(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Appends from `threads` appenders at once for `spell`: records per second over all of them, or -1 when an
// append failed.
double appendRate(Log& l, int threads, std::chrono::milliseconds spell) {
  std::atomic<int64_t> count{0};
  std::atomic<bool> failed{false}, go{false};
  std::atomic<int> started{0};
  std::chrono::steady_clock::time_point until;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      started += 1;
      while (!go.load()) std::this_thread::yield();
      int64_t n = 0;
      while (std::chrono::steady_clock::now() < until) {
        Record r = sample(0);
        if (!l.Append(r)) failed = true;
        n += 1;
      }
      count += n;
    });
  }
  while (started.load() < threads) std::this_thread::yield();
  const auto begin = std::chrono::steady_clock::now();
  until = begin + spell;
  go = true;
  for (auto& t : ts) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  return failed.load() ? -1 : double(count.load()) / took.count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Sixteen appenders against one on the same log, in rounds: each round measures both, back to back (one
// first in even rounds, sixteen first in odd ones), so that both rates of a round meet the same disk. The
// counters are the median rates and the median, lowest and highest ratio of sixteen to one over the rounds.
void BM_AppendScaling(benchmark::State& state) {
  constexpr int kRounds = 10;
  constexpr auto kSpell = std::chrono::milliseconds(400);
  for (auto _ : state) {
    Dir d;
    auto l = Log::OpenLog(d.path + "/log", "dev_bench", key());
    l->Start();
    std::vector<double> one, sixteen, ratio;
    for (int i = 0; i < kRounds; ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = appendRate(*l, 1, kSpell);
        b = appendRate(*l, 16, kSpell);
      } else {
        b = appendRate(*l, 16, kSpell);
        a = appendRate(*l, 1, kSpell);
      }
      if (a <= 0 || b <= 0) {
        state.SkipWithError("append failed");
        return;
      }
      one.push_back(a);
      sixteen.push_back(b);
      ratio.push_back(b / a);
    }
    state.counters["one/s"] = median(one);
    state.counters["sixteen/s"] = median(sixteen);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.SetLabel(fsName(d.path));
  }
}
BENCHMARK(BM_AppendScaling)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as one record's line, written and synced per iteration to a file of its own per thread:
// what a record costs on this disk with nothing batched.
void BM_WriteSyncLoop(benchmark::State& state) {
  Record r = sample(0);
  r.Queue = "0123456789abcdef0123456789abcdef";
  r.N = 12345;
  r.At = "2026-01-02T03:04:05.678Z";
  r.Device = "dev_bench";
  r.Sig = vel::crypto::Base64UrlEncode(key().Sign(vel::daemon::SignedText(r)));
  std::string line = *vel::daemon::EncodeRecord(r) + "\n";
  Dir d;
  vel::Fd f(::open((d.path + "/lines").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  for (auto _ : state) {
    if (::write(f.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(f.get()) != 0)
      state.SkipWithError("write or sync failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  state.SetLabel(fsName(d.path));
}
BENCHMARK(BM_WriteSyncLoop)->Threads(1)->Threads(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Signing and encoding of one record, without the disk.
void BM_SignAndEncode(benchmark::State& state) {
  auto k = key();
  Record r = sample(size_t(state.range(0)));
  r.Queue = "0123456789abcdef0123456789abcdef";
  r.N = 12345;
  r.At = "2026-01-02T03:04:05.678Z";
  r.Device = "dev_bench";
  for (auto _ : state) {
    r.Sig = vel::crypto::Base64UrlEncode(k.Sign(vel::daemon::SignedText(r)));
    auto line = vel::daemon::EncodeRecord(r);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignAndEncode)->Arg(0)->Arg(16384)->Unit(benchmark::kMicrosecond);

// One frame of (nearly) 64 KiB taken from a full 1 MiB current file: the frame's lines are found from the
// kept line offsets and only they are read.
void BM_Frame64KiB(benchmark::State& state) {
  Dir d;
  auto l = Log::OpenLog(d.path + "/log", "dev_bench", key());
  l->Start();
  // fill most of the first file with records of about 1 KiB
  for (int i = 0; i < 1000; ++i) {
    Record r = sample(700);
    (void)l->Append(r);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto next = l->next();
    if (!next.frame) {
      state.SkipWithError("no frame");
      break;
    }
    for (const auto& rec : next.frame->Records) bytes += rec.size() + 1;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Frame64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
