// The code agent: `vel daemon` run as the application's per-user launch agent.
//
// `agent.json` (a `Binding`) names the daemon to start and the core it uses; the application writes it
// (`definition`, `write`) and keeps the agent registered and running from the current file (`ensure`). The
// executable started with the single argument `vel` is the agent itself (`run`): it reads the file, starts
// the daemon (only a program no other account may change or swap, `safe_program`, and exactly the file it
// checked), passes SIGTERM, SIGINT and SIGHUP on to it and exits with its status.
//
// Errors are codes ("code_agent_invalid", "code_agent_unavailable", …) carried as the error's message.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "platform/launchcontrol.h"

namespace vel::velmora::code_agent {

inline constexpr int kNotStarted = 78;  // the agent's status when the daemon was not started
inline constexpr int kWaitFailed = 1;   // the agent's status when waiting for the daemon failed
inline constexpr std::string_view kVersion = "0.3.2";
inline constexpr std::string_view kLabel = "app.velmora.vel";
inline constexpr std::string_view kUnit = "app.velmora.vel.service";
// agent.json below the data home ($XDG_DATA_HOME, else ~/.local/share).
inline constexpr std::string_view kAgentFile = "Velmora/Code/agent.json";
inline constexpr size_t kMaxAgentFile = 65536;  // bytes the agent reads; a larger file is replaced unread

// The console origins paired with the API origins (build settings).
struct Origins {
  std::string production_api, production_console, staging_api, staging_console;
};
const Origins& BuiltOrigins();

// The process id of the started daemon, 0 before; written once by `run`, read by `pass_on`.
extern std::atomic<pid_t> DAEMON;
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads DAEMON");

// agent.json: which daemon to start and the core it is given.
struct Binding {
  std::string app;     // the application identity (`app_identity`)
  std::string daemon;  // the `vel` executable
  std::string python;  // the core's interpreter
  std::string config;  // the core's configuration file
  std::string state;   // the core's state directory
};

// The daemon's seven arguments after the program (the `daemon` path): daemon, -core-python P, -core-config C,
// -core-state S. "code_agent_invalid" unless the four paths are absolute and `app` is not empty.
Result<std::vector<std::string>> arguments(const Binding& b);
// The written form of a binding of these values: compact JSON, keys app, daemon, python, config, state, no
// newline. `arguments`' error first; a value that is not valid UTF-8 is "code_agent_invalid".
Result<std::string> definition(std::string_view app, std::string_view daemon, std::string_view python,
                               std::string_view config, std::string_view state);
// The read form: one object of exactly the five keys (any order, each once, each a string), white space
// around it allowed. "code_agent_invalid" otherwise.
Result<Binding> read_binding(std::string_view text);
// The daemon program at `path`, opened, when it may be run as this user: no other account can change which
// file the path leads to or what that file holds. The path is followed entry by entry as the system would,
// its links too, and the folder holding each entry passed through (a link, a folder, the program) must be
// owned by root or `uid` and writable by no one else (the check OpenSSH makes of an authorized_keys path);
// only the folders above `home` on the way into it are not asked about. A folder open to all with the
// sticky bit (/tmp) is writable by others too. The program itself must be a regular file of root or `uid`
// that no one else may write. "code_agent_invalid" otherwise, its cause saying where.
Result<Fd> safe_program(const std::string& path, const std::string& home, uid_t uid);
// Starts the program `program` holds open (what `safe_program` checked, whatever its path leads to by now)
// with `argv`, whose first entry is only the name it is given; standard input, output and error are this
// process's. A script ("#!") is read by its interpreter through the descriptor, which it therefore inherits.
Result<Process> start_program(const Fd& program, std::vector<std::string> argv);
// Replaces the file at `path` with `text` when its content differs, atomically and privately (its folder is
// made owner-only). Codes: "code_agent_invalid", "code_agent_unsafe_path", "code_agent_owner_changed",
// "code_agent_unavailable".
Result<void> write(const std::string& path, std::string_view text);

// The agent mode: reads agent.json below the data home of its environment (the unit sets XDG_DATA_HOME to
// the application's), runs the daemon and returns the status to exit with. Prints
// nothing.
int run();
// The handler of SIGTERM, SIGINT and SIGHUP in agent mode: the same signal to the daemon, once it runs.
void pass_on(int sig);

// The application identity: "0.3.2:<device>:<inode>" of the running executable (links followed), or
// "code_agent_unavailable". `app_identity_of` does the same for another executable.
Result<std::string> app_identity();
Result<std::string> app_identity_of(const std::string& executable);

// Waits of `ensure`, with their defaults.
struct Times {
  std::chrono::milliseconds stop{10000};       // for an old daemon to go after SIGTERM
  std::chrono::milliseconds stop_poll{100};    // between looks while it goes
  std::chrono::milliseconds start_wait{2000};  // after a kickstart before looking again
};

// What `ensure` works on; built once by the application's set-up.
struct Agent {
  std::string label = std::string(kLabel);
  std::string identity;  // `app_identity`, or empty when it failed
  std::string path;      // agent.json
  std::shared_ptr<platform::Service> service;
  std::shared_ptr<platform::LaunchControl> control;
  Times times = {};
};

// The agent of the application for its data home: agent.json under the data home, the identity of
// `executable`, and the user unit of `systemctl` (a path, or a name in PATH) in `unit_dir` (the resolver's
// user_unit_dir) whose ExecStart is what `trusted_executable` gives. The unit carries the data home as
// XDG_DATA_HOME, so the agent reads the file written here whatever environment the service manager has.
Agent bundled_agent(const std::string& unit_dir, const std::string& data_home, const std::string& executable,
                    std::function<Result<std::string>()> trusted_executable,
                    const std::string& systemctl = "systemctl");

// Writes agent.json, registers the agent, restarts a daemon started before the file's last change and
// starts one that is not running. Blocking; one call at a time.
Result<void> ensure(const Agent& agent, std::string_view text);
// Makes sure the service is registered and enabled; `loaded` says whether the manager knows the job now.
Result<void> register_agent(platform::Service& service, bool loaded);

}  // namespace vel::velmora::code_agent
