// Remote access's logic over a `Driver`: observation (derives and publishes the one connection state),
// effects and recovery (every attempt on the outside world written down before it is made, and settled from
// what the connector payload or the system later says), and the supervisor that drives the connector and the
// login item towards the intent.
//
// Observations never overlap: the observation gate is held for a whole run, and a call that waited behind a
// run for the same intent revision gets that run's result without asking the connector or the daemon again.
// The supervisor holds the operation lock for a whole `restore`, so at most one `effect` or `recover` runs at
// a time; every step that waited for another process re-reads the intent and gives up ("remote_access_
// superseded") when the person's choice moved on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/remote_access/connection_state.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/remote_access/remote_access_driver.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::velmora::remote_access {

// Times of the supervisor (the values are the product's; tests pass their own).
struct SupervisorTimes {
  Duration cycle = std::chrono::seconds(5);  // wait between cycles, unless woken
  uint64_t stale_ms = 30000;                 // a connector start counted as stuck after the last attempt
  uint64_t pairing_spacing_ms = 15000;       // least time between two unrequested pairing attempts
};

// Codes that name something the person must approve, set up or act on.
bool approval_error(std::string_view code);
// Codes that turn remote access off when observation meets them while it is on.
bool stop_code(std::string_view code);
// Whether the person must sign in (or register) this Mac, from the connector's snapshot; `may_start`: a
// sign-in may be started now. Fails with the snapshot's device or account error, "connector_registration_
// required", "connector_login_required", "connector_original_required" or "connector_invalid_response".
Result<bool> sign_in_needed(const json::Value& snapshot, bool may_start);
// The connector's view already reflects the intent: selected, managed, at its revision and `enabled`.
bool accepted(const json::Value& view, const Intent& intent);

// Derives the connection state and publishes it (or turns remote access off for a stop code).
Result<connection_state::Snapshot> observe(const Context& ctx, RemoteAccess& access, Driver& driver);

// Raises `connector_revision` for a verified connector operation that applied its own revision.
void settle_owner(Ownership& owner, const Operation& operation);
// One attempt of `kind` for `intent`, written down first; `owner` is changed and saved.
Result<void> effect(const Context& ctx, RemoteAccess& access, Driver& driver, const Intent& intent,
                    Ownership& owner, Effect kind, const std::optional<json::Value>& view);
// Settles every pending operation it can from what the connector payload or the login item says now.
Result<void> recover(const Context& ctx, RemoteAccess& access, Driver& driver, Ownership& owner);

// One supervisor pass for `intent`.
Result<void> advance(const Context& ctx, RemoteAccess& access, Driver& driver, const Intent& intent,
                     bool requested, const SupervisorTimes& times = {});
// Passes until the intent is reached or a pass fails, storing each outcome as the last error; returns at once
// when another restore holds the operation lock.
void restore(const Context& ctx, RemoteAccess& access, Driver& driver, const SupervisorTimes& times = {});
// The supervisor task: restore, observe, wait for the wake-up or `times.cycle`, until ctx ends.
void supervise(const Context& ctx, RemoteAccess& access, Driver& driver, const SupervisorTimes& times = {});
// Runs `supervise` on a thread of its own, which the caller joins after ending ctx; `access` must outlive it.
std::thread start_supervisor(Context ctx, RemoteAccess& access, std::shared_ptr<Driver> driver,
                             SupervisorTimes times = {});

}  // namespace vel::velmora::remote_access
