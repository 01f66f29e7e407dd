/*
 * Wraps a tailnet server so that each connection it accepts or dials is bound to a looked-up peer,
 * checked against the predicate and kept in a shared tracked set. Listeners hold the Core and each
 * Conn holds the Tracker, so both stay usable after the Node is destroyed. Connections whose peer
 * no longer passes are closed by a second lookup in track, by Revalidate and by closeConns. Once
 * the set is reset to nullopt, track refuses every new connection.
 */
#include "connector/connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <vector>

#include "lib/base/file.h"

namespace vel::connector {

// The tracked set; shared with the connections so that one may outlive its node.
struct Tracker {
  std::mutex mu;  // guards conns only; never held across a lookup, a dial or a close
  // Engaged while the node takes connections; closeConns resets it, after which track refuses and
  // Conn::Close skips its erase. Keys are raw pointers so a Conn can still erase itself in its
  // destructor, when its weak_ptr has already expired.
  std::optional<std::map<Conn*, std::weak_ptr<Conn>>> conns{std::in_place};
};

// What the node, its listeners and their lookups share, so that a listener may outlive the node object.
struct Core {
  std::unique_ptr<tailnet::Server> net;
  tailnet::Logf logf;
  PeerPredicate allow;
  Times times;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();

  Result<tailnet::Peer> whoIs(std::string_view addr);
  Result<std::shared_ptr<Conn>> track(std::unique_ptr<tailnet::Conn> c, const tailnet::Peer& peer,
                                      std::string remote);
};

namespace {

bool ValidControlURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return !host.empty();
}

// An IPv4-mapped IPv6 address ("[::ffff:a.b.c.d]:p") in its IPv4 form; anything else unchanged.
std::string Unmap(std::string_view addrport) {
  if (!addrport.starts_with("[")) return std::string(addrport);
  auto close = addrport.find(']');
  if (close == std::string_view::npos) return std::string(addrport);
  std::string host(addrport.substr(1, close - 1));
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6))
    return std::string(addrport);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
  return std::string(buf) + std::string(addrport.substr(close + 1));
}

}  // namespace

Result<void> privateDir(const std::string& path) {
  if (path.empty()) return fail("connector: state directory is required");
  // Missing parents are made too; existing ones keep their modes.
  if (auto r = MakeDirs(path); !r) return r;
  auto ok = IsPrivateDir(path);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail("connector: state directory " + path + " must be an owner-only directory");
  return {};
}

Conn::Conn(std::unique_ptr<tailnet::Conn> net, tailnet::Peer peer, std::string remote,
           std::shared_ptr<Tracker> tracker)
    : net_(std::move(net)),
      peer_(std::move(peer)),
      remote_(std::move(remote)),
      tracker_(std::move(tracker)) {}

// Erasing on destruction keeps a dead key out of the map, where emplace would otherwise skip a
// later Conn allocated at the same address.
Conn::~Conn() {
  (void)Close();
}

Result<void> Conn::Close() {
  {
    std::lock_guard lk(tracker_->mu);
    if (tracker_->conns) tracker_->conns->erase(this);
  }
  return net_->Close();
}

Node::~Node() {
  (void)Close();
}

Result<std::unique_ptr<Node>> Node::Start(const Context& ctx, const std::string& stateDir,
                                          const std::string& controlURL, const std::string& hostname,
                                          const std::string& authKey, tailnet::Logf logf, PeerPredicate allow,
                                          Times times) {
  // URL, hostname and directory are checked in this order before anything touches the disk or
  // network, so a bad URL fails even with an unusable directory.
  if (!ValidControlURL(controlURL))
    return fail("connector: control URL must be an absolute http or https URL");
  if (hostname.empty()) return fail("connector: hostname is required");
  auto pd = privateDir(stateDir);
  if (!pd) return fail(pd.error());
  tailnet::Logf lf = logf ? logf : tailnet::Logf([](std::string_view, std::string_view) {});
  auto net = tailnet::Start(ctx, stateDir, controlURL, hostname, authKey, lf);
  if (!net) return fail(net.error());
  return StartWith(std::move(*net), std::move(lf), std::move(allow), times);
}

Result<std::unique_ptr<Node>> Node::StartWith(std::unique_ptr<tailnet::Server> net, tailnet::Logf logf,
                                              PeerPredicate allow, Times times) {
  auto core = std::make_shared<Core>();
  core->net = std::move(net);
  core->logf = logf ? std::move(logf) : tailnet::Logf([](std::string_view, std::string_view) {});
  core->allow = allow ? std::move(allow) : PeerPredicate([](const tailnet::Peer&) { return true; });
  core->times = times;
  std::unique_ptr<Node> n(new Node(core));
  // The watch outlives the start: its context is the node's own.
  auto [wctx, wcancel] = WithCancel(Context::Background());
  n->cancel_ = wcancel;
  Node* self = n.get();
  // The raw node pointer stays valid because Close, run by the destructor, cancels the watch and
  // joins its thread first. The notification's contents are ignored: any change triggers a full
  // Revalidate.
  auto watch = core->net->WatchRemovals(wctx, [self](const tailnet::Notify&) { self->Revalidate(); });
  if (!watch) {
    wcancel();
    (void)core->net->Close();
    n->closed_ = true;
    return fail(watch.error());
  }
  // Cancellation ends fn successfully and quietly; a broken stream logs once and closes every
  // tracked connection, and the reset set then refuses any later one.
  n->watch_ = std::thread([self, fn = std::move(*watch)] {
    auto r = fn();
    if (!r) {
      self->core_->logf("connector: %v; refusing connections",
                        "connector: " + r.error().message() + "; refusing connections");
      self->closeConns();
    }
  });
  return n;
}

tailnet::Server& Node::net() {
  return *core_->net;
}

Result<tailnet::Peer> Core::whoIs(std::string_view addr) {
  // Each lookup gets its own times.lookup deadline (5s by default), whatever the caller's context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), times.lookup);
  return net->WhoIs(ctx, addr);
}

Result<std::shared_ptr<Conn>> Core::track(std::unique_ptr<tailnet::Conn> c, const tailnet::Peer& peer,
                                          std::string remote) {
  auto conn = std::make_shared<Conn>(std::move(c), peer, remote, tracker);
  {
    std::unique_lock lk(tracker->mu);
    if (!tracker->conns) {
      lk.unlock();
      (void)conn->net_->Close();
      return fail(Error(std::string(kNodeClosed), kNodeClosedKind));
    }
    tracker->conns->emplace(conn.get(), conn);
  }
  // Added before the second look, so a revalidation running now either sees it or precedes this check.
  auto again = whoIs(remote);
  // Kept only if the same peer ID still answers at the remote address and still passes the
  // predicate; Conn::Close below also drops it from the set.
  if (again && again->ID == peer.ID && allow(*again)) return conn;
  (void)conn->Close();
  std::string msg = "connector: peer changed or not allowed while connecting";
  if (!again) return fail(Error::WrapAs(msg + ": " + again.error().message(), again.error()));
  return fail(msg);
}

Result<std::shared_ptr<Conn>> Listener::Accept(const Context& ctx) {
  for (;;) {
    auto c = net_->Accept(ctx);
    if (!c) return fail(c.error());
    std::string remote = (*c)->RemoteAddr();
    if (remote.empty()) {
      (void)(*c)->Close();
      continue;
    }
    auto peer = core_->whoIs(remote);
    if (!peer) {
      (void)(*c)->Close();
      continue;
    }
    // The predicate is applied only inside track, so a disallowed peer is tracked briefly and then
    // closed; after the node closes, track refuses and the loop keeps waiting.
    auto t = core_->track(std::move(*c), *peer, remote);
    if (!t) continue;
    return t;
  }
}

Result<std::unique_ptr<Listener>> Node::Listen(uint16_t port) {
  auto l = core_->net->Listen(port);
  if (!l) return fail(l.error());
  return std::make_unique<Listener>(std::move(*l), core_);
}

Result<std::shared_ptr<Conn>> Node::Dial(const Context& ctx, std::string_view addrport) {
  // Unmapping first makes the lookup, the dial and the recorded remote all use the same IPv4 form.
  std::string addr = Unmap(addrport);
  auto peer = core_->whoIs(addr);
  if (!peer) return fail(Error::Wrap("connector: " + addr + " is not a current peer: ", peer.error()));
  // Both checks precede the dial, so an unknown or disallowed address is never dialled.
  if (!core_->allow(*peer)) return fail("connector: " + addr + " is not allowed");
  auto c = core_->net->Dial(ctx, addr);
  if (!c) return fail(c.error());
  return core_->track(std::move(*c), *peer, addr);
}

void Node::Revalidate() {
  // Weak pointers are copied under the lock and the slow lookups run without it; connections
  // closed or destroyed meanwhile are skipped.
  std::vector<std::weak_ptr<Conn>> snapshot;
  {
    std::lock_guard lk(core_->tracker->mu);
    if (!core_->tracker->conns) return;
    for (auto& [p, w] : *core_->tracker->conns) snapshot.push_back(w);
  }
  for (auto& w : snapshot) {
    auto c = w.lock();
    if (!c) continue;
    auto p = core_->whoIs(c->remote_);
    if (p && p->ID == c->peer_.ID && core_->allow(*p)) continue;
    (void)c->Close();
  }
}

// Moving the set out and resetting it in one locked step makes track refuse from here on; the
// taken connections are closed through net_ directly, as Conn::Close would only relock to find the
// set gone.
void Node::closeConns() {
  std::map<Conn*, std::weak_ptr<Conn>> taken;
  {
    std::lock_guard lk(core_->tracker->mu);
    if (core_->tracker->conns) taken = std::move(*core_->tracker->conns);
    core_->tracker->conns.reset();
  }
  for (auto& [p, w] : taken) {
    if (auto c = w.lock()) (void)c->net_->Close();
  }
}

Result<void> Node::Close() {
  if (closed_) return {};
  closed_ = true;
  cancel_();
  // Joined before closeConns and the server's close so the watch thread can no longer call into
  // this node.
  if (watch_.joinable()) watch_.join();
  closeConns();
  return core_->net->Close();
}

}  // namespace vel::connector
