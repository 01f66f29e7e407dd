// Quit handling: the system's quit request. One that carries a reason (the session is logging out,
// restarting or shutting down) ends the application with status 0; one without a reason is treated like the
// menu's quit request, which keeps the application in the menu bar. On this desktop a session's end arrives
// as SIGTERM or SIGHUP, which the framework already turns into an exit request with code 0.
#pragma once

#include "platform/desktop/app.h"

namespace vel::velmora::background {

// Installs the quit handling once; on the loop thread only ("quit_handler_main_thread_required").
Result<void> install(desktop::App& app);
// The quit event, on the loop thread.
void handle_quit(desktop::App& app, bool has_reason);

}  // namespace vel::velmora::background
