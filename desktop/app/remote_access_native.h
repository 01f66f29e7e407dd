// The application's `Driver`: remote access's questions and steps answered by the application's own state
// objects (the update coordinator, the core's setup and observer, the connector, the preferences), the login
// item, the daemon's control socket and the browser.
//
// The connector's remote-access and in-app operations reach it as `ConnectorOps`, filled by the set-up hook
// from the application's `Connector`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/connector/connector.h"
#include "desktop/menu_bar/preferences.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/remote_access/remote_access_driver.h"
#include "desktop/remote_access/remote_access_flow.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"
#include "desktop/updates/updates.h"
#include "platform/desktop/app.h"
#include "platform/opener.h"

namespace vel::velmora::remote_access {

struct ConnectorOps {
  // Keeps the in-app connector current while remote access is on.
  std::function<Result<void>(const Context&)> maintain_bundled;
  // Moves the machine onto the in-app connector.
  std::function<Result<void>(const Context&)> move_to_bundled;
  std::function<Result<json::Value>(const Context&)> remote_status;
  std::function<Result<Applied>(const Context&, const std::string& path, uint64_t revision,
                                const std::string& id, const std::optional<json::Value>& view)>
      remote_apply;
  std::function<Result<json::Value>(const Context&, const std::string& id)> remote_original;
  std::function<Result<json::Value>(const Context&)> remote_prepare;
};

// The application's `Connector` behind `ConnectorOps`. `app`, `observer`, `setup` and `access` must outlive
// the operations.
ConnectorOps native_ops(connector::Connector& connector, const setup::AppHandle& app,
                        runtime_bridge::Observer& observer, setup::Setup& setup, RemoteAccess& access);
// Asks the connector payload about an earlier remote-access operation: the operation gate is waited for at
// most `gate_wait` ("connector_busy"), then `operation` is polled and its pending entry settled.
Result<json::Value> remote_original(const Context& ctx, connector::Connector& connector,
                                    const std::string& operation_id,
                                    Duration gate_wait = std::chrono::seconds(2));

struct NativeParts {
  RemoteAccess* access = nullptr;
  connector::Connector* connector = nullptr;
  setup::Setup* setup = nullptr;
  runtime_bridge::Observer* observer = nullptr;
  // None: no update coordinator runs (no update can be in flight).
  updates::Updates* updates = nullptr;
  preferences::Preferences* preferences = nullptr;
  setup::AppHandle app;
  std::string identifier;  // the login item's name
  platform::BrowserOpener opener;
  ConnectorOps ops;
};

class NativeDriver : public Driver {
 public:
  explicit NativeDriver(NativeParts parts) : p_(std::move(parts)) {}

  Result<void> require_idle() override;
  Result<void> prepare_core(const Context& ctx, bool requested) override;
  Result<json::Value> connector_status(const Context& ctx) override;
  Result<void> activate_connector(const Context& ctx) override;
  Result<void> core_binding(const Context& ctx) override;
  std::string login_status() override;
  bool login_off() override;
  Result<void> pairing(const Context& ctx, bool requested) override;
  std::optional<std::string> code_status(const Context& ctx) override;
  Result<std::string> enable_login(const Context& ctx) override;

  std::optional<UpdateState> update_state() override;
  Result<void> updates_require_idle() override;
  Result<Applied> remote_apply(const Context& ctx, const std::string& intent_path, uint64_t revision,
                               const std::string& operation_id,
                               const std::optional<json::Value>& view) override;
  Result<json::Value> remote_original(const Context& ctx, const std::string& operation_id) override;
  Result<json::Value> remote_prepare(const Context& ctx) override;

  // The connector's locked part of pairing: the login handoff under the operation gate.
  Result<std::optional<std::string>> registration_handoff(const Context& ctx, uint64_t revision,
                                                          const json::Value& view);

 private:
  NativeParts p_;
};

// A `NativeDriver` over the application's managed `RemoteAccess`, `Connector`, `Setup`, `Observer` and
// `Preferences` (each must be managed; a missing one ends the process), the `Updates` when managed and a copy
// of the application handle `handle`; the connector's operations are the managed `Connector`'s unless `ops`
// names others. The driver keeps those states alive.
std::shared_ptr<NativeDriver> native_driver(desktop::App& app, const setup::AppHandle& handle,
                                            std::optional<ConnectorOps> ops = std::nullopt);
// The supervisor task's body for the set-up hook: a `NativeDriver` over the application's managed
// `RemoteAccess`, `Connector`, `Setup`, `Observer` and `Preferences` (each must be managed; a missing one
// ends the process), the `Updates` when managed and the application handle `handle`; the connector's
// operations are the managed `Connector`'s unless `ops` names others. It runs until its context ends.
std::function<void(const Context&)> supervisor_task(desktop::App& app, const setup::AppHandle& handle,
                                                    std::optional<ConnectorOps> ops = std::nullopt,
                                                    SupervisorTimes times = {});
// Runs `supervisor_task` on a thread of its own that the application's exit ends and joins.
void start_supervisor(desktop::App& app, const setup::AppHandle& handle,
                      std::optional<ConnectorOps> ops = std::nullopt);

// How long a failed move onto the in-app connector is answered again for the same revision.
inline constexpr std::chrono::seconds kActivationMemo{60};

}  // namespace vel::velmora::remote_access
