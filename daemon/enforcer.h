// Admission: the watch that cuts every connection the moment the device's admission fails, and the lease gate
// that every new SSH connection, dial and gateway request passes, with the texts people read when it refuses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "daemon/authority.h"
#include "daemon/errors.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::daemon {

// Something the watch can cut: a live SSH connection or a stream dialled to another machine.
class Closable {
 public:
  virtual ~Closable() = default;
  // Closes at once; harmless when the peer is already gone.
  virtual void Close() = 0;
};

// What the watch asks of the activity log.
class VisitLog {
 public:
  virtual ~VisitLog() = default;
  // Ends what is due at `now`.
  virtual void Expire(WallClock::time_point now) = 0;
  // Ends every open visit with `reason` (no lease).
  virtual void CloseVisits(std::string_view reason) = 0;
};

struct AdmissionTimes {
  Duration tick = std::chrono::seconds(1);       // the watch's period
  Duration leaseWait = std::chrono::seconds(5);  // how long the lease gate waits for a current lease
};

// The refusal text for a dial or a session launch when admission fails: "<name> is disconnected from Velmora".
Error disconnected(std::string_view name);

class Enforcer {
 public:
  // `daemonMu` is the daemon's lock, which guards the sets of connections and streams; it comes before the
  // activity log's lock. `admission` is the device's admission check.
  Enforcer(std::mutex& daemonMu, Authority& authority, std::function<Result<void>()> admission, VisitLog* log,
           AdmissionTimes times = {});

  // Registration by the SSH server and the dialler (each takes the daemon lock itself).
  void addConn(const std::shared_ptr<Closable>& c);
  void removeConn(const std::shared_ptr<Closable>& c);
  void addStream(const std::shared_ptr<Closable>& s);
  void removeStream(const std::shared_ptr<Closable>& s);

  // Every tick (the first at once): expire what is due, re-check admission and, when it fails, end every visit
  // ("offline") and close every connection and stream. Returns when ctx ends.
  void watch(const Context& ctx);
  // True while any SSH connection or dialled stream is open.
  bool connected();
  // The lease gate: a copy of the current lease, or the refusal for `name` ("this computer", "the target").
  Result<Lease> lease(const std::string& name, const Context& ctx = Context::Background());

 private:
  std::mutex& mu_;
  Authority& authority_;
  std::function<Result<void>()> admission_;
  VisitLog* log_;
  AdmissionTimes times_;
  std::set<std::shared_ptr<Closable>> conns_;    // guarded by mu_
  std::set<std::shared_ptr<Closable>> streams_;  // guarded by mu_
};

}  // namespace vel::daemon
