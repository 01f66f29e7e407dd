// The room a listener keeps for accepted connections in their TLS handshake.
//
// Every node has an address of its own in 127.100.0.0/16 and binds it as the source of each connection it
// dials, so the source address of a genuine dial is one the network map lists. Any local process can bind any
// loopback address too, so a source address proves nothing by itself; it only sorts connections into rooms:
//   - sources the map lists draw on a room of their own, which connections from anywhere else (a local
//   process,
//     or a node this node's map does not show yet) cannot fill;
//   - no single source address holds more than its share of either room, so a process flooding from one
//     address, even one that poses as a listed node by binding its address, crowds out only that address.
// A connection takes its place when accepted and gives it back when its handshake ends, either way.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vel::loopmesh {

inline constexpr size_t kMaxHandshakes = 64;           // from sources the network map does not list, together
inline constexpr size_t kMaxListedHandshakes = 64;     // from sources the network map lists, together
inline constexpr size_t kMaxHandshakesPerSource = 16;  // from any one source address

// Not synchronised: the listener guards it with its own mutex.
class HandshakeRoom {
 public:
  struct Limits {
    size_t unlisted = kMaxHandshakes;
    size_t listed = kMaxListedHandshakes;
    size_t per_source = kMaxHandshakesPerSource;
  };

  HandshakeRoom() = default;
  explicit HandshakeRoom(Limits limits) : limits_(limits) {}

  // Takes a place for a connection from the address `source`, in the listed room when `listed`. False, taking
  // nothing, when that room or the source's share is full.
  bool take(const std::string& source, bool listed);
  // Gives back a place taken with the same arguments.
  void give(const std::string& source, bool listed);
  size_t held(bool listed) const { return listed ? listed_ : unlisted_; }

 private:
  Limits limits_;
  size_t listed_ = 0, unlisted_ = 0;
  std::map<std::string, size_t> per_source_;  // places held by each source address, both rooms together
};

}  // namespace vel::loopmesh
