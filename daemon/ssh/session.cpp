// Session channels: the requests of one session (environment, terminal, window size, signals), the rule check
// and the launch through the core, and the relay of the running process's streams until it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "daemon/actlog/log.h"
#include "daemon/core.h"
#include "daemon/ssh/conn.h"
#include "daemon/ssh/signals.h"
#include "daemon/tty.h"
#include "lib/base/text.h"
#include "platform/pidfd.h"

namespace vel::daemon {

namespace {

constexpr size_t kMaxEnv = 32;         // names a session may set
constexpr size_t kMaxCommand = 65536;  // bytes of an exec command line
constexpr int kBulkPipe = 1 << 20;     // bytes a session's standard input and output pipes may hold
constexpr size_t kHoldRead = 65537;    // bytes the hold reads: one more than a script may have
constexpr size_t kMaxScript = 65536;   // bytes of a held script

bool upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool alnum(char c) {
  return upper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^(LANG|LC_[A-Z]{1,32})$
bool envName(std::string_view n) {
  if (n == "LANG") return true;
  if (n.size() < 4 || n.size() > 35 || n.substr(0, 3) != "LC_") return false;
  for (char c : n.substr(3)) {
    if (!upper(c)) return false;
  }
  return true;
}

// ^[A-Za-z0-9._@-]{0,128}$
bool envValue(std::string_view v) {
  if (v.size() > 128) return false;
  for (char c : v) {
    if (!alnum(c) && c != '.' && c != '_' && c != '@' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9._+-]{1,64}$
bool termType(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

// Waits until fd is ready for `events` or ctx ends; false when ctx ended or poll failed.
bool ready(const Context& ctx, int fd, short events) {
  for (;;) {
    auto r = ctx.poll(fd, events);
    if (!r) return false;
    if (*r != 0) return true;
  }
}

// All of data to a non-blocking descriptor, waiting for room while ctx lasts.
bool writeFd(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k > 0) {
      data.remove_prefix(static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN && ready(ctx, fd, POLLOUT)) continue;
    return false;
  }
  return true;
}

// Up to n bytes from a non-blocking descriptor, waiting while ctx lasts: 0 at the end, -1 on an error (EIO of
// a terminal nobody holds any more among them) or when ctx ended.
ssize_t readFd(const Context& ctx, int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return k;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && ready(ctx, fd, POLLIN)) continue;
    return -1;
  }
}

// Where a session's standard input comes from: the channel, or after a hold the bytes read so far followed by
// the rest of the hold pipe.
struct input {
  std::shared_ptr<ssh::Channel> ch;
  std::string bytes;
  size_t off = 0;
  std::shared_ptr<Fd> held;

  // Up to n bytes; 0 at the end of input (or when ctx ended).
  Result<size_t> read(const Context& ctx, char* buf, size_t n) {
    if (!held) return ch->read(ctx, buf, n);
    if (off < bytes.size()) {
      size_t k = std::min(n, bytes.size() - off);
      std::memcpy(buf, bytes.data() + off, k);
      off += k;
      return k;
    }
    ssize_t k = readFd(ctx, held->get(), buf, n);
    if (k < 0) return fail(Error("read: input ended"));
    return static_cast<size_t>(k);
  }
};

// Copies the session's input into `to` until either ends.
void copyInput(const Context& ctx, input& in, int to) {
  // Large reads: the channel hands over everything it holds at once, so that bulk input costs few writes.
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    auto n = in.read(ctx, buf.get(), kChunk);
    if (!n || *n == 0) return;
    if (!writeFd(ctx, to, std::string_view(buf.get(), *n))) return;
  }
}

}  // namespace

// One accepted session channel.
class sshSession : public std::enable_shared_from_this<sshSession> {
 public:
  sshSession(std::shared_ptr<sshConn> c, std::shared_ptr<ssh::Channel> ch)
      : c_(std::move(c)), ch_(std::move(ch)) {}

  void serve();

 private:
  void request(const ssh::ChannelRequest& req);
  void start(const ssh::ChannelRequest& req, const std::string& kind,
             const std::optional<std::string>& command);
  Result<void> launch(const std::string& kind, const std::optional<std::string>& command);
  struct checked {
    std::optional<std::string> script;
    std::optional<Stop> stop;
  };
  Result<checked> check(const admission& adm, const std::string& kind,
                        const std::optional<std::string>& command);
  std::optional<std::string> hold();
  void run(CoreProcess proc, std::shared_ptr<input> in, std::shared_ptr<Fd> master, Fd stdinW, Fd outR,
           Fd errR);
  bool signal(const std::string& name);
  void reply(const ssh::ChannelRequest& req, bool ok) {
    if (req.want_reply) (void)ch_->reply(ok);
  }
  bool launched() {
    std::lock_guard lk(mu_);
    return launched_;
  }

  std::string id_ = newID();
  std::shared_ptr<sshConn> c_;
  std::shared_ptr<ssh::Channel> ch_;
  // The request loop's own state (its thread only):
  bool started_ = false;  // a start request was taken (exactly one command per session)
  bool stopped_ = false;  // a rule stop ended a start request
  std::map<std::string, std::string> env_;
  std::optional<std::string> term_;
  std::shared_ptr<Fd> master_;  // shared with the running session's copies; closed by the last holder
  Fd slave_;
  std::string heldBytes_;
  std::shared_ptr<Fd> held_;  // the hold pipe's read end, shared with the running session's input
  bool holdTried_ = false;
  Fd stdinW_, outR_, errR_;  // the daemon's ends of the pipes, until `run` takes them
  std::optional<CoreProcess> proc_;

  // Between the request loop, `run` and `signal`.
  std::mutex mu_;
  bool launched_ = false;
  bool done_ = false;  // the process has been waited for
  Fd pidfd_;           // the launched process, safe to signal whatever happened to its pid

  std::function<void()> endGitHub_;  // ends the session's GitHub routing (request loop's thread only)
  void routeGitHub(const admission& adm, coreRequest& req);
};

void sshConn::session(ssh::NewChannel nc) {
  auto o = open(nc);
  if (!o) return;
  auto ch = nc.accept();
  if (!ch) return;
  auto s = std::make_shared<sshSession>(shared_from_this(), *ch);
  s->serve();
}

void sshSession::serve() {
  for (;;) {
    auto req = ch_->next_request(c_->d->context());
    if (!req) break;
    request(*req);
  }
  ch_->close();
  held_.reset();
  if (endGitHub_) endGitHub_();
  master_.reset();
  if (!launched()) slave_.reset();
}

// The session's GitHub routing at the broker, when the daemon has one and a client for the session's mode:
// the launch hands the core its environment. The broker asks the two checks below for the session's right to
// use GitHub; both take the daemon's lock, which the broker never holds a lock of its own across.
void sshSession::routeGitHub(const admission& adm, coreRequest& req) {
  const SSHDeps& deps = c_->d->deps();
  if (!deps.github) return;
  auto routing = deps.github();
  if (!routing || !routing->broker) return;
  std::string client = adm.pol.Mode == "full_access" ? routing->client : routing->restricted;
  if (client.empty()) return;
  std::weak_ptr<sshConn> weak = c_;
  std::shared_ptr<SSHServer> srv = c_->d;  // its deps live as long as it does
  std::string source = c_->b_.Source;
  GitSession g{.Source = c_->b_.Source,
               .SourceGrantRevision = c_->b_.SourceGrantRevision,
               .TargetGrant = c_->b_.TargetGrant,
               .TargetGrantRevision = c_->b_.TargetGrantRevision,
               .PolicyRevision = c_->b_.PolicyRevision,
               .Mode = adm.pol.Mode,
               .Visit = c_->visit ? c_->visit->ID() : "",
               .Client = client,
               .Live = [weak, srv]() -> Result<void> {
                 const SSHDeps* d = &srv->deps();
                 auto c = weak.lock();
                 if (!c) return fail(Error("this connection has ended").with_reason("changed"));
                 {
                   std::lock_guard lk(*d->mu);
                   if (auto ok = d->enforcer->admissible(c); !ok) return ok;
                 }
                 if (d->admission && !d->admission()) return fail(disconnected("the target"));
                 return {};
               },
               .GitHub =
                   [srv, source] {
                     auto lease = srv->deps().enforcer->applied();  // read under the daemon's lock
                     if (!lease) return false;
                     for (const auto& s : lease->Sources) {
                       if (s.DeviceID == source &&
                           std::find(s.Allow.begin(), s.Allow.end(), "github") != s.Allow.end()) {
                         return true;
                       }
                     }
                     return false;
                   },
               .Done = c_->done};
  auto [capability, end] = routing->broker->Open(std::move(g));
  if (endGitHub_) endGitHub_();
  endGitHub_ = end;
  req.GitHub = coreGitHub{routing->broker->Environment(capability), routing->client};
}

void sshSession::request(const ssh::ChannelRequest& req) {
  const std::string& type = req.type;
  if (type == "env") {
    auto e = ssh::EnvRequest::Parse(req.data);
    bool ok = !launched() && e && envName(e->name) && envValue(e->value) &&
              (env_.count(e->name) || env_.size() < kMaxEnv);
    if (ok) env_[e->name] = e->value;
    return reply(req, ok);
  }
  if (type == "pty-req") {
    auto p = ssh::PtyRequest::Parse(req.data);
    if (!p || launched() || term_) return reply(req, false);
    std::string term = p->term.empty() ? "dumb" : p->term;
    if (!termType(term)) return reply(req, false);
    auto t = openTerminal(p->modes);
    if (!t) return reply(req, false);
    master_ = std::make_shared<Fd>(std::move(t->master));
    slave_ = std::move(t->slave);
    term_ = term;
    (void)setSize(master_->get(), p->cols, p->rows);
    return reply(req, true);
  }
  if (type == "window-change") {
    auto w = ssh::WindowChange::Parse(req.data);
    bool ok = master_ && w && setSize(master_->get(), w->cols, w->rows);
    return reply(req, ok);
  }
  if (type == "signal") {
    auto name = ssh::ParseStringRequest(req.data);
    return reply(req, name && signal(*name));
  }
  if (type == "exec") {
    auto command = ssh::ParseStringRequest(req.data);
    if (!command || command->empty() || command->size() > kMaxCommand) return reply(req, false);
    return start(req, "exec", *command);
  }
  if (type == "shell") return start(req, "shell", std::nullopt);
  if (type == "subsystem") {
    auto name = ssh::ParseStringRequest(req.data);
    if (name && *name == "sftp") return start(req, "sftp", std::nullopt);
    (void)ch_->write_stderr(Context::Background(), "vel: subsystem " + Quote(name ? *name : std::string()) +
                                                       " is not supported\r\n");
    return reply(req, false);
  }
  reply(req, false);
}

bool sshSession::signal(const std::string& name) {
  auto sig = requestSignal(name);
  if (!sig) return false;
  std::lock_guard lk(mu_);
  if (!launched_ || done_ || !pidfd_) return false;
  return bool(platform::SignalPidFD(pidfd_.get(), *sig));
}

void sshSession::start(const ssh::ChannelRequest& req, const std::string& kind,
                       const std::optional<std::string>& command) {
  if (started_ || stopped_) return reply(req, false);
  started_ = true;
  reply(req, true);
  auto r = launch(kind, command);
  auto bg = Context::Background();
  if (!r) {
    if (const Stop* stop = r.error().payload<Stop>()) {
      (void)ch_->write_stderr(bg, stop->Message);
      stopped_ = true;
      (void)ch_->request(bg, "exit-status", false, ssh::ExitStatus{126}.Encode());
    } else {
      (void)ch_->write_stderr(bg, "vel: " + r.error().message() + "\r\n");
      (void)ch_->request(bg, "exit-status", false, ssh::ExitStatus{255}.Encode());
    }
    ch_->close();
    return;
  }
  auto in = std::make_shared<input>();
  in->ch = ch_;
  in->bytes = heldBytes_;
  in->held = held_;
  struct streams {
    CoreProcess proc;
    Fd stdinW, outR, errR;
  };
  auto st = std::make_shared<streams>(
      streams{std::move(*proc_), std::move(stdinW_), std::move(outR_), std::move(errR_)});
  proc_.reset();
  c_->d->tasks().start([self = shared_from_this(), st, in, m = master_] {
    self->run(std::move(st->proc), in, m, std::move(st->stdinW), std::move(st->outR), std::move(st->errR));
  });
}

Result<void> sshSession::launch(const std::string& kind, const std::optional<std::string>& command) {
  auto& visit = c_->visit;
  const SSHDeps& deps = c_->d->deps();
  auto bg = Context::Background();

  auto adm = c_->admitChannel();
  if (!adm) {
    Refuse(visit, "channel", std::string(adm.error().reason()), adm.error().message());
    return fail(adm.error());
  }
  std::string notice;
  if (adm->lease->Target) notice = adm->lease->Target->notice().value_or("");
  if (std::string text = Notice(visit, kind, notice); !text.empty()) (void)ch_->write_stderr(bg, text);

  auto checkedR = check(*adm, kind, command);
  Record rec;
  rec.Type = "start";
  rec.Session = id_;
  rec.Kind = kind;
  if (!notice.empty()) {
    rec.Command = command.value_or("");
    if (checkedR && checkedR->script) rec.Script = *checkedR->script;
  }
  if (checkedR && checkedR->stop) {
    const Stop& stop = *checkedR->stop;
    rec.Type = "block";
    rec.Rule = stop.Lock ? "lock" : stop.Rule;
    (void)Write(visit, rec);
    Error e = stop.error();
    e.with_payload(stop);
    return fail(e);
  }
  if (!checkedR) {
    Refuse(visit, "channel", std::string(checkedR.error().reason()), checkedR.error().message());
    return fail(checkedR.error());
  }
  if (term_) rec.Terminal = 1;
  if (auto w = Write(visit, rec); !w) return fail(Error::Wrap("can't record this command: ", w.error()));

  // From here on every failure writes the end record, once.
  auto failed = [&](const Error& err) -> Result<void> {
    Record end;
    end.Type = "end";
    end.Session = id_;
    end.Error = "launch";
    if (const coreDenied* d = err.payload<coreDenied>()) {
      end.Error = d->Effect == "known_no_effect" ? "core" : "";
    }
    if (!end.Error.empty()) (void)Write(visit, end);
    return fail(err);
  };

  auto life = deps.enforcer->lifetimeFor(c_);
  if (!life) return failed(life.error());

  coreRequest req;
  req.Connection = c_->address;
  req.User = deps.user;
  req.Lifetime = life->ID;
  req.Policy = adm->pol.Mode;
  req.Folders = adm->pol.Folders;
  req.Home = adm->source.Home;
  req.Kind = kind;
  if (kind == "exec") req.Command = command;
  req.Terminal = term_;
  req.Environment = env_;
  if (kind != "sftp") routeGitHub(*adm, req);

  int in = -1, out = -1, errfd = -1;
  Fd farIn, farOut, farErr;
  if (term_) {
    in = out = errfd = slave_.get();
  } else {
    int p[3][2];
    int made = 0;
    for (; made < 3; ++made) {
      if (::pipe2(p[made], O_CLOEXEC) != 0) break;
    }
    if (made < 3) {
      int e = errno;
      for (int i = 0; i < made; ++i) {
        ::close(p[i][0]);
        ::close(p[i][1]);
      }
      return failed(Error::Sys("pipe", e));
    }
    farIn.reset(p[0][0]);
    stdinW_.reset(p[0][1]);
    outR_.reset(p[1][0]);
    farOut.reset(p[1][1]);
    errR_.reset(p[2][0]);
    farErr.reset(p[2][1]);
    in = farIn.get();
    out = farOut.get();
    errfd = farErr.get();
    for (int near : {stdinW_.get(), outR_.get(), errR_.get()}) SetNonBlocking(near);
    // Larger pipes for the bulk streams: a transfer then wakes the process and the copies far less often.
    // The system's limits apply; the default size works too.
    for (int bulk : {stdinW_.get(), outR_.get()}) (void)::fcntl(bulk, F_SETPIPE_SZ, kBulkPipe);
  }
  auto proc = deps.core->session(req, in, out, errfd);
  slave_.reset();
  farIn.reset();
  farOut.reset();
  farErr.reset();
  if (!proc) {
    if (const coreDenied* d = proc.error().payload<coreDenied>()) {
      if (d->Code == "lifetime_terminated" || d->Code == "lifetime_changed") deps.enforcer->retire(*life);
    }
    master_.reset();
    stdinW_.reset();
    outR_.reset();
    errR_.reset();
    return failed(proc.error());
  }
  auto pidfd = platform::OpenPidFD(proc->pid());
  proc_ = std::move(*proc);
  std::lock_guard lk(mu_);
  launched_ = true;
  if (pidfd) pidfd_ = std::move(*pidfd);
  return {};
}

Result<sshSession::checked> sshSession::check(const admission& adm, const std::string& kind,
                                              const std::optional<std::string>& command) {
  checked out;
  if (adm.source.Limit == "models") {
    out.stop = Stop{"access", false, "vel: only AI models on this machine\r\n"};
    return out;
  }
  auto rules = sshConn::rulesOf(adm);
  if (!rules) return fail(rules.error());
  const Rules* r = rules->get();
  const std::string& home = c_->d->deps().core->Home;
  out.stop = Check(r, kind, command.value_or(""), home);
  if (!out.stop && term_) out.stop = Check(r, "shell", "", home);
  if (!out.stop && r) {
    bool script = (kind == "shell" && !term_) || (kind == "exec" && SendsScript(command.value_or("")));
    if (script) {
      out.script = hold();
      out.stop = out.script ? Check(r, "exec", *out.script, home) : Check(r, "shell", "", home);
    }
  }
  return out;
}

std::optional<std::string> sshSession::hold() {
  if (holdTried_) return std::nullopt;
  holdTried_ = true;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  held_ = std::make_shared<Fd>(p[0]);
  auto w = std::make_shared<Fd>(p[1]);
  const Context& ctx = c_->d->context();
  c_->d->tasks().start([ch = ch_, w, ctx] {
    char buf[32768];
    for (;;) {
      auto n = ch->read(ctx, buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!writeFd(ctx, w->get(), std::string_view(buf, *n))) break;
    }
    w->reset();
  });
  TimePoint deadline = Clock::now() + c_->d->deps().times.hold;
  std::string got;
  bool ended = false;
  char buf[16384];
  while (got.size() < kHoldRead) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pf{held_->get(), POLLIN, 0};
    int n = ::poll(&pf, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t k = ::read(held_->get(), buf, std::min(sizeof buf, kHoldRead - got.size()));
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k < 0) break;
    if (k == 0) {
      ended = true;
      break;
    }
    got.append(buf, static_cast<size_t>(k));
  }
  heldBytes_ = got;
  if (ended && got.size() <= kMaxScript) return got;
  return std::nullopt;
}

void sshSession::run(CoreProcess proc, std::shared_ptr<input> in, std::shared_ptr<Fd> master, Fd stdinW,
                     Fd outR, Fd errR) {
  const SSHDeps& deps = c_->d->deps();
  const Context& ctx = c_->d->context();
  auto [copies, stopCopies] = WithCancel(ctx);
  std::vector<std::thread> outputs;
  std::mutex outMu;
  std::condition_variable outCv;
  bool outputEnded = false;

  if (master) {
    SetNonBlocking(master->get());
    c_->d->tasks().start([in, master, copies = copies] { copyInput(copies, *in, master->get()); });
    outputs.emplace_back([&, master, copies = copies] {
      char buf[32768];
      for (;;) {
        ssize_t k = readFd(copies, master->get(), buf, sizeof buf);
        if (k <= 0) break;  // EIO: no process holds the terminal any more
        if (!ch_->write(copies, std::string_view(buf, static_cast<size_t>(k)))) break;
      }
      std::lock_guard lk(outMu);
      outputEnded = true;
      outCv.notify_all();
    });
  } else {
    auto w = std::make_shared<Fd>(std::move(stdinW));
    c_->d->tasks().start([in, w, copies = copies] {
      copyInput(copies, *in, w->get());
      w->reset();
    });
    for (bool ext : {false, true}) {
      outputs.emplace_back([this, ext, copies = copies, r = std::move(ext ? errR : outR)]() mutable {
        constexpr size_t kChunk = 128 * 1024;  // bulk output goes out in few reads; the channel packs it
        std::unique_ptr<char[]> buf(new char[kChunk]);
        for (;;) {
          ssize_t k = readFd(copies, r.get(), buf.get(), kChunk);
          if (k <= 0) return;
          std::string_view d(buf.get(), static_cast<size_t>(k));
          if (!(ext ? ch_->write_stderr(copies, d) : ch_->write(copies, d))) return;
        }
      });
    }
  }

  // The process is waited for through its descriptor, so the daemon's end does not wait for it: it runs on.
  bool ended = !pidfd_ || ready(ctx, pidfd_.get(), POLLIN);
  int status = ended ? proc.wait() : 0;
  {
    std::lock_guard lk(mu_);
    done_ = ended;
  }
  if (master && ended) {
    std::unique_lock lk(outMu);
    outCv.wait_for(lk, deps.times.drain, [&] { return outputEnded; });
    lk.unlock();
    stopCopies();
  }
  if (!ended) stopCopies();
  for (auto& t : outputs) t.join();
  master.reset();  // the input copy and the session may still hold it; the last one closes it
  if (!ended) return;

  auto bg = Context::Background();
  (void)ch_->close_write();
  ProcessEnd end = processEnd(status);
  Record rec;
  rec.Type = "end";
  rec.Session = id_;
  if (end.signal) {
    (void)ch_->request(bg, "exit-signal", false,
                       ssh::ExitSignal{*end.signal, end.coreDumped, "", ""}.Encode());
    rec.Signal = *end.signal;
  } else {
    (void)ch_->request(bg, "exit-status", false, ssh::ExitStatus{static_cast<uint32_t>(end.exit)}.Encode());
    rec.Exit = end.exit;
  }
  (void)Write(c_->visit, rec);
  ch_->close();
  stopCopies();
}

}  // namespace vel::daemon
