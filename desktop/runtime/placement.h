// Placement at launch: the application runs from an Applications folder ("/Applications", then "Applications"
// in the home folder) as a bundle `X.app/Contents/MacOS/<executable>`. Started elsewhere it hands over to a
// suitable copy installed there or, when the person agrees, moves itself there and reopens the moved copy.
// `trusted_app` is the check made before anything inside the bundle is run: placed, and validly signed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "platform/desktop/dialogs.h"

namespace vel::velmora::placement {

// The folders and checks placement works with; the defaults are this machine's.
struct Places {
  std::vector<std::string> applications;  // in order; empty: "/Applications" and <home>/Applications
  std::string home;
  std::string public_key;  // the code-signature key; empty: the one built in
  // How long before a verification a bundle's entries must have last changed for the verification to be
  // remembered for the bundle's state (trusted_app_at).
  std::chrono::milliseconds stamp_settle{2000};
};

// The bundle of a canonical executable path, when the path has the bundle layout.
std::optional<std::string> BundleOf(const std::string& canonical_exe);
// The bundle the executable at `exe` runs from (its canonical path taken first), or none (a bare executable).
std::optional<std::string> BundleOfExecutable(const std::string& exe);
// The same for the running executable.
std::optional<std::string> RunningBundle();
// The bundle's path when `exe` lies in a bundle inside an Applications folder (compared by whole path
// components), else "app_location_unavailable" / "move_to_applications".
Result<std::string> application_path(const std::string& exe, const std::string& personal);
// The bundle when `exe` is inside a bundle that is not placed; none otherwise.
std::optional<std::string> misplaced_app(const std::string& exe, const std::string& personal);
// A copy in an Applications folder to hand over to, or none.
std::optional<std::string> installed_instead(const std::string& bundle, const Places& p,
                                             const std::string& exe_name);
// Moves the running bundle into the first writable Applications folder; the moved bundle or an error code.
Result<std::string> move_app(const std::string& bundle, const Places& p);
// Starts the bundle's executable in a new session once this process has ended.
void open_after_exit(const std::string& bundle, const std::string& exe_name);
// The placed, validly signed bundle of the running executable, or an error code. The signature is checked
// once per state of the bundle on disk (bundle::StateStamp): a bundle changed in any way is checked again.
Result<std::string> trusted_app(const Places& p);
// The same for the executable at `exe` (test tools act as a bundle's executable).
Result<std::string> trusted_app_at(const Places& p, const std::string& exe);

// Returns when this copy may start; otherwise ends the process (0 after a hand-over or when the person
// quits, 1 when the move failed). A placed copy, and the moved one before it is reopened, get their
// launcher entry.
void relocate_at_launch(desktop::Dialogs& dialogs);

// An Exec value of a desktop entry running `program` alone: the program quoted as the Desktop Entry
// Specification says (`"`, `` ` ``, `$` and `\` escaped inside double quotes), then written as an entry's
// string value (`\` doubled, `%` doubled). An entry's values are UTF-8 text on one line, so a program with a
// line break or a NUL, or whose path is not UTF-8, has none: an error saying why.
Result<std::string> exec_value(const std::string& program);

// The icon every bundle carries in Contents/Resources, and where the launcher entry's icon goes below the
// data home (named after the bundle's identifier).
inline constexpr const char* kBundleIcon = "Velmora.svg";
inline constexpr const char* kIconThemeDir = "icons/hicolor/scalable/apps";

// The launcher entry's comment (its tooltip in application lists).
inline constexpr const char* kEntryComment = "Reach this computer from your other machines";

// Writes the launcher entry of the placed bundle `bundle` so that it shows in the desktop's application list:
// <data_home>/applications/<identifier>.desktop (Type, Name, Comment, Exec of the bundle's executable, Icon,
// Categories Network, StartupNotify, and StartupWMClass the identifier, the class the application gives its
// windows), with the bundle's icon copied into the hicolor theme first. Rewritten whenever it differs. The
// entry's path, or an error.
Result<std::string> write_launcher_entry(const std::string& bundle, const std::string& data_home);

}  // namespace vel::velmora::placement
