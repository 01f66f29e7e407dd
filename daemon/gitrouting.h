// What a session launch needs of the GitHub broker: one routing per SSH session, opened with the session's
// binding, mode and checks, and the environment that points the session's git and GitHub client at it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::daemon {

// One SSH session as the launch hands it to the broker.
struct GitSession {
  std::string Source;  // the binding's source: the device id of the machine the session comes from
  int64_t SourceGrantRevision = 0;
  std::string TargetGrant;
  int64_t TargetGrantRevision = 0;
  int64_t PolicyRevision = 0;
  std::string Mode;    // the policy mode: "read_only", "workspace" or "full_access"
  std::string Visit;   // the session's activity-log visit id, sent to the cloud with each git request
  std::string Client;  // absolute path of the credential helper git runs (own executable for full access)
  // No error while the SSH connection may still act under its binding; otherwise the reason. It takes the
  // daemon's lock, so the broker never calls it with a lock of its own held.
  std::function<Result<void>()> Live;
  // Whether the applied lease still lets the session's source use GitHub (takes the daemon's lock).
  std::function<bool()> GitHub;
  Context Done = Context::Background();  // ends when the SSH connection ends
};

// The broker as session launch sees it.
class GitBroker {
 public:
  virtual ~GitBroker() = default;
  // Opens the session's routing and writes its route file before it returns. Returns the session's
  // capability and the function that ends the routing (it acts once, however often it is called).
  virtual std::pair<std::string, std::function<void()>> Open(GitSession session) = 0;
  // The five variables of a session whose routing is open (by the capability Open returned):
  // GIT_CONFIG_COUNT, GIT_CONFIG_KEY_0, GIT_CONFIG_VALUE_0, VEL_BROKER and VEL_BROKER_CAPABILITY.
  virtual std::map<std::string, std::string> Environment(const std::string& capability) = 0;
};

// The daemon's GitHub routing once its broker runs; replaced whole, never changed in place.
struct githubRouting {
  std::shared_ptr<GitBroker> broker;
  std::string client;      // full-access sessions' helper: the daemon's own executable, links resolved
  std::string restricted;  // other sessions' helper: the core's github_client capability
};

}  // namespace vel::daemon
