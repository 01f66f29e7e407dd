// The menu-bar item as an Ayatana AppIndicator: a status-notifier item whose menu is a GtkMenu exported over
// dbusmenu. The status menu's header becomes an insensitive title, an insensitive status line and a check
// item for the switch; the items follow the model (separators, headings as insensitive items, titles as their
// drawn lines, submenus), rebuilt in the same GtkMenu when the model changes. The icon is written as a PNG
// into an owner-only folder and named to the indicator. Drawn images the indicator cannot show (the switch
// art, the oval account picture) are not shown.
//
// Everything runs on the GLib main loop's thread (GTK initialised before); the item's choices, the switch
// and the menu's showing and hiding come back through the item's handler there.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop/menu.h"

namespace vel::desktop::ayatana {

// A backend whose icons live in `icon_dir` (created 0700 when missing; refused when it is not an owner-only
// folder of this user).
Result<std::shared_ptr<MenuBackend>> MakeBackend(const std::string& icon_dir);
// Whether a status-notifier host's watcher owns its name on the session bus now.
bool WatcherPresent();

}  // namespace vel::desktop::ayatana
