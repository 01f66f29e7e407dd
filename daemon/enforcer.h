// Admission: the watch that cuts every connection the moment the device's admission fails, and the lease gate
// that every new SSH connection, dial and gateway request passes, with the texts people read when it refuses.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/authority.h"
#include "daemon/errors.h"
#include "daemon/visitlog.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/tasks.h"
#include "lib/json/json.h"

namespace vel::daemon {

// Something the watch can cut: a live SSH connection or a stream dialled to another machine.
class Closable {
 public:
  virtual ~Closable() = default;
  // Closes at once; harmless when the peer is already gone.
  virtual void Close() = 0;
};

struct AdmissionTimes {
  Duration tick = std::chrono::seconds(1);       // the watch's period
  Duration leaseWait = std::chrono::seconds(5);  // how long the lease gate waits for a current lease
};

// ---- Leases: the target's policy, what a connection was admitted under, and its lifetime ----

inline constexpr std::string_view kLifetimesFile = "lifetimes.json";
inline constexpr size_t kLifetimesLimit = 4 << 20;  // bytes

// The target's access policy.
struct policy {
  int64_t Revision = 0;
  std::string Mode;  // "read_only", "workspace" or "full_access"
  std::vector<std::string> Folders;
};
void JsonFields(auto& f, policy& p) {
  f("revision", p.Revision);
  f("mode", p.Mode);
  f("folders", p.Folders);
}

// Exactly what an SSH connection was admitted under; equal bindings share one lifetime.
struct binding {
  std::string Source;
  int64_t SourceGrantRevision = 0;
  std::string Limit;
  std::string TargetGrant;
  int64_t TargetGrantRevision = 0;
  int64_t PolicyRevision = 0;
  auto tie() const {
    return std::tie(Source, SourceGrantRevision, Limit, TargetGrant, TargetGrantRevision, PolicyRevision);
  }
  bool operator==(const binding& o) const { return tie() == o.tie(); }
  bool operator<(const binding& o) const { return tie() < o.tie(); }
};
void JsonFields(auto& f, binding& b) {
  f("source", b.Source);
  f("source_grant_revision", b.SourceGrantRevision);
  f("limit", b.Limit, json::omitempty);
  f("target_grant_id", b.TargetGrant);
  f("target_grant_revision", b.TargetGrantRevision);
  f("policy_revision", b.PolicyRevision);
}

// One persistent id per binding, carried to the core by every session launched under it.
struct lifetime {
  std::string ID;  // "c" and 24 lower-case hex digits
  struct binding Binding;
  bool operator==(const lifetime& o) const { return ID == o.ID && Binding == o.Binding; }
};
void JsonFields(auto& f, lifetime& l) {
  f("id", l.ID);
  f("binding", l.Binding);
}

inline const ErrorKind kPolicyUnavailable{"Cloud's policy for the target is unavailable"};

Result<policy> parsePolicy(const json::Raw& raw);
// The binding of a source under the lease, and the effective policy (read-only for a "read_only" source).
Result<std::pair<binding, policy>> bindingOf(const Lease& lease, const Source& source);
bool permits(const Lease& lease, const binding& b);
// 24 lower-case hex digits from the system's random source.
std::string newID();

// The activity log's form of a binding (its visit's members plus the rest in one comparable text), and back.
struct VisitBinding;
VisitBinding visitBindingOf(const binding& b, const policy& effective);
binding bindingOfVisit(const VisitBinding& vb);

// An admitted SSH connection as lease application sees it.
class BoundConn : public Closable {
 public:
  virtual const binding& Binding() const = 0;
  // True while the connection has an activity-log visit.
  virtual bool HasVisit() const = 0;
};

// What applying a lease sets in motion beyond the enforcer's own records. Absent hooks do nothing.
// `revalidate` and `writeConfig` each run on one coalescing worker of the enforcer: Apply only raises the
// worker's dirty flag, runs of one hook never overlap, and applies in a row make at most one more run after
// the one in progress. Each reads the applied lease when it runs, so the last run always acts on the latest
// lease.
struct ApplyHooks {
  std::function<void(const Lease&)>
      closeVisits;                    // with the daemon lock held: end visits the lease no longer permits
  std::function<void()> reroute;      // the broker's routings follow the lease (waited for)
  std::function<void()> revalidate;   // on its worker: the network node re-checks its connections
  std::function<void()> writeConfig;  // on its worker: the ssh client configuration
};

// The refusal text for a dial or a session launch when admission fails: "<name> is disconnected from
// Velmora".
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

  // Every tick (the first at once): expire what is due, re-check admission and, when it fails, end every
  // visit
  // ("offline") and close every connection and stream. Returns when ctx ends.
  void watch(const Context& ctx);
  // True while any SSH connection or dialled stream is open.
  bool connected();
  // The lease gate: the current lease, or the refusal for `name` ("this computer", "the target"). The lease
  // is the authority's own, shared and never changed: the caller may keep it as long as it likes, and a new
  // lease only replaces it for later calls.
  Result<std::shared_ptr<const Lease>> lease(const std::string& name,
                                             const Context& ctx = Context::Background());

  // ---- lease application and lifetimes ----
  // The device directory that keeps lifetimes.json, and what Apply sets in motion. The hooks' workers run
  // until ctx ends or `stop`.
  void setDevice(std::string deviceDir, ApplyHooks hooks, const Context& ctx = Context::Background());
  // Ends the hooks' workers and joins them (a run in progress finishes first). Never with the daemon lock
  // held.
  void stop();
  // Publishes the lease's node keys, records it as applied (keeping the shared lease itself), and drops
  // connections and lifetimes it no longer permits.
  void Apply(std::shared_ptr<const Lease> lease);
  // The node keys the network filter lets through (empty before the first lease).
  std::shared_ptr<const std::set<std::string>> allowed() const;
  bool allows(const std::string& nodeKey) const;
  // The applied lease (null before the first), shared: the next Apply replaces it, never changes it.
  std::shared_ptr<const Lease> applied();
  // With the daemon lock held: whether `c` may still start sessions.
  Result<void> admissible(const std::shared_ptr<BoundConn>& c);
  Result<lifetime> lifetimeFor(const std::shared_ptr<BoundConn>& c);
  void retire(const lifetime& l);
  // Start-up: reads lifetimes.json (missing: none; unreadable: recovery required).
  Result<void> loadLifetimes();
  std::map<binding, lifetime> lifetimes();

 private:
  std::mutex& mu_;
  Authority& authority_;
  std::function<Result<void>()> admission_;
  VisitLog* log_;
  AdmissionTimes times_;
  std::set<std::shared_ptr<Closable>> conns_;    // guarded by mu_
  std::set<std::shared_ptr<Closable>> streams_;  // guarded by mu_

  Result<void> saveLifetimesLocked();
  std::string deviceDir_;
  ApplyHooks hooks_;
  std::shared_ptr<Coalescer> revalidate_;   // guarded by mu_; none without the hook
  std::shared_ptr<Coalescer> writeConfig_;  // guarded by mu_; none without the hook
  std::shared_ptr<const std::set<std::string>> allowed_ =
      std::make_shared<const std::set<std::string>>();  // atomic
  std::shared_ptr<const Lease> applied_;                // guarded by mu_
  std::map<binding, lifetime> lifetimes_;               // guarded by mu_
};

}  // namespace vel::daemon
