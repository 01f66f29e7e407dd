// The reverse-proxy transport's connections to its upstreams, pooled per address.
//
// At most `max_per_host` connections exist for an address at once (in use, being dialled or idle); a request
// beyond that waits in line. A connection given back goes straight to the first in line (or, when it cannot
// be kept, its room does: that waiter dials), so each one given back wakes one waiter at most, never all of
// them. A waiter whose Context ends leaves the line; what was handed to it as it ended goes to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"
#include "lib/net/proxy.h"

namespace vel::net::internal {

class UpstreamPool {
 public:
  UpstreamPool(ProxyDial dial, ProxyOptions opts);
  // Closes every idle connection. Requests in flight must have ended.
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // A connection for `address`: an idle one (`reused`), or a new one dialled once the address has room.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, const std::string& address, bool& reused);
  // Gives a connection back (null: a dial that failed): kept when `reusable` and there is room or a waiter,
  // else closed.
  void Release(const std::string& address, std::unique_ptr<Conn> c, bool reusable);
  void CloseIdle();

  size_t idle(const std::string& address) const;
  size_t open(const std::string& address) const;
  size_t waiting(const std::string& address) const;
  // How many waiters were handed a connection or its room, over the pool's life.
  uint64_t handoffs() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vel::net::internal
