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
  // Writes all of data.
  virtual Result<void> write(std::string_view data) = 0;
  // Ends blocked and later reads and writes. Safe from any thread, any number of times. A connection's
  // close() joins its reader and writer threads after calling it, so it must wake both.
  virtual void shutdown() = 0;
};

// A stream over a connected socket; owns the descriptor. Other descriptors are read and written too, but its
// shutdown() is shutdown(2), which wakes blocked calls on a socket only.
std::unique_ptr<Stream> FdStream(Fd fd);

}  // namespace vel::ssh
