/*
 * Gathers the sign-in steps as callables over the application's managed states. Each lambda
 * captures its own copies of the shared pointers it needs, so the returned SignInSteps keeps the
 * connector, remote access, setup, observer and native driver alive for as long as it is held. A
 * step reads those states when it is called, not when the steps are built.
 */
#include "desktop/app/connector_sign_in_app.h"

#include <memory>

#include "desktop/app/remote_access_native.h"
#include "desktop/connector/connector_login.h"
#include "desktop/connector/connector_requests.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/remote_access/remote_access_flow.h"
#include "desktop/runtime/runtime_bridge.h"

namespace vel::velmora::connector {

SignInSteps application_sign_in_steps(desktop::App& app, const setup::AppHandle& handle) {
  // The driver aborts the process when a state is missing, so the lookups below cannot come back empty.
  std::shared_ptr<remote_access::NativeDriver> driver = remote_access::native_driver(app, handle);
  auto connector = app.state().get<Connector>();
  auto remote = app.state().get<remote_access::RemoteAccess>();
  auto setup = app.state().get<setup::Setup>();
  auto observer = app.state().get<runtime_bridge::Observer>();

  SignInSteps steps;
  // The settle result is discarded, so a settle that fails or reaches the setup's settle limit
  // still lets the sign-in go on to its next step.
  steps.settle = [setup, observer](const Context& ctx) {
    (void)setup->settle(ctx, *observer, setup->limits().settle_limit);
  };
  steps.require_idle = [driver] { return driver->require_idle(); };
  steps.observe = [remote, driver](const Context& ctx) {
    return remote_access::observe(ctx, *remote, *driver);
  };
  steps.request_access = [connector, remote](bool enabled, std::optional<uint64_t> expected) {
    return request_access(*connector, *remote, enabled, expected);
  };
  steps.connection_view = [connector](const Context& ctx, const Selection& selection) {
    return connector->connection_view(ctx, selection);
  };
  steps.login_handoff_locked = [connector, remote](const Context& ctx, Selection& working, uint64_t revision,
                                                   const json::Value& context) {
    return login_handoff_locked(ctx, *connector, working, *remote, revision, context);
  };
  // The opener is copied once into a shared object, so every call of open_login_url, including
  // through copies of the steps, uses that same instance.
  auto opener = std::make_shared<platform::BrowserOpener>(code_agent::opener());
  steps.open_login_url = [opener](const Context&, const std::string& address) {
    return open_login_url(*opener, address);
  };
  steps.remember_login = [connector](const json::Value& reply) { return remember_login(*connector, reply); };
  steps.verify_login_context = [connector, remote](const Selection& working, uint64_t revision) {
    return verify_login_context(*connector, working, *remote, revision);
  };
  return steps;
}

}  // namespace vel::velmora::connector
