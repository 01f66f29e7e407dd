/*
 * Implements a private-network node over plain TCP and TLS: it registers with a coordinator over
 * HTTP, long-polls a network map of peers with their addresses and node keys, and lets callers
 * listen, dial and look up peers by address. Each connection is authenticated by the TLS peer key
 * checked against the map. Dial checks the key the map gives for the target address, and an
 * accepted connection is held back until the map lists its key at the source address. The node's
 * mutable state lives in Shared under one mutex; listeners and connections hold it by shared_ptr,
 * so they can outlive the Node, which keeps only weak references to close them. Map changes that
 * drop or move a peer reach WatchRemovals subscribers as Notify records, and Start returns the
 * node only after registration and a first map.
 */
#include "platform/mesh/loopmesh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/fd.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/http.h"
#include "platform/mesh/handshake_room.h"
#include "platform/mesh/identity.h"
#include "platform/mesh/tls.h"

namespace vel::loopmesh {

using tailnet::Notify;
using tailnet::Peer;

namespace {

// A map entry plus the coordinator's online flag; has() compares address text exactly, so lookups
// must use the same canonical form ToPeer stores.
struct MapPeer {
  Peer peer;
  bool online = false;

  bool has(const std::string& ip) const {
    return std::find(peer.Addrs.begin(), peer.Addrs.end(), ip) != peer.Addrs.end();
  }
};

// One WatchRemovals watcher: queue, ended and err are guarded by Shared::mu, and cv is waited on
// with that mutex; publish fills the queue and endSubscribers sets ended and err.
struct Subscriber {
  std::deque<Notify> queue;
  bool ended = false;
  std::optional<Error> err;
  std::condition_variable cv;
};

class ConnImpl;

// State shared by the node, its listeners and its connections (which may outlive the node object).
struct Shared {
  tailnet::Logf logf;
  std::mutex mu;
  // Backend state reported by GetStatus; it starts as NoState and is changed only through
  // setState, to Starting, Running, NeedsLogin or Stopped.
  std::string state = "NoState";
  Peer self;
  // Version of the last map taken; pollOnce sends it as since= when long-polling.
  int64_t version = 0;
  // Peers from the last map, never including this node's own key or entries without a key.
  std::vector<MapPeer> peers;
  std::map<std::string, std::string>
      inbound;  // remote endpoint of an authenticated accepted connection -> key
  std::map<std::string, std::string> direct;  // node key -> endpoint of the last connection with it
  // Live watchers; endSubscribers empties the list.
  std::list<std::shared_ptr<Subscriber>> subs;
  // Weak, so a connection dies when its caller drops it; MakeConn prunes expired entries each time
  // it adds one.
  std::list<std::weak_ptr<ConnImpl>> conns;
  std::list<std::weak_ptr<tailnet::Listener>> listeners;
  std::condition_variable mapChanged;  // notified under mu whenever a new map is taken
  // Set once by Node::Close; Listen, Dial and WatchRemovals refuse afterwards, and handshakes
  // waiting for a map give up.
  bool closed = false;

  // logf receives both the format and the already formatted line; with no logf set nothing is
  // logged.
  void log(std::string_view format, std::string_view line) {
    if (logf) logf(format, line);
  }

  // Under mu.
  const MapPeer* peerByAddr(const std::string& ip) const {
    // Linear scan in map order: if two peers list the same address the first one wins, and nullptr
    // means none lists it.
    for (auto& p : peers) {
      if (p.has(ip)) return &p;
    }
    return nullptr;
  }
  const MapPeer* peerByKey(const std::string& key) const {
    for (auto& p : peers) {
      if (p.peer.NodeKey == key) return &p;
    }
    return nullptr;
  }
  // The first of self's addresses without a colon, i.e. the IPv4 one; it is empty until
  // registration or a map supplies one, which Listen treats as not ready.
  std::string selfV4() const {
    for (auto& a : self.Addrs) {
      if (a.find(':') == std::string::npos) return a;
    }
    return "";
  }

  // Under mu.
  void publish(const Notify& n) {
    // Queues are unbounded: a notification stays in each subscriber's queue until its WatchFunc
    // drains it.
    for (auto& s : subs) {
      s->queue.push_back(n);
      s->cv.notify_all();
    }
  }
  // Subscribers leave the list here; each WatchFunc then sees ended, returns err, and its own
  // remove() finds nothing.
  void endSubscribers(const Error& err) {
    for (auto& s : subs) {
      s->ended = true;
      s->err = err;
      s->cv.notify_all();
    }
    subs.clear();
  }
  void setState(const std::string& st) {
    // A repeated state is not republished, so only transitions reach watchers, each as a Notify
    // with the state and no removals.
    if (st == state) return;
    state = st;
    publish(Notify{st, {}});
  }
};

std::string Endpoint(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// The address alone of an endpoint, without brackets or port.
std::string HostOf(const std::string& endpoint) {
  std::string ip = endpoint.substr(0, endpoint.rfind(':'));
  if (ip.starts_with("[")) ip = ip.substr(1, ip.size() - 2);
  return ip;
}

// Any colon marks IPv6 and gets brackets, so the result matches Endpoint's format and parses back
// through SplitAddr.
std::string JoinHostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// A connection, used in one of two ways: through fd(), the daemon's end of a socket pair with a relay task
// between the other end and the TLS stream (started at the first fd()), or directly through Read, Write and
// CloseWrite on the TLS stream, with no socket pair and no task. The first use decides; the other way is
// refused from then on.
class ConnImpl : public tailnet::Conn {
 public:
  // user and relay_end are the two ends of one socket pair, stop is an eventfd that Close signals,
  // and inbound_endpoint is the accepted connection's key in Shared::inbound, or empty for a
  // dialed one.
  ConnImpl(std::shared_ptr<Shared> shared, std::unique_ptr<TlsStream> tls, Fd user, Fd relay_end, Fd stop,
           std::string local, std::string remote, std::string inbound_endpoint)
      : shared_(std::move(shared)),
        tls_(std::move(tls)),
        user_(std::move(user)),
        relay_end_(std::move(relay_end)),
        stop_(std::move(stop)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        inbound_(std::move(inbound_endpoint)) {}
  // Close runs first so the eventfd wakes the relay; the join happens under mode_mu_ so fd()
  // cannot start a relay meanwhile, and the members the relay points into are still alive in the
  // destructor body.
  ~ConnImpl() override {
    (void)Close();
    std::lock_guard lk(mode_mu_);
    if (relay_.joinable()) relay_.join();
  }
  // The first call picks socket mode and starts the relay; later calls return the same descriptor,
  // direct mode gets -1, and after Close the shut-down descriptor comes back with no relay
  // started.
  int fd() const override {
    std::lock_guard lk(mode_mu_);
    if (mode_ == Mode::direct) return -1;
    if (mode_ == Mode::none) {
      mode_ = Mode::socket;
      // The relay gets raw pointers; they stay valid because the destructor joins this thread
      // before tls_ and the descriptors are destroyed.
      relay_ = std::thread(
          [tls = tls_.get(), end = relay_end_.get(), stop = stop_.get()] { tls->Relay(end, stop); });
    }
    return user_.get();
  }
  // Each direct call first claims direct mode through direct() and passes the stop eventfd that
  // Close writes to.
  Result<size_t> Read(char* buf, size_t n) override {
    if (auto d = direct(); !d) return fail(d.error());
    return tls_->Read(buf, n, stop_.get());
  }
  Result<void> Write(std::string_view data) override {
    if (auto d = direct(); !d) return d;
    return tls_->Write(data, stop_.get());
  }
  Result<size_t> WriteNow(std::string_view data) override {
    if (auto d = direct(); !d) return fail(d.error());
    return tls_->WriteNow(data);
  }
  // Answered by the TLS stream in any mode, with no mode check.
  bool Pending() const override { return tls_->Pending(); }
  Result<void> CloseWrite() override {
    if (auto d = direct(); !d) return d;
    return tls_->CloseWrite(stop_.get());
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Result<void> Close() override {
    // Only the first call proceeds; a second one gets kClosed.
    if (closed_.exchange(true)) return fail(Error::Of(kClosed));
    // Writing 1 to the eventfd signals the relay and any direct call waiting on stop_; shutting
    // down user_ ends the daemon's side of the pair.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    ::shutdown(user_.get(), SHUT_RDWR);
    bool relayed;
    {
      std::lock_guard lk(mode_mu_);
      relayed = mode_ == Mode::socket;
      if (mode_ == Mode::none) mode_ = Mode::closed;  // no relay starts after the end
    }
    // A relay ends the TLS connection itself; a direct one (or one never used) is ended here.
    if (!relayed) tls_->Abort();
    // Dropping the inbound entry makes WhoIs stop resolving this endpoint through it.
    if (!inbound_.empty()) {
      std::lock_guard lk(shared_->mu);
      shared_->inbound.erase(inbound_);
    }
    return {};
  }

 private:
  // none until first use; socket and direct are fixed once chosen; closed is set only when Close
  // finds the connection never used.
  enum class Mode { none, socket, direct, closed };

  // Claims direct mode on first use; it fails with kClosed after Close and refuses once fd() has
  // chosen socket mode.
  Result<void> direct() {
    if (closed_.load()) return fail(Error::Of(kClosed));
    std::lock_guard lk(mode_mu_);
    if (mode_ == Mode::none) mode_ = Mode::direct;
    if (mode_ == Mode::closed) return fail(Error::Of(kClosed));
    if (mode_ != Mode::direct) return fail("loopmesh: the connection is in use through its socket");
    return {};
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<TlsStream> tls_;
  Fd user_, relay_end_;
  Fd stop_;
  std::string local_, remote_, inbound_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mode_mu_;  // guards mode_ and relay_
  mutable Mode mode_ = Mode::none;
  mutable std::thread relay_;
};

// Wraps an authenticated TLS stream with a socket pair and an eventfd, registers it for shutdown,
// and returns it wrapped; a failure before make_shared returns an error and drops the TLS stream.
Result<std::unique_ptr<tailnet::Conn>> MakeConn(const std::shared_ptr<Shared>& shared,
                                                std::unique_ptr<TlsStream> tls, std::string local,
                                                std::string remote, std::string inbound) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(Error::Sys("loopmesh: socketpair", errno));
  // Room for the relay's whole batch (and the daemon's) in one send; the system's cap applies.
  for (int fd : sv) {
    // 1 << 20 bytes, 1 MiB, on both ends; a failed setsockopt is ignored and leaves the default
    // size.
    int size = 1 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  Fd user(sv[0]), end(sv[1]);
  // The eventfd is non-blocking, so Close's write never blocks on it.
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return fail(Error::Sys("loopmesh: eventfd", errno));
  auto c =
      std::make_shared<ConnImpl>(shared, std::move(tls), std::move(user), std::move(end), std::move(stop),
                                 std::move(local), std::move(remote), std::move(inbound));
  {
    std::lock_guard lk(shared->mu);
    // Expired entries are pruned here so the list does not grow with every closed connection.
    std::erase_if(shared->conns, [](auto& w) { return w.expired(); });
    shared->conns.push_back(c);
  }
  // The caller owns the connection; the node keeps only a weak reference to close it on shutdown.
  struct Owner : tailnet::Conn {
    // The only lasting strong reference; Node::Close takes one only briefly, so destroying the
    // Owner runs ~ConnImpl, which closes and joins the relay.
    std::shared_ptr<ConnImpl> c;
    explicit Owner(std::shared_ptr<ConnImpl> c) : c(std::move(c)) {}
    int fd() const override { return c->fd(); }
    Result<size_t> Read(char* buf, size_t n) override { return c->Read(buf, n); }
    Result<void> Write(std::string_view data) override { return c->Write(data); }
    Result<size_t> WriteNow(std::string_view data) override { return c->WriteNow(data); }
    bool Pending() const override { return c->Pending(); }
    Result<void> CloseWrite() override { return c->CloseWrite(); }
    std::string LocalAddr() const override { return c->LocalAddr(); }
    std::string RemoteAddr() const override { return c->RemoteAddr(); }
    Result<void> Close() override { return c->Close(); }
  };
  return std::unique_ptr<tailnet::Conn>(new Owner(std::move(c)));
}

// Accepts TCP on the node's address at the offset port, runs each TLS handshake and map check on
// its own thread, and queues authenticated connections for Accept.
class ListenerImpl : public tailnet::Listener {
 public:
  ListenerImpl(std::shared_ptr<Shared> shared, std::shared_ptr<TlsIdentity> tls, Fd sock, std::string addr,
               Times times)
      : shared_(std::move(shared)),
        tls_(std::move(tls)),
        sock_(std::move(sock)),
        addr_(std::move(addr)),
        times_(times) {
    // ctx_ is cancelled by Close; it bounds the accept poll and is the parent of every handshake
    // timeout. The acceptor starts in the body, after all members exist.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ListenerImpl() override { (void)Close(); }

  // Queued connections are handed out before closure or context end is reported; Close empties the
  // queue when it sets closed_, so nothing is returned afterwards.
  Result<std::unique_ptr<tailnet::Conn>> Accept(const Context& ctx) override {
    // Registered before taking mu_: a context that has already ended runs the callback right here.
    auto wake = ctx.wake_on_done(mu_, cv_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !ready_.empty() || ctx.done(); });
    if (!ready_.empty()) {
      auto c = std::move(ready_.front());
      ready_.pop_front();
      return c;
    }
    if (closed_) return fail(Error::Of(kClosed));
    return fail(ContextError(ctx));
  }
  std::string Addr() const override { return addr_; }
  Result<void> Close() override {
    // Only the first call does the work; later calls return success at once.
    if (closing_.exchange(true)) return {};
    // Order matters: cancelling and shutting down the socket ends the acceptor's poll, joining the
    // acceptor stops new handshake threads, and only then is pending_ taken and joined.
    cancel_();
    ::shutdown(sock_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Pending>> pending;
    {
      std::lock_guard lk(mu_);
      pending.swap(pending_);
    }
    // Joined outside mu_ because each handshake thread takes mu_ as its last step.
    for (auto& p : pending) p->t.join();
    // The queued connections are moved out under the lock and destroyed when this function
    // returns, after mu_ is released.
    std::deque<std::unique_ptr<tailnet::Conn>> drop;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      drop.swap(ready_);
      cv_.notify_all();
    }
    return {};
  }

 private:
  // One handshake thread; done is set under mu_ as the thread's last step, so the acceptor can
  // join it without waiting.
  struct Pending {
    std::thread t;
    std::atomic<bool> done{false};
  };

  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        // Reaps finished handshake threads each round so pending_ does not grow with completed
        // ones.
        for (auto it = pending_.begin(); it != pending_.end();) {
          if ((*it)->done) {
            (*it)->t.join();
            it = pending_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Fails once ctx_ ends, which ends the loop.
      auto p = ctx_.poll(sock_.get(), POLLIN);
      if (!p) return;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      Fd c(::accept4(sock_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) {
        // Transient accept errors retry at once; other errors pause 100 ms and retry unless the
        // context has ended.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        if (ctx_.done()) return;
        if (ctx_.sleep(100ms)) continue;
        return;
      }
      // The source is looked up under shared_->mu alone, released before mu_ is taken, keeping the
      // lock order stated at mu_.
      std::string source = HostOf(Endpoint(ss));
      bool listed;
      {
        std::lock_guard lk(shared_->mu);
        listed = shared_->peerByAddr(source) != nullptr;
      }
      std::lock_guard lk(mu_);
      if (!room_.take(source, listed)) continue;  // c closes: its room or its source's share is full
      // pending_ owns the Pending while the thread holds its raw pointer; Close or the reaper
      // joins the thread before the Pending is freed.
      auto pend = std::make_unique<Pending>();
      Pending* raw = pend.get();
      raw->t = std::thread([this, raw, fd = std::move(c), ss, source, listed]() mutable {
        handshake(std::move(fd), ss);
        std::lock_guard lk(mu_);
        // The place is given back and done is set together under mu_, matching the take above.
        room_.give(source, listed);
        raw->done = true;
      });
      pending_.push_back(std::move(pend));
    }
  }

  // Authenticates one accepted socket: TLS within times_.handshake, then a wait of up to
  // unknown_peer_wait for a map that lists the presented key at the source address, so a stale map
  // does not refuse a peer at once.
  void handshake(Fd fd, sockaddr_storage ss) {
    std::string remote = Endpoint(ss);
    std::string ip = HostOf(remote);
    auto [hctx, hcancel] = WithTimeout(ctx_, times_.handshake);
    auto tls = tls_->Handshake(hctx, std::move(fd), true, times_.first_bytes);
    if (!tls) {
      shared_->log("loopmesh: refused a connection from %s: %v",
                   "loopmesh: refused a connection from " + remote + ": " + tls.error().message());
      return;
    }
    // The same text form as Peer::NodeKey in the map, "nodekey:" plus 64 hex digits.
    std::string key = NodeIdentity::NodeKeyText((*tls)->peer_key());
    {
      // wake_on_done makes the end of hctx notify mapChanged, so the wait below also ends on
      // timeout; Node::Close notifies it after setting closed.
      auto wake = hctx.wake_on_done(shared_->mu, shared_->mapChanged);
      auto until = Clock::now() + times_.unknown_peer_wait;
      std::unique_lock lk(shared_->mu);
      for (;;) {
        const MapPeer* p = shared_->peerByKey(key);
        if (p && p->has(ip)) break;
        // The logged reason tells an unknown key apart from a known key at another address.
        if (shared_->closed || hctx.done() || Clock::now() >= until) {
          std::string why = p ? "node key " + key + " does not own the address"
                              : "node key " + key + " is not in the network map";
          lk.unlock();
          shared_->log("loopmesh: refused a connection from %s: %v",
                       "loopmesh: refused a connection from " + remote + ": " + why);
          return;
        }
        // Woken by each new map from pollOnce; the loop then checks again from the top.
        shared_->mapChanged.wait_until(lk, until);
      }
      // inbound lets WhoIs name this peer by the exact endpoint; direct feeds GetStatus.
      shared_->inbound[remote] = key;
      shared_->direct[key] = remote;
    }
    // local is the listener's private-port address, while remote is the real endpoint with its
    // real port, which is also the inbound key.
    auto conn = MakeConn(shared_, std::move(*tls), addr_, remote, remote);
    if (!conn) {
      // A failed MakeConn leaves no connection to erase the inbound entry later, so it is erased
      // here.
      std::lock_guard lk(shared_->mu);
      shared_->inbound.erase(remote);
      return;
    }
    std::lock_guard lk(mu_);
    // Close has already drained ready_ and set closed_, so a connection finished afterwards is not
    // queued.
    if (closed_) return;
    ready_.push_back(std::move(*conn));
    cv_.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TlsIdentity> tls_;
  Fd sock_;
  std::string addr_;
  Times times_;
  Context ctx_ = Context::Background();
  Canceler cancel_;
  std::thread acceptor_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards what follows; never held while taking shared_->mu, nor taken under it
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::unique_ptr<tailnet::Conn>> ready_;
  std::list<std::unique_ptr<Pending>> pending_;
  HandshakeRoom room_;  // the places pending_ holds; guarded by mu_
};

// The coordinator's records.
struct WirePeer {
  std::string id, node_key, name;
  std::vector<std::string> addrs;
  bool online = false;
};
// JsonFields pairs each wire name with its field for json::Encode and json::Decode.
void JsonFields(auto& f, WirePeer& r) {
  f("id", r.id);
  f("node_key", r.node_key);
  f("name", r.name);
  f("addrs", r.addrs);
  f("online", r.online);
}
// time is Unix seconds as decimal text, and sig is the hex Ed25519 signature that registerOnce
// computes over a fixed prefix, the node key and time.
struct RegisterRequest {
  std::string node_key, hostname, auth_key, time, sig;
};
void JsonFields(auto& f, RegisterRequest& r) {
  f("node_key", r.node_key);
  f("hostname", r.hostname);
  f("auth_key", r.auth_key);
  f("time", r.time);
  f("sig", r.sig);
}
// registerOnce treats a reply without session as malformed.
struct RegisterReply {
  std::string id, name, session;
  std::vector<std::string> addrs;
};
void JsonFields(auto& f, RegisterReply& r) {
  f("id", r.id);
  f("name", r.name);
  f("addrs", r.addrs);
  f("session", r.session);
}
struct MapReply {
  // Optional, so a reply with no version can be told apart from version 0 and refused.
  std::optional<int64_t> version;
  WirePeer self;
  std::vector<WirePeer> peers;
};
void JsonFields(auto& f, MapReply& r) {
  f("version", r.version);
  f("self", r.self);
  f("peers", r.peers);
}
struct ErrorReply {
  std::string error;
};
void JsonFields(auto& f, ErrorReply& r) {
  f("error", r.error);
}

Peer ToPeer(const WirePeer& w) {
  Peer p{w.id, w.node_key, w.name, {}};
  for (auto& a : w.addrs) {
    auto sp = SplitAddr(a);
    if (sp && sp->second < 0) p.Addrs.push_back(sp->first);
  }
  return p;
}

// Prefers a non-empty error field from a JSON body; otherwise a 503, for example, gives "HTTP
// status 503".
std::string ErrorText(const net::Response& r) {
  ErrorReply e;
  if (json::Decode(r.body, e) && !e.error.empty()) return e.error;
  return "HTTP status " + std::to_string(r.status);
}

// The tailnet::Server: registration and the map poller live here, while everything that listeners
// and connections need is in shared_.
class Node : public tailnet::Server {
 public:
  Node(Options opts, NodeIdentity id, std::shared_ptr<TlsIdentity> tls, std::shared_ptr<net::Client> http)
      : opts_(std::move(opts)),
        id_(std::move(id)),
        tls_(std::move(tls)),
        http_(std::move(http)),
        shared_(std::make_shared<Shared>()) {
    shared_->logf = opts_.logf;
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    // One trailing slash is removed so that paths such as "/register" append cleanly; only one is
    // removed.
    if (!opts_.controlURL.empty() && opts_.controlURL.back() == '/') opts_.controlURL.pop_back();
  }
  ~Node() override { (void)Close(); }

  // Registers and fetches the first map, as long as ctx allows.
  Result<void> bringUp(const Context& ctx) {
    {
      std::lock_guard lk(shared_->mu);
      shared_->setState("Starting");
    }
    // last keeps the most recent failure text for the final error; ctx.sleep returns false once
    // ctx ends, which stops the retries and wraps that text with the context error.
    std::string last;
    for (;;) {
      auto r = registerOnce(ctx);
      if (r) break;
      last = r.error().message();
      if (ctx.sleep(opts_.times.register_retry)) continue;
      return fail(Error::WrapAs("loopmesh: did not reach the network: " + last, ContextError(ctx)));
    }
    for (;;) {
      // wait=false sends since=0, asking for the full map rather than changes since a version.
      auto r = pollOnce(ctx, false);
      if (r) break;
      last = r.error().message();
      if (ctx.sleep(opts_.times.poll_retry)) continue;
      return fail(Error::WrapAs("loopmesh: did not receive the network map: " + last, ContextError(ctx)));
    }
    {
      std::lock_guard lk(shared_->mu);
      shared_->setState("Running");
    }
    shared_->log("loopmesh: running as %s at %s", "loopmesh: running as " + shared_->self.Name + " at " +
                                                      shared_->selfV4() + " with " + id_.KeyText());
    // The poller starts only after the first map, so Listen and Dial see peers and self's address
    // as soon as bringUp returns.
    poller_ = std::thread([this] { pollLoop(); });
    return {};
  }

  Result<std::unique_ptr<tailnet::Listener>> Listen(uint16_t port) override {
    // Only ports 1 through kMaxPrivatePort are accepted; the socket binds port + kPortOffset on
    // self's IPv4 address, while Addr() reports the private port.
    if (port == 0 || port > kMaxPrivatePort) {
      return fail("loopmesh: port " + std::to_string(port) + " is not a private-network port");
    }
    std::string ip;
    {
      std::lock_guard lk(shared_->mu);
      if (shared_->closed) return fail("loopmesh: node is closed");
      ip = shared_->selfV4();
    }
    // selfV4 stays empty until registration or a map supplies an IPv4 address.
    if (ip.empty()) return fail("loopmesh: the node has no address yet");
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return fail(Error::Sys("loopmesh: socket", errno));
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port + kPortOffset));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    std::string addr = JoinHostPort(ip, port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return fail(Error::Sys("loopmesh: listen on " + addr, errno));
    }
    if (::listen(s.get(), 128) != 0) return fail(Error::Sys("loopmesh: listen on " + addr, errno));
    auto l = std::make_shared<ListenerImpl>(shared_, tls_, std::move(s), addr, opts_.times);
    {
      std::lock_guard lk(shared_->mu);
      std::erase_if(shared_->listeners, [](auto& w) { return w.expired(); });
      shared_->listeners.push_back(l);
    }
    // The caller owns the listener; the node keeps a weak reference to close it when the node closes.
    struct Owner : tailnet::Listener {
      std::shared_ptr<ListenerImpl> l;
      explicit Owner(std::shared_ptr<ListenerImpl> l) : l(std::move(l)) {}
      Result<std::unique_ptr<tailnet::Conn>> Accept(const Context& ctx) override { return l->Accept(ctx); }
      std::string Addr() const override { return l->Addr(); }
      Result<void> Close() override { return l->Close(); }
    };
    return std::unique_ptr<tailnet::Listener>(new Owner(std::move(l)));
  }

  // Takes the target's node key from the map before connecting and checks the TLS peer against it
  // afterwards, so the dial only succeeds to the node the map places at that address.
  Result<std::unique_ptr<tailnet::Conn>> Dial(const Context& ctx, std::string_view addrport) override {
    auto sp = SplitAddr(addrport);
    if (!sp) return fail(sp.error());
    auto [ip, port] = *sp;
    // A missing port parses as -1 and fails here, as does 0.
    if (port <= 0 || port > kMaxPrivatePort) {
      return fail("loopmesh: dial " + std::string(addrport) + ": not a private-network port");
    }
    std::string key, self;
    {
      std::lock_guard lk(shared_->mu);
      if (shared_->closed) return fail("loopmesh: node is closed");
      const MapPeer* p = shared_->peerByAddr(ip);
      // An address no peer lists fails with kOutsideNetwork before any socket is made.
      if (!p) return fail(Error(std::string(tailnet::kOutsideNetwork)));
      key = p->peer.NodeKey;
      self = shared_->selfV4();
    }
    bool v6 = ip.find(':') != std::string::npos;
    Fd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return fail(Error::Sys("loopmesh: socket", errno));
    sockaddr_storage dst{};
    socklen_t dlen;
    std::string remote = JoinHostPort(ip, port);
    if (v6) {
      auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
      d->sin6_family = AF_INET6;
      d->sin6_port = htons(uint16_t(port + kPortOffset));
      ::inet_pton(AF_INET6, ip.c_str(), &d->sin6_addr);
      dlen = sizeof *d;
    } else {
      // The far side learns who dials from the connection's source address, so it is the node's own.
      int one = 1;
      ::setsockopt(s.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      // IP_BIND_ADDRESS_NO_PORT lets bind fix only the source address, with the port picked at
      // connect time.
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, self.c_str(), &src.sin_addr);
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        return fail(Error::Sys("loopmesh: dial " + remote + ": bind " + self, errno));
      }
      auto* d = reinterpret_cast<sockaddr_in*>(&dst);
      d->sin_family = AF_INET;
      d->sin_port = htons(uint16_t(port + kPortOffset));
      ::inet_pton(AF_INET, ip.c_str(), &d->sin_addr);
      dlen = sizeof *d;
    }
    // Non-blocking connect: EINPROGRESS is expected, and the outcome is read from SO_ERROR once
    // ctx.poll reports the socket writable.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&dst), dlen) != 0 && errno != EINPROGRESS) {
      return fail(Error::Sys("loopmesh: dial " + remote, errno));
    }
    auto p = ctx.poll(s.get(), POLLOUT);
    if (!p) return fail(Error::Wrap("loopmesh: dial " + remote + ": ", p.error()));
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return fail(Error::Sys("loopmesh: dial " + remote, err));
    sockaddr_storage ls{};
    socklen_t llen = sizeof ls;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ls), &llen);
    std::string local = Endpoint(ls);
    auto tls = tls_->Handshake(ctx, std::move(s), false);
    if (!tls) return fail(Error::Wrap("loopmesh: dial " + remote + ": ", tls.error()));
    std::string got = NodeIdentity::NodeKeyText((*tls)->peer_key());
    {
      std::lock_guard lk(shared_->mu);
      const MapPeer* now = shared_->peerByAddr(ip);
      // The map is read again after the handshake: the presented key must equal both the key
      // looked up before and the key the map lists at the address now, in case the map changed
      // meanwhile.
      if (got != key || !now || now->peer.NodeKey != key) {
        return fail("loopmesh: dial " + remote + ": the node there holds " + got +
                    ", not the network map's key");
      }
      // direct records the real port with the offset, unlike remote, which keeps the private port.
      shared_->direct[key] = JoinHostPort(ip, port + kPortOffset);
    }
    // An empty inbound endpoint means Close leaves Shared::inbound alone.
    return MakeConn(shared_, std::move(*tls), local, remote, "");
  }

  Result<Peer> WhoIs(const Context&, std::string_view addr) override {
    // An address without a port (port -1) skips the endpoint lookup and resolves by IP alone; a
    // port in the private range that is missing from inbound also falls back to the IP.
    auto sp = SplitAddr(addr);
    if (!sp) return fail(sp.error());
    auto [ip, port] = *sp;
    std::lock_guard lk(shared_->mu);
    if (port >= 0) {
      // An accepted connection's endpoint names the node it authenticated, and only while the map still
      // lists that node at the address.
      if (auto it = shared_->inbound.find(JoinHostPort(ip, port)); it != shared_->inbound.end()) {
        const MapPeer* p = shared_->peerByKey(it->second);
        if (!p || !p->has(ip)) {
          return fail("loopmesh: no peer has address " + std::string(addr));
        }
        return p->peer;
      }
      // Any other endpoint with a real (not private) port is a connection this node never authenticated.
      if (port > kMaxPrivatePort) return fail("loopmesh: no authenticated peer at " + std::string(addr));
    }
    const MapPeer* p = shared_->peerByAddr(ip);
    if (!p) return fail("loopmesh: no peer has address " + std::string(addr));
    return p->peer;
  }

  // A snapshot taken under mu; Direct is filled only for peers with an entry in direct, which
  // pollOnce erases when a peer leaves the map.
  Result<tailnet::Status> GetStatus(const Context&) override {
    std::lock_guard lk(shared_->mu);
    tailnet::Status st;
    st.BackendState = shared_->state;
    st.Self = shared_->self;
    for (auto& p : shared_->peers) {
      tailnet::PeerStatus ps;
      ps.peer = p.peer;
      ps.Online = p.online;
      if (auto it = shared_->direct.find(p.peer.NodeKey); it != shared_->direct.end()) ps.Direct = it->second;
      st.Peers.push_back(std::move(ps));
    }
    return st;
  }

  Result<tailnet::WatchFunc> WatchRemovals(const Context& ctx,
                                           std::function<void(const Notify&)> callback) override {
    // Subscribes now, so no change between this call and the first run of the returned function is
    // missed; that function blocks until ctx ends or the stream ends.
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lk(shared_->mu);
      if (shared_->closed) return fail("loopmesh: node is closed");
      shared_->subs.push_back(sub);
    }
    auto shared = shared_;
    // The lambda holds shared and sub by shared_ptr, so it stays usable after the Node is gone and
    // then reports the ended stream.
    return tailnet::WatchFunc([shared, sub, ctx, callback]() -> Result<void> {
      auto wake = ctx.wake_on_done(shared->mu, sub->cv);
      std::unique_lock lk(shared->mu);
      for (;;) {
        sub->cv.wait(lk, [&] { return !sub->queue.empty() || sub->ended || ctx.done(); });
        // Context end is checked before the queue, so notifications still queued when ctx ends are
        // dropped and the function returns success.
        if (ctx.done()) break;
        if (!sub->queue.empty()) {
          std::deque<Notify> batch;
          batch.swap(sub->queue);
          // The callback runs without mu, so it may call into the node; notifications arriving
          // meanwhile wait for the next batch.
          lk.unlock();
          for (auto& n : batch) {
            // A Notify is skipped when its State tests false and it removes nothing.
            if (n.State || !n.Removed.empty()) callback(n);
          }
          lk.lock();
          continue;
        }
        if (sub->ended) break;
      }
      // remove() runs under mu; after endSubscribers it finds nothing to remove.
      shared->subs.remove(sub);
      if (ctx.done()) return {};
      // A stream ended by endSubscribers reports the error it carried, wrapped with kWatchEnded.
      Error cause = sub->err ? *sub->err : Error("loopmesh: the change stream ended");
      return fail(Error::Wrap(std::string(tailnet::kWatchEnded) + ": ", cause));
    });
  }

  // Joins the poller before taking mu, so no map lands after closed is set; listeners and
  // connections are closed outside mu because their Close paths take it or join threads that do.
  Result<void> Close() override {
    if (closing_.exchange(true)) return {};
    cancel_();
    if (poller_.joinable()) poller_.join();
    std::list<std::weak_ptr<ConnImpl>> conns;
    std::list<std::weak_ptr<tailnet::Listener>> listeners;
    {
      std::lock_guard lk(shared_->mu);
      shared_->closed = true;
      // Wakes handshakes waiting for a map so they see closed and refuse.
      shared_->mapChanged.notify_all();
      shared_->setState("Stopped");
      shared_->endSubscribers(Error("loopmesh: node is closed"));
      conns.swap(shared_->conns);
      listeners.swap(shared_->listeners);
    }
    for (auto& w : listeners) {
      // A failed lock means the caller already dropped that object, which closed it.
      if (auto l = w.lock()) (void)l->Close();
    }
    for (auto& w : conns) {
      if (auto c = w.lock()) (void)c->Close();
    }
    return {};
  }

 private:
  Result<void> registerOnce(const Context& ctx) {
    RegisterRequest req{id_.KeyText(), opts_.hostname, opts_.authKey, std::to_string(std::time(nullptr)), ""};
    // The signed message is "loopmesh-register", the node key and the time joined by newlines,
    // i.e. "loopmesh-register\n<node key>\n<seconds>", sent hex-encoded.
    req.sig = crypto::HexEncode(id_.Sign("loopmesh-register\n" + req.node_key + "\n" + req.time));
    auto body = json::Encode(req);
    if (!body) return fail(body.error());
    auto [rctx, rcancel] = WithTimeout(ctx, opts_.times.request);
    auto r = http_->Do(
        rctx,
        net::Request{"POST", opts_.controlURL + "/register", {{"Content-Type", "application/json"}}, *body},
        kReplyLimit);
    if (!r) {
      shared_->log("[v2] loopmesh: register: %v", "[v2] loopmesh: register: " + r.error().message());
      return fail(r.error());
    }
    // Any non-200 status counts as a refusal: the state becomes NeedsLogin and the coordinator's
    // error text is returned.
    if (r->status != 200) {
      std::string text = ErrorText(*r);
      shared_->log("Received error: %s", "Received error: " + text);
      std::lock_guard lk(shared_->mu);
      shared_->setState("NeedsLogin");
      return fail("loopmesh: the control server refused the node: " + text);
    }
    RegisterReply reply;
    // A body the client marks truncated is refused even if it decoded.
    if (auto ok = json::Decode(r->body, reply); !ok || reply.session.empty() || r->truncated) {
      return fail("loopmesh: malformed registration reply");
    }
    // The key recorded is always the one sent; ToPeer drops addresses with ports, and a missing ID
    // or name falls back to the stable id or the hostname.
    Peer self = ToPeer(WirePeer{reply.id, req.node_key, reply.name, reply.addrs, true});
    if (self.ID.empty()) self.ID = id_.StableID();
    if (self.Name.empty()) self.Name = opts_.hostname;
    std::lock_guard lk(shared_->mu);
    session_ = reply.session;
    shared_->self = self;
    return {};
  }

  // One map request; with `wait` the coordinator holds it until the map changes.
  Result<void> pollOnce(const Context& ctx, bool wait) {
    // session and since are copied under mu so the long request runs without it; since is 0 for
    // the full map, otherwise the last version taken.
    std::string session;
    int64_t since;
    {
      std::lock_guard lk(shared_->mu);
      session = session_;
      since = wait ? shared_->version : 0;
    }
    auto [pctx, pcancel] = WithTimeout(ctx, opts_.times.poll_timeout);
    auto r = http_->Do(pctx,
                       net::Request{"GET",
                                    opts_.controlURL + "/map?since=" + std::to_string(since),
                                    {{"Authorization", "Bearer " + session}},
                                    ""},
                       kReplyLimit);
    if (!r) return fail(r.error());
    // On 401 the node re-registers for a new session and takes no map this round; the next poll
    // uses the new session.
    if (r->status == 401) {
      std::string text = ErrorText(*r);
      shared_->log("Received error: %s", "Received error: " + text);
      {
        std::lock_guard lk(shared_->mu);
        shared_->setState("NeedsLogin");
      }
      auto again = registerOnce(ctx);
      if (!again) return fail(again.error());
      std::lock_guard lk(shared_->mu);
      shared_->setState("Running");
      return {};
    }
    // 410 ends every watcher but counts as success, so the poller keeps taking maps.
    if (r->status == 410) {
      std::lock_guard lk(shared_->mu);
      shared_->endSubscribers(
          Error("loopmesh: the control server ended the change stream: " + ErrorText(*r)));
      return {};
    }
    if (r->status != 200) return fail("loopmesh: map poll: " + ErrorText(*r));
    MapReply m;
    // A missing version or truncated body refuses the whole map and keeps the previous one.
    if (auto ok = json::Decode(r->body, m); !ok || !m.version || r->truncated) {
      return fail("loopmesh: malformed network map");
    }
    std::vector<MapPeer> peers;
    for (auto& w : m.peers) {
      MapPeer mp{ToPeer(w), w.online};
      // Entries with no key, or with this node's own key, are left out of peers.
      if (mp.peer.NodeKey.empty() || mp.peer.NodeKey == id_.KeyText()) continue;
      peers.push_back(std::move(mp));
    }
    std::lock_guard lk(shared_->mu);
    shared_->version = *m.version;
    Peer self = ToPeer(m.self);
    // Self fields are overwritten only when the map gives them, so an empty self entry keeps the
    // registration's values.
    if (!self.Addrs.empty()) shared_->self.Addrs = self.Addrs;
    if (!self.Name.empty()) shared_->self.Name = self.Name;
    if (!self.ID.empty()) shared_->self.ID = self.ID;
    std::set<std::string> now;
    for (auto& p : peers) now.insert(p.peer.NodeKey);
    Notify n;
    // Peers absent from the new map are reported removed and lose their direct entry; e.g. old
    // peers A and B with only B left gives Removed = [A].
    for (auto& p : shared_->peers) {
      if (!now.contains(p.peer.NodeKey)) {
        n.Removed.push_back(p.peer.NodeKey);
        shared_->direct.erase(p.peer.NodeKey);
      }
    }
    // A peer whose addresses changed is gone from where it was: report it as removed, too.
    for (auto& p : shared_->peers) {
      // E.g. B kept but moved to another address gives Removed = [B], while its direct entry
      // stays.
      for (auto& q : peers) {
        if (p.peer.NodeKey == q.peer.NodeKey && (p.peer.Addrs != q.peer.Addrs || p.peer.ID != q.peer.ID)) {
          n.Removed.push_back(p.peer.NodeKey);
        }
      }
    }
    shared_->peers = std::move(peers);
    // mapChanged is notified for every map, even one with no removals, so waiting handshakes
    // recheck the key they hold.
    shared_->mapChanged.notify_all();
    if (!n.Removed.empty()) shared_->publish(n);
    return {};
  }

  // Runs on poller_ with wait set, so each request asks for changes since the last version; a
  // failure is logged and followed by a pause of poll_retry under ctx_.
  void pollLoop() {
    while (!ctx_.done()) {
      auto r = pollOnce(ctx_, true);
      if (r) continue;
      if (ctx_.done()) return;
      shared_->log("[v2] loopmesh: map poll: %v", "[v2] loopmesh: map poll: " + r.error().message());
      if (ctx_.sleep(opts_.times.poll_retry)) return;
    }
  }

  Options opts_;
  NodeIdentity id_;
  std::shared_ptr<TlsIdentity> tls_;
  std::shared_ptr<net::Client> http_;
  std::shared_ptr<Shared> shared_;
  std::string session_;  // guarded by shared_->mu
  Context ctx_ = Context::Background();
  Canceler cancel_;
  std::thread poller_;
  std::atomic<bool> closing_{false};
};

}  // namespace

// Parses "host", "host:port", "[v6]" or "[v6]:port" into canonical host text and a port, -1 when
// there is none; bare IPv6 with several colons is taken as a host with no port.
Result<std::pair<std::string, int>> SplitAddr(std::string_view text) {
  std::string host;
  int port = -1;
  std::string_view portText;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("loopmesh: malformed address " + std::string(text));
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return fail("loopmesh: malformed address " + std::string(text));
      portText = rest.substr(1);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    if (portText.empty()) return fail("loopmesh: malformed address " + std::string(text));
  } else {
    host = std::string(text);
  }
  // The second test catches "[::1]:": its port text is empty, from_chars fails and the address is
  // refused.
  if (!portText.empty() || (text.starts_with("[") && text.find("]:") != std::string_view::npos)) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole port text must be digits within 0..65535; e.g. "80x" and "70000" are both refused.
    if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535) {
      return fail("loopmesh: malformed port in " + std::string(text));
    }
  }
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // The last 4 of the 16 address bytes hold the IPv4 address.
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
  } else {
    return fail("loopmesh: not an IP address: " + std::string(text));
  }
  return std::pair<std::string, int>(buf, port);
}

// Loads or creates the identity in stateDir, builds the TLS identity and HTTP client, and returns
// the node only after bringUp has registered and taken a first map; on failure the node is closed
// before the error is returned.
Result<std::unique_ptr<tailnet::Server>> Start(const Context& ctx, Options opts) {
  auto id = NodeIdentity::LoadOrCreate(opts.stateDir);
  if (!id) return fail(id.error());
  auto tls = TlsIdentity::Make(*id);
  if (!tls) return fail(tls.error());
  auto http = net::Client::Make();
  if (!http) return fail(http.error());
  auto node = std::make_unique<Node>(std::move(opts), std::move(*id), std::move(*tls), std::move(*http));
  auto up = node->bringUp(ctx);
  if (!up) {
    (void)node->Close();
    return fail(up.error());
  }
  return std::unique_ptr<tailnet::Server>(std::move(node));
}

}  // namespace vel::loopmesh

namespace vel::tailnet {

// Fills Options from the tailnet arguments and leaves the other options, times included, at their
// defaults.
Result<std::unique_ptr<Server>> Start(const Context& ctx, const std::string& stateDir,
                                      const std::string& controlURL, const std::string& hostname,
                                      const std::string& authKey, Logf logf) {
  loopmesh::Options o;
  o.stateDir = stateDir;
  o.controlURL = controlURL;
  o.hostname = hostname;
  o.authKey = authKey;
  o.logf = std::move(logf);
  return loopmesh::Start(ctx, std::move(o));
}

}  // namespace vel::tailnet
