// Test helper (tests and benchmarks only): an Env that passes every operation to the real file system until
// told to make some of them fail.
//
//   vel::testing::FaultEnv env;
//   env.Fail(FaultEnv::kSync, EIO);                   // the next sync fails with EIO
//   env.Fail(FaultEnv::kWrite, ENOSPC, {.partial = 10});  // the next write writes 10 bytes, then fails
//   env.before = [](FaultEnv::Op op) { if (op == FaultEnv::kRename) _exit(0); };  // a crash before a rename
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/file.h"

namespace vel::testing {

// How calls of one operation fail.
struct Fault {
  int times = 1;       // how many calls in a row fail (then the operation works again)
  int skip = 0;        // calls that still succeed before the first failure
  size_t partial = 0;  // for a write: bytes written before it fails
};

class FaultEnv : public Env {
 public:
  enum Op { kWrite, kSync, kRename, kTruncate };

  // Makes calls of `op` fail with `err` as `f` says, replacing an earlier fault of that operation.
  void Fail(Op op, int err, Fault f = Fault()) {
    std::lock_guard lk(mu_);
    rules_[op] = {err, f};
  }
  // Every operation works again.
  void Clear() {
    std::lock_guard lk(mu_);
    rules_ = {};
  }
  // Calls of `op` so far, failed ones included.
  int calls(Op op) const {
    std::lock_guard lk(mu_);
    return calls_[op];
  }
  // Called before each operation, outside the lock (a test can end the process here, say).
  std::function<void(Op)> before;

  int Write(int fd, std::string_view data) override {
    auto r = take(kWrite);
    if (!r.err) return Env::Write(fd, data);
    if (r.partial > 0) (void)Env::Write(fd, data.substr(0, std::min(r.partial, data.size())));
    return r.err;
  }
  int Sync(int fd) override {
    auto r = take(kSync);
    return r.err ? r.err : Env::Sync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    auto r = take(kRename);
    return r.err ? r.err : Env::Rename(from, to);
  }
  int Truncate(int fd, off_t size) override {
    auto r = take(kTruncate);
    return r.err ? r.err : Env::Truncate(fd, size);
  }

 private:
  struct Rule {
    int err = 0;
    Fault f;
  };
  struct Taken {
    int err = 0;
    size_t partial = 0;
  };
  // Counts a call of `op` and says whether it fails.
  Taken take(Op op) {
    if (before) before(op);
    std::lock_guard lk(mu_);
    calls_[op] += 1;
    Rule& r = rules_[op];
    if (r.err == 0 || r.f.times <= 0) return {};
    if (r.f.skip > 0) {
      r.f.skip -= 1;
      return {};
    }
    r.f.times -= 1;
    return {r.err, r.f.partial};
  }

  mutable std::mutex mu_;
  std::array<Rule, 4> rules_{};
  std::array<int, 4> calls_{};
};

}  // namespace vel::testing
