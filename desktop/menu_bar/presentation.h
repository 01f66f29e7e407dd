// The menu bar's shared state `Presentation`: the account part (the cached connector account snapshot with
// its generation, and the queries the commands and the daemon client ask of it: this Mac's device id, the
// machine rows the menu lists, whether a daemon view belongs to the signed-in account) and the render state
// of the status menu (its job flags, the drawn menu and the hooks the shell hands the menu bar).
//
// `generation` counts invalidations: a reader takes it before a slow account read and hands it back with the
// outcome, and `observe_account` drops an outcome whose generation is no longer current, so a read that was
// under way when the person signed out never brings the old account back.
//
// The "tray account" mutex is held only while values are copied; it is never held while another lock is
// taken, while re-rendering, or across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/code/code_view.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "platform/desktop/app.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::tray {

inline constexpr size_t kAvatarLimit = 524288;     // bytes of an account picture
inline constexpr uint64_t kAvatarRetryMs = 60000;  // least time between two picture downloads

struct Account {
  std::optional<std::string> avatar_bytes;  // the picture exactly as received
  json::Value last_snapshot;                // the last accepted connector snapshot; absent (null) when none
  uint64_t observed_at = 0;                 // wall-clock ms; 0: never
  uint64_t avatar_attempted_at = 0;         // wall-clock ms; 0: none for this account
};

struct Native;  // the drawn status menu (tray.h)
struct Hooks;   // what the shell provides to the menu bar (tray.h)

class Presentation {
 public:
  desktop::NamedMutex account_mu{"tray account"};
  Account account;  // under account_mu
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> account_checked_at{0};  // wall-clock ms; 0: none since start or invalidation
  std::atomic<bool> status_refreshing{false};
  std::atomic<bool> console_checking{false};
  std::atomic<bool> dashboard_available{false};
  std::atomic<bool> account_refreshing{false};
  std::atomic<bool> update_busy{false};
  std::atomic<bool> menu_open{false};

  // Set by `tray::install` before this is registered, never changed after.
  std::shared_ptr<Native> native;
  std::shared_ptr<const Hooks> hooks;

  // A copy of the account, taken under `account_mu`.
  Account copy();

  // Renders the native status menu (on the main thread); set by the menu. None: no menu to render.
  std::function<void(desktop::App&)> render_menu;
  // Downloads an account picture (address, the cached binding and account copies, generation); set by the
  // menu. None: pictures are not fetched.
  std::function<void(desktop::App&, const std::string&, const std::string&, const std::string&, uint64_t)>
      fetch_avatar;
};

// ---- pure queries over an account object ----
//
// `profile`, `display_text`, `machines` and the other queries over the cached account are in tray_state.h.

// (title, subtitle) of an account object.
std::pair<std::string, std::string> account_lines(const json::Value& account);
// Whether the daemon view belongs to the snapshot's device and the account's principal.
bool of_this_account(const json::Value& snapshot, const json::Value& account, const code_agent::View& view);

struct MachineRow {
  std::string id;
  std::string name;
  std::string group;
  std::optional<std::string> alias;
  std::optional<std::string> team;
  std::optional<std::string> access;
  bool this_mac = false;
  std::optional<bool> online;
  bool operator==(const MachineRow&) const = default;
};
struct Machines {
  std::string summary;
  std::vector<MachineRow> rows;
  bool hint = false;
  bool operator==(const Machines&) const = default;
};

// ---- queries of the application's state (any thread) ----

// The machine row with this device id, from the cached account and the code view.
std::optional<MachineRow> listed(desktop::App& app, const std::string& id);
// Whether `view` belongs to the signed-in account the menu bar holds.
bool current(desktop::App& app, const code_agent::View& view);
// This Mac's device id while the cached account is usable.
std::optional<std::string> device_id(desktop::App& app);
// The generation (0 without a `Presentation`).
uint64_t generation(desktop::App& app);

// ---- state changers ----

// Stores a connector read's outcome (a snapshot, or an error code) when `generation` is still current.
void observe_account(desktop::App& app, uint64_t generation, const Result<json::Value>& outcome);
// Drops the cached account and raises the generation.
void invalidate_account(desktop::App& app);
// Publishes the update view, then renders the menu.
void rerender(desktop::App& app);

// JSON text of a value with every object's keys in ascending byte order (for comparisons).
std::string canonical(const json::Value& v);

}  // namespace vel::velmora::tray
