#include "desktop/menu_bar/background.h"

#include "desktop/menu_bar/tray.h"

namespace vel::velmora::background {

Result<void> install(desktop::App& app) {
  if (!app.loop().on_loop_thread()) return fail(Error("quit_handler_main_thread_required"));
  // The termination signals are the session's quit with a reason; `desktop::BlockQuitSignals` and the run
  // loop already turn them into an exit request with code 0, so there is nothing more to register.
  return {};
}

void handle_quit(desktop::App& app, bool has_reason) {
  if (has_reason) {
    app.request_exit(0);
    return;
  }
  tray::request_quit(app);
}

}  // namespace vel::velmora::background
