/*
 * Connects the daemon's code view to the desktop app. The watch callback stores each view in
 * `CodeView` and emits it to the main window unless a sign-out is recorded. `sync_github` then
 * sends the approval view to the approval window and opens that window on the main thread when a
 * GitHub request id appears that `Shown` does not yet hold. Console links come from the
 * connector's console context through `ConnectorSeam`, which picks the staging or production
 * origin and, for one machine, appends a checked device id. Picked folders become paths by taking
 * path items as they are and decoding file URLs.
 */
#include "desktop/menu_bar/code_app.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "desktop/connector/connector.h"
#include "desktop/menu_bar/notifications.h"
#include "desktop/menu_bar/presentation.h"
#include "lib/base/utf8.h"

namespace vel::velmora::code_agent {

namespace {

// One event name carries the serialized view to both "main" and the approval window.
constexpr std::string_view kCodeViewEvent = "code-view";

// Whether a sign-out is recorded; a read error counts as one and is kept in `error`.
bool SignOutRecorded(desktop::App& app, std::optional<Error>& error) {
  // Cleared first, so that after a true return an empty `error` means a real sign-out record and a
  // set one means the read failed.
  error.reset();
  auto seam = app.state().get<ConnectorSeam>();
  // With no seam or no callback registered, nothing counts as recorded, so views flow as they do
  // without a connector.
  if (!seam || !seam->sign_out_recorded) return false;
  auto r = seam->sign_out_recorded();
  // A failed read is treated like a recorded sign-out, so views stay hidden; `listed_machine`
  // reports the error code itself.
  if (!r) {
    error = r.error();
    return true;
  }
  return *r;
}

// Exactly 64 lower-case hex digits; unlike `Hex`, upper-case letters are rejected.
bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The value of one hex digit in either case, or -1, which makes `to_path` keep a '%' sequence
// undecoded.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A function-local static: one opener is built on first use and shared by every caller.
const platform::BrowserOpener& opener() {
  static const platform::BrowserOpener o;
  return o;
}

namespace {

// The application's rules for the daemon's view: the account is shown as the connector's profile of it (name,
// provider, e-mail, team and picture address, each kept only when valid), teams by the default rule.
const ViewRules& AppRules() {
  // Writes the account profile as sorted JSON text; details that are not an object, a failed write
  // or a failed finish all yield the literal "null".
  static const ViewRules rules{[](const json::Value& details) -> std::string {
                                 if (!details.is_object()) return "null";
                                 json::Writer w;
                                 if (!connector::write_sorted(w, connector::account_profile(details)))
                                   return "null";
                                 auto text = w.finish();
                                 return text ? *text : std::string("null");
                               },
                               DefaultRules().team_valid};
  return rules;
}

}  // namespace

void watch_task(desktop::App& app, const Context& ctx, const std::string& socket, const WatchLimits& limits) {
  // The callback captures the app by pointer, so the app must outlive the watch.
  desktop::App* a = &app;
  watch(
      ctx, socket, [a](std::optional<View> v) { on_view(*a, std::move(v)); }, AppRules(), limits);
}

std::optional<std::string> control_request(desktop::App& app, const json::Value& request) {
  const json::Value* op = request.find("op");
  // Any other op gives none, leaving the request to other handlers.
  if (!op || op->str() != "account") return std::nullopt;
  if (!app.state().get<tray::Presentation>()) return std::string(R"({"error":"no menu-bar account"})");
  const json::Value* device = request.find("device_id");
  const json::Value* principal = request.find("principal_id");
  // A string device needs a string principal, and a null device invalidates the account; a missing
  // device or any other type is an error.
  if (device && device->is_string()) {
    if (!principal || !principal->is_string())
      return std::string(R"({"error":"principal_id must be a text"})");
    // Mimics the connector's account refresh: selected, a verified and unrevoked device, an active
    // account. For device "d1" the text holds "device_id":"d1".
    std::string snapshot = R"({"selected":true,"binding":null,"errors":{},"device":{"device_id":)" +
                           json::Quote(device->str(), false) + R"(,"revoked_at":null,"status":"verified"},)" +
                           R"("account":{"status":"active","account":{"principal_id":)" +
                           json::Quote(principal->str(), false) + "}}}";
    tray::observe_account(app, tray::generation(app), json::Parse(snapshot));
  } else if (!device || !device->is_null()) {
    return std::string(R"({"error":"device_id must be a text or null"})");
  } else {
    tray::invalidate_account(app);
  }
  return std::string(R"({"ok":null})");
}

void on_view(desktop::App& app, std::optional<View> v) {
  // Serialized before `v` is moved into the shared state.
  std::string payload = write_view(v);
  if (auto cv = app.state().get<CodeView>()) {
    // The lock covers only the store; `approval_view` copies under the same mutex.
    auto g = cv->mu.lock_or_die();
    cv->view = std::move(v);
  }
  std::optional<Error> failed;
  // The error is ignored here: a failed read suppresses the event just as a recorded sign-out
  // does. `sync_github` still runs and re-checks through `approval_view`.
  if (!SignOutRecorded(app, failed)) app.emit("main", std::string(kCodeViewEvent), payload);
  sync_github(app);
}

std::optional<View> approval_view(desktop::App& app) {
  std::optional<Error> failed;
  if (SignOutRecorded(app, failed)) return std::nullopt;
  auto cv = app.state().get<CodeView>();
  if (!cv) return std::nullopt;
  std::optional<View> copy;
  {
    auto g = cv->mu.lock_or_die();
    copy = cv->view;
  }
  if (!copy) return std::nullopt;
  // `tray::current` decides whether the view belongs to the menu bar's current account; if not,
  // the window gets no view.
  if (!tray::current(app, *copy)) return std::nullopt;
  return copy;
}

Result<Machine> listed_machine(desktop::App& app, const std::string& device_id) {
  std::optional<Error> failed;
  bool recorded = SignOutRecorded(app, failed);
  // A read error is reported as its own code, ahead of the sign-in check.
  if (failed) return fail(*failed);
  if (recorded) return fail("connector_sign_in_required");
  std::optional<tray::MachineRow> row = tray::listed(app, device_id);
  if (!row) return fail("machine_unavailable");
  Machine m;
  m.device_id = row->id;
  m.name = row->name;
  m.alias = row->alias;
  m.mode_label = row->access;
  // An unknown online state counts as offline.
  m.online = row->online.value_or(false);
  return m;
}

std::pair<int, int> approval_position(const desktop::Monitor& m) {
  // Converts to logical points. Example: x=0, y=0, width=2880, scale=2 gives width 1440, so the
  // window is at (520, 48).
  double left = m.x / m.scale, top = m.y / m.scale, width = m.width / m.scale;
  return {static_cast<int>(std::lround(left + (width - kApprovalSize) / 2)),
          static_cast<int>(std::lround(top + kApprovalTop))};
}

void observe_github(desktop::App& app, const std::vector<GithubNotice>& notices) {
  if (auto n = app.state().get<notifications::Notifications>()) n->observe_github(notices);
}

void sync_github(desktop::App& app) {
  auto shown = app.state().get<Shown>();
  // Without `Shown` registered, the approval window is never updated.
  if (!shown) return;
  const std::string label(kApprovalLabel);
  std::optional<View> v;
  bool fresh = false;
  {
    // Held across the emit and the id bookkeeping so that concurrent calls cannot interleave them.
    auto g = shown->mu.lock_or_die();
    v = approval_view(app);
    app.emit(label, std::string(kCodeViewEvent), write_view(v));
    if (!v) {
      // Clearing the ids means requests still pending when a view returns open the window again.
      shown->ids.clear();
      return;
    }
    if (v->github) {
      // `fresh` becomes true only if some request id is new; ids offered before never reopen the
      // window.
      for (const Request& r : v->github->requests) fresh |= shown->ids.insert(r.id).second;
    }
  }
  if (fresh) {
    desktop::App* a = &app;
    // Window creation is posted to the main loop; the label is captured by value.
    app.post([a, label] {
      // An existing window is not recreated; it already received the view through the event above.
      if (a->window(label)) return;
      desktop::WindowSpec spec{.label = label,
                               .url = "index.html",
                               .title = "Velmora",
                               .width = kApprovalSize,
                               .height = kApprovalSize};
      // With no primary monitor, the spec keeps its default position.
      if (auto m = a->backend().primary_monitor()) {
        auto [x, y] = approval_position(*m);
        spec.x = x;
        spec.y = y;
      }
      if (!a->create_window(spec)) {
        std::fputs("window_unavailable\n", stderr);
        return;
      }
      (void)a->focus(label);
    });
  }
  // Runs after the lock is released; `v` is non-null here because of the early return.
  if (v->github) observe_github(app, v->github->notices);
}

Result<bool> console_environment(const json::Value& context, const std::string& binding,
                                 const Origins& origins) {
  if (!context.is_object()) return fail("help_context_unavailable");
  const json::Value* selected = context.find("selected");
  // `selected` must be boolean true and the binding 64 lower-case hex digits.
  if (!selected || !selected->is_bool() || !selected->boolean() || !Hex64(binding)) {
    return fail("help_context_changed");
  }
  const json::Value* own = context.find("binding");
  // The context's own binding must equal the requested one, or the context has changed.
  if (!own || !own->is_string() || own->str() != binding) return fail("help_context_changed");
  const json::Value* server = context.find("server");
  std::string s = server && server->is_string() ? server->str() : "";
  // The server is matched exactly against the two API origins; a missing or different server is
  // unavailable.
  if (server && server->is_string() && s == origins.staging_api) return true;
  if (server && server->is_string() && s == origins.production_api) return false;
  return fail("help_context_unavailable");
}

Result<std::string> console_link(const json::Value& context, const std::optional<std::string>& binding,
                                 const std::optional<std::string>& device_id, bool github_page,
                                 const std::function<Result<Machine>(const std::string&)>& listed,
                                 const Origins& origins) {
  if (github_page) {
    // The GitHub page uses the context's own binding and ignores `binding` and `device_id`.
    const json::Value* own = context.is_object() ? context.find("binding") : nullptr;
    if (!own || !own->is_string()) return fail("help_context_unavailable");
    auto staging = console_environment(context, own->str(), origins);
    if (!staging) return fail(staging.error());
    return (*staging ? origins.staging_console : origins.production_console) + "/plugins/github";
  }
  if (!binding) return fail("help_context_changed");
  auto staging = console_environment(context, *binding, origins);
  if (!staging) return fail(staging.error());
  std::string link = (*staging ? origins.staging_console : origins.production_console) + "/machines";
  // The machine must be one the menu bar lists, and its listed id, not the requested one, is
  // appended only if non-empty and made of [A-Za-z0-9_-]. Example: ".../machines/mac-01".
  if (device_id) {
    auto m = listed(*device_id);
    if (!m) return fail(m.error());
    if (m->device_id.empty()) return fail("machine_unavailable");
    for (char c : m->device_id) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_')) {
        return fail("machine_unavailable");
      }
    }
    link += "/" + m->device_id;
  }
  return link;
}

Result<void> open_console(desktop::App& app, const std::optional<std::string>& binding,
                          const std::optional<std::string>& device_id, bool github_page) {
  auto seam = app.state().get<ConnectorSeam>();
  if (!seam || !seam->console_context) return fail("help_context_unavailable");
  auto text = seam->console_context();
  if (!text) return fail(text.error());
  auto context = json::Parse(*text);
  // Context text that does not parse reads as unavailable.
  if (!context) return fail("help_context_unavailable");
  auto link = console_link(*context, binding, device_id, github_page,
                           [&app](const std::string& id) { return listed_machine(app, id); });
  if (!link) return fail(link.error());
  // The opener's own error is replaced by "help_unavailable".
  if (auto r = opener().open(*link); !r) return fail("help_unavailable");
  return {};
}

std::optional<std::string> to_path(const desktop::PickedItem& item) {
  std::string path;
  // Path items are taken as they are; only the NUL and UTF-8 checks below apply.
  if (item.kind == desktop::PickedItem::Kind::kPath) {
    path = item.text;
  } else {
    std::string_view url = item.text;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme(url.substr(0, colon));
    // The scheme is lower-cased, so "FILE:" is accepted too.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return std::nullopt;
    url.remove_prefix(colon + 1);
    // A hierarchical path: "//host/path" or "/path".
    if (!url.starts_with("/")) return std::nullopt;
    std::string_view rest = url;
    if (url.starts_with("//")) {
      url.remove_prefix(2);
      size_t slash = url.find_first_of("/?#");
      std::string host(url.substr(0, slash));
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!host.empty() && host != "localhost") return std::nullopt;
      if (slash == std::string_view::npos || url[slash] != '/') return std::nullopt;
      rest = url.substr(slash);
    }
    // The query and the fragment are dropped before decoding.
    rest = rest.substr(0, rest.find_first_of("?#"));
    for (size_t i = 0; i < rest.size(); ++i) {
      // Example: "/tmp/a%20b" becomes "/tmp/a b". An invalid sequence such as "%zz" is kept
      // literally.
      if (rest[i] == '%' && i + 2 < rest.size()) {
        int hi = Hex(rest[i + 1]), lo = Hex(rest[i + 2]);
        if (hi >= 0 && lo >= 0) {
          path += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      path += rest[i];
    }
  }
  // A NUL byte cannot be part of a path the system takes.
  if (path.find('\0') != std::string::npos || !utf8::Valid(path)) return std::nullopt;
  return path;
}

std::vector<std::string> pick_workspace_folders(desktop::App& app) {
  // The picker in its default form (no title), shown on the main thread; the command waits for the person.
  std::vector<std::string> out;
  // The title is empty; a failed or cancelled picker gives an empty list, and items that do not
  // convert are skipped.
  auto items = app.pick_folders("");
  if (!items) return out;
  for (const auto& item : *items) {
    if (auto p = to_path(item)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace vel::velmora::code_agent
