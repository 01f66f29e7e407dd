// The login handoff: starting or following the connector payload's `login` operation for this Mac, and the
// console's sign-in page it leads to. Sign-in and the remote-access supervisor's pairing step run it while
// they hold the connector's operation gate; it still re-reads the stored record and the intent around every
// call to the payload (`verify_login_context`), because sign-out and the intent change outside that gate.
//
// A login lives in the selection record as a `Pending` entry with the action "login", saved before the
// payload is asked; an unsettled one is always polled with `operation`, never started twice. One run makes at
// most one call (plus a new `login` when the polled one was rejected earlier and is given up).
//
//   auto address = login_handoff_locked(ctx, connector, working, remote, revision, context);
//   if (address && *address) open_login_url(opener, **address);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/code/code_agent.h"
#include "desktop/connector/connector.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "platform/opener.h"

namespace vel::velmora::remote_access {
class RemoteAccess;
}

namespace vel::velmora::connector {

// The login session id of a sign-in page: exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool valid_login_session(std::string_view id);

// "<console origin>/login?return_to=%2Fnative-login%3Fid%3D<id>" for one of the two API origins (compared
// whole): "connector_server_unverified" for another server, "connector_login_required" for a bad id.
Result<std::string> login_url(std::string_view server, std::string_view session_id,
                              const code_agent::Origins& origins = code_agent::BuiltOrigins());
// The sign-in page a verified login reply leads to; none when the reply says the account is already active;
// "connector_sign_in_pending" while the login is not verified or its result is of no known kind.
Result<std::optional<std::string>> login_destination(const json::Value& context, const json::Value& reply);
// "connector_registration_upgrade_required" unless the context's capabilities hold "device-registration".
Result<void> require_registration_support(const json::Value& context);
// Opens the address (which must be an https address) in the person's browser with `opener`; the address is
// the opener's only argument. "help_unavailable" when the opener cannot be run or exits other than 0.
Result<void> open_login_url(const platform::BrowserOpener& opener, const std::string& address);

// Records the session a verified login of the recorded sign-out produced (`login_session_id`), by the
// sign-out's compare-and-swap save. Nothing without a recorded sign-out or for another login.
Result<void> remember_login(Connector& connector, const json::Value& reply);
// The stored record still has the working copy's binding and sign-out, and the intent still revision
// `revision`: else "connector_binding_changed", "connector_sign_out_superseded", "remote_access_superseded".
Result<void> verify_login_context(Connector& connector, const Selection& working,
                                  remote_access::RemoteAccess& remote, uint64_t revision);
// One run of the handoff on the working copy of the record (changed in place and saved): the sign-in page
// to open, none when the account is already signed in with this login, or a code ("connector_sign_in_pending"
// while the login still runs). The caller holds the connector's operation gate.
Result<std::optional<std::string>> login_handoff_locked(const Context& ctx, Connector& connector,
                                                        Selection& working,
                                                        remote_access::RemoteAccess& remote,
                                                        uint64_t revision, const json::Value& context);

}  // namespace vel::velmora::connector
