// The ssh client configuration for peer machines.
//
// So that a person can run `ssh <peer>.vel`, the daemon keeps two files in its state directory that tell
// OpenSSH how to reach every machine the applied lease names as a host: `known_hosts` (one line per host: its
// main name and its ed25519 host key) and `ssh_config` (one `Match host` block per alias that runs `vel
// proxy` as the ProxyCommand, logs in as the host's user and checks the key under the host's main name, then
// a catch-all block for every other ".vel" name). Both follow every applied lease and are written only when
// their content changes.
//
// Once per state directory, the first time a lease with hosts is applied, an Include line for `ssh_config` is
// put at the top of the person's `~/.ssh/config`. That is the only file of the person's that the daemon
// changes: it is changed only when owned by the person and never through a symbolic link, and the marker
// `ssh_include` in the state directory makes sure it happens at most once (removing the line later does not
// bring it back).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/lease.h"
#include "lib/base/error.h"
#include "lib/base/file.h"

namespace vel::daemon {

inline constexpr std::string_view kSshConfigFile = "ssh_config";
inline constexpr std::string_view kKnownHostsFile = "known_hosts";
inline constexpr std::string_view kSshIncludeFile = "ssh_include";  // the marker: the Include step has run
inline constexpr size_t kSshConfigLimit = 64 << 10;                 // bytes read back to compare
inline constexpr size_t kSshIncludeLimit = 64;                      // bytes of the marker
inline constexpr size_t kPersonSshConfigLimit = 1 << 20;            // bytes of ~/.ssh/config

// The running executable's path as the platform reports it ("cannot find executable path" when it cannot
// say; a binary replaced by an update is found at its old path), with symbolic links resolved.
Result<std::string> executablePath();

// The content of both files for the lease's hosts, with `exe` as the ProxyCommand and `stateDir` as the
// directory that holds `known_hosts` and `daemon.sock`.
struct SshFiles {
  std::string knownHosts;
  std::string sshConfig;
};
SshFiles buildSshFiles(const std::vector<Host>& hosts, const std::string& exe, const std::string& stateDir);

// The 32-byte key of a lease host's "key" when it is exactly one ssh-ed25519 key in authorized-keys form
// with nothing after its line (blank and "#" lines before it are skipped); nullopt otherwise.
std::optional<std::string> hostKeyOf(std::string_view key);

// A path quoted for a ProxyCommand: in single quotes, each single quote written as '\'', then every "%"
// doubled (OpenSSH expands % sequences in the setting).
std::string quoteProxyPath(std::string_view path);

// Puts `line` (with its newline) at the top of `config` in `dir` (the person's ~/.ssh), creating `dir` with
// mode 0700 when missing. Nothing changes when `config` is a symbolic link or already holds the line; a
// `config` that is not a regular file of this user, or is over 1 MiB, is refused. The new file keeps the old
// one's permission bits (0600 for a new one) and replaces it atomically.
Result<void> prepend(const std::string& dir, std::string_view line, Env& env = Env::Default());

// The Include step: unless the marker exists, prepends the Include line for `stateDir`'s `ssh_config` to
// `home`'s ~/.ssh/config, then writes the marker.
Result<void> Include(const std::string& home, const std::string& stateDir, Env& env = Env::Default());

class SshConfig {
 public:
  // `applied` returns the applied lease, reading it under the daemon lock (nullopt before any); `exe` finds
  // the running executable; every file is written through `env`.
  SshConfig(std::string home, std::string stateDir, std::function<std::optional<Lease>()> applied,
            std::function<Result<std::string>()> exe = executablePath, Env& env = Env::Default());

  // One rewrite after a lease application: `config` with the applied lease and, when that succeeded and the
  // lease names at least one host, `Include`. Failures are logged "native: SSH configuration: <error>" and
  // wait for the next application. Rewrites run one at a time.
  void writeConfig();
  // Writes `known_hosts` and then `ssh_config`, each only when its content changed (or cannot be read back).
  Result<void> config(const Lease& lease);

 private:
  const std::string home_;
  const std::string stateDir_;
  const std::function<std::optional<Lease>()> applied_;
  const std::function<Result<std::string>()> exe_;
  Env& env_;
  // Serialises rewrites. Taken before the daemon lock (which `applied_` takes and releases at once).
  std::mutex configMu_;
};

}  // namespace vel::daemon
