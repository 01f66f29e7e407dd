// The update coordinator: the one shared object of the update subsystem. It owns companion/updates.json and
// its cache, the coordinator's progress (`Snapshot`), the one-permit gate that keeps the update tasks apart,
// the view shown to the person, and the checks, download, store and re-verification of an offered release.
//
// Lock order: the gate is taken before the mutex; the mutex ("updates mutex") is held only for short copies
// and never across a file write, an emit, a request or a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/runtime/setup.h"
#include "desktop/updates/update_policy.h"
#include "desktop/updates/update_records.h"
#include "desktop/updates/updater.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/tasks.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::updates {

struct Services;

// The offer shown to the person: an `Offer` without its address and signature.
struct Notice {
  std::string version;
  std::string notes;
  Pair pair;
  bool operator==(const Notice&) const = default;
};

struct Snapshot {
  std::optional<uint64_t> checked_at;
  std::string status;
  std::optional<Notice> notice;
  std::optional<std::string> operation_id;
  std::optional<std::string> error;
  bool busy = false;
  bool continuable = false;

  // The operation id when the original update waits to be continued.
  std::optional<std::string> continuation() const;
  // The sentence that tells the person where the original update stands.
  std::string recovery_message() const;
  std::string json() const;
};

struct UpdateView {
  std::string state;
  std::optional<std::string> version;
  std::optional<double> progress;
  std::optional<uint64_t> checked_at_ms;
  std::optional<std::string> error;
  bool operator==(const UpdateView&) const = default;
  std::string json() const;
};

enum class ConnectionOverride { kUpdating, kRecoveryNeeded };

// The person's choices the update tasks read.
struct Choices {
  bool notify_updates = true;
  bool auto_check_updates = true;
  bool auto_install_updates = false;
};

// What the coordinator takes from the application.
struct Host {
  update_policy::Config config;
  std::string running_version;
  std::function<Choices()> choices = [] { return Choices{}; };
  // Posts the notice that `version` is ready (in a task of its own; its outcome is not looked at).
  std::function<void(const std::string& version)> post_ready;
  // Emits "update-status" to the window `main`.
  std::function<void(const UpdateView&)> emit;
  // Re-renders the status menu.
  std::function<void()> rerender;
  desktop::WorkerPool* blocking = nullptr;
  updater::Timeouts timeouts;
};

// Offer and pairing checks.
Result<void> validate(const Offer& offer);
Result<Offer> from_update(const updater::Found& update);
Result<UpdateTarget> require_product(const Pair& pair, std::string_view identifier);
Result<UpdateTarget> require_retained_product(const Pair& pair, std::string_view identifier);
Result<void> supports(const Pair& pair, const std::optional<std::string>& core_version,
                      const std::optional<std::string>& core_commit,
                      const std::optional<std::string>& connector_sha256);
Result<void> admit_offer(const Host& host, const Offer& offer);

// The installed core's management `status` reply checked against the release: the pair's management
// contract, "installed", the capabilities an update needs, and a core no newer than the release's
// ("incompatible_runtime_update", "newer_runtime_installed").
Result<void> verify_compatibility(const json::Value& status, const Pair& pair);
// Asks the attached core (management `status`) whether it can carry the release: the reply checked, the
// attachment it describes equal to `attachment`, every transition on the pair's compatible list; the core
// selection the update is bound to. Callers hold the observer's management-busy flag.
Result<CoreConsent> compatible_binding(const Context& ctx, const runtime_bridge::Attachment& attachment,
                                       const Pair& pair, const std::optional<UpdateBinding>& binding,
                                       desktop::WorkerPool* blocking = nullptr);
// Whether the release can carry the installed connector (`binding`) and core (`attachment`); the core
// consent to bind to, none when no core is attached.
Result<std::optional<CoreConsent>> preflight(const Context& ctx, const Pair& pair,
                                             const std::optional<runtime_bridge::Attachment>& attachment,
                                             const std::optional<UpdateBinding>& binding,
                                             desktop::WorkerPool* blocking = nullptr);
Result<updater::Updater> configured_updater(const Host& host);

class Updates {
 public:
  // Reads updates.json; never fails (an unusable file sets `unusable`).
  Updates(std::string path, Host host);
  ~Updates();

  UpdateView view(bool configured);
  void publish();
  Result<void> require_idle();
  std::optional<ConnectionOverride> connection_state();
  Result<void> remember(const Record& record);
  Result<void> remember_intent(const Intent& intent);
  Snapshot result(const Result<void>& outcome);
  void refresh_failed(const std::string& code);
  Result<Intent> original(const std::optional<std::string>& expected);
  std::optional<std::pair<std::string, std::string>> notes();
  Snapshot snapshot();
  Record record();
  bool unusable();

  // The check; true when it started a download (which ends on its own).
  bool check(const Context& ctx, bool forced, bool publish_after = true);
  // Waits until no download runs.
  bool settle(const Context& ctx) { return downloads_.wait_idle(ctx); }

  Result<void> store(std::string_view bytes, const Offer& offer);
  std::string archive() const;
  std::string folder() const;                 // the archive's folder, `update` beside the record
  Result<Fd> open_folder(bool create) const;  // that folder, checked and private; see updates.cpp
  void remove_archive() const;                // the stored archive, when there is one, from that folder only
  void discard();
  bool ready_notice(const Choices& choices, const std::string& version);

  bool admit_automatic(const Choices& choices, bool daemon_busy, bool setup_idle, bool transition,
                       uint64_t now);

  desktop::Gate& gate() { return gate_; }
  const Host& host() const { return host_; }
  // The refresh poller's product-update step: whether product-update work is in hand. With the gate free
  // and an open intent whose last resume attempt lies at least max(interval, floor) back, `resume` observes
  // it without proceeding, and proceeds once more when the outcome offers a continuation and the intent
  // has an access record and is not halted.
  using Resume = std::function<Result<Snapshot>(const Context&, const Intent&, bool proceed)>;
  bool refresh(const Context& ctx, Duration interval, Duration floor, const Resume& resume);

  // The snapshot's status while an own task holds the gate (busy set, error cleared).
  void begin(const std::string& status);
  void set_status(const std::string& status);
  // The snapshot's status, error and continuable flag, set together.
  void mark(const std::string& status, const std::optional<std::string>& error, bool continuable);
  void set_continuable(bool continuable);

  // The install of the ready archive (the connector's update gate is held by the caller): errors before
  // the install begins are returned and change nothing; later ones end through `result`. On success the
  // application restarts and this does not return.
  Result<Snapshot> install(const Context& ctx, const Services& s, bool automatic);

  // ---- the continuation of a recorded intent (callers hold the three gates) ----

  // One pass: the running application and its payloads checked against the intent, then the core or the
  // connector stage. Errors are for the caller to pass to `result`.
  Result<Snapshot> resume(const Context& ctx, const Services& s, setup::Bootstrap b, const Intent& intent,
                          bool proceed);
  // The core stage; always ends through `result`.
  Result<Snapshot> reconcile(const Context& ctx, const Services& s, setup::Bootstrap b, bool proceed);
  // Reads the core operation and records what it shows: the phase, the attachment, the snapshot.
  Result<void> observe(const Context& ctx, const Services& s, const setup::Bootstrap& b,
                       const Intent& intent);
  // The connector stage; ends through `result`.
  Result<Snapshot> reconcile_connector(const Context& ctx, const Services& s, const std::string& payload,
                                       bool proceed);
  // After a failed core `update`: a command that never started puts the phase back to "desktop".
  Error submission_failed(const Intent& intent, bool started, const Error& error);

 private:
  void download(const Context& ctx, desktop::Gate::Permit permit, updater::Updater updater,
                updater::Found update);

  struct Cache {
    Record record;
    Snapshot snapshot;
    std::optional<double> progress;
    std::optional<UpdateView> published;
    uint64_t automatic_at = 0;
    enum class Automatic { kNever, kWithoutVersion, kVersion } automatic = Automatic::kNever;
    std::string automatic_version;
    std::optional<TimePoint> resumed_at;
    bool unusable = false;
  };
  std::string path_;
  Host host_;
  desktop::NamedMutex mu_{"updates mutex"};
  Cache cache_;
  desktop::Gate gate_;
  desktop::InFlight downloads_;
  Canceler stop_;
  Context ctx_ = Context::Background();
  TaskGroup tasks_;
};

// Reads the stored archive again and proves it is the one verified for `offer`: recorded as ready, the
// same hash, a signature naming the version, the same content checks. The archive's bytes, or the code.
Result<std::string> verified_archive(const std::string& path, const Record& record, const Offer& offer,
                                     std::string_view public_key);

// The commit id of this build: 40 lower-case hexadecimal characters fixed when the application is built.
std::string_view build_commit();

// The wall clock in milliseconds since the Unix epoch (0 before it).
uint64_t now_ms();

}  // namespace vel::velmora::updates
