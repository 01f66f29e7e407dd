// What remote access's logic (observation, effects and recovery, the supervisor) asks of the rest of the
// application: one `Driver` whose operations each answer one question or carry out one step. The logic never
// touches the runtime's setup, the connector payload, the update coordinator, the daemon or the login item
// directly, so it runs the same against the application (`NativeDriver`) and against a scripted driver in
// tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::velmora::remote_access {

// The update coordinator's override of the connection state.
enum class UpdateState { kUpdating, kRecoveryNeeded };

// The connector's answer to an apply: its reply, or none when it sent nothing because a newer intent is
// already on disk (a superseded answer).
struct Applied {
  std::optional<json::Value> reply;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // ---- the ten operations ----

  // Nothing while no update and no runtime setup is in flight; else the update's or the setup's code
  // ("runtime_setup_pending" while a setup for a connection is pending).
  virtual Result<void> require_idle() = 0;
  // Prepares the runtime for remote access; may install it only when `requested`.
  virtual Result<void> prepare_core(const Context& ctx, bool requested) = 0;
  // The connector's remote-access view: {"selected": false, ...} or its connection view with "selected" true.
  virtual Result<json::Value> connector_status(const Context& ctx) = 0;
  // Moves the machine onto the connector inside the application (a failure is answered again for 60 s).
  virtual Result<void> activate_connector(const Context& ctx) = 0;
  // The installed core the application is attached to is still the one it verified.
  virtual Result<void> core_binding(const Context& ctx) = 0;
  // The login item's status word: "not_registered", "enabled", "requires_approval", "not_found", "unknown".
  virtual std::string login_status() = 0;
  // The person turned launching at login off.
  virtual bool login_off() = 0;
  // One pairing attempt: the sign-in handoff and the sign-in page, when the person has to act.
  virtual Result<void> pairing(const Context& ctx, bool requested) = 0;
  // The daemon's reason for not being connected; none when it is.
  virtual std::optional<std::string> code_status(const Context& ctx) = 0;
  // Turns the login item on; its status word or a code.
  virtual Result<std::string> enable_login(const Context& ctx) = 0;

  // ---- the neighbours the logic reaches through the application ----

  // The update coordinator's override of the connection state, if any.
  virtual std::optional<UpdateState> update_state() = 0;
  // The update coordinator's idle check ("original_update_required").
  virtual Result<void> updates_require_idle() = 0;
  // The connector's apply of an intent revision under an operation id, with the connection view read for it.
  virtual Result<Applied> remote_apply(const Context& ctx, const std::string& intent_path, uint64_t revision,
                                       const std::string& operation_id,
                                       const std::optional<json::Value>& view) = 0;
  // The connector payload's answer about an earlier operation.
  virtual Result<json::Value> remote_original(const Context& ctx, const std::string& operation_id) = 0;
  // Brings the connector to a selected state for remote access (the connector's set-up step).
  virtual Result<json::Value> remote_prepare(const Context& ctx) = 0;
};

}  // namespace vel::velmora::remote_access
