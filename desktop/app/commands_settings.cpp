// The person's preferences, the system settings panes, help links and the connection log.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/app/commands.h"
#include "desktop/app/commands_bodies.h"
#include "desktop/app/shell.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/menu_bar/notifications.h"
#include "desktop/menu_bar/preferences.h"
#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/placement.h"
#include "desktop/runtime/setup.h"
#include "desktop/updates/updates.h"
#include "platform/executable.h"
#include "platform/opener.h"

namespace vel::velmora::commands {

namespace {

// The desktops' notification settings, in the order they are looked for in PATH: GNOME's, then KDE's.
constexpr std::pair<const char*, const char*> kNotificationSettings[] = {
    {"gnome-control-center", "notifications"},
    {"systemsettings", "kcm_notifications"},
};
constexpr std::chrono::seconds kSettingsWait{10};

// The application's resource folder: Contents/Resources of the bundle it runs from.
std::optional<std::string> ResourceDir() {
  auto bundle = placement::RunningBundle();
  if (!bundle) return std::nullopt;
  return *bundle + "/Contents/Resources";
}

// Runs `job` on the blocking pool and waits for it; none when the pool did not run it to its end (stopped,
// the job threw) or the application's context ended first.
template <class Job>
auto OnBlockingPool(const Call& call, Job job) -> std::optional<decltype(job())> {
  using R = decltype(job());
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> value;
  };
  // Marks the slot done when the job ends, also when the pool drops it without running it.
  struct Finish {
    explicit Finish(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;
    ~Finish() {
      std::lock_guard lk(slot->mu);
      slot->value = std::move(value);
      slot->done = true;
      slot->cv.notify_all();
    }
    std::shared_ptr<Slot> slot;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  auto finish = std::make_shared<Finish>(slot);
  bool queued = call.app.blocking().submit([finish, job = std::move(job)] {
    try {
      finish->value = job();
    } catch (...) {
      finish->value.reset();
    }
  });
  finish.reset();
  if (!queued) return std::nullopt;
  const Context& ctx = call.app.context();
  std::unique_lock lk(slot->mu);
  OnDone wake = ctx.wake_on_done(slot->mu, slot->cv);
  slot->cv.wait(lk, [&] { return slot->done || ctx.done(); });
  if (!slot->done) return std::nullopt;
  return std::move(slot->value);
}

// The preferences view: the stored choices, the login item's state and the notification permission.
Outcome preferences_view(const Call& call) {
  auto prefs = need<preferences::Preferences>(call);
  if (!prefs) return fail(prefs.error());
  auto notes = need<notifications::Notifications>(call);
  if (!notes) return fail(notes.error());
  const preferences::Choices choices = preferences::read(**prefs);
  std::string login = "not_found";
  if (auto config = call.app.paths().config_home())
    login = setup::login_status(setup::login_entry(*config, call.app.config().identifier));
  return preferences::encode(preferences::view(choices, login, (*notes)->authorization(call.app.context())));
}

}  // namespace

Result<void> open(const std::string& target, bool reveal) {
  std::string what = target;
  if (reveal) {
    // The file manager shows the file's folder; the opener takes exactly one argument.
    what = std::filesystem::path(target).parent_path().string();
    if (what.empty()) return fail("help_unavailable");
  }
  if (auto r = code_agent::opener().open(what); !r) return fail("help_unavailable");
  return {};
}

Outcome show_connection_log(const Call&) {
  auto path = diagnostics::path();
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("log_unavailable");
  if (auto r = open(*path, true); !r) return fail(r.error());
  return std::string("null");
}

Outcome preferences(const Call& call) {
  return preferences_view(call);
}

Outcome set_preference(const Call& call, const SetPreference& args) {
  auto prefs = need<preferences::Preferences>(call);
  if (!prefs) return fail(prefs.error());
  auto key = preferences::parse_key(args.key);
  if (!key) return fail("preferences_unavailable");  // the decoder admits only the five names
  if (*key == preferences::Key::kLaunchAtLogin) {
    const setup::AppHandle& handle = shell::handle();
    auto changed = OnBlockingPool(call, [&handle, id = call.app.config().identifier, on = args.value] {
      return setup::set_login(handle, id, on);
    });
    if (!changed) return fail("desktop_startup_unavailable");
    if (!*changed) return fail(changed->error());
  }
  if (auto stored = preferences::set(**prefs, *key, args.value); !stored) return fail(stored.error());
  return preferences_view(call);
}

Outcome open_system_settings(const Call& call, const OpenSystemSettings& args) {
  if (args.pane == "login_items") {
    auto folder = call.app.paths().autostart_dir();
    if (!folder) return fail("help_unavailable");
    if (auto r = open(*folder, false); !r) return fail(r.error());
    return std::string("null");
  }
  // Before the person has decided, the system's permission prompt is the outcome and nothing opens.
  auto notes = need<notifications::Notifications>(call);
  if (!notes) return fail(notes.error());
  if ((*notes)->turn_on(call.app.context())) return std::string("null");
  for (const auto& [program, panel] : kNotificationSettings) {
    auto found = platform::FindInPath(program);
    if (!found) continue;
    if (auto r = platform::Launch({*found, panel}, kSettingsWait); !r) return fail("help_unavailable");
    return std::string("null");
  }
  return fail("help_unavailable");
}

Outcome open_link(const Call& call, const OpenLink& args) {
  if (args.link == "privacy" || args.link == "terms" || args.link == "support") {
    if (auto r = open(std::string(VELMORA_MAKER_SITE) + "/" + args.link, false); !r) return fail(r.error());
    return std::string("null");
  }
  if (args.link == "acknowledgements") {
    auto dir = ResourceDir();
    if (!dir) return fail("help_unavailable");
    if (auto r = open(*dir + "/Acknowledgements.txt", false); !r) return fail(r.error());
    return std::string("null");
  }
  auto u = need<updates::Updates>(call);
  if (!u) return fail(u.error());
  auto notes = (*u)->notes();
  if (!notes) return fail("update_unavailable");
  // Titled with the offer's version, the notes as its message; shown without waiting for the person.
  call.app.tell(desktop::MessageDialog{
      .message = notes->second, .informative = "", .buttons = {"OK"}, .title = "Velmora " + notes->first});
  return std::string("null");
}

}  // namespace vel::velmora::commands
