/*
 * Counts handshake places in two room totals plus a per-source tally shared by both rooms. take
 * checks both limits before incrementing anything, and give undoes one take.
 */
#include "platform/mesh/handshake_room.h"

namespace vel::loopmesh {

bool HandshakeRoom::take(const std::string& source, bool listed) {
  size_t& room = listed ? listed_ : unlisted_;
  if (room >= (listed ? limits_.listed : limits_.unlisted)) return false;
  auto it = per_source_.find(source);
  if ((it == per_source_.end() ? 0 : it->second) >= limits_.per_source) return false;
  per_source_[source]++;
  room++;
  return true;
}

void HandshakeRoom::give(const std::string& source, bool listed) {
  size_t& room = listed ? listed_ : unlisted_;
  if (room > 0) room--;
  auto it = per_source_.find(source);
  if (it == per_source_.end()) return;
  // Erasing at zero keeps the map to sources that currently hold places.
  if (--it->second == 0) per_source_.erase(it);
}

}  // namespace vel::loopmesh
