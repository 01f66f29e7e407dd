// The byte stream under an SSH connection: a connected socket, or any other transport the caller provides.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::ssh {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to n bytes; 0 at the end of the stream. Blocks until something arrives or shutdown() is called.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all of data, after whatever write_now took and has not sent yet.
  virtual Result<void> write(std::string_view data) = 0;
  // Writes what the stream takes of data without waiting for the peer: the bytes taken, from none to all. A
  // stream may keep some of what it took when the peer is slow; pending() then says so, and the next write()
  // (an empty one will do) sends it first. Called only when no write() runs. Streams that cannot tell whether
  // a write would wait take nothing: everything then goes through write().
  virtual Result<size_t> write_now(std::string_view) { return size_t(0); }
  virtual bool pending() const { return false; }
  // Ends blocked and later reads and writes. Safe from any thread, any number of times. A connection's
  // close() joins its reader and writer threads after calling it, so it must wake both.
  virtual void shutdown() = 0;
};

// A stream over a connected socket; owns the descriptor. Other descriptors are read and written too, but its
// shutdown() is shutdown(2), which wakes blocked calls on a socket only.
std::unique_ptr<Stream> FdStream(Fd fd);

// Sends what the socket `fd` takes of data without waiting: the bytes sent, from none to all (none for a
// descriptor that is not a socket, which cannot be asked not to wait).
Result<size_t> SendWithoutWaiting(int fd, std::string_view data);

}  // namespace vel::ssh
