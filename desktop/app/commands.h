// The application's IPC commands: one table of name, mode (run on the main thread or on a worker), and the
// typed arguments each takes. Arguments are converted before any body runs, so a missing, null or mistyped
// argument fails the call with the framework's invalid-arguments text naming its key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/app.h"

namespace vel::velmora::commands {

enum class Mode { kSync, kAsync };

struct Entry {
  std::string_view name;
  Mode mode;
};

// All 21 commands in the order of the command table.
const std::vector<Entry>& Table();

// The handler `build` registers: takes exactly the commands of the table (names compared byte for byte).
bool Handle(desktop::App& app, const std::string& command, const std::string& label, const json::Value& args,
            const desktop::Reply& reply);

}  // namespace vel::velmora::commands
