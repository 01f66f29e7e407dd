// Authority: the daemon's one record of its standing with the cloud, and the control session that feeds it.
//
// The session keeps one WebSocket control channel to the cloud: it renews every 20 s (sooner when what a
// renewal carries changes, or when a waiter needs a lease), and the cloud answers with a lease that holds for
// at most 60 s from the moment the answered renewal was sent. Without a current lease nothing new is
// admitted. The daemon is reached only through `Device`, the activity log only through `ActivityLog`; neither
// is ever called with the Authority's lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/activitylog.h"
#include "daemon/cloudclient.h"
#include "daemon/device.h"
#include "daemon/lease.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/json/json.h"
#include "lib/net/http.h"

namespace vel::daemon {

// Refusals that admission checks receive (recognised by identity).
inline const ErrorKind kNoAuthority{"native: this device has no Code authority"};
inline const ErrorKind kCloudUnavailable{"native: Cloud is unavailable; existing Code sessions only"};
// The cloud refused this version at the control channel's handshake (HTTP 426).
inline const ErrorKind kOutdated{"native: Cloud requires a newer Velmora"};
inline const ErrorKind kRenewalUnanswered{"native: Code renewal unanswered"};
inline const ErrorKind kUnexpectedFrame{"unexpected Code frame"};
inline const ErrorKind kBadFrame{"failed to unmarshal JSON"};

// The frame as the session sends it: {"type":"log","queue":…,"from":…,"records":[…]}, each record inserted as
// stored (without escaping "<", ">" and "&"), an empty one as null.
std::string EncodeFrame(const UploadFrame& f);

// Periods and limits of the control session; tests inject shorter ones.
struct SessionTimes {
  Duration renew = std::chrono::seconds(20);     // between renewals; also how long one may stay unanswered
  Duration maxTTL = std::chrono::seconds(60);    // longest validity of a lease from the renewal's send moment
  Duration waiterGap = std::chrono::seconds(1);  // least time between a renewal and one asked for by a waiter
  Duration redial = std::chrono::seconds(5);     // pause after a session ends
  Duration dial = std::chrono::seconds(20);      // challenge and WebSocket handshake
  Duration uploadResend = std::chrono::seconds(30);  // an unconfirmed log frame is sent again after this
  size_t messageLimit = 1 << 20;                     // bytes of one received message
};

// The check that a target's rules can be read (Rules' `readable`); raw JSON text in.
using RulesCheck = std::function<Result<void>(std::string_view rawRules)>;

class Authority {
 public:
  struct Options {
    SessionTimes times;
    RulesCheck rulesReadable;                          // default: null or an object passes
    std::function<WallClock::time_point()> wallClock;  // default: the system clock
    CloudLimits limits;
  };

  Authority(DeviceKey dev, Device& device, ActivityLog& log, std::shared_ptr<net::Client> client,
            Options opts);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // The reconnect loop; returns when ctx ends.
  void Run(const Context& ctx);
  // One control connection from dial to end.
  Error session(const Context& ctx);

  // Start-up: the SSH listener on the private network is up.
  void Listening();
  // Start-up: why joining has not succeeded yet (empty once joined).
  void Joining(const std::string& reason);
  // Re-runs the device's admission and updates the online flag that renewals carry.
  Result<void> Recheck();
  // The core's version and policy names (kept only when well-formed).
  void Core(const std::string& version, const std::map<std::string, std::string>& policies);
  // The local services from discovery (nullopt counts as an empty list).
  void Services(std::optional<std::vector<Service>> services);
  // The status reason: empty when all is well.
  std::string Status();
  // The current lease, if any (null when none). A lease is never changed once received: each new one
  // replaces the pointer, and a holder keeps the one it got for as long as it holds it.
  std::shared_ptr<const Lease> Current();
  // Waits for a current lease (asking for a renewal when the connection is live but has none).
  Result<std::shared_ptr<const Lease>> Wait(const Context& ctx);
  // Wait's answer when it needs no waiting; none when the lease has to be waited for.
  std::optional<Result<std::shared_ptr<const Lease>>> Now();
  // The view line (JSON and a line feed) and the generation of the view's change signal it reflects.
  std::pair<std::string, uint64_t> View();
  // Waits until the view may have changed after generation `seen`, the context ends or `timeout` passes.
  uint64_t WaitView(const Context& ctx, uint64_t seen, std::optional<Duration> timeout = std::nullopt);
  // Stores the raw GitHub part of the view.
  void GitHub(json::Raw raw);
  // True when the account is a person's (a non-empty "provider" other than "team").
  bool Person();
  std::vector<ViewDevice> Devices();
  std::optional<Approval> GetApproval();
  // Raised when the cloud refused this version; read by the auto-update trigger.
  Wake& Refused() { return refused_; }

 private:
  struct Renewals;
  struct Frame;
  class Conn;

  Result<std::unique_ptr<net::WebSocket>> dial(const Context& ctx);
  Error read(const Context& ctx, Conn& conn, Renewals& table);
  void upload(const Context& ctx, Conn& conn);
  bool apply(const std::shared_ptr<const Lease>& lease, TimePoint sent, WallClock::time_point sentWall,
             Duration ttl, const Frame& f);
  void acknowledge(const Context& ctx, Conn& conn, const Lease& lease);
  Result<Lease> buildLease(const Frame& f);
  Result<std::shared_ptr<const Lease>> admitLocked();
  std::shared_ptr<const Lease> currentLocked();
  void raiseRenew();
  void raiseWaiting();
  void wakeChangedLocked();

  DeviceKey dev_;
  Device& device_;
  ActivityLog& log_;
  std::shared_ptr<net::Client> client_;
  Options opts_;

  // The session loop's signals: renew (what a renewal carries changed) and waiting (a waiter needs a lease).
  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool renewPending_ = false;
  bool waitingPending_ = false;

  Wake refused_;
  std::mutex checking_;  // serialises "applied" acknowledgements

  std::mutex mu_;  // guards everything below; never held while calling the daemon, the log or the network
  bool live_ = false;
  bool outdated_ = false;
  std::shared_ptr<const Lease> lease_;  // shared with everyone admitted under it; replaced, never changed
  TimePoint start_{};
  WallClock::time_point startWall_{};
  Duration ttl_{};
  std::string applied_;
  Broadcast changed_;
  bool listening_ = false;
  std::string joining_;
  bool online_ = false;
  std::optional<std::string> version_;
  std::optional<std::map<std::string, std::string>> policies_;
  std::optional<std::vector<Service>> services_;
  bool leased_ = false;
  json::Raw account_;
  json::Raw policy_;
  std::vector<ViewDevice> devices_;
  std::optional<Approval> approval_;
  json::Raw github_;
  Broadcast viewed_;
};

}  // namespace vel::daemon
