// daemon.sock's requests (`Control`), and the daemon's dial path to peer machines that the socket's `dial`
// shares with the local web gateway.
#include "daemon/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/daemonlog.h"
#include "daemon/ssh/splice.h"
#include "lib/crypto/crypto.h"
#include "platform/peercred.h"

namespace vel::daemon {

namespace {

// Waits until fd is ready for `events`, the deadline passes or ctx ends. False unless ready.
bool ready(const Context& ctx, int fd, short events, std::optional<TimePoint> deadline) {
  // The time left is recomputed on each pass, so a wake with nothing ready waits only for the
  // rest; with no deadline it waits until fd is ready or ctx ends, and a failed poll counts as not
  // ready.
  for (;;) {
    std::optional<Duration> left;
    if (deadline) {
      left = *deadline - Clock::now();
      if (*left <= Duration::zero()) return false;
    }
    auto r = ctx.poll(fd, events, left);
    if (!r) return false;
    if (*r != 0) return true;
    if (deadline && Clock::now() >= *deadline) return false;
  }
}

bool writeAll(const Context& ctx, int fd, std::string_view data, std::optional<TimePoint> deadline) {
  while (!data.empty()) {
    if (!ready(ctx, fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; EAGAIN or EINTR go back
    // to the wait, and a zero-byte send counts as failure.
    ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) return false;
    data.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// Reads what is there (at most n bytes); 0 at the end of input, -1 on failure or deadline.
ssize_t readSome(const Context& ctx, int fd, char* buf, size_t n, std::optional<TimePoint> deadline) {
  for (;;) {
    if (!ready(ctx, fd, POLLIN, deadline)) return -1;
    // recv does not block because readiness was just checked; EAGAIN or EINTR go back to waiting.
    ssize_t k = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return k;
  }
}

// A dialled stream as the admission watch cuts it.
class streamCloser : public Closable {
 public:
  // It shares the connection, so the enforcer can cut a dialled stream by closing it.
  explicit streamCloser(std::shared_ptr<connector::Conn> c) : c_(std::move(c)) {}
  void Close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<connector::Conn> c_;
};

// A dialled stream used directly, with no socket between the relay and the network's connection. close()
// closes the connection, which ends blocked reads and writes; the connection stays valid until destroyed.
class connByteStream final : public ByteStream {
 public:
  // Each call is forwarded to the shared connection; closeWrite reports success as a bool.
  explicit connByteStream(std::shared_ptr<connector::Conn> c) : c_(std::move(c)) {}
  Result<size_t> read(char* buf, size_t n) override { return c_->Read(buf, n); }
  Result<void> write(std::string_view data) override { return c_->Write(data); }
  bool closeWrite() override { return bool(c_->CloseWrite()); }
  void close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<connector::Conn> c_;
};

}  // namespace

// A stream dialled for the gateway: registered in the daemon's streams until closed.
class heldStream : public Stream, public Closable {
 public:
  // The weak pointer lets a stream outlive the daemon without keeping it alive.
  heldStream(std::shared_ptr<connector::Conn> c, std::weak_ptr<Daemon> d)
      : c_(std::move(c)), d_(std::move(d)) {}
  int fd() const override { return c_->fd(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  // Used directly: no socket pair and relay between the gateway's SSH connection and the network's.
  Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  Result<void> Write(std::string_view data) override { return c_->Write(data); }
  Result<size_t> WriteNow(std::string_view data) override { return c_->WriteNow(data); }
  bool Pending() const override { return c_->Pending(); }
  void Shutdown() override { (void)c_->Close(); }
  void Close() override {
    // removeStream runs only on the first Close, while self_ is still set; a later call only
    // closes the connection again.
    if (auto d = d_.lock(); d && self_) d->enforcer().removeStream(self_);
    self_.reset();
    (void)c_->Close();
  }
  std::shared_ptr<Closable> self_;

 private:
  std::shared_ptr<connector::Conn> c_;
  std::weak_ptr<Daemon> d_;
};

Result<Fd> Daemon::listenProxy() {
  // The socket file's path comes from the daemon's top directory.
  return Control::Listen(top_.path(kSocketFile));
}

void Daemon::serveProxy(const Context& ctx, int listener) {
  Control(shared_from_this()).Serve(ctx, listener);
}

Result<std::string> Daemon::checkFolders(const Context& ctx, const std::string& body, TimePoint& deadline) {
  // foldersMu_ lets only one folders check run at a time; the deadline is set after the lock is
  // taken and is written back, so the reply written afterwards shares the same turn.
  std::lock_guard lk(foldersMu_);
  deadline = Clock::now() + times_.foldersTurn;
  auto [cctx, cancel] = WithDeadline(ctx, deadline);
  auto reply = core_.Folders(cctx, body);
  cancel();
  return reply;
}

// ---- the control socket ----

Control::Control(std::shared_ptr<Daemon> d)
    : d_(std::move(d)),
      lines_(d_->times().controlConns),
      watches_(d_->times().controlWatches),
      dials_(d_->times().controlDials) {}

// A stale socket left at the path is removed first; any other kind of file there stays, and bind
// then fails.
Result<Fd> Control::Listen(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path of exactly its size is already too
  // long.
  if (path.size() >= sizeof sa.sun_path) return fail("listen unix " + path + ": path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::Sys("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(Error::Sys("listen unix " + path, errno));
  }
  // Permissions 0600 limit the socket to its owner; if they cannot be set, the socket file is
  // removed before failing.
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(Error::Sys("chmod " + path, e));
  }
  return fd;
}

void Control::Serve(const Context& ctx, int listener) {
  TaskGroup conns;  // joined when this returns
  for (;;) {
    auto line = lines_.take(ctx);  // a connection beyond the cap waits in the listen backlog
    if (!line) return;
    auto r = ctx.poll(listener, POLLIN);
    if (!r || ctx.done()) return;
    // accept4 with SOCK_CLOEXEC keeps the connection out of child processes.
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINVAL || errno == EBADF) return;  // the listener was shut down
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Any other accept error, such as running out of descriptors, pauses for acceptPause before
      // trying again; it returns if ctx ends during the pause.
      if (ctx.wait_for(d_->times().acceptPause)) return;
      continue;
    }
    // std::function holds only copyable callables: the place travels in a shared pointer.
    conns.start([this, ctx, c, held = std::make_shared<Places::Place>(std::move(line))] {
      serveConn(ctx, Fd(c), std::move(*held));
    });
  }
}

void Control::serveConn(const Context& parent, Fd conn, Places::Place linePlace) {
  auto [ctx, cancel] = WithCancel(parent);
  // When ctx ends, shutting the socket down wakes any blocked read or write on it.
  auto closer = ctx.on_done([fd = conn.get()] { ::shutdown(fd, SHUT_RDWR); });
  auto peer = platform::PeerCredentials(conn.get());
  // Only a client running as the daemon's own user is served; anyone else is closed without a
  // reply.
  if (!peer || peer->uid != ::getuid()) return;
  TimePoint deadline = Clock::now() + d_->times().request;

  char buf[kRequestLine];
  size_t got = 0;
  size_t nl = std::string::npos;
  while (nl == std::string::npos) {
    if (got == sizeof buf) return;  // no newline within 512 bytes
    ssize_t k = readSome(ctx, conn.get(), buf + got, sizeof buf - got, deadline);
    if (k <= 0) return;
    std::string_view fresh(buf + got, static_cast<size_t>(k));
    // Only the fresh bytes are searched; earlier reads were already checked and held no newline.
    if (size_t i = fresh.find('\n'); i != std::string_view::npos) nl = got + i;
    got += static_cast<size_t>(k);
  }
  std::string line(buf, nl);
  // Bytes read past the newline are kept: folders takes them as the start of its body, and the
  // other commands drop them.
  std::string rest(buf + nl + 1, got - nl - 1);

  if (line == "folders") {
    folders(ctx, conn.get(), std::move(rest));
  } else if (line == "status") {
    status(conn.get(), deadline);
  } else if (line.rfind("github ", 0) == 0) {
    github(ctx, conn.get(), line.substr(7));
  } else if (line == "watch") {
    auto place = watches_.tryTake();  // a refusal keeps the line's place until written
    if (!place) {
      writeAll(ctx, conn.get(),
               "{\"error\":{\"code\":\"too_many_watches\",\"message\":\"this computer already has " +
                   std::to_string(watches_.limit()) + " open watches; close one and try again\"}}\n",
               deadline);
      return;
    }
    // From here the connection counts against the watch cap instead of the line cap.
    linePlace.release();
    watch(ctx, conn.get());
  } else if (line.rfind("dial ", 0) == 0) {
    auto place = dials_.tryTake();
    if (!place) {
      writeAll(ctx, conn.get(),
               "error this computer already has " + std::to_string(dials_.limit()) +
                   " open connections to other machines; close one and try again\n",
               deadline);
      return;
    }
    linePlace.release();
    dialRequest(ctx, conn.get(), line.substr(5));
  }
}

void Control::status(int fd, TimePoint deadline) {
  std::string reason = d_->authority().Status();
  // Example: an authority reason "x" while not in use gives
  // {"connected":false,"in_use":false,"reason":"x"}.
  std::string out = std::string("{\"connected\":") + (reason.empty() ? "true" : "false") +
                    ",\"in_use\":" + (d_->connected() ? "true" : "false");
  if (!reason.empty()) out += ",\"reason\":" + json::Quote(reason);
  out += "}\n";
  // The background context leaves only the deadline to bound the write.
  writeAll(Context::Background(), fd, out, deadline);
}

void Control::folders(const Context& ctx, int fd, std::string body) {
  TimePoint deadline = Clock::now() + d_->times().request;
  bool ok = true;
  char buf[16384];
  // The body is read until the client ends its input; once it grows past kFoldersBody, reading
  // stops and the request is refused.
  while (ok && body.size() <= kFoldersBody) {
    ssize_t k = readSome(ctx, fd, buf, sizeof buf, deadline);
    if (k == 0) break;
    if (k < 0) ok = false;
    if (k > 0) body.append(buf, static_cast<size_t>(k));
  }
  if (!ok || body.size() > kFoldersBody) {
    writeAll(ctx, fd, kFoldersUnavailable, deadline);
    return;
  }
  // checkFolders resets the deadline to its own turn, which the reply's write then uses.
  auto reply = d_->checkFolders(ctx, body, deadline);
  writeAll(ctx, fd, reply ? *reply + "\n" : std::string(kFoldersUnavailable), deadline);
}

void Control::github(const Context& ctx, int fd, const std::string& text) {
  // The decide time limit bounds only the write of d_->decide's reply.
  TimePoint deadline = Clock::now() + d_->times().decide;
  writeAll(ctx, fd, d_->decide(text), deadline);
}

void Control::watch(const Context& parent, int fd) {
  auto [ctx, clientGone] = WithCancel(parent);
  // Watching keeps the person's GitHub requests fresh in the view while this connection lasts.
  struct Unwatch {
    std::function<void()> f;
    ~Unwatch() { f(); }
  } unwatch{d_->watching()};
  // The drain thread reads and discards the client's input; end of input or a read error cancels
  // ctx, which stops the writer loop below.
  std::thread drain([fd, ctx = ctx, clientGone = clientGone] {
    char buf[4096];
    for (;;) {
      ssize_t k = readSome(ctx, fd, buf, sizeof buf, std::nullopt);
      if (k <= 0) break;
    }
    clientGone();
  });
  std::string last;
  bool first = true;
  while (!ctx.done()) {
    auto [line, gen] = d_->authority().View();
    // A line is written first and then only when the view changed; WaitView blocks until its
    // generation moves past gen or ctx ends.
    if (first || line != last) {
      if (!writeAll(ctx, fd, line, std::nullopt)) break;
      last = line;
      first = false;
    }
    d_->authority().WaitView(ctx, gen);
  }
  clientGone();
  // clientGone ran first, so the drain thread's read wakes and join cannot hang.
  drain.join();
}

void Control::dialRequest(const Context& ctx, int fd, const std::string& name) {
  TimePoint deadline = Clock::now() + d_->times().request;
  auto refuse = [&](const Error& e) { writeAll(ctx, fd, "error " + e.message() + "\n", deadline); };
  auto h = d_->host(name);
  if (!h) return refuse(h.error());
  // release runs through releaseAtEnd on every return, including the refusals below.
  auto [ready, release] = d_->hold(h->DeviceID);
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } releaseAtEnd{release};
  auto s = d_->dial(ctx, name, *h);
  if (!s) return refuse(s.error());
  auto closable = std::make_shared<streamCloser>(*s);
  // Admission is checked only after the stream is registered, so a cut that comes after the check
  // still finds the stream in the enforcer.
  d_->enforcer().addStream(closable);
  struct Unregister {
    Enforcer& e;
    std::shared_ptr<Closable> c;
    // Declared after releaseAtEnd, so it is destroyed first: the stream is unregistered and closed
    // before the hold is released.
    ~Unregister() {
      e.removeStream(c);
      c->Close();
    }
  } unregister{d_->enforcer(), closable};
  if (!d_->Admission()) return refuse(disconnected("this computer"));
  {
    // A team machine's hold gets a short while for its first answer; the answer does not stop the dial.
    auto [held, stop] = WithTimeout(ctx, d_->times().holdWait);
    // The wait ends early when the hold's first answer arrives.
    auto wake = ready.on_done([stop] { stop(); });
    held.wait();
    stop();
  }
  // After "ok\n" the socket carries only raw bytes, spliced both ways until one side ends plus
  // linger.
  if (!writeAll(ctx, fd, "ok\n", std::nullopt)) return;
  auto client = socketStream(fd);
  connByteStream peer(*s);
  splice(ctx, *client, peer, d_->times().linger);
}

Result<Host> Daemon::host(const std::string& name) {
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The suffix test is case-insensitive: "Box.Team.VEL" is accepted, giving the alias "box.team".
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".vel") != 0) {
    return fail(name + " is not a Velmora host");
  }
  auto lease = enforcer_->lease("this computer");
  if (!lease) return fail(lease.error());
  std::string alias = lower.substr(0, lower.size() - 4);
  if (alias.empty()) return fail("that .vel name is not a machine this computer can use");
  for (auto& h : (*lease)->Hosts) {
    for (auto& a : h.Aliases) {
      if (a == alias) return h;
    }
  }
  std::string reason;
  if (auto ap = authority_->GetApproval()) {
    std::string suffix = "." + ap->TeamOf.Slug;
    // A team alias must end in "." plus the slug with something before it: for slug "acme",
    // "box.acme" matches but "acme" does not.
    bool teamAlias = alias.size() > suffix.size() &&
                     alias.compare(alias.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (teamAlias && ap->State == "blocked")
      reason = ap->TeamOf.Name + " blocked this computer. Ask a team admin.";
    if (teamAlias && ap->State == "waiting") {
      reason = ap->TeamOf.Name +
               " hasn’t approved this computer yet. A team admin can approve it in the Console, under Team › "
               "Personal machines.";
    }
  }
  if (!reason.empty()) return fail(name + " is not a machine this computer can use: " + reason);
  return fail(name + " is not a machine this computer can use");
}

Result<std::shared_ptr<connector::Conn>> Daemon::dial(const Context& parent, const std::string& name,
                                                      const Host& h) {
  // A snapshot of node_, null while the network is still being joined.
  auto node = std::atomic_load(&node_);
  if (!node) return fail(Error::Of(kJoiningNetwork));
  auto [ctx, cancel] = WithTimeout(parent, times_.dialWithin);
  struct C {
    Canceler c;
    ~C() { c(); }
  } cancelAtEnd{cancel};
  auto st = node->net().GetStatus(ctx);
  if (!st) return fail(st.error());
  std::string addr;
  for (auto& p : st->Peers) {
    if (p.peer.NodeKey != h.NodeKey) continue;
    for (auto a : p.peer.Addrs) {
      // A prefix length is cut off; the last IPv4 address listed wins, and an IPv6 one is used,
      // bracketed for the port, only while no address has been chosen yet, so "fd7a::1/128" gives
      // "[fd7a::1]".
      if (auto slash = a.find('/'); slash != std::string::npos) a.resize(slash);
      if (a.find(':') == std::string::npos)
        addr = a;  // IPv4: the last one listed wins
      else if (addr.empty())
        addr = "[" + a + "]";
    }
    break;
  }
  if (addr.empty()) return fail(Error::WrapAs(name + " is offline or unreachable", Error::Of(kOffline)));
  // Every dial goes to port 22 on the peer.
  auto c = node->Dial(ctx, addr + ":22");
  if (!c) {
    return fail(
        Error::WrapAs(name + " is offline or unreachable: " + c.error().message(), Error::Of(kOffline)));
  }
  // The node key that answered must be the host's, or another machine at that address would be
  // used under this name.
  if ((*c)->peer().NodeKey != h.NodeKey) {
    (void)(*c)->Close();
    return fail(name + " answered with another network identity");
  }
  return *c;
}

// ---- the gateway's view ----

std::optional<Approval> Daemon::GetApproval() {
  return authority_->GetApproval();
}

std::vector<ViewDevice> Daemon::Devices() {
  return authority_->Devices();
}

std::vector<Service> Daemon::Services() {
  return *std::atomic_load(&services_);
}

// The gateway's path: the same resolution and dial as the socket's dial, but the stream stays
// registered until its Close, and the first bytes sent are "VEL-APP <app>\r\n".
Result<std::shared_ptr<Stream>> Daemon::Dial(const std::string& alias, const std::string& app) {
  std::string name = alias + ".vel";
  auto h = host(name);
  if (!h) return fail(h.error());
  auto c = dial(Context::Background(), name, *h);
  if (!c) return fail(c.error());
  auto s = std::make_shared<heldStream>(*c, weak_from_this());
  // The self-reference keeps the stream alive until Close drops it.
  s->self_ = s;
  enforcer_->addStream(s);
  if (!id_.Admission()) {
    s->Close();  // unregisters the stream and drops its self-reference
    return fail(disconnected("this computer"));
  }
  if (!s->Write("VEL-APP " + app + "\r\n")) {
    s->Close();
    return fail(Error::Sys("write", EPIPE));
  }
  return std::shared_ptr<Stream>(s);
}

// The key read last is kept while open_key and its directory are as they were then (a removed, replaced or
// rewritten file is read again).
Result<std::string> Daemon::Key() {
  // Fast path without the lock: the cached key is used while the stamps of the directory and the
  // file are unchanged.
  if (auto k = std::atomic_load(&key_); k && k->stamps.same()) return k->key;
  std::lock_guard lk(keyMu_);
  auto next = std::make_shared<keptKey>();
  next->stamps.add(top_.dir);
  next->stamps.add(top_.path(kOpenKeyFile));
  auto r = readPrivate(top_.dir, kOpenKeyFile, 32);
  if (!r) {
    std::atomic_store(&key_, std::shared_ptr<const keptKey>());
    if (!is_errno(r.error(), ENOENT)) return fail(r.error());
    // A missing file gets a new random 32-byte key written with 0600; the cache stays empty, so
    // the next call reads the file back and caches it.
    std::string key = crypto::RandomBytes(32);
    if (auto w = replace(top_.dir, kOpenKeyFile, key, 0600); !w) return fail(w.error());
    return key;
  }
  // A shorter file is damaged, not a key: refused, and left for a person to look at.
  if (r->size() != 32) {
    std::atomic_store(&key_, std::shared_ptr<const keptKey>());
    return fail("native: " + top_.path(kOpenKeyFile) + " is not a 32-byte key");
  }
  next->key = *r;
  // The key is cached only when the stamps allow it; otherwise every call reads the file.
  std::atomic_store(&key_, next->stamps.keepable() ? std::shared_ptr<const keptKey>(next) : nullptr);
  return *r;
}

Result<Lease> Daemon::GetLease() {
  auto l = enforcer_->lease("this computer");
  if (!l) return fail(l.error());
  // A lease alone is not enough: while the network node is not up yet, the call fails as still
  // joining.
  if (!std::atomic_load(&node_)) return fail(Error::Of(kJoiningNetwork));
  return **l;
}

Result<std::vector<Page>> Daemon::Pages() {
  auto r = readPrivate(top_.dir, kPagesFile, kPagesLimit);
  if (!r) {
    // No pages file yet means an empty list, not an error.
    if (is_errno(r.error(), ENOENT)) return std::vector<Page>{};
    return fail(r.error());
  }
  std::vector<Page> pages;
  if (auto d = json::Decode(*r, pages); !d) return fail(d.error());
  return pages;
}

Result<void> Daemon::SavePages(const std::vector<Page>& pages) {
  json::Writer w;
  w.value(pages, json::empty_array);
  auto text = w.finish();
  if (!text) return fail(text.error());
  // The encoded list replaces the whole file with owner-only permissions.
  return replace(top_.dir, kPagesFile, *text, 0600);
}

}  // namespace vel::daemon
