/*
 * Implements the client side of a WebSocket connection. Read pulls bytes from the connection into
 * buf_ through fill until a whole frame is present. It then checks the header, answers control
 * frames as they come and joins fragments into one message. Every outgoing frame is built by
 * writeFrame, and all writes are serialized by wmu_. Once close_sent_ is set under that lock,
 * WriteText and the pong answers send nothing more. Each protocol violation sends a close frame
 * with a status code, closes the connection and returns an error.
 */
#include "lib/net/websocket.h"

#include <openssl/rand.h>

#include <cstring>

namespace vel::net {
namespace {

// Opcodes with the 0x8 bit set are control frames, which Read finds with op & 0x8.
constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                  kOpPong = 0xA;

// A short deadline for control frames sent from Close: the peer may be gone.
constexpr auto kCloseWriteTimeout = std::chrono::seconds(1);

Error ProtocolError(std::string what) {
  return Error("websocket: " + what, kWebSocketProtocol);
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Conn> conn, std::string pending, WebSocketOptions opts)
    : conn_(std::move(conn)), buf_(std::move(pending)), opts_(opts) {}

WebSocket::~WebSocket() {
  conn_->Close();
}

void WebSocket::Abort() {
  conn_->Close();
}

// Appends reads to buf_ until it holds at least need bytes, so bytes past the current frame stay
// there for the next frame; a read error returns at once and keeps the bytes read so far.
Result<void> WebSocket::fill(const Context& ctx, size_t need) {
  char tmp[16384];
  while (buf_.size() < need) {
    auto n = conn_->Read(ctx, std::span<char>(tmp, sizeof tmp));
    if (!n) return fail(n.error());
    buf_.append(tmp, *n);
  }
  return {};
}

// The FIN bit is always set, so each call sends one whole unfragmented message, and the mask bit
// is always set for client frames. Example: a 300-byte payload gets the length byte 0x80|126
// followed by 0x01 0x2C. The reserve of 14 covers the longest header: 2 bytes, 8 bytes of length
// and a 4-byte mask.
Result<void> WebSocket::writeFrame(const Context& ctx, uint8_t opcode, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(char(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(char(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xff));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(n) >> (8 * i)) & 0xff));
  }
  unsigned char mask[4];
  RAND_bytes(mask, 4);
  f.append(reinterpret_cast<char*>(mask), 4);
  size_t off = f.size();
  f.append(payload);
  // Each payload byte is XORed with mask[i % 4], written here as i & 3.
  for (size_t i = 0; i < n; ++i) f[off + i] = char(f[off + i] ^ mask[i & 3]);
  return conn_->Write(ctx, f);
}

Result<void> WebSocket::WriteText(const Context& ctx, std::string_view text) {
  std::lock_guard lk(wmu_);
  if (close_sent_) return fail(Error::Of(kClosed));
  return writeFrame(ctx, kOpText, text);
}

void WebSocket::Close(uint16_t code, std::string_view reason) {
  {
    std::lock_guard lk(wmu_);
    if (!close_sent_) {
      close_sent_ = true;
      std::string p;
      p.push_back(char(code >> 8));
      p.push_back(char(code & 0xff));
      // A control payload holds at most 125 bytes, and the 2-byte status code takes two of them,
      // which leaves 123 for the reason.
      p.append(reason.substr(0, 123));
      // The write result is ignored because the connection is closed right after, and the deadline
      // keeps a vanished peer from blocking Close.
      auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseWriteTimeout);
      (void)writeFrame(ctx, kOpClose, p);
      cancel();
    }
  }
  // The connection is closed on every call, even when an earlier call or a pong path already sent
  // the close frame.
  conn_->Close();
}

Result<std::string> WebSocket::Read(const Context& ctx) {
  std::string message;
  bool in_message = false;
  for (;;) {
    if (auto r = fill(ctx, 2); !r) return fail(r.error());
    uint8_t b0 = uint8_t(buf_[0]), b1 = uint8_t(buf_[1]);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0f;
    if (b0 & 0x70) {
      Close(kCloseProtocolError, "");
      return fail(ProtocolError("reserved bits set"));
    }
    if (b1 & 0x80) {
      Close(kCloseProtocolError, "");
      return fail(ProtocolError("masked frame from server"));
    }
    // A length byte of 126 means a 16-bit length follows and 127 means a 64-bit one; head is 2, 4
    // or 10, since server frames carry no mask key.
    uint64_t len = b1 & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (auto r = fill(ctx, 4); !r) return fail(r.error());
      len = (uint64_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
      head = 4;
    } else if (len == 127) {
      if (auto r = fill(ctx, 10); !r) return fail(r.error());
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf_[2 + i]);
      head = 10;
    }
    bool control = op & 0x8;
    if (control && (len > 125 || !fin)) {
      Close(kCloseProtocolError, "");
      return fail(ProtocolError("invalid control frame"));
    }
    // The message so far is within the limit, so the subtraction cannot wrap; a sum with a 64-bit frame
    // length could.
    if (!control && len > opts_.read_limit - message.size()) {
      Close(kCloseMessageTooBig, "");
      return fail(Error::Of(kMessageTooBig));
    }
    // The whole frame must be in buf_ before it is taken out and erased.
    if (auto r = fill(ctx, head + len); !r) return fail(r.error());
    std::string payload = buf_.substr(head, len);
    buf_.erase(0, head + len);
    switch (op) {
      case kOpPing: {
        std::lock_guard lk(wmu_);
        if (!close_sent_) {
          // A pong echoes the ping payload, under wmu_ so that it cannot interleave with a
          // writer's frame.
          if (auto w = writeFrame(ctx, kOpPong, payload); !w) return fail(w.error());
        }
        continue;
      }
      case kOpPong:
        continue;
      case kOpClose: {
        uint16_t code =
            payload.size() >= 2 ? uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1])) : 1005;
        peer_code_ = code;
        std::string reason = payload.size() > 2 ? payload.substr(2) : "";
        Close(code == 1005 ? kCloseNormal : code, "");
        return fail(Error("websocket: close " + std::to_string(code) + (reason.empty() ? "" : ": " + reason),
                          kWebSocketClosed));
      }
      case kOpText:
      case kOpBinary:
        if (in_message) {
          Close(kCloseProtocolError, "");
          return fail(ProtocolError("new message inside a fragmented one"));
        }
        in_message = true;
        // Control frames between fragments use continue, so a partly joined message survives them;
        // a frame with FIN set ends the message.
        message = std::move(payload);
        break;
      case kOpContinuation:
        if (!in_message) {
          Close(kCloseProtocolError, "");
          return fail(ProtocolError("continuation without a message"));
        }
        message += payload;
        break;
      default:
        Close(kCloseProtocolError, "");
        return fail(ProtocolError("unknown opcode"));
    }
    if (fin) return message;
  }
}

}  // namespace vel::net
