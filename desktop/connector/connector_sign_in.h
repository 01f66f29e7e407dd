// Signing this Mac in and out: the device sign-in behind `start_device_sign_in`, the sign-out behind
// `sign_out_device`, the step that completes a sign-in after a sign-out, and the background task that carries
// both to their end.
//
// Nothing is kept in memory between calls. A sign-out is a `SignOut` in the selection record, written before
// the payload is asked anything: recorded, then dispatched (saved as dispatched, with its pending "sign-out"
// entry, before `companion sign-out` is sent, so a crash leads to a poll of the same id, never a second
// request), then settled; a login started after it is tied to it (`login_operation_id`, `sign_in_revision`)
// and remote access stays off until that login has produced a signed-in account on this device, when
// `complete_sign_in` drops the record and asks for remote access at the bound revision. Every change of the
// record that depends on its earlier value goes through the compare-and-swap save, so two writers never
// overwrite each other's step.
//
// Locks: `request_sign_out` and `complete_sign_in` hold the connector's record mutex for their whole run and
// take the remote-access intent lock inside it (record mutex first). The steps that drive the payload run
// under the connector's operation gate: sign-in waits for it (raising the count of calls in flight first),
// the completion task only tries it and skips its step when it is taken.
//
//   auto view = request_sign_out(connector, remote, binding, session, principal);   // remote access off
//   completion_task(ctx, connector, remote, steps);    // dispatches, polls, completes; every 5 s or woken
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/connector/connector.h"
#include "desktop/remote_access/connection_state.h"
#include "desktop/remote_access/remote_access.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/tasks.h"
#include "lib/json/json.h"

namespace vel::velmora::connector {

// The codes a running sign-out passes on from its reply's "error".
inline constexpr std::string_view kSignOutPassThrough[] = {"cloud_busy", "cloud_unavailable",
                                                           "native_clock_skew"};

// The wait of the completion task after a pass, unless woken.
inline constexpr Duration kCompletionPeriod = std::chrono::seconds(5);

// ---- sign-out ----

// Checks the request (binding: 64 of 0-9a-f; session and principal ids: 1-256 bytes of UTF-8 without a
// control character, "connector_invalid_request"), turns remote access off and records the sign-out; the
// same sign-out requested again (same binding, session and principal, no login started after it) writes
// nothing. Wakes the completion task. Answers the signed-out account view.
Result<json::Value> request_sign_out(Connector& connector, remote_access::RemoteAccess& remote,
                                     std::string_view binding, std::string_view session_id,
                                     std::string_view principal_id);
// Finishes a recorded, unsettled sign-out when the operation gate is free; does nothing when it is taken.
Result<void> finish_sign_out(const Context& ctx, Connector& connector);
// One step of the recorded sign-out: settles it, dispatches it or polls its operation. The caller holds the
// operation gate.
Result<void> finish_sign_out_locked(const Context& ctx, Connector& connector);
// Re-examines a sign-out that was never dispatched and has no login after it, against the connector's
// current binding and account. The caller holds the operation gate.
Result<void> recover_queued_sign_out_locked(const Context& ctx, Connector& connector);

// ---- what sign-in takes from the rest of the application ----
//
// The login handoff, the remote-access supervisor's driver and observation, and the runtime's setup, as
// calls; the set-up hook fills them from the application's state objects, the tests from theirs.
struct SignInSteps {
  // `Setup::settle` with the runtime observer and the 120 s limit (its outcome is not looked at).
  std::function<void(const Context&)> settle;
  // The native driver's `require_idle`: no update, no pending runtime setup, setup idle.
  std::function<Result<void>()> require_idle;
  // `observe` of remote access with the native driver.
  std::function<Result<connection_state::Snapshot>(const Context&)> observe;
  // The connector's `request_access` (switching on refuses while a sign-out is recorded).
  std::function<Result<connection_state::Snapshot>(bool enabled, std::optional<uint64_t> expected_revision)>
      request_access;
  // The connector's validated connection view for a selection.
  std::function<Result<json::Value>(const Context&, const Selection&)> connection_view;
  // The login handoff: the sign-in page to open, none when no browser step is needed, or a code.
  std::function<Result<std::optional<std::string>>(const Context&, Selection& working, uint64_t revision,
                                                   const json::Value& context)>
      login_handoff_locked;
  // Opens a sign-in page in the person's browser.
  std::function<Result<void>(const Context&, const std::string& address)> open_login_url;
  // Stores the session a verified login of the recorded sign-out produced.
  std::function<Result<void>(const json::Value& reply)> remember_login;
  // The stored record and the intent are still the working copy's and revision `revision`.
  std::function<Result<void>(const Selection& working, uint64_t revision)> verify_login_context;
};

// ---- completing sign-in ----

// Whether `view` shows the login tied to the recorded sign-out completed on this device; when it does, the
// sign-out is moved to the view's binding if that changed, dropped, and remote access is asked for at the
// sign-out's `sign_in_revision` ("remote_access_superseded" when the intent moved since, the sign-out kept).
// Runs under the record mutex.
Result<bool> complete_sign_in(Connector& connector, const json::Value& view,
                              remote_access::RemoteAccess& remote);

// The guarded read's part of sign-in (`Connector::sign_in_completion`): remembers a verified login from the
// snapshot's `pending` reply and completes the sign-in.
SignInCompletion sign_in_completion(Connector& connector, SignInSteps steps);

// ---- the completion task ----

// Polls the login started after a sign-out and completes the sign-in once it is verified: true when this
// call completed it; false without such a login or while the operation gate is taken;
// "connector_sign_in_pending" while the login is not verified.
Result<bool> finish_sign_in(const Context& ctx, Connector& connector, remote_access::RemoteAccess& remote,
                            const SignInSteps& steps);
// One pass: finish the sign-out, finish the sign-in, observe remote access when the sign-in completed.
// Every error is dropped.
void completion_pass(const Context& ctx, Connector& connector, remote_access::RemoteAccess& remote,
                     const SignInSteps& steps);
// The task: a pass at once, then a pass `period` after the end of each, or as soon as the sign-in wake-up
// fires (one given while a pass runs is kept); until ctx ends.
void completion_task(const Context& ctx, Connector& connector, remote_access::RemoteAccess& remote,
                     const SignInSteps& steps, Duration period = kCompletionPeriod);
// Starts `completion_task` on a thread of `group`; it ends with ctx.
void start_completion_task(TaskGroup& group, const Context& ctx, Connector& connector,
                           remote_access::RemoteAccess& remote, SignInSteps steps,
                           Duration period = kCompletionPeriod);

// ---- device sign-in ----

// The body of `start_device_sign_in`: the published remote-access snapshot once the sign-in waits in the
// browser (or completed), or a code.
Result<connection_state::Snapshot> sign_in(const Context& ctx, Connector& connector,
                                           remote_access::RemoteAccess& remote, const SignInSteps& steps);
// Hands off or resumes the login when no sign-out is recorded and switches remote access on at `revision`:
// true; false when there is no login to hand off (no record, or one in setup).
Result<bool> start_existing_login(const Context& ctx, Connector& connector,
                                  remote_access::RemoteAccess& remote, uint64_t revision,
                                  const SignInSteps& steps);
// Finishes the recorded sign-out and hands off (or completes) the login tied to it: true, or a code.
Result<bool> start_signed_out_login(const Context& ctx, Connector& connector,
                                    remote_access::RemoteAccess& remote, uint64_t revision,
                                    const SignInSteps& steps);
// Finishes the recorded sign-out before a login is tied to it, retrying a rejected one once under a fresh
// operation id. The caller holds the operation gate.
Result<void> prepare_signed_out_login_locked(const Context& ctx, Connector& connector);

}  // namespace vel::velmora::connector
