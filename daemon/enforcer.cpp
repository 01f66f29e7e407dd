#include "daemon/enforcer.h"

#include <vector>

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
    if (log_) log_->Expire(WallClock::now());
    if (!authority_.Recheck()) {
      std::vector<std::shared_ptr<Closable>> cut;
      {
        std::lock_guard lk(mu_);
        if (log_) log_->CloseVisits("offline");
        cut.assign(conns_.begin(), conns_.end());
        cut.insert(cut.end(), streams_.begin(), streams_.end());
        conns_.clear();
        streams_.clear();
      }
      // Closed outside the lock: their own clean-up takes it to unregister.
      for (auto& c : cut) c->Close();
    }
    if (ctx.wait_for(times_.tick)) return;
  }
}

Result<Lease> Enforcer::lease(const std::string& name, const Context& ctx) {
  Result<Lease> got = fail(Error("no admission check"));
  auto adm = admission_();
  if (adm) {
    auto [wctx, cancel] = WithTimeout(ctx, times_.leaseWait);
    got = authority_.Wait(wctx);
    cancel();
    if (auto again = admission_(); !again) got = fail(again.error());
  } else {
    got = fail(adm.error());
  }
  if (got) return got;
  const Error& err = got.error();
  if (is(err, kDisconnected)) return fail(Error::WrapAs(name + " is disconnected from Velmora", err));
  if (is(err, kCloudUnavailable)) {
    return fail(Error::WrapAs(name + " cannot reach Cloud, so it refuses new SSH; existing sessions continue", err));
  }
  if (is(err, kNoAuthority)) return fail(Error::WrapAs(name + " has no Code authority", err));
  return fail(Error::WrapAs("the Code authority of " + name + " is not current yet; try again", err));
}

}  // namespace vel::daemon
