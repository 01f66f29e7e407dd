// The daemon: `Run` takes the home directory, opens and locks the state directory, waits for the device
// identity and then runs the daemon object (`Daemon`) until its context ends: the control socket, the cloud
// session, the admission watch, the core reader, the private-network node and the SSH listener.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "daemon/actlog/log.h"
#include "daemon/authority.h"
#include "daemon/core.h"
#include "daemon/enforcer.h"
#include "daemon/enrollment.h"
#include "daemon/gitrouting.h"
#include "daemon/holds.h"
#include "daemon/identity.h"
#include "daemon/local/local.h"
#include "daemon/requests.h"
#include "daemon/ssh/server.h"
#include "daemon/state.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/tasks.h"

namespace vel::daemon {

inline constexpr std::string_view kSocketFile = "daemon.sock";
inline constexpr size_t kRequestLine = 512;    // bytes of a control-socket request, its newline included
inline constexpr size_t kFoldersBody = 65536;  // bytes of a folder-check body
inline constexpr std::string_view kFoldersUnavailable = "{\"error\":{\"code\":\"folders_unavailable\"}}\n";
inline constexpr std::string_view kOpenKeyFile = "open_key";
inline constexpr std::string_view kPagesFile = "pages";
inline constexpr size_t kPagesLimit = 65536;

inline const ErrorKind kJoiningNetwork{"the Code service is still joining the private network"};

// Every period and deadline of start-up and the control socket; tests inject shorter ones.
struct DaemonTimes {
  Duration identityRetry = std::chrono::seconds(5);
  Duration identityWatch = std::chrono::seconds(1);
  Duration joinRetry = std::chrono::seconds(5);
  Duration registerFirst = std::chrono::seconds(5);
  Duration registerMax = std::chrono::seconds(300);
  Duration coreGood = std::chrono::minutes(10);
  Duration coreBad = std::chrono::seconds(60);
  Duration request = std::chrono::seconds(30);       // a control-socket connection until its reply
  Duration foldersTurn = std::chrono::seconds(121);  // a folder check from the moment it gets its turn
  Duration dialWithin = std::chrono::seconds(15);    // status, choice and dial of a peer
  Duration holdWait = std::chrono::seconds(5);       // a dial to a team machine, for its hold's first answer
  Duration decide = std::chrono::seconds(35);        // a GitHub decision, until its reply is written
  Duration linger = std::chrono::seconds(5);         // the peer's side after the client's side ends
  Duration acceptPause = std::chrono::milliseconds(100);
  // Control-socket connections reading their request line or serving a short request ("status", "folders",
  // "github"), each under its deadline; the rest wait in the listen backlog.
  size_t controlConns = 64;
  // "watch" and "dial" connections, which last as long as their clients: each kind counts on its own, so
  // neither starves short requests or the other kind; one beyond its limit is refused with a line.
  size_t controlWatches = 1024;
  size_t controlDials = 1024;
  CoreTimes core;
  HoldTimes holds;
  RequestTimes requests;
  SSHTimes ssh;
  SessionTimes session;
  AdmissionTimes admission;
  JoinTimes join;
};

// The state directory in `home` ("<home>/.local/state/velmora-vel"); relative when home is empty.
std::string stateDirIn(const std::string& home);

// The core's arguments from the daemon's flags: "--config FILE" and "--state-dir DIR" when given.
std::vector<std::string> coreArgsFor(const std::string& coreConfig, const std::string& coreState);

// A context that ends on SIGINT or SIGTERM. Make it before any other thread exists: both signals stay blocked
// in every thread (threads inherit the mask) and its own thread takes them until it is destroyed.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  Fd signals_;  // signalfd of SIGINT and SIGTERM
  Fd stop_;     // eventfd: the watcher ends
  std::thread watcher_;
};

// Runs the daemon until `ctx` ends. Returns no error after the context ends (also from the recovery-required
// idle), or the start-up error that stops the daemon (the program then exits 1).
//   corePython: the core's Python interpreter; coreArgs: "--config"/"--state-dir" pairs for the core;
//   home: the user's home directory, which must be absolute.
Result<void> Run(const Context& ctx, const std::string& corePython, const std::vector<std::string>& coreArgs,
                 const std::string& home, const DaemonTimes& times = {});

// A stream dialled to a peer machine's SSH port, registered in the daemon's streams until closed.
class heldStream;
class Broker;
class SshConfig;

// The daemon object: built once by start-up and shared by every task.
class Daemon : public Device, public Opener, public std::enable_shared_from_this<Daemon> {
 public:
  Daemon(Identity id, State top, State device, Core core, std::string home, std::string user,
         DaemonTimes times);
  ~Daemon() override;

  // ---- Device (the cloud session's view) ----
  Result<void> Admission() override;
  void Apply(const std::shared_ptr<const Lease>& lease) override;
  void Changed() override;
  std::optional<Refusal> Folders(const Lease& lease) override;
  bool Move(const std::string& key) override;
  bool Update() override;

  // ---- Opener (the gateway's view) ----
  std::optional<Approval> GetApproval() override;
  std::vector<ViewDevice> Devices() override;
  Result<std::shared_ptr<Stream>> Dial(const std::string& alias, const std::string& app) override;
  Result<std::string> Key() override;
  Result<Lease> GetLease() override;
  Result<std::vector<Page>> Pages() override;
  Result<void> SavePages(const std::vector<Page>& pages) override;
  std::vector<Service> Services() override;

  // ---- control socket (served by `Control`, control.h) ----
  Result<Fd> listenProxy();
  // Accepts and serves connections (within the control socket's limits, `DaemonTimes`) until ctx ends or the
  // listener is shut down; returns once every connection it accepted has ended.
  void serveProxy(const Context& ctx, int listener);
  // A team session hold for a dial to `deviceID`: the ready signal and the release function. Only a device
  // that the device list shows as a team's gets one; for any other the signal has ended and release does
  // nothing.
  std::pair<Context, std::function<void()>> hold(const std::string& deviceID);
  // Counts a watcher of the person's GitHub requests; the returned function uncounts it.
  std::function<void()> watching();
  // The person's decision on one GitHub request (`text`: the JSON after "github "); the reply line.
  std::string decide(std::string_view text);
  // One folder check at a time for the whole daemon: waits its turn, then gives the core `body` until
  // `deadline`, which it sets to the turn's start plus `foldersTurn`.
  Result<std::string> checkFolders(const Context& ctx, const std::string& body, TimePoint& deadline);
  // The host record of a ".vel" name under the current lease.
  Result<Host> host(const std::string& name);
  // A stream to the host's SSH port over the private network.
  Result<std::shared_ptr<connector::Conn>> dial(const Context& ctx, const std::string& name, const Host& h);

  // ---- start-up ----
  Result<void> run(const Context& ctx);
  void readCore(const Context& ctx);
  // True while any SSH connection or dialled stream is open.
  bool connected() { return enforcer_->connected(); }
  // The GitHub routing for a session launch, once the core's capabilities have been read once (it waits
  // for that); null while there is no broker.
  std::shared_ptr<const githubRouting> GitHubRouting();

  Authority& authority() { return *authority_; }
  Enforcer& enforcer() { return *enforcer_; }
  const DaemonTimes& times() const { return times_; }

 private:
  friend class heldStream;
  void route(const coreCapabilities& caps);
  void report(const std::string& step, const Error& err);
  Result<std::shared_ptr<connector::Node>> joinLoop(const Context& ctx, enrollment& e);

  Identity id_;
  State top_;
  State device_;
  Core core_;
  std::string home_;
  std::string user_;
  DaemonTimes times_;

  std::mutex mu_;  // the daemon lock: connections, streams, the applied lease and lifetimes (in the enforcer)
  std::mutex foldersMu_;  // one folder check at a time; never held with mu_
  std::mutex keyMu_;      // reading and creation of open_key; never held with mu_
  struct keptKey {
    FileStamps stamps;  // open_key and its directory as they were when `key` was read
    std::string key;
  };
  std::shared_ptr<const keptKey> key_;           // atomic; replaced whole under keyMu_
  std::mutex githubMu_;                          // the broker routing; never held with mu_
  std::shared_ptr<Broker> broker_;               // guarded by githubMu_; made once, kept until exit
  std::shared_ptr<const githubRouting> github_;  // guarded by githubMu_; replaced whole
  std::shared_ptr<net::Client> cloud_;           // the cloud client, set before the tasks start

  std::unique_ptr<Log> log_;
  std::unique_ptr<Authority> authority_;
  std::unique_ptr<Enforcer> enforcer_;
  std::shared_ptr<Holds> holds_;              // set before the tasks start
  std::unique_ptr<GitHubRequests> requests_;  // set before the tasks start; ends before the authority
  std::unique_ptr<SshConfig> sshConfig_;      // the ssh client configuration; its lock comes before mu_
  std::shared_ptr<connector::Node> node_;     // atomic; none while not joined
  std::shared_ptr<const std::vector<Service>> services_ =
      std::make_shared<const std::vector<Service>>();  // atomic
  Broadcast coreRead_;  // its first notification: the first capability read is over
  TaskGroup tasks_;     // the tasks of `run`, which ends their context and joins them before it returns
  std::mutex reportMu_;
  std::string lastReport_;  // guarded by reportMu_
};

}  // namespace vel::daemon
