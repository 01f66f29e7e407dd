/*
 * Answers remote access's driver questions from the application's own state objects and runs the
 * supervisor over them. `native_ops` binds the managed `Connector` into `ConnectorOps` lambdas,
 * and `NativeDriver` forwards to those lambdas or works the setup, observer, updates and
 * preferences directly. The connector's `in_flight` token, `operation_gate` permit and the
 * activation memo under `activation_mutex` are shared by every caller that reaches the same
 * connector. `native_driver` gathers the managed states into one heap block whose lifetime the
 * returned driver pointer shares. `start_supervisor` runs the supervise loop on its own thread,
 * and the application's exit cancels, wakes and joins it.
 */
#include "desktop/app/remote_access_native.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/code/code_client.h"
#include "desktop/connector/connector_login.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/remote_access/remote_access_flow.h"
#include "desktop/runtime/clock.h"

namespace vel::velmora::remote_access {

namespace {

Error Code(std::string code) {
  return Error(std::move(code));
}

// Succeeds when the callable is set and fails with `code` when it is empty; the callers check this
// before invoking an op so an unset op gives a coded error instead of an empty `std::function`
// call.
template <class F>
auto Missing(const F& f, const char* code) -> Result<void> {
  if (!f) return fail(Code(code));
  return {};
}

}  // namespace

// Rejects any id that is not 32 lowercase hex digits before touching the connector. The in-flight
// token and the gate permit are held until the function returns, which covers the payload call.
Result<json::Value> remote_original(const Context& ctx, connector::Connector& c, const std::string& id,
                                    Duration gate_wait) {
  if (!runtime_bridge::is_lower_hex(id, 32)) return fail(Code("connector_invalid_request"));
  auto token = c.in_flight.enter();
  auto [waiting, cancel] = WithTimeout(ctx, gate_wait);
  auto permit = c.operation_gate.acquire(waiting);
  // Only the gate wait is bounded by `gate_wait`. If the caller's own context has ended, the
  // result is "connector_unavailable". If only the 2 s default or the given wait ran out, it is
  // "connector_busy".
  if (!permit) return fail(Code(ctx.done() ? "connector_unavailable" : "connector_busy"));
  auto stored = c.selected();
  // `selected()` can fail outright or succeed with no selection, and the two cases give different
  // errors.
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  return c.remote_operation(ctx, **stored, id);
}

ConnectorOps native_ops(connector::Connector& c, const setup::AppHandle& app,
                        runtime_bridge::Observer& observer, setup::Setup& setup, RemoteAccess& access) {
  ConnectorOps ops;
  ops.maintain_bundled = [&c, &app](const Context& ctx) { return c.maintain_bundled(ctx, app); };
  ops.move_to_bundled = [&c, &app, &observer, &setup, &access](const Context& ctx) {
    return c.move_to_bundled(ctx, connector::InAppServices{app, observer, setup, access});
  };
  ops.remote_status = [&c](const Context& ctx) { return c.remote_status(ctx); };
  // A superseded error becomes a successful, empty `Applied`, so the caller sees no failure. Any
  // other error keeps only its code.
  ops.remote_apply = [&c](const Context& ctx, const std::string& path, uint64_t revision,
                          const std::string& id, const std::optional<json::Value>& view) -> Result<Applied> {
    auto r = c.remote_apply(ctx, path, revision, id, view);
    if (r) return Applied{std::move(*r)};
    if (r.error().superseded) return Applied{};
    return fail(Code(r.error().code));
  };
  ops.remote_original = [&c](const Context& ctx, const std::string& id) {
    // Takes the default gate wait of `remote_original`.
    return remote_original(ctx, c, id);
  };
  ops.remote_prepare = [&c, &app](const Context& ctx) { return c.remote_prepare(ctx, app); };
  return ops;
}

Result<void> NativeDriver::updates_require_idle() {
  if (!p_.updates) return {};
  return p_.updates->require_idle();
}

std::optional<UpdateState> NativeDriver::update_state() {
  if (!p_.updates) return std::nullopt;
  auto s = p_.updates->connection_state();
  if (!s) return std::nullopt;
  // No override gives nullopt, `kUpdating` gives `kUpdating`, and every other override is reported
  // as `kRecoveryNeeded`.
  return *s == updates::ConnectionOverride::kUpdating ? UpdateState::kUpdating : UpdateState::kRecoveryNeeded;
}

// Checked in order: the update coordinator, then a pending core connection, then the setup's own
// idle check. The first failure is returned.
Result<void> NativeDriver::require_idle() {
  if (auto u = updates_require_idle(); !u) return u;
  if (p_.setup->connection_pending()) return fail(Code("runtime_setup_pending"));
  return p_.setup->require_idle();
}

Result<void> NativeDriver::core_binding(const Context&) {
  auto binding = p_.observer->binding();
  if (!binding) return fail(binding.error());
  // Starts as a failure, so it holds one unless the blocking closure assigns the verification
  // result. If the work cannot be placed on the blocking pool, that also reports
  // "management_unavailable".
  Result<void> verified = fail(Code("management_unavailable"));
  if (!runtime_bridge::on_blocking(p_.app.blocking, [&] { verified = binding->verify(); }))
    return fail(Code("management_unavailable"));
  return verified;
}

// Follows one of two paths. An unfinished setup is resumed. Otherwise the bootstrap's "status"
// reply decides between attaching to an existing core and a fresh install. Either path ends with a
// refresh and the pending-connection check.
Result<void> NativeDriver::prepare_core(const Context& ctx, bool requested) {
  if (auto u = updates_require_idle(); !u) return u;
  auto intent = p_.access->intent();
  if (!intent) return fail(intent.error());
  if (!intent->enabled) return fail(Code("remote_access_superseded"));
  auto bootstrap = setup::Setup::prepare_product(p_.app);
  if (!bootstrap) return fail(bootstrap.error());
  // The intent as it stood at entry. `unchanged` compares the current intent with it, and `access`
  // hands it to the setup so long steps can recheck it.
  const Intent seen = *intent;
  auto unchanged = [&]() -> Result<bool> {
    auto again = p_.access->intent();
    if (!again) return fail(again.error());
    return *again == seen;
  };
  const setup::Access access = [this, seen]() -> Result<void> { return p_.access->current(seen); };

  if (p_.setup->unfinished()) {
    auto view = p_.setup->resume_with_access(ctx, *bootstrap, access, requested);
    if (!view) return fail(view.error());
    // A requested resume that stopped for continuation is resumed a second time only if the intent
    // still equals `seen`. A changed intent skips the second resume and goes on to the refresh.
    if (requested && view->awaiting_continuation) {
      auto same = unchanged();
      if (!same) return fail(same.error());
      if (*same) {
        if (auto again = p_.setup->resume_with_access(ctx, *bootstrap, access, requested); !again)
          return fail(again.error());
      }
    }
    // A zero-length refresh, after which any error the setup recorded becomes this call's failure.
    p_.setup->refresh(ctx, *p_.observer, Duration::zero());
    if (auto e = p_.setup->error()) return fail(Code(*e));
  } else {
    if (auto idle = p_.setup->require_idle(); !idle) return idle;
    auto reply = bootstrap->call(ctx, {"status"}, true);
    if (!reply) return fail(reply.error());
    const json::Value status = runtime_bridge::member(*reply, "status");
    // Any reply whose status is not the string "not_installed", including a missing or non-string
    // status, attaches to the core that is there.
    if (!(status.is_string() && status.str() == "not_installed")) {
      if (auto a = setup::attach(*p_.observer, *bootstrap, *reply); !a) return a;
    } else {
      // Installing needs both an explicit request and an intent unchanged since entry; otherwise
      // the answer is "runtime_setup_required".
      if (!requested) return fail(Code("runtime_setup_required"));
      auto same = unchanged();
      if (!same) return fail(same.error());
      if (!*same) return fail(Code("runtime_setup_required"));
      if (auto c = setup::require_setup_contract(*reply); !c) return c;
      // The bootstrap is stored before `install_for_access`.
      p_.setup->store_bootstrap(*bootstrap);
      auto view = p_.setup->install_for_access(ctx, access);
      if (!view) return fail(view.error());
      if (view->error) return fail(Code(*view->error));
      p_.setup->refresh(ctx, *p_.observer, Duration::zero());
      if (auto e = p_.setup->error()) return fail(Code(*e));
    }
  }
  // Even after a successful resume, attach or install, a connection still pending fails the step.
  if (p_.setup->connection_pending()) return fail(Code("runtime_setup_pending"));
  return {};
}

Result<json::Value> NativeDriver::connector_status(const Context& ctx) {
  auto intent = p_.access->intent();
  if (!intent) return fail(intent.error());
  // Maintenance of the in-app connector and the updates-idle check run only while remote access is
  // enabled. The status read runs either way.
  if (intent->enabled) {
    if (auto u = updates_require_idle(); !u) return fail(u.error());
    if (auto m = Missing(p_.ops.maintain_bundled, "connector_unavailable"); !m) return fail(m.error());
    if (auto m = p_.ops.maintain_bundled(ctx); !m) return fail(m.error());
  }
  if (auto m = Missing(p_.ops.remote_status, "connector_unavailable"); !m) return fail(m.error());
  return p_.ops.remote_status(ctx);
}

// Remembers a failed move per intent revision for `kActivationMemo`. Example: a failure at
// revision 7 means another call at revision 7 within 60 s returns the same code without moving
// again. Revision 8, or a call 60 s later, tries again.
Result<void> NativeDriver::activate_connector(const Context& ctx) {
  if (auto idle = require_idle(); !idle) return idle;
  auto intent = p_.access->intent();
  if (!intent) return fail(intent.error());
  const uint64_t r = intent->revision;
  connector::Connector& c = *p_.connector;
  {
    auto g = c.activation_mutex.lock_or_die();
    if (c.activation_memo && c.activation_memo->revision == r &&
        clock::mono() - c.activation_memo->at < kActivationMemo)
      return fail(Code(c.activation_memo->code));
  }
  // The activation mutex is not held during the move itself; it is taken again afterwards to
  // record the outcome.
  Result<void> moved =
      p_.ops.move_to_bundled ? p_.ops.move_to_bundled(ctx) : fail(Code("connector_unavailable"));
  auto g = c.activation_mutex.lock_or_die();
  // Success clears the memo. Failure stores the error message with the current monotonic time and
  // the revision read before the move.
  if (moved)
    c.activation_memo.reset();
  else
    c.activation_memo = connector::ActivationFailure{moved.error().message(), clock::mono(), r};
  return moved;
}

std::string NativeDriver::login_status() {
  // Without a config home there is no login entry to read.
  if (!p_.app.config_home) return "not_found";
  return setup::login_status(setup::login_entry(*p_.app.config_home, p_.identifier));
}

bool NativeDriver::login_off() {
  if (!p_.preferences) return false;
  return preferences::read(*p_.preferences).launch_at_login_off;
}

std::optional<std::string> NativeDriver::code_status(const Context&) {
  auto socket = code_agent::code_socket(p_.app.home);
  // A failure to locate the socket is reported through its message as the status text.
  if (!socket) return socket.error().message();
  return code_agent::status(*socket).reason;
}

Result<std::string> NativeDriver::enable_login(const Context&) {
  // Same pattern as `core_binding`: the result stays a failure unless the blocking closure ran.
  Result<std::string> status = fail(Code("desktop_startup_unavailable"));
  if (!runtime_bridge::on_blocking(p_.app.blocking,
                                   [&] { status = setup::set_login(p_.app, p_.identifier, true); }))
    return fail(Code("desktop_startup_unavailable"));
  return status;
}

Result<Applied> NativeDriver::remote_apply(const Context& ctx, const std::string& intent_path,
                                           uint64_t revision, const std::string& operation_id,
                                           const std::optional<json::Value>& view) {
  if (!p_.ops.remote_apply) return fail(Code("connector_unavailable"));
  return p_.ops.remote_apply(ctx, intent_path, revision, operation_id, view);
}

Result<json::Value> NativeDriver::remote_original(const Context& ctx, const std::string& operation_id) {
  if (!p_.ops.remote_original) return fail(Code("connector_unavailable"));
  return p_.ops.remote_original(ctx, operation_id);
}

Result<json::Value> NativeDriver::remote_prepare(const Context& ctx) {
  if (!p_.ops.remote_prepare) return fail(Code("connector_unavailable"));
  return p_.ops.remote_prepare(ctx);
}

// Unlike `remote_original`, the gate is waited for under the caller's own context with no separate
// limit, and the gate's own error is passed through. The selection is moved into a working copy
// for the locked handoff.
Result<std::optional<std::string>> NativeDriver::registration_handoff(const Context& ctx, uint64_t revision,
                                                                      const json::Value& view) {
  connector::Connector& c = *p_.connector;
  auto token = c.in_flight.enter();
  auto permit = c.operation_gate.acquire(ctx);
  if (!permit) return fail(permit.error());
  auto stored = c.selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  connector::Selection working = std::move(**stored);
  return connector::login_handoff_locked(ctx, c, working, *p_.access, revision, view);
}

// Captures the intent revision first and checks idleness again before the handoff, since the
// connector read and the sign-in decision come in between. A revision change after the handoff
// fails as superseded.
Result<void> NativeDriver::pairing(const Context& ctx, bool requested) {
  if (auto idle = require_idle(); !idle) return idle;
  auto intent = p_.access->intent();
  if (!intent) return fail(intent.error());
  const uint64_t revision = intent->revision;
  auto view = p_.connector->read_with_options(ctx, nullptr, true);
  if (!view) return fail(view.error());
  auto needed = sign_in_needed(*view, requested);
  if (!needed) return fail(needed.error());
  if (!*needed) return {};
  if (auto idle = require_idle(); !idle) return idle;
  auto address = registration_handoff(ctx, revision, *view);
  if (!address) return fail(address.error());
  // No address means there is nothing to open in the browser, which counts as success.
  if (!*address) return {};
  auto again = p_.access->intent();
  if (!again) return fail(again.error());
  if (again->revision != revision) return fail(Code("remote_access_superseded"));
  auto so = p_.connector->sign_out();
  if (!so) return fail(so.error());
  // When `sign_out` reports a recorded sign-out, the browser is not opened and the caller is told
  // sign-in is required.
  if (*so) return fail(Code("connector_sign_in_required"));
  return connector::open_login_url(p_.opener, **address);
}

namespace {

// Writes the state's name to stderr and aborts the process when the application manages no `T`.
template <class T>
std::shared_ptr<T> Required(desktop::App& app, const char* name) {
  auto state = app.state().get<T>();
  if (!state) {
    // Created by the set-up hook before any task starts; its absence is a broken start.
    std::fprintf(stderr, "fatal: state not managed: %s\n", name);
    std::abort();
  }
  return state;
}

// The cancelable context is made when the task is constructed, before its thread starts.
struct SupervisorTask {
  std::pair<Context, Canceler> ctx = WithCancel(Context::Background());
  std::thread thread;
};

// A driver with the states and the handle it works on.
struct HeldDriver {
  std::shared_ptr<RemoteAccess> access;
  std::shared_ptr<connector::Connector> connector;
  std::shared_ptr<setup::Setup> setup;
  std::shared_ptr<runtime_bridge::Observer> observer;
  std::shared_ptr<preferences::Preferences> prefs;
  std::shared_ptr<updates::Updates> updates;
  setup::AppHandle handle;
  // Emplaced only after the states above are filled, so the driver's raw pointers point into this
  // same block.
  std::optional<NativeDriver> driver;
};

}  // namespace

std::shared_ptr<NativeDriver> native_driver(desktop::App& app, const setup::AppHandle& handle,
                                            std::optional<ConnectorOps> ops) {
  auto held = std::make_shared<HeldDriver>();
  held->access = Required<RemoteAccess>(app, "RemoteAccess");
  held->connector = Required<connector::Connector>(app, "Connector");
  held->setup = Required<setup::Setup>(app, "Setup");
  held->observer = Required<runtime_bridge::Observer>(app, "Observer");
  held->prefs = Required<preferences::Preferences>(app, "Preferences");
  // Not required: when updates are unmanaged, the pointer stays null and the driver treats updates
  // as idle.
  held->updates = app.state().get<updates::Updates>();
  held->handle = handle;
  NativeParts parts;
  parts.access = held->access.get();
  parts.connector = held->connector.get();
  parts.setup = held->setup.get();
  parts.observer = held->observer.get();
  parts.updates = held->updates.get();
  parts.preferences = held->prefs.get();
  parts.app = handle;
  parts.identifier = app.config().identifier;
  parts.opener = code_agent::opener();
  parts.ops = ops ? std::move(*ops)
                  : native_ops(*held->connector, held->handle, *held->observer, *held->setup, *held->access);
  held->driver.emplace(std::move(parts));
  // The aliasing constructor: the returned pointer addresses the driver but owns the whole
  // `HeldDriver`, which keeps every state alive with it.
  return std::shared_ptr<NativeDriver>(held, &*held->driver);
}

std::function<void(const Context&)> supervisor_task(desktop::App& app, const setup::AppHandle& handle,
                                                    std::optional<ConnectorOps> ops, SupervisorTimes times) {
  auto access = Required<RemoteAccess>(app, "RemoteAccess");
  auto driver = native_driver(app, handle, std::move(ops));
  // The task holds the states it drives for its whole run (the driver holds the others).
  return [access, driver, times](const Context& ctx) { supervise(ctx, *access, *driver, times); };
}

// The thread starts at once with a copy of the task's context.
void start_supervisor(desktop::App& app, const setup::AppHandle& handle, std::optional<ConnectorOps> ops) {
  auto body = supervisor_task(app, handle, std::move(ops));
  auto access = Required<RemoteAccess>(app, "RemoteAccess");
  auto task = std::make_shared<SupervisorTask>();
  task->thread = std::thread([ctx = task->ctx.first, body] { body(ctx); });
  // At exit the order matters. The context is canceled first, then the wake is notified so a
  // sleeping supervise loop sees the cancellation, and only then is the thread joined. The
  // lambda's copy of `task` keeps the thread object alive until then.
  app.at_exit([task, access] {
    task->ctx.second();
    access->wake().notify();
    if (task->thread.joinable()) task->thread.join();
  });
}

}  // namespace vel::velmora::remote_access
