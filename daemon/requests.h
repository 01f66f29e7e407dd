// The person's GitHub requests and decisions: while somebody watches daemon.sock's view and the signed-in
// account is a person's, the approval requests that wait for the person (and notices of GitHub work on their
// machines) are read from the cloud and handed to the view; and the person's decision on one request, sent as
// daemon.sock's `github` line, is carried out.
//
// Reads: at once for the first watcher and after a decision; otherwise when the cloud says something changed,
// at most once per 10 s counted from the start of the previous read. Reads never overlap and nothing is read
// while nobody watches.
//
// Locks: `reading_` is held for a whole read and taken before `mu_`; `mu_` guards the fields below and is
// held while the account check takes the Authority's lock; no cloud call is made under `mu_`, and the view is
// handed over after `mu_` is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/tasks.h"

namespace vel::daemon {

struct RequestTimes {
  Duration every =
      std::chrono::seconds(10);  // from the start of one read to the next that is not asked at once
};

class GitHubRequests {
 public:
  struct Deps {
    // Whether the signed-in account is a person's.
    std::function<bool()> person;
    // Hands the view's GitHub value (JSON) to the watchers.
    std::function<void(std::string)> publish;
    // One signed POST to the device path `path`; the reply's bytes or the cloud's refusal.
    std::function<Result<std::string>(std::string_view path, std::string body)> post;
    // Seconds since the Unix epoch (the arrival time of a read's reply).
    std::function<int64_t()> unixNow;
  };
  explicit GitHubRequests(Deps deps, RequestTimes times = {});
  ~GitHubRequests();  // stops a pending read and waits for one that runs
  GitHubRequests(const GitHubRequests&) = delete;
  GitHubRequests& operator=(const GitHubRequests&) = delete;

  // Counts a watcher; the first causes an immediate read. The returned function uncounts it (once).
  std::function<void()> watching();
  // Schedules a read: at once, or 10 s after the start of the previous read (a pending read stays).
  void readRequests(bool atOnce);
  // One read.
  void readRequestsNow();
  // One decision: `text` is the JSON after "github "; the reply line (JSON and a newline).
  std::string decide(std::string_view text);

 private:
  struct timer {
    Canceler stop;
    bool stopped = false;  // guarded by mu_
    bool fired = false;    // guarded by mu_
  };

  const Deps deps_;
  const RequestTimes times_;
  std::mutex reading_;  // held for a whole read; before mu_
  std::mutex mu_;
  int watchers_ = 0;
  TimePoint last_{};
  std::shared_ptr<timer> timer_;
  int64_t after_ = 0;
  Context life_ = Context::Background();  // ends with this object
  Canceler end_;
  TaskGroup timers_;
};

}  // namespace vel::daemon
