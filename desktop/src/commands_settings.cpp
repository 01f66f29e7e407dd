// The person's preferences, the system settings panes, help links and the connection log.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "desktop/src/code_app.h"
#include "desktop/src/commands.h"
#include "desktop/src/commands_bodies.h"
#include "desktop/src/diagnostics.h"
#include "desktop/src/placement.h"
#include "desktop/src/updates.h"
#include "platform/executable.h"

namespace vel::velmora::commands {

namespace {

constexpr const char* kLoginItemsFolder = ".config/autostart";
constexpr const char* kNotificationsPane =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=";

// The application's resource folder: Contents/Resources of the bundle it runs from.
std::optional<std::string> ResourceDir() {
  auto exe = platform::ExecutablePath();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*exe, ec);
  if (ec) return std::nullopt;
  auto bundle = placement::BundleOf(canonical.string());
  if (!bundle) return std::nullopt;
  return *bundle + "/Contents/Resources";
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

Outcome preferences(const Call&) {
  // Seam: the preferences view comes with `Preferences`.
  return fail(std::string(kNotAvailableYet));
}

Outcome set_preference(const Call&, const SetPreference&) {
  // Seam: the login item and the stored choices come with `Preferences`.
  return fail(std::string(kNotAvailableYet));
}

Outcome open_system_settings(const Call& call, const OpenSystemSettings& args) {
  if (args.pane == "login_items") {
    auto home = call.app.paths().home_dir();
    if (!home) return fail("help_unavailable");
    if (auto r = open(*home + "/" + kLoginItemsFolder, false); !r) return fail(r.error());
    return std::string("null");
  }
  // Seam: the notification permission is asked first, under the notifications' request lock, once
  // `Notifications` is part of the application.
  if (auto r = open(kNotificationsPane + call.app.config().identifier, false); !r) return fail(r.error());
  return std::string("null");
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
  // Shown without waiting for the person to dismiss it.
  desktop::MessageDialog d;
  d.message = "Velmora " + notes->first;
  d.informative = notes->second;
  d.buttons = {"OK"};
  desktop::Dialogs* dialogs = &call.app.dialogs();
  call.app.blocking().submit([dialogs, d] { (void)dialogs->message(d); });
  return std::string("null");
}

}  // namespace vel::velmora::commands
