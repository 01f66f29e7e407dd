// velmora-runtime's shared parts: the tool's state (this HOME's folders, the setup record, the runtime
// observer, the application handle) and the table of requests. Each group of requests lives in a file of its
// own (runtime_<topic>.cpp) and adds itself to the table with a `RuntimeOps` object at namespace scope.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"
#include "lib/base/context.h"
#include "lib/json/json.h"
#include "platform/desktop/sync.h"

namespace vel::velmora {
namespace connector {
class Connector;
struct Selection;
}  // namespace connector
namespace remote_access {
class RemoteAccess;
}
namespace notifications {
class Notifications;
}
}  // namespace vel::velmora

namespace vel::velmora::tool {

struct Tool {
  std::optional<std::string> app;
  Duration settle_limit = std::chrono::seconds(120);
  std::optional<std::string> home;
  std::string identifier;
  std::string companion;  // <data folder>/companion
  std::optional<std::string> data_dir;
  std::string data_home = "/nonexistent";  // $XDG_DATA_HOME, else <home>/.local/share
  std::string unit_dir = "/nonexistent";   // $XDG_CONFIG_HOME/systemd/user, else <home>/.config/...
  std::optional<std::string> log_dir;
  std::unique_ptr<desktop::WorkerPool> blocking;
  std::unique_ptr<setup::Setup> setup;
  std::unique_ptr<runtime_bridge::Observer> observer;
  setup::AppHandle handle;
  // Options this tool was started with that a group of requests reads (--name=value, without the dashes).
  std::map<std::string, std::string> options;

  void start();
};

using Op = std::function<std::string(Tool&, const json::Value&)>;

// The tool's one connector (runtime_connector.cpp) and one remote-access state (runtime_remote.cpp), shared
// by every group of requests, so gates, wake-ups and the published state are common; both exist once
// `Tool::start` has run.
connector::Connector& tool_connector();
// The selection the tool's connector has stored; else the answer to give ("connector_not_selected" when
// none).
std::optional<connector::Selection> stored_selection(std::string& answer);
remote_access::RemoteAccess& tool_remote_access();

// The request table; the first registration of a name stays.
std::map<std::string, Op>& ops();
// Called once after `Tool::start`, in registration order, for groups that keep state of their own.
std::vector<std::function<void(Tool&)>>& starters();

struct RuntimeOps {
  RuntimeOps(std::initializer_list<std::pair<const char*, Op>> list, std::function<void(Tool&)> start = {}) {
    for (auto& [name, op] : list) ops().emplace(name, op);
    if (start) starters().push_back(std::move(start));
  }
};

// The tool's notification state (made on first use from --notifier and --app).
notifications::Notifications& Notices(Tool& t);

// Answers: {"error":code}, {"ok":value}.
std::string Error(const std::string& code);
std::string Ok(const std::string& value_json);
std::string OptString(const std::optional<std::string>& s);
std::optional<uint64_t> Uint(const json::Value& v);
// "250ms", "10s", "2m" or a bare number of milliseconds.
std::optional<Duration> ParseDuration(const std::string& s);
inline std::string Bool(bool b) {
  return b ? "true" : "false";
}

}  // namespace vel::velmora::tool
