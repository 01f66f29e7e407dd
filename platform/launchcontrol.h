// The per-user service manager that keeps a launch agent: on Linux a systemd user unit driven through
// `systemctl --user`. `Service` is the registration side (trusted, status, register, unregister) and
// `LaunchControl` the job side (print, kill, kickstart); every systemctl call goes through one bounded
// runner.
//
//   LaunchControl ctl({.program = "systemctl", .unit = "app.velmora.vel.service"});
//   auto job = ctl.print();        // Result<std::optional<Job>>: none when systemctl exited non-zero
//   if (job && *job && job->value().loaded && job->value().pid > 0) ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vel::platform {

// The bounded runner's limits: a child that has not ended at `deadline` is killed and reaped; it is looked at
// every `poll`; `keep` bytes of its standard output are kept (the rest is read and dropped, so a chatty child
// never blocks on a full pipe).
struct RunLimits {
  std::chrono::milliseconds deadline{15000};  // from the start
  std::chrono::milliseconds poll{20};         // between looks at the child
  size_t keep = 1 << 20;                      // bytes of standard output kept
};

// What a bounded run gave: the exit status (-1 when a signal ended the child) and the kept output.
struct RunOutput {
  int status = -1;
  std::string out;
};

// Runs argv (argv[0] looked up in PATH when it has no slash) with standard input and error on /dev/null and
// standard output on a pipe that a reader thread drains. An error when it cannot be started, when it is
// still running at the deadline (it is then killed and reaped) or when polling it fails.
Result<RunOutput> RunBounded(const std::vector<std::string>& argv, const RunLimits& limits = {});

// The agent service's state as the service manager reports it.
enum class ServiceState { kNotRegistered, kEnabled, kRequiresApproval, kNotFound, kUnknown };

struct LaunchSettings {
  std::string program = "systemctl";             // the service manager's tool (a path, or a name in PATH)
  std::string unit = "app.velmora.vel.service";  // the agent's unit
  std::string unit_dir;                       // where the user's units live ($XDG_CONFIG_HOME/systemd/user)
  std::vector<std::string> environment = {};  // "NAME=value" the unit sets for its process
  RunLimits limits = {};
};

// The job as `show` reports it.
struct Job {
  bool loaded = false;  // LoadState=loaded
  int64_t pid = 0;      // MainPID: above 0 while the main process runs
  // ExecMainStartTimestamp in microseconds since the epoch; none when it reads as no time.
  std::optional<int64_t> started_us;
};

class LaunchControl {
 public:
  explicit LaunchControl(LaunchSettings s) : s_(std::move(s)) {}
  const LaunchSettings& settings() const { return s_; }

  // `systemctl --user ARGS...`: the output when it exited 0, none for another status, an error when it could
  // not be run within the limits.
  Result<std::optional<std::string>> output(const std::vector<std::string>& args) const;
  // `show` of LoadState, MainPID and ExecMainStartTimestamp: none when systemctl exited non-zero.
  Result<std::optional<Job>> print() const;
  // SIGTERM to the unit's main process only; the exit status is not looked at.
  Result<void> kill() const;
  // Starts the unit; the exit status is not looked at.
  Result<void> kickstart() const;

 private:
  LaunchSettings s_;
};

// Reads `show`'s output (Key=Value lines). Pure.
Job ParseShow(std::string_view text);
// "Mon 2024-01-01 12:00:00.123456 UTC" (systemd's us+utc form) in microseconds since the epoch. Pure.
std::optional<int64_t> ParseTimestampUs(std::string_view text);

// The registration side of the agent.
class Service {
 public:
  virtual ~Service() = default;
  // Nothing when the application may register its agent, or an error whose message is an error code.
  virtual Result<void> trusted() = 0;
  virtual ServiceState status() = 0;
  // Failures are not reported: the caller reads `status` afterwards.
  virtual void register_service() = 0;
  virtual void unregister_service() = 0;
};

// The agent service of the application itself: a unit file whose ExecStart is the trusted executable with
// the single argument `vel`, enabled through the service manager.
class Bundled : public Service {
 public:
  // `trusted_executable` gives the executable to register (or an error code): the check and the program.
  Bundled(LaunchControl ctl, std::function<Result<std::string>()> trusted_executable)
      : ctl_(std::move(ctl)), trusted_(std::move(trusted_executable)) {}
  Result<void> trusted() override;
  ServiceState status() override;
  void register_service() override;
  void unregister_service() override;

 private:
  LaunchControl ctl_;
  std::function<Result<std::string>()> trusted_;
};

// The unit file for `executable` run with the single argument `vel`, with `environment` ("NAME=value") set
// for it, one Environment= line each. Pure.
std::string UnitText(const std::string& executable, const std::vector<std::string>& environment = {});
// One word of a unit's command line as systemd reads it back: double-quoted, with \\, \", control bytes as
// \xNN, and % and $ doubled so no specifier or variable is expanded. Pure.
std::string QuoteExecWord(std::string_view word);
// One assignment of an Environment= line as systemd reads it back: the same quoting, with only % doubled
// ($ stands for itself there). Pure.
std::string QuoteEnvironmentWord(std::string_view assignment);

}  // namespace vel::platform
