// The SSH service on the private network's port 22.
//
// A peer is identified by its private-network node key, which the network proves, and is admitted only while
// the current lease names that key among its sources: there are no passwords or client keys, only the
// authentication method "none" decided by the SSH user name and the lease. Every channel is admitted again
// against the lease of its moment; sessions run through the core after their command has been checked against
// the target's rules; sessions, blocks, forwards and refusals go into the activity log.
//
// Tasks: one accept loop; per counted connection one task (`handle`) with a keep-alive task and one task per
// channel, joined when the connection ends; the copy tasks of running sessions belong to the server, since a
// session's process may outlive its connection. Every task ends when the context given to `serve` ends, and
// `serve` returns only when they all have (a running session's process is left to run on). Locks: the
// daemon's lock (`mu`) guards the registry of connections (kept by the enforcer), the applied lease and every
// visit pointer; it comes before the activity log's lock. `admit` runs without it (it may wait up to 5 s for
// a lease).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "daemon/core.h"
#include "daemon/enforcer.h"
#include "daemon/gitrouting.h"
#include "daemon/lease.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/tasks.h"
#include "lib/crypto/ed25519.h"

namespace vel::daemon {

class Log;

inline constexpr std::string_view kSSHVersion = "SSH-2.0-Velmora";
inline constexpr int kMaxConnections = 64;  // connections handled at once
inline constexpr int kMaxPerKey = 16;       // of them from one node key
inline constexpr int kChannelSlots = 32;    // open channels per connection

// Every period and deadline of the service; tests inject shorter ones.
struct SSHTimes {
  Duration handshake = std::chrono::seconds(20);  // preface, version exchange, key exchange, authentication
  Duration keepalive = std::chrono::seconds(15);  // between keep-alive requests
  Duration keepaliveWait = std::chrono::seconds(45);      // for a keep-alive's reply
  Duration acceptPause = std::chrono::milliseconds(100);  // after a failed accept
  Duration hold = std::chrono::milliseconds(300);         // for a script piped into a session
  Duration drain = std::chrono::seconds(1);               // a terminal's output after its process ended
  Duration forwardDial = std::chrono::seconds(10);        // a port forward's TCP dial
  Duration modelsDial = std::chrono::seconds(10);         // reaching a model server
};

// The admission of a node key under a lease. It holds the lease it was computed from, shared with the
// authority and every other admission under it: a new lease replaces the authority's, and this one keeps the
// lease it was admitted under.
struct admission {
  std::shared_ptr<const Lease> lease;  // never null
  Source source;
  binding b;
  policy pol;  // the target's policy, read-only for a "read_only" source
};

// What the service uses of the daemon.
struct SSHDeps {
  std::mutex* mu = nullptr;  // the daemon lock
  Enforcer* enforcer = nullptr;
  Log* log = nullptr;                              // none: nothing is recorded
  std::function<Result<void>()> admission;         // this computer's admission (Identity)
  std::optional<crypto::Ed25519Key> hostKey;       // the one host key (required)
  std::string user;                                // the daemon's user: the only SSH user
  const Core* core = nullptr;                      // launches sessions; its Home is the rules' home
  std::function<std::vector<Service>()> services;  // the daemon's discovered services
  // The daemon's `githubRouting` (it waits for the core's first capability read); none: sessions get no
  // GitHub routing.
  std::function<std::shared_ptr<const githubRouting>()> github;
  SSHTimes times;
};

// "<remote address> <remote port> <local address> <local port>" from two "address:port" texts (IPv4-mapped
// addresses written as IPv4, zones dropped); an error when either does not parse.
Result<std::string> sshConnection(std::string_view remote, std::string_view local);

class SSHServer : public std::enable_shared_from_this<SSHServer> {
 public:
  explicit SSHServer(SSHDeps deps) : d_(std::move(deps)) {}

  // The accept loop; returns when the listener is closed or ctx ends, once every task of the service has
  // ended. Call it once.
  void serve(const Context& ctx, connector::Listener& l);
  // One accepted connection, from set-up to its end.
  void handle(const Context& ctx, std::shared_ptr<connector::Conn> nc);
  // The admission of a node key under the current lease, or a refusal with its reason word.
  Result<admission> admit(const std::string& nodeKey);

  const SSHDeps& deps() const { return d_; }
  // Tasks that may outlive the connection that started them (a session's process and its streams).
  TaskGroup& tasks() { return tasks_; }
  // The context of `serve`: its end stops every task of the service.
  const Context& context() const { return ctx_; }

 private:
  SSHDeps d_;
  std::mutex countMu_;  // the accept counters
  int total_ = 0;
  std::map<std::string, int> perKey_;
  Context ctx_ = Context::Background();  // set by serve before any task starts
  TaskGroup tasks_;
};

}  // namespace vel::daemon
