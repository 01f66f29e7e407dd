// WebSocket client connection (RFC 6455): whole text messages in, whole text messages out.
//
// One task reads while any number of tasks write: each write sends one whole message under a lock, and the
// reader answers pings and close frames under the same lock. A message longer than the read limit closes the
// connection with status 1009.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"

namespace vel::net {

inline const ErrorKind kBadHandshake{"websocket: bad handshake"};
inline const ErrorKind kMessageTooBig{"websocket: read limit exceeded"};
inline const ErrorKind kWebSocketClosed{"websocket: closed"};  // the peer sent a close frame
inline const ErrorKind kWebSocketProtocol{"websocket: protocol error"};

// Close status codes used here.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseMessageTooBig = 1009;

struct WebSocketOptions {
  size_t read_limit = 1 << 20;  // bytes of one received message
};

class WebSocket {
 public:
  // Takes a connection whose opening handshake is done; `pending` holds bytes already read past it.
  WebSocket(std::unique_ptr<Conn> conn, std::string pending, WebSocketOptions opts);
  ~WebSocket();

  // The next whole data message (text or binary). A close frame from the peer is answered and ends with
  // kWebSocketClosed (its message carries the status code and reason).
  Result<std::string> Read(const Context& ctx);
  // Sends one text message.
  Result<void> WriteText(const Context& ctx, std::string_view text);
  // Sends a close frame with `code` and `reason` (best effort, without waiting for the answer), then closes.
  void Close(uint16_t code, std::string_view reason);
  // Closes the connection at once, without a closing handshake. Safe from any thread.
  void Abort();
  // The status code of the close frame the peer sent (0 when none arrived).
  uint16_t peer_close_code() const { return peer_code_; }

 private:
  Result<void> writeFrame(const Context& ctx, uint8_t opcode, std::string_view payload);
  Result<void> fill(const Context& ctx, size_t need);

  std::unique_ptr<Conn> conn_;
  std::string buf_;  // received bytes not yet consumed
  WebSocketOptions opts_;
  std::mutex wmu_;
  bool close_sent_ = false;
  uint16_t peer_code_ = 0;
};

}  // namespace vel::net
