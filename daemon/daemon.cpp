/*
 * The daemon's start-up and its life until a signal or an identity move. Run checks HOME, opens
 * and locks the state directory, waits for the device identity and watches it, then builds a
 * shared Daemon and calls run. run wires the cloud client, authority, holds, GitHub requests,
 * enforcer and ssh config, starts the control socket, local server, watchers, core reader,
 * discovery and auto-update as tasks, then joins the private network, registers the SSH host and
 * serves SSH on port 22. The scope guards in run unwind in reverse order: node, then listener,
 * then cancel and join of the tasks. SignalContext turns SIGINT or SIGTERM into the end of its
 * context.
 */
#include "daemon/daemon.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "daemon/cloudclient.h"
#include "daemon/daemonlog.h"
#include "daemon/discovery/discovery.h"
#include "daemon/errors.h"
#include "daemon/github/broker.h"
#include "daemon/netlog.h"
#include "daemon/rules/rules.h"
#include "daemon/ssh/server.h"
#include "daemon/sshconfig.h"
#include "daemon/update.h"
#include "lib/crypto/openssh.h"
#include "platform/executable.h"

namespace vel::daemon {

std::string stateDirIn(const std::string& home) {
  // Run rejects an empty or relative home before it calls this.
  return joinPath(home, kStateDirName);
}

namespace {

// The control socket admits up to a thousand watches and as many dials, each an open descriptor beside the
// sessions' own: a soft limit of 1,024 (the usual default) would run out first and leave clients unanswered
// instead of refused. The soft limit goes up to the hard one, as far as the account allows.
void raiseOpenFileLimit() {
  struct rlimit rl {};
  // Nothing changes when the query fails or the soft limit already equals the hard one;
  // setrlimit's result is ignored, so a refusal leaves the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

Result<std::string> currentUser() {
  struct passwd pw, *out = nullptr;
  // getpwuid_r copies the record's strings into this 16 KiB buffer; a record that does not fit
  // comes back as a nonzero rc and so as an error.
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0) return fail(Error::Sys("user: lookup userid " + std::to_string(::getuid()), rc));
  // rc zero with a null result means the lookup worked but no entry exists for this uid.
  if (!out) return fail("user: unknown userid " + std::to_string(::getuid()));
  return std::string(pw.pw_name);
}

}  // namespace

std::vector<std::string> coreArgsFor(const std::string& coreConfig, const std::string& coreState) {
  // Each flag is added only when its value is non-empty: ("", "/s") gives {"--state-dir", "/s"},
  // and two empty strings give no arguments.
  std::vector<std::string> args;
  if (!coreConfig.empty()) args.insert(args.end(), {"--config", coreConfig});
  if (!coreState.empty()) args.insert(args.end(), {"--state-dir", coreState});
  return args;
}

SignalContext::SignalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals are blocked before signalfd is made, so they queue for the descriptor instead of
  // running their default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  signals_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC));
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
  // If either descriptor failed, no watcher starts and ctx_ never ends from a signal.
  if (!signals_.valid() || !stop_.valid()) {
    // Without a watcher the signals keep their default action: they end the process at once.
    logLine("signals: " + Error::Sys("signalfd", errno).message());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  watcher_ = std::thread([this, cancel = cancel] {
    pollfd p[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop descriptor is checked first, so the destructor ends the watcher even when a
      // signal is pending at the same moment.
      if (p[1].revents) return;
      if (p[0].revents) {
        signalfd_siginfo info;
        (void)!::read(signals_.get(), &info, sizeof info);
        cancel();
      }
    }
  });
}

SignalContext::~SignalContext() {
  // The watcher is joinable only when both descriptors were made; writing 1 to the eventfd wakes
  // its poll so join returns.
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    watcher_.join();
  }
}

Daemon::Daemon(Identity id, State top, State device, Core core, std::string home, std::string user,
               DaemonTimes times)
    : id_(std::move(id)),
      top_(std::move(top)),
      device_(std::move(device)),
      core_(std::move(core)),
      home_(std::move(home)),
      user_(std::move(user)),
      times_(times) {}

Daemon::~Daemon() {
  if (enforcer_) enforcer_->stop();  // its workers reach into this object
}

// ---- Device ----

Result<void> Daemon::Admission() {
  return id_.Admission();
}

void Daemon::Apply(const std::shared_ptr<const Lease>& lease) {
  enforcer_->Apply(lease);
}

// The cloud says the person's GitHub state changed: refused holds are reconsidered first, then the requests
// are read again (not at once).
void Daemon::Changed() {
  if (holds_) holds_->Changed();
  if (requests_) requests_->readRequests(false);
}

std::pair<Context, std::function<void()>> Daemon::hold(const std::string& deviceID) {
  // holds_ and authority_ exist only once run has set them; before that, and for a device that is
  // not a team's, the else path runs.
  if (holds_ && authority_) {
    for (const auto& d : authority_->Devices()) {
      if (d.DeviceID == deviceID && d.TeamOf) return holds_->Dial(deviceID);
    }
  }
  // An already-cancelled context tells a waiter the hold is ready at once, and the release does
  // nothing.
  auto [ready, cancel] = WithCancel(Context::Background());
  cancel();
  return {ready, [] {}};
}

std::function<void()> Daemon::watching() {
  // Before run sets requests_ there is nothing to count, so the uncounter does nothing.
  if (!requests_) return [] {};
  return requests_->watching();
}

std::string Daemon::decide(std::string_view text) {
  if (!requests_) {
    return "{\"error\":{\"code\":\"cloud_unavailable\",\"message\":\"the daemon has not started\"}}\n";
  }
  return requests_->decide(text);
}

// This daemon never refuses a lease because of its workspace folders.
std::optional<Refusal> Daemon::Folders(const Lease&) {
  return std::nullopt;
}

bool Daemon::Move(const std::string& key) {
  return daemon::Move(top_.dir, key);
}

bool Daemon::Update() {
  return daemon::Update(top_.dir);
}

// ---- core ----

void Daemon::readCore(const Context& ctx) {
  // Each round reads the capabilities; a success waits coreGood (10 min by default), a failure
  // coreBad (60 s).
  bool first = true;
  for (;;) {
    auto r = core_.capabilities(ctx);
    Duration next = times_.coreGood;
    // Checked after the call, so a cancel during the read returns without updating the authority.
    if (ctx.done()) return;
    if (r.err) {
      logLine("native: Core's capabilities: " + r.err->message());
      // A protocol mismatch marks all three policies "core_protocol"; other errors leave the
      // authority's last view as it is.
      if (is(*r.err, kCoreProtocol)) {
        authority_->Core(r.caps.Version, {{"read_only", "core_protocol"},
                                          {"workspace", "core_protocol"},
                                          {"full_access", "core_protocol"}});
      }
      next = times_.coreBad;
    } else {
      authority_->Core(r.caps.Version, r.caps.Policies);
      route(r.caps);
    }
    // The first round notifies even when it failed, so GitHubRouting's waiters never block past
    // it.
    if (first) {
      coreRead_.notify_all();
      first = false;
    }
    if (ctx.wait_for(next)) return;
  }
}

// The broker is made the first time the core asks for GitHub and kept for the daemon's life; later replies
// change only the restricted client. A broker that cannot be made is logged and tried again at the next read.
void Daemon::route(const coreCapabilities& caps) {
  std::lock_guard lk(githubMu_);
  // Once routing exists, only the client changes; the broker and the resolved executable path are
  // kept.
  if (github_) {
    github_ = std::make_shared<const githubRouting>(
        githubRouting{github_->broker, github_->client, caps.GitHubClient});
    return;
  }
  if (caps.GitHub != "include") return;
  auto made = [&]() -> Result<void> {
    auto exe = platform::ExecutablePath();
    if (!exe) return fail(exe.error());
    char resolved[PATH_MAX];
    // The broker's routing carries the resolved path of this executable.
    if (!::realpath(exe->c_str(), resolved)) return fail(Error::Sys("realpath " + *exe, errno));
    auto b =
        NewBroker(id_.Origin, id_.DeviceID, id_.Key, cloud_, top_.path(kProofsDir), top_.path(kRoutingDir));
    if (!b) return fail(b.error());
    // broker_ and github_ are set only after every step succeeded; a failure leaves github_ null,
    // so the next capability read tries again.
    broker_ = *b;
    github_ = std::make_shared<const githubRouting>(githubRouting{broker_, resolved, caps.GitHubClient});
    return {};
  }();
  if (!made) logLine("native: GitHub broker: " + made.error().message());
}

std::shared_ptr<const githubRouting> Daemon::GitHubRouting() {
  // Blocks until readCore's first round notifies; it uses a background context, so it does not end
  // on its own.
  coreRead_.wait(Context::Background(), 0);
  std::lock_guard lk(githubMu_);
  return github_;
}

// ---- start-up ----

void Daemon::report(const std::string& step, const Error& err) {
  // The authority gets the reason on every call; the log line is written only when it differs from
  // the last one, so retries every joinRetry with the same error log it once.
  authority_->Joining(joinReason(err));
  std::string line = "native: " + step + ": " + err.message();
  std::lock_guard lk(reportMu_);
  if (line == lastReport_) return;
  lastReport_ = line;
  logLine(line);
}

Result<void> Daemon::run(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  struct Cancel {
    Canceler c;
    ~Cancel() { c(); }
  } cancelAtEnd{cancel};
  // On every way out, after the node and the listener are closed: end the tasks and join them.
  struct Join {
    Daemon& d;
    Canceler c;
    ~Join() {
      c();
      d.tasks_.join();
      if (d.enforcer_) d.enforcer_->stop();
    }
  } joinAtEnd{*this, cancel};

  // The enrollment and host key are read first, so a failure here returns before any socket or
  // task exists.
  auto e = readEnrollment(device_.dir, id_.DeviceID, id_.Origin);
  if (!e) return fail(e.error());
  auto hk = device_.hostKey(e->Host);
  if (!hk) return fail(hk.error());

  log_ = Log::OpenLog(device_.dir + "/log", id_.DeviceID, id_.Key);
  auto netlog = std::make_shared<netLog>(home_);

  auto client = CloudTransport();
  if (!client) return fail(client.error());
  // cloud_ is set before the holds, requests and tasks that capture it.
  cloud_ = *client;
  Authority::Options opts;
  opts.times = times_.session;
  opts.rulesReadable = [](std::string_view raw) -> Result<void> {
    // Empty rules are accepted; any other text must decode and be readable.
    if (raw.empty()) return {};
    auto r = DecodeRules(raw);
    if (!r) return fail(r.error());
    if (!readable(r->get())) return fail(Error("the target's rules are not readable"));
    return {};
  };
  authority_ =
      std::make_unique<Authority>(DeviceKey{id_.Origin, id_.DeviceID, id_.Key}, *this, *log_, *client, opts);
  const DeviceKey dk{id_.Origin, id_.DeviceID, id_.Key};
  holds_ = std::make_shared<Holds>(
      [client = cloud_, dk](const std::string& target, bool open) -> Result<bool> {
        json::Writer w;
        // The body is {"v":1,"target":...,"open":...}; the reply must be an object with a boolean
        // "held", or the call fails.
        w.begin_object().member("v", int64_t(1)).member("target", target).member("open", open).end_object();
        // Only the signed request's own time limit bounds the call.
        auto reply =
            signedPost(Context::Background(), *client, dk, "code/github/session", w.finish().value_or("{}"));
        if (!reply) return fail(reply.error());
        auto v = json::Parse(*reply);
        if (!v || !v->is_object() || !(*v)["held"].is_bool())
          return fail(Error("native: Cloud's hold answer"));
        return (*v)["held"].boolean();
      },
      times_.holds);
  requests_ = std::make_unique<GitHubRequests>(
      GitHubRequests::Deps{.person = [this] { return authority_->Person(); },
                           .publish = [this](std::string v) { authority_->GitHub(json::Raw{std::move(v)}); },
                           .post =
                               [client = cloud_, dk](std::string_view path, std::string body) {
                                 return signedPost(Context::Background(), *client, dk, path, body);
                               },
                           .unixNow =
                               [] {
                                 // Whole seconds since the epoch from the wall clock.
                                 return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                                    WallClock::now().time_since_epoch())
                                                    .count());
                               }},
      times_.requests);
  enforcer_ = std::make_unique<Enforcer>(
      mu_, *authority_, [this] { return id_.Admission(); }, log_.get(), times_.admission);
  ApplyHooks hooks;
  Log* log = log_.get();
  hooks.closeVisits = [log](const Lease& lease) {
    // Gives the access log a test of each visit's binding against the new lease.
    log->Close("access", [&lease](const VisitBinding& vb) { return permits(lease, bindingOfVisit(vb)); });
  };
  // Lease application reroutes the broker's sessions after it has released the daemon's lock.
  hooks.reroute = [this] {
    std::shared_ptr<Broker> b;
    {
      std::lock_guard lk(githubMu_);
      b = broker_;
    }
    if (b) b->Reroute();
  };
  hooks.revalidate = [this] {
    // node_ is null until the join succeeds, so a revalidation before then does nothing.
    if (auto n = std::atomic_load(&node_)) n->Revalidate();
  };
  sshConfig_ = std::make_unique<SshConfig>(home_, top_.dir, [this]() -> std::optional<Lease> {
    auto l = enforcer_->applied();
    // The ssh configuration sees no lease until the enforcer has applied one.
    if (!l) return std::nullopt;
    return *l;
  });
  hooks.writeConfig = [this] { sshConfig_->writeConfig(); };
  enforcer_->setDevice(device_.dir, hooks, ctx);
  // setDevice must come before loadLifetimes; a load failure ends run.
  if (auto l = enforcer_->loadLifetimes(); !l) return fail(l.error());

  auto sock = listenProxy();
  if (!sock) return fail(sock.error());
  // shared_from_this needs the Daemon to be owned by a shared_ptr, as Run makes it; each task
  // keeps it alive through self.
  auto self = shared_from_this();
  std::string sockPath = top_.path(kSocketFile);
  auto listener = std::make_shared<Fd>(std::move(*sock));
  struct Unlisten {
    std::shared_ptr<Fd> fd;
    std::string path;
    ~Unlisten() {
      ::shutdown(fd->get(), SHUT_RDWR);
      ::unlink(path.c_str());
    }
  } unlisten{listener, sockPath};
  tasks_.start([self, ctx = ctx, listener] { self->serveProxy(ctx, listener->get()); });

  const char* lp = std::getenv("VEL_LOCAL_PORT");
  // A set, non-empty VEL_LOCAL_PORT replaces the default port.
  std::string localPort = lp && *lp ? lp : std::string(kDefaultLocalPort);
  std::shared_ptr<Local> local = NewLocal(*this, id_.DeviceID, localPort);
  tasks_.start([self, local, ctx = ctx, localPort] { local->Serve(ctx, localPort); });

  tasks_.start([self, ctx = ctx] { self->enforcer_->watch(ctx); });
  tasks_.start([self, ctx = ctx] { self->authority_->Run(ctx); });
  tasks_.start([self, ctx = ctx] { self->holds_->Run(ctx); });
  tasks_.start([self, ctx = ctx] { self->readCore(ctx); });
  tasks_.start([self, ctx = ctx] {
    discover(ctx, [self](std::vector<Service> s) {
      // Each new service list replaces services_ whole and atomically, then goes to the authority.
      std::atomic_store(&self->services_, std::shared_ptr<const std::vector<Service>>(
                                              std::make_shared<const std::vector<Service>>(s)));
      self->authority_->Services(s);
    });
  });
  tasks_.start([self, ctx = ctx] {
    AutoUpdate(
        ctx, self->top_.dir, self->authority_->Refused(), [self] { return self->connected(); },
        [] { updateHooks().update(); }, AutoUpdateTimes{randomFirstDelay()});
  });

  Joiner joiner(Joiner::Deps{
      .cloud = *client,
      .device = DeviceKey{id_.Origin, id_.DeviceID, id_.Key},
      .deviceDir = device_.dir,
      .admission = [this](const Context&) { return id_.Admission(); },
      .allow = [self](const tailnet::Peer& p) { return self->enforcer_->allows(p.NodeKey); },
      .netlog = netlog.get(),
      .hostKeyLine = crypto::SshPublicKeyLine(hk->PublicKey()),
      .osUser = user_,
      .times = times_.join,
  });
  std::shared_ptr<connector::Node> node;
  // A success stops the loop; a cancel returns no error; kRecoveryRequired returns the error;
  // anything else is reported and retried after joinRetry.
  for (;;) {
    auto n = joiner.join(ctx, *e);
    if (n) {
      node = std::shared_ptr<connector::Node>(std::move(*n));
      break;
    }
    if (ctx.done()) return {};
    if (is(n.error(), kRecoveryRequired)) return fail(n.error());
    report("joining the private network", n.error());
    if (ctx.wait_for(times_.joinRetry)) return {};
  }
  // Published atomically so the revalidate hook and other threads see the joined node.
  std::atomic_store(&node_, node);
  struct CloseNode {
    std::shared_ptr<connector::Node> n;
    ~CloseNode() { (void)n->Close(); }
  } closeNode{node};
  // An empty reason clears the joining state reported while retrying.
  authority_->Joining("");

  // Backoff doubles and is capped: with the defaults it waits 5, 10, 20, 40, 80, 160, then 300 s
  // each time.
  Duration wait = times_.registerFirst;
  while (!e->Host) {
    auto r = joiner.registerHost(ctx, *e);
    if (ctx.done()) return {};
    if (r) break;
    if (is(r.error(), kRecoveryRequired)) return fail(r.error());
    report("registering the SSH host", r.error());
    if (ctx.wait_for(wait)) return {};
    wait = std::min<Duration>(wait * 2, times_.registerMax);
  }

  // SSH is served on port 22 of the private-network node.
  auto ssh = node->Listen(22);
  if (!ssh) return fail(ssh.error());
  std::shared_ptr<connector::Listener> sshl(std::move(*ssh));
  SSHDeps sshDeps;
  sshDeps.mu = &mu_;
  sshDeps.enforcer = enforcer_.get();
  sshDeps.log = log_.get();
  sshDeps.admission = [self] { return self->id_.Admission(); };
  sshDeps.hostKey = *hk;
  sshDeps.user = user_;
  sshDeps.core = &core_;
  sshDeps.services = [self] { return self->Services(); };
  sshDeps.github = [self] { return self->GitHubRouting(); };
  sshDeps.times = times_.ssh;
  auto sshd = std::make_shared<SSHServer>(std::move(sshDeps));
  tasks_.start([sshd, sshl, ctx = ctx] { sshd->serve(ctx, *sshl); });
  authority_->Listening();

  // After the context ends, the SSH listener is closed here; the guards then close the node and
  // the control socket and join the tasks.
  ctx.wait();
  (void)sshl->Close();
  return {};
}

Result<void> Run(const Context& ctx, const std::string& corePython, const std::vector<std::string>& coreArgs,
                 const std::string& home, const DaemonTimes& times) {
  // HOME must be non-empty and start with '/'.
  if (home.empty() || home[0] != '/') return fail("native: the daemon needs its user's absolute HOME");

  auto st = openState(ctx, stateDirIn(home));
  if (!st) {
    // A cancel while the lock is being tried ends Run with no error.
    if (ctx.done()) return {};  // a signal during the lock attempts
    if (!is(st.error(), kRecoveryRequired)) return fail(st.error());
    // Local state needs a person's attention: stay up (and keep the lock if it was taken) until a signal.
    logLine(st.error().message());
    ctx.wait();
    return {};
  }

  std::optional<Identity> id;
  bool told = false;
  // Retries every identityRetry and logs only the first failure, adding "; waiting".
  for (;;) {
    auto r = ReadIdentity(connectorDirIn(home));
    if (r) {
      id.emplace(std::move(*r));
      break;
    }
    if (!told) {
      logLine(r.error().message() + "; waiting");
      told = true;
    }
    if (ctx.wait_for(times.identityRetry)) return {};
  }

  auto withCancel = WithCancel(ctx);
  Context rctx = withCancel.first;
  Canceler cancel = withCancel.second;
  TaskGroup watcher;  // the identity watcher, joined after the cancel below on every way out
  // Declared after watcher, so this cancel runs before the watcher group is torn down on every way
  // out.
  struct Cancel {
    Canceler c;
    ~Cancel() { c(); }
  } cancelFirst{cancel};
  // Checks the identity every identityWatch (1 s by default) and ends rctx with a kMoved cause
  // when it changed.
  watcher.start([rctx = rctx, cancel = cancel, id = *id, period = times.identityWatch] {
    for (;;) {
      if (id.changed()) {
        cancel(Error::Of(kMoved));
        return;
      }
      if (rctx.wait_for(period)) return;
    }
  });

  Result<void> r = [&]() -> Result<void> {
    // Root is refused before any limit is raised or the user is looked up.
    if (::getuid() == 0) return fail("native: VEL SSH runs only as a non-root user");
    raiseOpenFileLimit();
    auto user = currentUser();
    if (!user) return fail(user.error());
    auto dev = st->device(id->DeviceID, id->stored);
    if (!dev) return fail(dev.error());
    auto d = std::make_shared<Daemon>(*id, State{st->dir, Fd()}, std::move(*dev),
                                      Core(corePython, coreArgs, home, times.core), home, *user, times);
    return d->run(rctx);
  }();
  // Recovery-required state is logged, and the daemon idles until rctx ends from a signal or a
  // move.
  if (!r && is(r.error(), kRecoveryRequired)) {
    logLine(r.error().message());
    rctx.wait();
  }
  // A move takes precedence over run's own result and is returned as an error.
  if (auto cause = rctx.cause(); cause && is(*cause, kMoved)) {
    cancel();
    return fail(*cause);
  }
  cancel();
  // An idle that ended after a recovery-required error returns no error.
  if (!r && is(r.error(), kRecoveryRequired)) return {};
  return r;
}

}  // namespace vel::daemon
