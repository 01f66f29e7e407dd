/*
 * Gates the daemon's SSH connections and dialled streams on the authority's lease and the device's
 * admission. Connections and streams register in two sets under the daemon lock. watch re-checks
 * the authority every tick and closes them all when that check fails, while lease answers each new
 * connection with the current lease or a refusal that names the cause. Apply publishes a new
 * lease's node keys atomically, cuts bound connections and drops lifetimes the lease no longer
 * permits, then triggers the hooks. Lifetimes map each binding to one persistent id kept in
 * lifetimes.json in the directory that setDevice supplies along with the hooks.
 */
#include "daemon/enforcer.h"

#include <vector>

#include "daemon/actlog/app.h"
#include "daemon/daemonlog.h"
#include "daemon/state.h"
#include "lib/crypto/crypto.h"

namespace vel::daemon {

Error disconnected(std::string_view name) {
  return Error(std::string(name) + " is disconnected from Velmora", kDisconnected);
}

Enforcer::Enforcer(std::mutex& daemonMu, Authority& authority, std::function<Result<void>()> admission,
                   VisitLog* log, AdmissionTimes times)
    : mu_(daemonMu), authority_(authority), admission_(std::move(admission)), log_(log), times_(times) {}

void Enforcer::addConn(const std::shared_ptr<Closable>& c) {
  std::lock_guard lk(mu_);
  conns_.insert(c);
}
void Enforcer::removeConn(const std::shared_ptr<Closable>& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}
void Enforcer::addStream(const std::shared_ptr<Closable>& s) {
  std::lock_guard lk(mu_);
  streams_.insert(s);
}
void Enforcer::removeStream(const std::shared_ptr<Closable>& s) {
  std::lock_guard lk(mu_);
  streams_.erase(s);
}

bool Enforcer::connected() {
  std::lock_guard lk(mu_);
  return !conns_.empty() || !streams_.empty();
}

void Enforcer::watch(const Context& ctx) {
  for (;;) {
    if (ctx.done()) return;
    // Expiry runs on every tick, whether or not the authority check passes.
    if (log_) log_->Expire(WallClock::now());
    if (!authority_.Recheck()) {
      std::vector<std::shared_ptr<Closable>> cut;
      {
        std::lock_guard lk(mu_);
        // The visit log's lock is taken while the daemon lock is held, which is the order the
        // constructor requires.
        if (log_) log_->CloseVisits("offline");
        cut.assign(conns_.begin(), conns_.end());
        cut.insert(cut.end(), streams_.begin(), streams_.end());
        // Both sets are emptied under the lock, so a connection closed below is not cut twice, and
        // its own removeConn finds nothing left to erase.
        conns_.clear();
        streams_.clear();
      }
      // Closed outside the lock: their own clean-up takes it to unregister.
      for (auto& c : cut) c->Close();
    }
    if (ctx.wait_for(times_.tick)) return;
  }
}

Result<std::shared_ptr<const Lease>> Enforcer::lease(const std::string& name, const Context& ctx) {
  Result<std::shared_ptr<const Lease>> got = [&]() -> Result<std::shared_ptr<const Lease>> {
    // Admission is checked before the lease is looked at; its error goes through the mapping below
    // to become the text for name.
    if (auto adm = admission_(); !adm) return fail(adm.error());
    // A lease at hand is answered at once: no deadline to set, and no second look at the admission, which
    // is there for a change while the lease is waited for.
    if (auto now = authority_.Now()) return std::move(*now);
    // The wait is bounded by leaseWait, and cancel ends the derived context as soon as Wait
    // returns.
    auto [wctx, cancel] = WithTimeout(ctx, times_.leaseWait);
    auto l = authority_.Wait(wctx);
    cancel();
    if (auto again = admission_(); !again) return fail(again.error());
    return l;
  }();
  if (got) return got;
  const Error& err = got.error();
  // Error kinds are matched in this order, and any other error gets the try-again text.
  if (is(err, kDisconnected)) return fail(Error::WrapAs(name + " is disconnected from Velmora", err));
  if (is(err, kCloudUnavailable)) {
    return fail(
        Error::WrapAs(name + " cannot reach Cloud, so it refuses new SSH; existing sessions continue", err));
  }
  if (is(err, kNoAuthority)) return fail(Error::WrapAs(name + " has no Code authority", err));
  return fail(Error::WrapAs("the Code authority of " + name + " is not current yet; try again", err));
}

// ---- lease application and lifetimes ----

Result<policy> parsePolicy(const json::Raw& raw) {
  // Every refusal is the same kPolicyUnavailable error: empty or undecodable JSON, a revision of 0
  // or below, workspace with no folders or more than 32, another known mode with any folder, or an
  // unknown mode.
  policy p;
  const Error unavailable = Error::Of(kPolicyUnavailable);
  if (raw.empty() || !json::Decode(raw.text, p)) return fail(unavailable);
  if (p.Revision <= 0) return fail(unavailable);
  if (p.Mode == "workspace") {
    if (p.Folders.empty() || p.Folders.size() > 32) return fail(unavailable);
  } else if (p.Mode == "read_only" || p.Mode == "full_access") {
    if (!p.Folders.empty()) return fail(unavailable);
  } else {
    return fail(unavailable);
  }
  return p;
}

Result<std::pair<binding, policy>> bindingOf(const Lease& lease, const Source& source) {
  if (!lease.Target) return fail(Error::Of(kPolicyUnavailable));
  auto p = parsePolicy(lease.Target->Policy);
  if (!p) return fail(p.error());
  binding b{source.DeviceID,       source.GrantRevision,        source.Limit,
            lease.Target->GrantID, lease.Target->GrantRevision, p->Revision};
  // A read_only source turns the effective policy read-only with no folders and keeps its
  // revision, while the binding keeps the target's policy revision.
  if (source.Limit == "read_only") p = policy{p->Revision, "read_only", {}};
  return std::pair{b, *p};
}

// A binding is permitted when the target grant id and revision match, the policy revision matches,
// and the first source with the binding's device id has the same grant revision and limit.
bool permits(const Lease& lease, const binding& b) {
  if (!lease.Target || lease.Target->GrantID != b.TargetGrant ||
      lease.Target->GrantRevision != b.TargetGrantRevision) {
    return false;
  }
  // A policy that fails to parse is not refused here; admissible refuses it separately.
  if (auto p = parsePolicy(lease.Target->Policy); p && p->Revision != b.PolicyRevision) return false;
  for (auto& s : lease.Sources) {
    if (s.DeviceID == b.Source) return s.GrantRevision == b.SourceGrantRevision && s.Limit == b.Limit;
  }
  return false;
}

namespace {
// The binding members that VisitBinding has no field of its own for, carried as JSON in Rest.
struct visitRest {
  std::string Source, Limit, TargetGrant;
};
void JsonFields(auto& f, visitRest& r) {
  f("source", r.Source);
  f("limit", r.Limit);
  f("target_grant_id", r.TargetGrant);
}
}  // namespace

VisitBinding visitBindingOf(const binding& b, const policy& effective) {
  VisitBinding vb;
  // A "models" limit shows as models access whatever the policy's mode; the folder is the first
  // workspace folder, or "~" otherwise.
  vb.Access = b.Limit == "models" ? "models" : effective.Mode;
  vb.Folder = effective.Mode == "workspace" && !effective.Folders.empty() ? effective.Folders[0] : "~";
  vb.Grant = b.TargetGrantRevision;
  vb.SourceGrant = b.SourceGrantRevision;
  vb.Policy = b.PolicyRevision;
  vb.Rest = json::Encode(visitRest{b.Source, b.Limit, b.TargetGrant}).value_or("");
  return vb;
}

binding bindingOfVisit(const VisitBinding& vb) {
  visitRest r;
  (void)json::Decode(vb.Rest, r);
  return binding{r.Source, vb.SourceGrant, r.Limit, r.TargetGrant, vb.Grant, vb.Policy};
}

std::string newID() {
  return crypto::HexEncode(crypto::RandomBytes(12));
}

void Enforcer::setDevice(std::string deviceDir, ApplyHooks hooks, const Context& ctx) {
  auto worker = [&ctx](const std::function<void()>& job) {
    // An absent hook gets no worker, and its member stays null.
    return job ? std::make_shared<Coalescer>(ctx, job) : nullptr;
  };
  auto revalidate = worker(hooks.revalidate);
  auto writeConfig = worker(hooks.writeConfig);
  std::lock_guard lk(mu_);
  deviceDir_ = std::move(deviceDir);
  hooks_ = std::move(hooks);
  // Swapping leaves the old workers in the locals, so they are released when this returns, after
  // the lock is gone.
  std::swap(revalidate_, revalidate);
  std::swap(writeConfig_, writeConfig);
}

void Enforcer::stop() {
  std::shared_ptr<Coalescer> revalidate, writeConfig;
  {
    std::lock_guard lk(mu_);
    // The members are left null, so a later Apply requests no runs.
    std::swap(revalidate_, revalidate);
    std::swap(writeConfig_, writeConfig);
  }
  // Joined here, without the lock: a run in progress may take it.
}

std::shared_ptr<const std::set<std::string>> Enforcer::allowed() const {
  // allowed_ is read and replaced only through atomic shared_ptr operations, so readers take no
  // lock and always get a whole set.
  return std::atomic_load(&allowed_);
}

bool Enforcer::allows(const std::string& nodeKey) const {
  return allowed()->count(nodeKey) > 0;
}

std::shared_ptr<const Lease> Enforcer::applied() {
  std::lock_guard lk(mu_);
  return applied_;
}

std::map<binding, lifetime> Enforcer::lifetimes() {
  std::lock_guard lk(mu_);
  return lifetimes_;
}

void Enforcer::Apply(std::shared_ptr<const Lease> shared) {
  const Lease& lease = *shared;
  auto keys = std::make_shared<std::set<std::string>>();
  for (auto& s : lease.Sources) keys->insert(s.NodeKey);
  for (auto& h : lease.Hosts) keys->insert(h.NodeKey);
  // The keys are published before the lock is taken, so the filter follows the lease even before
  // any connection is cut.
  std::atomic_store(&allowed_, std::shared_ptr<const std::set<std::string>>(std::move(keys)));

  std::vector<std::shared_ptr<Closable>> cut;
  ApplyHooks hooks;
  std::shared_ptr<Coalescer> revalidate, writeConfig;
  {
    std::lock_guard lk(mu_);
    // Hooks and workers are copied under the lock and used after it, so a concurrent setDevice or
    // stop cannot pull them away mid-use.
    hooks = hooks_;
    revalidate = revalidate_;
    writeConfig = writeConfig_;
    applied_ = shared;
    if (hooks.closeVisits) hooks.closeVisits(lease);
    // When the target has a record, a bound connection without a visit is cut too; a connection
    // that is not a BoundConn is never cut here.
    bool record = lease.Target && lease.Target->hasRecord();
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto bc = std::dynamic_pointer_cast<BoundConn>(*it);
      if (bc && (!permits(lease, bc->Binding()) || (record && !bc->HasVisit()))) {
        cut.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    bool dropped = false;
    for (auto it = lifetimes_.begin(); it != lifetimes_.end();) {
      if (!permits(lease, it->first)) {
        it = lifetimes_.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
    // The file is rewritten only when a lifetime was dropped, and a failed write is logged inside
    // and otherwise ignored.
    if (dropped) (void)saveLifetimesLocked();
  }
  // Closed after the lock is released, as in watch.
  for (auto& c : cut) c->Close();
  if (hooks.reroute) hooks.reroute();
  // Both run on their workers and only touch state with its own protection; Apply does not wait for them.
  if (revalidate) revalidate->request();
  if (writeConfig) writeConfig->request();
}

Result<void> Enforcer::admissible(const std::shared_ptr<BoundConn>& c) {
  // Refusals come in order: a connection no longer registered, then no applied lease or one that
  // does not permit the binding, then a policy that no longer parses.
  if (!conns_.count(c)) return fail(Error("this connection has ended").with_reason("changed"));
  if (!applied_ || !permits(*applied_, c->Binding())) {
    return fail(Error("Code authority changed; reconnect").with_reason("changed"));
  }
  if (auto p = parsePolicy(applied_->Target->Policy); !p)
    return fail(Error(p.error()).with_reason("unavailable"));
  return {};
}

Result<lifetime> Enforcer::lifetimeFor(const std::shared_ptr<BoundConn>& c) {
  std::lock_guard lk(mu_);
  if (auto a = admissible(c); !a) return fail(a.error());
  const binding& b = c->Binding();
  // An equal binding gets the existing lifetime. A new one is saved at once and taken back if
  // saving fails, so no id is handed out that lifetimes.json does not hold.
  if (auto it = lifetimes_.find(b); it != lifetimes_.end()) return it->second;
  lifetime l{"c" + newID(), b};
  lifetimes_[b] = l;
  if (auto r = saveLifetimesLocked(); !r) {
    lifetimes_.erase(b);
    return fail(r.error());
  }
  return l;
}

void Enforcer::retire(const lifetime& l) {
  std::lock_guard lk(mu_);
  auto it = lifetimes_.find(l.Binding);
  // Only the exact lifetime, matching both id and binding, is removed.
  if (it == lifetimes_.end() || !(it->second == l)) return;
  lifetimes_.erase(it);
  (void)saveLifetimesLocked();
}

namespace {
struct lifetimesFile {
  int64_t Format = 0;
  // Left unset when there are no lifetimes; each entry is optional so that a null entry in the
  // file can be detected.
  std::optional<std::vector<std::optional<lifetime>>> Lifetimes;
};
void JsonFields(auto& f, lifetimesFile& l) {
  f("format", l.Format);
  f("lifetimes", l.Lifetimes);
}
}  // namespace

Result<void> Enforcer::saveLifetimesLocked() {
  // Format 1 is the only format loadLifetimes accepts.
  lifetimesFile file{1, std::nullopt};
  if (!lifetimes_.empty()) {
    file.Lifetimes.emplace();
    for (auto& [b, l] : lifetimes_) file.Lifetimes->push_back(l);
  }
  State dev{deviceDir_, Fd()};
  auto r = dev.writeJSON(kLifetimesFile, file);
  if (!r) {
    logLine("native: recording lifetimes: " + r.error().message());
    return fail(r.error());
  }
  return {};
}

Result<void> Enforcer::loadLifetimes() {
  std::lock_guard lk(mu_);
  State dev{deviceDir_, Fd()};
  lifetimesFile file;
  auto r = dev.readJSON(kLifetimesFile, kLifetimesLimit, file);
  if (!r) {
    if (is_errno(r.error(), ENOENT)) return {};
    return fail(RecoveryRequired("lifetime metadata is unreadable: " + r.error().message()));
  }
  if (file.Format != 1) return fail(RecoveryRequired("lifetime metadata has an unknown format"));
  std::map<binding, lifetime> m;
  if (file.Lifetimes) {
    for (auto& l : *file.Lifetimes) {
      // A null entry is refused as an unknown format; when bindings repeat, the last entry wins.
      if (!l) return fail(RecoveryRequired("lifetime metadata has an unknown format"));
      m[l->Binding] = *l;
    }
  }
  // The map is replaced only after every entry passes, so a refused file leaves the previous
  // lifetimes in place.
  lifetimes_ = std::move(m);
  return {};
}

}  // namespace vel::daemon
