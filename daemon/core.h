// The core runner: the daemon's side of the three core command lines (capabilities, folder check, session
// launch), with their environment, time-outs, process groups and bounded replies.
//
// The core is the Python module `velmora_access` of the desktop application. Every call starts a fresh
// process
// "<Python> -I -m velmora_access <Args> <command...>" with only HOME and PATH in its environment, in "/".
// A session launch hands the core one request line over a private socket pair (its descriptor 3) and reads
// one reply line; only a "denied" reply with "known_no_effect", or a core that could not start, says nothing
// ran.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/process.h"
#include "lib/json/json.h"

namespace vel::daemon {

inline const ErrorKind kCoreProtocol{"native: Core speaks another access protocol; update Velmora"};
inline const ErrorKind kCoreTooLarge{"native: Core's answer is too large"};
inline constexpr int kCoreAccessProtocol = 4;
inline constexpr std::string_view kCoreModule = "velmora_access";
inline constexpr std::string_view kCorePath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// Time-outs and bounds of the core calls; tests inject shorter ones.
struct CoreTimes {
  Duration capabilities = std::chrono::seconds(10);
  Duration folders = std::chrono::seconds(120);
  Duration drain = std::chrono::seconds(1);    // output may stay open this long after the group was killed
  Duration launch = std::chrono::seconds(30);  // writing the request and reading the reply together
  size_t capabilitiesMax = 65536;              // bytes of the capability reply
  size_t foldersMax = 65536;                   // bytes of the folder check's reply
  size_t replyLine = 4096;                     // bytes of the launch reply line, line feed included
};

struct coreCapabilities {
  int64_t Protocol = 0;
  std::string GitHub;
  std::string GitHubClient;
  std::string Version;
  std::map<std::string, std::string> Policies;
};
void JsonFields(auto& f, coreCapabilities& c) {
  f("protocol", c.Protocol);
  f("github", c.GitHub);
  f("github_client", c.GitHubClient);
  f("version", c.Version);
  f("policies", c.Policies);
}

struct coreGitHub {
  std::map<std::string, std::string> Environment;
  std::string Client;
};

// The launch request; written as one compact JSON line.
struct coreRequest {
  std::string Connection;
  std::string User;
  std::string Lifetime;
  std::string Policy;
  std::vector<std::string> Folders;
  std::string Home;
  std::string Kind;  // "exec", "shell" or "sftp"
  std::optional<std::string> Command;
  std::optional<std::string> Terminal;  // the terminal type, when the session has a pseudo-terminal
  std::map<std::string, std::string> Environment;
  std::optional<coreGitHub> GitHub;
};
void EncodeJson(json::Writer& w, const coreRequest& r);

// A launch refusal (also the error's payload, so callers find its code).
struct coreDenied {
  std::string Code;
  std::string Message;
  std::string Effect;
  std::string Error() const;
};

// A core process that the caller owns: waited for by `wait`, or handed to a reaper. Unlike a bare Process, it
// is never killed for being left: a launched session runs on in its lifetime.
class CoreProcess {
 public:
  CoreProcess() = default;
  explicit CoreProcess(Process p) : p_(std::move(p)) {}
  CoreProcess(CoreProcess&&) noexcept = default;
  CoreProcess& operator=(CoreProcess&& o) noexcept {
    std::swap(p_, o.p_);  // a process this one held is left to o, which reaps it
    return *this;
  }
  ~CoreProcess();  // an unwaited process is reaped by a task of its own
  pid_t pid() const { return p_.pid(); }
  // Waits for the process to end; its wait status (0 when it could not be waited for).
  int wait();

 private:
  Process p_;  // no process (pid -1) once waited for
};

class Core {
 public:
  Core(std::string python, std::vector<std::string> args, std::string home, CoreTimes times = {})
      : Python(std::move(python)), Args(std::move(args)), Home(std::move(home)), times_(times) {}

  std::string Python;
  std::vector<std::string> Args;
  std::string Home;

  // The whole argument vector for a core command.
  std::vector<std::string> command(const std::vector<std::string>& cmd) const;

  // The capability reply; its fields come back with a protocol or github_client error too.
  struct Capabilities {
    coreCapabilities caps;
    std::optional<vel::Error> err;
  };
  Capabilities capabilities(const Context& ctx) const;
  // The folder check: the request bytes in, one trimmed JSON object out.
  Result<std::string> Folders(const Context& ctx, std::string_view request) const;
  // Launches a session on the three given descriptors. A refusal carries a coreDenied payload.
  Result<CoreProcess> session(const coreRequest& req, int in, int out, int err) const;

 private:
  CoreTimes times_;
};

}  // namespace vel::daemon
