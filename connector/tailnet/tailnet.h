// tailnet: the thin interface through which the daemon uses the private mesh network.
//
// It offers exactly what the daemon needs from a mesh node: listen, dial, look up the peer behind an address,
// status, and a watch for network changes. The implementation lives behind `Start` (today the loopmesh node
// in platform/mesh), so another mesh library can replace it without touching the daemon.
//
// A connection is used in one of two ways, decided by its first use: through `fd()`, a plain connected stream
// socket read and written like any TCP socket (shutdown(fd, SHUT_WR) half-closes it), or directly through
// `Read`, `Write` and `CloseWrite`, which spare the network a task and a socket between the caller and the
// connection. Whatever the network does underneath (encryption, peer authentication) happens behind either.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::tailnet {

// A node's stored network identity exists but cannot be read or decoded. Callers treat it as local state that
// needs recovery; the node never replaces such an identity by itself.
inline const ErrorKind kIdentityUnreadable{"the node's network identity is unreadable"};

// What the network says about a node.
struct Peer {
  std::string ID;                  // the node's stable id
  std::string NodeKey;             // the node's public key in text form, as the cloud writes "node_key"
  std::string Name;                // the short name the network computes for the node
  std::vector<std::string> Addrs;  // the node's addresses on the private network
};

struct PeerStatus {
  Peer peer;
  bool Online = false;
  std::string Direct;  // the peer's current direct endpoint ("address:port"), empty when there is none
  std::string Relay;   // the relay region the peer uses, empty when none
};

struct Status {
  std::string BackendState;  // "NeedsLogin", "Starting", "Running", "Stopped"
  Peer Self;                 // all fields empty while the node has no self node yet
  std::vector<PeerStatus> Peers;
};

// One notification of the node's change stream.
struct Notify {
  std::optional<std::string> State;  // a new backend state
  std::vector<std::string> Removed;  // node keys of peers that left the network map
};

// A log function: the line's format (the kind of line, used for rate limiting and for dropping verbose lines
// that carry "[v2] ") and the formatted line.
using Logf = std::function<void(std::string_view format, std::string_view line)>;

// One connection over the private network.
class Conn {
 public:
  virtual ~Conn() = default;
  // The connected stream socket that carries the connection's bytes. Valid until the Conn is destroyed; -1
  // once the connection is used directly.
  virtual int fd() const = 0;
  // Direct use. One reader and one writer may run at once, on different threads; Close ends both.
  // Read: up to n bytes, 0 at the peer's end of input. A network that offers no direct use reads fd().
  virtual Result<size_t> Read(char* buf, size_t n) {
    for (;;) {
      ssize_t k = ::recv(fd(), buf, n, 0);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return fail(Error::Sys("read", errno));
    }
  }
  // All of data.
  virtual Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t k = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(Error::Sys("write", errno));
      data.remove_prefix(static_cast<size_t>(k));
    }
    return {};
  }
  // What Write takes of data without waiting for the peer (none while another write runs): the bytes taken.
  // Some of them may stay in the connection while the peer is slow (Pending); the next Write, an empty one
  // too, sends them first. A network that cannot tell takes nothing.
  virtual Result<size_t> WriteNow(std::string_view) { return size_t(0); }
  virtual bool Pending() const { return false; }
  // Ends the write side only: the peer reads its end of input.
  virtual Result<void> CloseWrite() {
    if (::shutdown(fd(), SHUT_WR) != 0) return fail(Error::Sys("shutdown", errno));
    return {};
  }
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Closes the connection: the far side sees its end, reads and writes on fd() end at once.
  virtual Result<void> Close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; fails with kClosed once Close was called, or with the context's error.
  virtual Result<std::unique_ptr<Conn>> Accept(const Context& ctx) = 0;
  virtual std::string Addr() const = 0;
  virtual Result<void> Close() = 0;
};

// Reads notifications until the stream ends; returns success when the watch's context ended, else the error
// "tailnet: network map watch ended" joined with the stream's error.
using WatchFunc = std::function<Result<void>()>;

// The embedded mesh node.
class Server {
 public:
  virtual ~Server() = default;
  // A listener on `port` of the node's private-network addresses only.
  virtual Result<std::unique_ptr<Listener>> Listen(uint16_t port) = 0;
  // Dials "address:port" through the network. A connection that would not run over the private network is
  // refused with "tailnet: refusing a connection outside the private network".
  virtual Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view addrport) = 0;
  // The node behind an address ("address:port" or the address alone).
  virtual Result<Peer> WhoIs(const Context& ctx, std::string_view addr) = 0;
  virtual Result<Status> GetStatus(const Context& ctx) = 0;
  // Subscribes to the change stream. `callback` runs on the watch function's task for each notification that
  // carries a new backend state or a non-empty list of removed peers.
  virtual Result<WatchFunc> WatchRemovals(const Context& ctx,
                                          std::function<void(const Notify&)> callback) = 0;
  virtual Result<void> Close() = 0;
};

inline constexpr std::string_view kOutsideNetwork =
    "tailnet: refusing a connection outside the private network";
inline constexpr std::string_view kWatchEnded = "tailnet: network map watch ended";

// Configures an embedded node with the state directory, control URL, host name, auth key (may be empty when
// the state directory holds a registered identity) and log function, brings it up and waits, as long as the
// context allows, until it runs on the network. On failure nothing is left running.
Result<std::unique_ptr<Server>> Start(const Context& ctx, const std::string& stateDir,
                                      const std::string& controlURL, const std::string& hostname,
                                      const std::string& authKey, Logf logf);

}  // namespace vel::tailnet
