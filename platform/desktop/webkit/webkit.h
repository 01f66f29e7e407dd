// The system web view backend (WebKitGTK 4.1 on GTK 3): each window is a GtkWindow holding a WebKitWebView
// whose page comes from the `app://localhost/` scheme, answered from the application's assets with the
// page's content security policy as a response header. A page reaches the native side only through its
// view's "ipc" script-message handler, which answers each message with a promise; a call counts as coming
// from the application's own page only while the view's main frame shows an `app://localhost/` address.
// Navigation away from the application's pages is refused and http(s) addresses are handed to the browser.
// Events reach the page through `window.__velmoraEmit`.
#pragma once

#include <memory>

#include "platform/desktop/dialogs.h"
#include "platform/desktop/run_loop.h"
#include "platform/desktop/window.h"

namespace vel::desktop::webkit {

// Initialises GTK when a display can be opened; false otherwise (then nothing of GTK may be used).
bool OpenDisplay(int* argc, char*** argv);
// The backend with its GLib run loop; only after OpenDisplay returned true.
std::unique_ptr<Backend> MakeBackend();
// The GLib main loop as a run loop (for a backend without windows of its own beside GTK objects); only after
// OpenDisplay returned true.
std::unique_ptr<RunLoop> MakeGlibRunLoop();
// Message dialogs and the folder picker as GTK dialogs; only after OpenDisplay returned true.
std::shared_ptr<Dialogs> MakeGtkDialogs();

}  // namespace vel::desktop::webkit
