// The broker's own records: an open session routing and a git credential (an operation) with its ticket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/gitrouting.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::daemon {

// A context for one session's cloud calls: it ends when its parent ends, when it is dropped, or when the
// session's SSH connection ends.
class sessionContext {
 public:
  sessionContext(const Context& parent, const Context& done);
  ~sessionContext();
  sessionContext(const sessionContext&) = delete;
  sessionContext& operator=(const sessionContext&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Canceler cancel_;
  OnDone watch_;
};

// One open routing.
struct gitSession {
  GitSession s;
  std::string capability;
  Context closed = Context::Background();  // ends when the routing is ended
  Canceler close;
  std::string route;              // the route file: the routing directory and 32 lower-case hex digits
  std::string proof;              // Full access only: 43 base64url characters; empty otherwise
  std::optional<Error> proofErr;  // the failure to write the proof file, if any
  std::atomic<bool> ended{false};

  // The session's current right to use GitHub.
  Result<void> live() const;
  bool github() const { return s.GitHub && s.GitHub(); }
  std::unique_ptr<sessionContext> context(const Context& parent) const {
    return std::make_unique<sessionContext>(parent, s.Done);
  }
};

// The GitHub account a session's first ticket came with; every later ticket must be for it.
struct accountPin {
  std::string id;
  int64_t GitHubID = 0;
  int64_t Revision = 0;
  bool operator==(const accountPin&) const = default;
};

// One credential that git holds for one repository.
struct operation {
  std::shared_ptr<gitSession> session;
  std::string repository;            // owner/name, lower case
  std::vector<std::string> actions;  // "read", "push", "pull_request"
  std::string refused;               // the text for an action outside `actions`
  bool interactive = false;
  TimePoint expires;  // guarded by the broker's mu

  std::mutex mu;  // guards the ticket fields; held across a ticket request, taken before the broker's mu
  std::string ticket;
  TimePoint until;
  std::optional<accountPin> account;
  bool team = false;

  bool allows(std::string_view action) const {
    for (const auto& a : actions) {
      if (a == action) return true;
    }
    return false;
  }
};

// A ticket that other operations of the same binding, repository and actions may take over for a while.
struct sharedTicket {
  std::string ticket;
  TimePoint minted;  // when it was asked for
  TimePoint until;
  accountPin account;
  bool team = false;
};

}  // namespace vel::daemon
