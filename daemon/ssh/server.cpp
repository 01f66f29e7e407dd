#include "daemon/ssh/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "daemon/actlog/app.h"
#include "daemon/actlog/log.h"
#include "daemon/ssh/conn.h"
#include "daemon/ssh/models.h"
#include "lib/base/memory.h"
#include "lib/ssh/connection.h"

namespace vel::daemon {

namespace {

// "address:port" → (address, port) with the address in its plain form: zone dropped, IPv4-mapped as IPv4.
Result<std::pair<std::string, int>> splitAddr(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("address " + std::string(text) + ": missing port");
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("address " + std::string(text) + ": missing port");
    host = std::string(text.substr(0, colon));
    if (host.find(':') != std::string::npos)
      return fail("address " + std::string(text) + ": too many colons");
    port = text.substr(colon + 1);
  }
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  int p = 0;
  if (port.empty() || port.size() > 5) return fail("address " + std::string(text) + ": invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("address " + std::string(text) + ": invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return fail("address " + std::string(text) + ": invalid port");
  in_addr v4;
  in6_addr v6;
  char buf[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::pair{std::string(buf), p};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
    return std::pair{std::string(buf), p};
  }
  return fail("address " + std::string(text) + ": not an IP address");
}

// The SSH stream over a private-network connection, used directly (no socket between the SSH connection and
// the network's), beginning with the bytes read ahead of it while looking for the app preface. The
// connection stays alive for as long as the SSH connection holds the stream.
class netStream final : public ssh::Stream {
 public:
  netStream(std::shared_ptr<connector::Conn> c, std::string ahead)
      : c_(std::move(c)), ahead_(std::move(ahead)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (off_ < ahead_.size()) {
      size_t k = std::min(n, ahead_.size() - off_);
      std::memcpy(buf, ahead_.data() + off_, k);
      off_ += k;
      if (off_ == ahead_.size()) std::string().swap(ahead_), off_ = 0;
      return k;
    }
    return c_->Read(buf, n);
  }
  Result<void> write(std::string_view data) override {
    if (down_.load()) return fail(Error::Of(kClosed));
    return c_->Write(data);
  }
  Result<size_t> write_now(std::string_view data) override {
    if (down_.load()) return fail(Error::Of(kClosed));
    return c_->WriteNow(data);
  }
  bool pending() const override { return c_->Pending(); }
  void shutdown() override {
    down_.store(true);
    (void)c_->Close();
  }

 private:
  std::shared_ptr<connector::Conn> c_;
  std::string ahead_;  // read by the reader only
  size_t off_ = 0;
  std::atomic<bool> down_{false};
};

Error refused(std::string text, std::string_view reason) {
  return Error(std::move(text)).with_reason(reason);
}

}  // namespace

Result<std::string> sshConnection(std::string_view remote, std::string_view local) {
  auto r = splitAddr(remote);
  if (!r) return fail(r.error());
  auto l = splitAddr(local);
  if (!l) return fail(l.error());
  return r->first + " " + std::to_string(r->second) + " " + l->first + " " + std::to_string(l->second);
}

// ---- accept loop ----

void SSHServer::serve(const Context& ctx, connector::Listener& l) {
  ctx_ = ctx;
  struct joinAtEnd {
    TaskGroup& t;
    ~joinAtEnd() { t.join(); }
  } joiner{tasks_};
  for (;;) {
    auto c = l.Accept(ctx);
    if (!c) {
      if (ctx.done() || is(c.error(), kClosed) || is(c.error(), connector::kNodeClosedKind)) return;
      if (ctx.wait_for(d_.times.acceptPause)) return;
      continue;
    }
    std::shared_ptr<connector::Conn> nc = std::move(*c);
    std::string key = nc->peer().NodeKey;
    bool counted = false;
    {
      std::lock_guard lk(countMu_);
      if (total_ < kMaxConnections && perKey_[key] < kMaxPerKey) {
        ++total_;
        ++perKey_[key];
        counted = true;
      } else if (perKey_[key] == 0) {
        perKey_.erase(key);
      }
    }
    if (!counted) {
      (void)nc->Close();
      continue;
    }
    tasks_.start([self = shared_from_this(), ctx, nc, key]() mutable {
      self->handle(ctx, nc);
      nc.reset();  // the connection's stream and buffers go before the memory is given back
      bool last;
      {
        std::lock_guard lk(self->countMu_);
        last = --self->total_ == 0;
        if (--self->perKey_[key] == 0) self->perKey_.erase(key);
      }
      // The last connection of a burst gives what the burst allocated back to the system.
      if (last) ReturnFreeMemory();
    });
  }
}

// ---- admission ----

Result<admission> SSHServer::admit(const std::string& nodeKey) {
  auto got = d_.enforcer->lease("the target");
  if (!got) return fail(Error::WrapAs(got.error().message(), got.error()).with_reason("unavailable"));
  std::shared_ptr<const Lease> l = std::move(*got);
  const Source* src = nullptr;
  for (const auto& s : l->Sources) {
    if (s.NodeKey == nodeKey) {
      src = &s;
      break;
    }
  }
  if (!src) return fail(refused("the connecting computer may not reach the target", "changed"));
  auto bp = bindingOf(*l, *src);
  if (!bp) return fail(Error::WrapAs(bp.error().message(), bp.error()).with_reason("unavailable"));
  return admission{l, *src, bp->first, bp->second};
}

// ---- one connection ----

void SSHServer::handle(const Context& ctx, std::shared_ptr<connector::Conn> nc) {
  auto address = sshConnection(nc->RemoteAddr(), nc->LocalAddr());
  if (!address) {
    (void)nc->Close();
    return;
  }
  auto [hctx, endHandshake] = WithTimeout(ctx, d_.times.handshake);
  Preface preface;
  {
    // A peer that stays silent is cut at the handshake's deadline, here as in the handshake itself.
    auto cut = hctx.on_done([nc] { (void)nc->Close(); });
    preface = ReadAppFrom([&nc](char* buf, size_t n) { return nc->Read(buf, n); });
  }
  std::string app = preface.app;

  // Used only to name the visit of refusals during authentication.
  std::string device;
  if (auto applied = d_.enforcer->applied()) {
    for (const auto& s : applied->Sources) {
      if (s.NodeKey == nc->peer().NodeKey) {
        device = s.DeviceID;
        break;
      }
    }
  }

  auto c = std::make_shared<sshConn>(shared_from_this(), nc, *address);
  // Shared with the authentication callback, which runs on the connection's reader thread and may still run
  // after a handshake that failed at its deadline.
  struct authState {
    std::mutex mu;
    std::optional<admission> adm;
  };
  auto st = std::make_shared<authState>();

  ssh::ServerConfig cfg;
  cfg.version = std::string(kSSHVersion);
  cfg.host_key = d_.hostKey;
  cfg.auth_methods = {"none"};
  // A refusal is final (the peer cannot change its node key): the connection ends with it. Its banner is the
  // one explanation the peer gets: the connection just closes after it (a DISCONNECT's text would be shown as
  // a second, generic reason), and the end of a connection still sends what it had queued.
  cfg.max_auth_attempts = 1;
  cfg.close_after_refusal_banner = true;
  std::weak_ptr<SSHServer> weak = weak_from_this();
  std::string key = nc->peer().NodeKey;
  cfg.authenticate = [weak, st, key, device, app](const ssh::AuthRequest& r) -> ssh::AuthDecision {
    auto self = weak.lock();
    if (!self) return {false, ""};
    Error why;
    if (r.user != self->d_.user) {
      why = refused("log in as " + self->d_.user + "; other users are refused", "user");
    } else {
      auto a = self->admit(key);
      if (a) {
        std::lock_guard lk(st->mu);
        st->adm = std::move(*a);
        return {true, ""};
      }
      why = a.error();
    }
    if (self->d_.log) self->d_.log->Refuse(device, app, std::string(why.reason()), why.message());
    return {false, "vel: " + why.message() + "\r\n"};
  };

  auto conn =
      ssh::ServerHandshake(hctx, std::make_unique<netStream>(nc, std::move(preface.ahead)), std::move(cfg));
  endHandshake();
  std::optional<admission> adm;
  {
    std::lock_guard lk(st->mu);
    adm = st->adm;
  }
  if (!conn || !adm) {
    if (conn) (*conn)->close();
    (void)nc->Close();
    return;
  }
  c->b_ = adm->b;
  c->setSSH(*conn);

  if (auto r = c->registerConn(*adm, app); !r) {
    const Error& e = r.error();
    if (!c->visit && d_.log) d_.log->Refuse(adm->source.DeviceID, app, std::string(e.reason()), e.message());
    Refuse(c->visit, "transport", std::string(e.reason()), e.message());
    (*conn)->close();
    Leave(c->visit);
    (void)nc->Close();
    return;
  }

  c->tasks.start([c] { c->keepalive(); });
  // Global requests of the client are answered with failure by the SSH library (no handler is set).
  c->dispatch(ctx);

  (*conn)->close();
  c->raiseDone();
  c->unregister();
  Leave(c->visit);
  (void)nc->Close();
  c->tasks.join();
}

// ---- sshConn ----

sshConn::sshConn(std::shared_ptr<SSHServer> server, std::shared_ptr<connector::Conn> n, std::string addr)
    : d(std::move(server)), net(std::move(n)), address(std::move(addr)), done(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  done = ctx;
  raiseDone = cancel;
}

void sshConn::setSSH(std::shared_ptr<ssh::Connection> c) {
  std::lock_guard lk(sshMu_);
  ssh_ = std::move(c);
}

std::shared_ptr<ssh::Connection> sshConn::ssh() {
  std::lock_guard lk(sshMu_);
  return ssh_;
}

void sshConn::Close() {
  if (auto s = ssh()) {
    s->close();
  } else {
    (void)net->Close();
  }
}

Result<void> sshConn::registerConn(const admission& adm, const std::string& app) {
  auto self = shared_from_this();
  const SSHDeps& deps = d->deps();
  deps.enforcer->addConn(self);
  Result<void> ok;
  {
    std::lock_guard lk(*deps.mu);
    ok = deps.enforcer->admissible(self);
    if (ok && deps.log) {
      VisitBinding vb = visitBindingOf(adm.b, adm.pol);
      visit = deps.log->Enter(adm.source.DeviceID, app, &vb);
    }
  }
  if (!ok) {
    unregister();
    return fail(ok.error());
  }
  if (auto a = deps.admission(); !a) {
    unregister();
    return fail(Error::WrapAs(a.error().message(), a.error()).with_reason("unavailable"));
  }
  return {};
}

void sshConn::unregister() {
  d->deps().enforcer->removeConn(shared_from_this());
}

void sshConn::keepalive() {
  const SSHTimes& t = d->deps().times;
  for (;;) {
    if (done.wait_for(t.keepalive)) return;
    auto conn = ssh();
    struct outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool finished = false;
      bool failed = false;
    };
    auto o = std::make_shared<outcome>();
    // Sent from a task of its own: writing may block on a peer that stopped reading.
    std::thread ask([conn, o, doneCtx = done] {
      auto r = conn->global_request(doneCtx, "keepalive@openssh.com", true);
      std::lock_guard lk(o->mu);
      o->finished = true;
      o->failed = !r;
      o->cv.notify_all();
    });
    bool answered = false, failed = false;
    {
      auto wake = done.wake_on_done(o->mu, o->cv);
      std::unique_lock lk(o->mu);
      o->cv.wait_for(lk, t.keepaliveWait, [&] { return o->finished || done.done(); });
      answered = o->finished;
      failed = o->failed;
    }
    if (!answered && !done.done()) conn->close();
    ask.join();
    if (!answered || failed) return;
  }
}

void sshConn::dispatch(const Context& ctx) {
  auto conn = ssh();
  auto self = shared_from_this();
  for (;;) {
    auto got = conn->accept(ctx);
    if (!got) return;
    auto nc = std::make_shared<ssh::NewChannel>(std::move(*got));
    const std::string type = nc->type();
    if (type == "session") {
      tasks.start([self, nc] { self->session(std::move(*nc)); });
    } else if (type == "direct-tcpip") {
      tasks.start([self, nc] { self->forward(std::move(*nc)); });
    } else if (type == kModelsChannel) {
      tasks.start([self, nc] { self->models(std::move(*nc)); });
    } else {
      reject(*nc, ssh::kOpenUnknownChannelType, Error(type + " channels are not supported"));
    }
  }
}

}  // namespace vel::daemon
