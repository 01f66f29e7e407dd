// loopmesh: the private mesh network on one machine's loopback, behind the tailnet interface.
//
// A coordinator (the control URL) registers nodes and hands each one address in 127.100.0.0/16; nodes keep
// their Ed25519 identity in their state directory, poll the coordinator for the network map, and talk to each
// other over TCP on their own addresses, private port p being real port p + 40000. Every connection between
// nodes is mutual TLS 1.3 with the two node keys in the certificates; each side accepts the other only when
// the network map lists that key for the address the connection comes from or goes to. So the address alone
// proves nothing, and a local process that binds a 127.100.x.y address cannot pose as a node.
//
// Coordinator protocol (HTTP, JSON bodies, paths relative to the control URL):
//   POST register  {"node_key","hostname","auth_key","time","sig"} -> {"id","name","addrs","session"};
//                  sig = hex Ed25519 signature of "loopmesh-register\n<node_key>\n<time>" by the node key.
//                  A refusal is 4xx {"error"}; the node logs "Received error: <error>" and tries again.
//   GET  map?since=V with "Authorization: Bearer <session>" -> {"version","self","peers":[{"id","node_key",
//                  "name","addrs","online"}]}, held by the coordinator until the version passes V or its poll
//                  time ends; 401 asks the node to register again; 410 {"error"} ends the node's change
//                  stream.
//
// The process-wide settings the daemon makes before any node starts have nothing to act on here: loopmesh
// sends its logs nowhere but the log function, and binds every outgoing connection to the node's own address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "connector/tailnet/tailnet.h"

namespace vel::loopmesh {

using namespace std::chrono_literals;

inline constexpr int kPortOffset = 40000;                    // private port p is real port p + 40000
inline constexpr int kMaxPrivatePort = 65535 - kPortOffset;  // 25535
inline constexpr size_t kReplyLimit = 1 << 20;               // bytes of one coordinator reply

struct Times {
  Duration register_retry = 1s;  // between registration attempts
  Duration request = 10s;        // one registration request
  Duration poll_timeout = 40s;   // one map poll (the coordinator holds a poll for at most 25 s)
  Duration poll_retry = 1s;      // after a failed map poll
  Duration handshake = 10s;      // TLS handshake of an accepted connection
  // From accepting a connection to its first TLS bytes: a dialling node sends its hello at once, so a
  // connection that stays silent is a local process holding a place in the handshake room (handshake_room.h).
  Duration first_bytes = 2s;
  // An accepted connection whose key the map does not list (yet) waits this long for a newer map before it
  // is refused: a node that has just joined may dial before this node's map shows it.
  Duration unknown_peer_wait = 2s;
};

struct Options {
  std::string stateDir;
  std::string controlURL;
  std::string hostname;
  std::string authKey;
  tailnet::Logf logf;
  Times times;
};

Result<std::unique_ptr<tailnet::Server>> Start(const Context& ctx, Options opts);

// "address:port", "[v6]:port", or an address alone, into the address in canonical text and the port
// (-1 when absent). IPv4-mapped IPv6 addresses come back in IPv4 form.
Result<std::pair<std::string, int>> SplitAddr(std::string_view text);

}  // namespace vel::loopmesh
