// The system web view backend (WebKitGTK 4.1 on GTK 3): each window is a GtkWindow holding a WebKitWebView
// whose page comes from the `app://localhost/` scheme, answered from the application's assets with the
// page's content security policy as a response header. A page reaches the native side only through its
// view's "ipc" script-message handler, which answers each message with a promise; a call counts as coming
// from the application's own page only while the view's main frame shows an `app://localhost/` address.
// Navigation away from the application's pages is refused and http(s) addresses are handed to the browser.
// Events reach the page through `window.__velmoraEmit`.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop/dialogs.h"
#include "platform/desktop/run_loop.h"
#include "platform/desktop/window.h"

namespace vel::desktop::webkit {

// Initialises GTK when a display can be opened; false otherwise (then nothing of GTK may be used).
bool OpenDisplay(int* argc, char*** argv);
// How the application's windows present themselves to the desktop.
struct WindowLook {
  // The windows' class (WM_CLASS on X11, the application id on Wayland): the name of the application's
  // launcher entry without ".desktop", so that docks and task bars put its windows under its launcher.
  // Empty: the program's name.
  std::string window_class;
  // The windows' icon, an image file (SVG or raster); empty, or unreadable: none.
  std::string icon_file;
};

// The backend with its GLib run loop; only after OpenDisplay returned true. A window asked to be visible is
// shown once its page has loaded, so that its first paint is the page rather than an empty frame; pages are
// drawn without the GPU compositor, whose start under a software renderer delayed the first content by
// seconds.
std::unique_ptr<Backend> MakeBackend(const WindowLook& look = {});
// The GLib main loop as a run loop (for a backend without windows of its own beside GTK objects); only after
// OpenDisplay returned true.
std::unique_ptr<RunLoop> MakeGlibRunLoop();
// Message dialogs and the folder picker as GTK dialogs; only after OpenDisplay returned true.
std::shared_ptr<Dialogs> MakeGtkDialogs();

}  // namespace vel::desktop::webkit
