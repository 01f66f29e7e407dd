// Fuzzes the packet decoder (unprotected and with each cipher under a fixed key) and every message parser
// with the payloads it yields and with the raw input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ssh/cipher.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"

namespace {

using namespace vel::ssh;

// Each parser gets the same bytes and its result is dropped: only a crash or sanitizer report
// matters.
void ParseAll(std::string_view p) {
  (void)KexInitMsg::Parse(p);
  (void)DisconnectMsg::Parse(p);
  (void)UserauthRequestMsg::Parse(p);
  (void)ChannelOpenMsg::Parse(p);
  (void)ChannelOpenConfirmMsg::Parse(p);
  (void)ChannelOpenFailureMsg::Parse(p);
  (void)ChannelRequestMsg::Parse(p);
  (void)GlobalRequestMsg::Parse(p);
  // Request parsers take the bytes after the message number; an empty view stays empty because
  // substr(1) would throw on it.
  std::string_view body = p.empty() ? p : p.substr(1);
  (void)PtyRequest::Parse(body);
  (void)WindowChange::Parse(body);
  (void)EnvRequest::Parse(body);
  (void)ParseStringRequest(body);
  (void)ExitStatus::Parse(body);
  (void)ExitSignal::Parse(body);
  (void)TcpipOpen::Parse(body);
  (void)VerifySignature(body, "data", body);
  Reader r(p);
  (void)r.name_list();
  (void)r.mpint();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  ParseAll(in);
  static const char* kCiphers[] = {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"};
  PacketDecoder dec;
  // Mode 0 leaves the decoder unprotected; 1 to 3 pick kCiphers[mode - 1], e.g. a first byte of 6
  // gives 2, the chacha20 cipher.
  uint8_t mode = data[0] % 4;
  if (mode > 0) {
    const char* name = kCiphers[mode - 1];
    auto spec = SpecOf(name, "hmac-sha2-256-etm@openssh.com");
    if (!spec) return 0;
    // Filler keys sized by the spec give every run the same keys; false asks for a decrypting
    // cipher.
    auto c = MakeCipher(name, "hmac-sha2-256-etm@openssh.com", std::string(spec->key_len, 'k'),
                        std::string(spec->iv_len, 'i'), std::string(spec->mac_key_len, 'm'), false);
    if (!c) return 0;
    dec.set_cipher(std::move(*c));
  }
  // Feed in two parts to exercise reassembly.
  dec.feed(in.substr(0, in.size() / 2));
  // Each round takes up to 64 packets, stopping at an error or when no whole packet is buffered,
  // then feeds the second half.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 64; ++i) {
      auto p = dec.next();
      if (!p || !*p) break;
      ParseAll(**p);
    }
    dec.feed(in.substr(in.size() / 2));
  }
  return 0;
}
