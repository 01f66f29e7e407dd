// Feeds arbitrary bytes from a server to the WebSocket reader: every outcome must be a message or an error,
// never a crash, a hang or an allocation beyond the read limit.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/net/websocket.h"

namespace {

class MemConn : public vel::net::Conn {
 public:
  MemConn(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}
  vel::Result<size_t> Read(const vel::Context&, std::span<char> buf) override {
    if (pos_ >= data_.size()) return vel::fail(vel::Error::Of(vel::kEOF));
    // Short reads of varying size exercise the frame reassembly.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t(1 + uint8_t(data_[pos_]) % 7)});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  vel::Result<void> Write(const vel::Context&, std::string_view) override { return {}; }
  void Close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vel::net::WebSocket ws(std::make_unique<MemConn>(data, size), "", vel::net::WebSocketOptions{4096});
  auto ctx = vel::Context::Background();
  for (int i = 0; i < 64; ++i) {
    auto m = ws.Read(ctx);
    if (!m) break;
    if (m->size() > 4096) __builtin_trap();
  }
  return 0;
}
