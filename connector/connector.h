// connector: the daemon's node of the private network, with its peer filter.
//
// Every connection the node accepts or dials is bound to the peer behind it, checked against the peer
// predicate, kept in a tracked set, and closed as soon as the peer changes or the predicate stops allowing it
// (`Revalidate`, run after each applied lease and on every network change the watch reports). When the
// network's change stream breaks, the node stops tracking: every connection is closed and new ones are
// refused until the daemon closes the node.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connector/tailnet/tailnet.h"

namespace vel::connector {

using namespace std::chrono_literals;

// Decides whether a peer may connect or be dialled. Called from several tasks at once.
using PeerPredicate = std::function<bool(const tailnet::Peer&)>;

struct Times {
  Duration lookup = 5s;  // one WhoIs lookup
};

inline constexpr std::string_view kNodeClosed = "connector: node is closed";
inline const ErrorKind kNodeClosedKind{"connector: node is closed"};

class Node;
struct Tracker;
struct Core;

// A tracked connection. The daemon reads and writes `fd()`, or uses it directly through Read, Write and
// CloseWrite (tailnet::Conn: the first use decides); `peer()` is the peer found when it was set up.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  int fd() const { return net_->fd(); }
  Result<size_t> Read(char* buf, size_t n) { return net_->Read(buf, n); }
  Result<void> Write(std::string_view data) { return net_->Write(data); }
  Result<size_t> WriteNow(std::string_view data) { return net_->WriteNow(data); }
  bool Pending() const { return net_->Pending(); }
  Result<void> CloseWrite() { return net_->CloseWrite(); }
  const tailnet::Peer& peer() const { return peer_; }
  std::string RemoteAddr() const { return remote_; }
  std::string LocalAddr() const { return net_->LocalAddr(); }
  // Removes the connection from its node's set and closes the underlying connection.
  Result<void> Close();

  Conn(std::unique_ptr<tailnet::Conn> net, tailnet::Peer peer, std::string remote,
       std::shared_ptr<Tracker> tracker);

 private:
  friend class Node;
  friend struct Core;
  std::unique_ptr<tailnet::Conn> net_;
  tailnet::Peer peer_;
  std::string remote_;
  std::shared_ptr<Tracker> tracker_;
};

class Listener {
 public:
  // The next connection from an allowed peer; others are closed silently and never returned.
  Result<std::shared_ptr<Conn>> Accept(const Context& ctx);
  std::string Addr() const { return net_->Addr(); }
  Result<void> Close() { return net_->Close(); }

  Listener(std::unique_ptr<tailnet::Listener> net, std::shared_ptr<Core> core)
      : net_(std::move(net)), core_(std::move(core)) {}

 private:
  std::unique_ptr<tailnet::Listener> net_;
  std::shared_ptr<Core> core_;  // a listener may outlive its node safely
};

class Node {
 public:
  // Starts the node. A missing log function drops every line; a missing predicate allows every peer.
  static Result<std::unique_ptr<Node>> Start(const Context& ctx, const std::string& stateDir,
                                             const std::string& controlURL, const std::string& hostname,
                                             const std::string& authKey, tailnet::Logf logf,
                                             PeerPredicate allow, Times times = {});
  // Starts over an already running network server (tests, or another mesh library).
  static Result<std::unique_ptr<Node>> StartWith(std::unique_ptr<tailnet::Server> net, tailnet::Logf logf,
                                                 PeerPredicate allow, Times times = {});
  ~Node();

  Result<std::unique_ptr<Listener>> Listen(uint16_t port);
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view addrport);
  void Revalidate();
  Result<void> Close();
  tailnet::Server& net();

 private:
  explicit Node(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void closeConns();

  std::shared_ptr<Core> core_;
  Canceler cancel_;
  std::thread watch_;
  bool closed_ = false;
};

// Creates the state directory (and missing parents) with mode 0700 and checks that it is an owner-only
// directory of this user, not a symbolic link.
Result<void> privateDir(const std::string& path);

}  // namespace vel::connector
