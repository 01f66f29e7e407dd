// Setup of the core on this machine: proving the core payload inside the application (`Bootstrap`), the one
// command line of its management contract, the setup record `companion/setup.json` with its phases, the
// install, update and resume flows that move it, launch preparation and the login item.
//
// The record is written before every command that acts on it, so a restart at any moment finds the phase
// the core may have reached; a record that is not "completed" must be followed to its end before anything
// else changes the installation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "platform/bundle/bundle.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::setup {

using runtime_bridge::Observer;

// What setup takes from the application: its trusted bundle, the home folder, the blocking pool and the
// update coordinator's idle check.
struct AppHandle {
  std::function<Result<std::string>()> trusted_app;
  // The running application's resource folder (Contents/Resources of its bundle); none: not available.
  std::function<Result<std::string>()> resources;
  std::optional<std::string> home;
  std::optional<std::string> data_home;    // $XDG_DATA_HOME, else <home>/.local/share
  std::optional<std::string> config_home;  // $XDG_CONFIG_HOME, else <home>/.config
  desktop::WorkerPool* blocking = nullptr;
  // Fails with the update's code while a product update is in flight; none: no update can be in flight.
  std::function<Result<void>()> updates_require_idle;
};

struct PayloadIdentity {
  std::string manifest_sha256;
  std::string version;
  std::string commit;
};

struct Bootstrap {
  std::string payload;  // canonical
  PayloadIdentity identity;
  std::string python_digest;
  std::string config;  // <home>/.config/velmora/config.toml
  std::string state;   // <home>/.local/state/velmora

  // Runs "<payload>/python/bin/python3 -I -B -m velmora_access.cli --config C --state-dir S manage --contract
  // 1 <args>" after re-checking the interpreter's digest ("payload_changed"), and checks the reply envelope.
  Result<json::Value> call_tracked(const Context& ctx, const std::vector<std::string>& args, bool& started,
                                   bool piped, Duration timeout = runtime_bridge::kManagementTimeout) const;
  Result<json::Value> call(const Context& ctx, const std::vector<std::string>& args, bool piped,
                           Duration timeout = runtime_bridge::kManagementTimeout) const;
};

inline constexpr uint64_t kManifestLimit = 4194304;

Result<Bootstrap> trusted_bootstrap(const AppHandle& app);
// `trusted_bootstrap` on the blocking pool; "setup_unavailable" when the task itself failed.
Result<Bootstrap> prepare_product(const AppHandle& app);

// Runs "<payload>/python/bin/python3 -I -B -m velmora_access.cli --config C --state-dir S manage --contract 1
// <args>" after re-checking the interpreter's digest ("payload_changed"), and checks the reply envelope.
Result<json::Value> call_tracked(const Context& ctx, const Bootstrap& b, const std::vector<std::string>& args,
                                 bool& started, bool piped,
                                 Duration timeout = runtime_bridge::kManagementTimeout);
Result<json::Value> call(const Context& ctx, const Bootstrap& b, const std::vector<std::string>& args,
                         bool piped, Duration timeout = runtime_bridge::kManagementTimeout);
Result<void> configure(const Context& ctx, const Bootstrap& b, bool verify_existing,
                       Duration timeout = runtime_bridge::kManagementTimeout);

// 32 lower-case hex digits from 16 random bytes; "setup_unavailable" without randomness.
Result<std::string> operation_id();

// ---- the setup record ----

struct InstallIntent {
  std::string operation_id;
  std::string payload_sha256;
  std::string config;
  std::string state;
  std::string phase;  // "configuring", "configured", "submitting", "completed"
  std::string action = "install";
  std::optional<std::string> selection_sha256;
};
void EncodeJson(json::Writer& w, const InstallIntent& r);
// Reads and validates a record (object with the table's keys in any order, or the array form).
Result<InstallIntent> parse_intent(std::string_view text);

// ---- reply checks ----

Result<void> require_status(const json::Value& reply, std::string_view expected);
Result<void> require_setup_contract(const json::Value& reply);
Result<void> verify_operation(const json::Value& reply, const InstallIntent& record);
bool continuable(const json::Value& reply);
std::optional<std::pair<bundle::SemVer, bundle::SemVer>> versions(const json::Value& reply,
                                                                  std::string_view version);
bool upgradable(const json::Value& reply, const Bootstrap& b);
// Whether the installed core (a status reply) is newer than the in-app core payload: "installed", both
// versions readable, and the installed one greater in semantic-version order.
bool newer_installed(const json::Value& reply, const Bootstrap& b);
Result<void> attach(Observer& observer, const Bootstrap& b, const json::Value& reply);

// ---- Setup ----

struct SetupView {
  std::optional<std::string> operation;
  std::optional<std::string> status;
  std::optional<std::string> error;
  bool awaiting_continuation = false;
};

// A check of the remote-access intent under which an install was asked for; absent: no access.
using Access = std::function<Result<void>()>;

struct Limits {
  Duration call_timeout = runtime_bridge::kManagementTimeout;
  Duration refresh_floor = std::chrono::seconds(15);  // least time between two polls by `refresh`
  Duration settle_pause = std::chrono::seconds(1);    // between polls of `settle`
  Duration settle_limit = std::chrono::seconds(120);  // every caller's limit for `settle`
};

class Setup {
 public:
  explicit Setup(std::string record_path, Limits limits = {});
  // `trusted_bootstrap` on the blocking pool; "setup_unavailable" when the task itself failed.
  static Result<Bootstrap> prepare_product(const AppHandle& app);

  Result<void> remember(InstallIntent record);
  bool installing();
  // An install or update of the core is recorded and has not reached "completed".
  bool unfinished();
  Result<void> require_idle();
  bool connection_pending();
  std::optional<std::string> error();
  SetupView view();
  void store_bootstrap(Bootstrap b);

  Result<SetupView> install_for_access(const Context& ctx, const std::optional<Access>& access);
  Result<void> submit(const Context& ctx, const Bootstrap& b, InstallIntent& record);
  std::optional<std::string> settle(const Context& ctx, Observer& observer, Duration limit);
  bool refresh(const Context& ctx, Observer& observer, Duration interval);
  Result<SetupView> resume_with_access(const Context& ctx, Bootstrap b, const std::optional<Access>& access,
                                       bool install);
  Result<SetupView> resume(const Context& ctx, Bootstrap b);
  void restore(const Context& ctx, const AppHandle& app, Duration interval);
  std::optional<std::string> update_to_bundled(const Context& ctx, const Bootstrap& b,
                                               const json::Value& reply, Observer& observer);
  // The first task at launch: installs the core from the payload, or attaches an installed one, when setup
  // has no history here. Failures go to the connection log ("setup_at_launch_failed").
  void prepare_at_launch(const Context& ctx, const AppHandle& app, Observer& observer);

  const Limits& limits() const { return limits_; }

 private:
  struct Cache {
    std::optional<Bootstrap> bootstrap;
    std::optional<InstallIntent> intent;
    std::optional<std::string> operation;
    std::optional<std::string> status;
    std::optional<std::string> error;
    bool awaiting_continuation = false;
    std::optional<TimePoint> last_refresh;
  };
  SetupView viewLocked() const;
  Result<void> prepareAtLaunch(const Context& ctx, const AppHandle& app, Observer& observer);

  std::string path_;
  Limits limits_;
  desktop::NamedMutex mu_{"setup mutex"};
  Cache cache_;
  desktop::Gate gate_;
};

// ---- login item ----

// The login-item status after turning it on or off: "not_registered", "enabled", "requires_approval",
// "not_found"; "desktop_startup_denied" when the change failed and the item does not await approval.
// The item is the XDG autostart entry <config home>/autostart/<identifier>.desktop (`login_entry`) whose Exec
// is the placed executable; an entry the person turned off (Hidden=true, X-GNOME-Autostart-enabled=false) is
// never overwritten and reads as "requires_approval". Turning it on also writes the launcher entry of the
// same copy (placement::write_launcher_entry).
Result<std::string> set_login(const AppHandle& app, const std::string& identifier, bool enable);
std::string login_status(const std::string& entry_path);
// The login item's entry for a config home ($XDG_CONFIG_HOME, else <home>/.config).
std::string login_entry(const std::string& config_home, const std::string& identifier);

}  // namespace vel::velmora::setup
