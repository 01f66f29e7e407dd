// Two-way byte streams as the relay sees them, and the relay itself (`splice`), shared by port forwarding
// on SSH connections and by the control socket's `dial`.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::ssh {
class Channel;
}

namespace vel::daemon {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes; 0 at the end of input.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // All of data.
  virtual Result<void> write(std::string_view data) = 0;
  // Ends the write side only (the peer reads its end of input); false when the stream cannot.
  virtual bool closeWrite() = 0;
  // Ends both directions at once and wakes blocked reads and writes. Safe from any thread, many times. The
  // stream's resources stay valid until it is destroyed, so no other thread can meet a reused descriptor.
  virtual void close() = 0;
  // Waits until the stream's far end has closed it for good, or `ctx` ends; true in the first case. Such a
  // stream (an SSH channel its peer closed) takes nothing more, even when its peer sent no end of input
  // first. A stream that cannot tell (a socket) answers false at once.
  virtual bool waitClosed(const Context& ctx) {
    (void)ctx;
    return false;
  }
};

// A connected stream socket the caller keeps open for as long as the stream is used; close() shuts it down
// and never closes the descriptor.
std::shared_ptr<ByteStream> socketStream(int fd);
// An accepted SSH channel: closeWrite sends EOF, close sends CLOSE.
std::shared_ptr<ByteStream> channelStream(std::shared_ptr<ssh::Channel> ch);

// Half-closes the stream's write side when it can; true when that worked.
bool closeWrite(ByteStream& s);

// Relays both ways between a and b until both directions have ended, then closes both. When one direction
// ends (end of input or an error), the stream it was writing into is half-closed (closed when it cannot be).
// With a linger above zero, once the copy from a into b has ended, both streams are closed after `linger`
// even when b keeps sending. The end of ctx closes both at once.
void splice(const Context& ctx, ByteStream& a, ByteStream& b, Duration linger);

}  // namespace vel::daemon
