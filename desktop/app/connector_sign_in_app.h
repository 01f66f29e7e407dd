// Sign-in's steps in the running application: the login handoff, the remote-access switch, the driver's
// idle check and observation, and the setup's settle, each taken from the application's own state objects.
//
// The set-up hook builds them once for the completion task and the guarded reads of the connector; the
// `start_device_sign_in` command builds them for each call (they hold nothing but the shared states).
#pragma once

#include "desktop/connector/connector_sign_in.h"
#include "desktop/runtime/setup.h"
#include "platform/desktop/app.h"

namespace vel::velmora::connector {

// Sign-in's steps over the application's managed `Connector`, `RemoteAccess`, `Setup`, `Observer`,
// `Preferences` (and `Updates` when managed), with the application handle `handle`. Each state must be
// managed: the set-up hook registers them before anything asks for the steps.
SignInSteps application_sign_in_steps(desktop::App& app, const setup::AppHandle& handle);

}  // namespace vel::velmora::connector
