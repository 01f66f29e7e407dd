// SSH message numbers (RFC 4250) and the messages of the transport, authentication and connection protocols,
// each with a parser over Reader and a builder over Writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ssh/requests.h"
#include "lib/ssh/wire.h"

namespace vel::ssh {

// Message numbers as the first byte of every payload; the type is uint8_t, so a received byte
// compares directly (uint8_t(payload[0]) == kMsgKexInit) and a value can start a Writer.
enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPkOk = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Disconnect reason codes (RFC 4250 section 4.2.2).
enum DisconnectReason : uint32_t {
  // Codes follow RFC 4250; the gaps are codes that have no name here.
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMacError = 5,
  kDisconnectServiceNotAvailable = 7,
  kDisconnectHostKeyNotVerifiable = 9,
  kDisconnectConnectionLost = 10,
  kDisconnectByApplication = 11,
  kDisconnectNoMoreAuthMethods = 14,
};

// Both sides' KEXINIT payloads are parsed from the whole payload, message byte included, and the
// pair is handed to Negotiate; the client's own is built with Encode.
struct KexInitMsg {
  std::string cookie;  // 16 bytes
  // Each field holds one name-list of the message, in the preference order the sender gave.
  std::vector<std::string> kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c, comp_c2s, comp_s2c,
      lang_c2s, lang_s2c;
  // Mirrors RFC 4253's first_kex_packet_follows flag: a guessed key-exchange packet follows this
  // one.
  bool first_kex_follows = false;
  static Result<KexInitMsg> Parse(std::string_view payload);
  std::string Encode() const;
};

struct DisconnectMsg {
  uint32_t reason = 0;
  std::string description;
  static Result<DisconnectMsg> Parse(std::string_view payload);
  std::string Encode() const;
};

// Only parsed, never built: requests come from the client, and the server side decodes them.
struct UserauthRequestMsg {
  std::string user, service, method;
  // publickey only
  bool has_signature = false;
  std::string algorithm, key_blob, signature;
  static Result<UserauthRequestMsg> Parse(std::string_view payload);
};

struct ChannelOpenMsg {
  std::string type;
  uint32_t sender = 0, window = 0, max_packet = 0;
  // Bytes after the fixed fields, such as an encoded TcpipOpen for direct-tcpip or
  // forwarded-tcpip.
  std::string extra;  // type-specific data
  static Result<ChannelOpenMsg> Parse(std::string_view payload);
  std::string Encode() const;
};

struct ChannelOpenConfirmMsg {
  // recipient is the opener's channel number as it sent it; sender is the number the confirming
  // side gives the channel.
  uint32_t recipient = 0, sender = 0, window = 0, max_packet = 0;
  static Result<ChannelOpenConfirmMsg> Parse(std::string_view payload);
  std::string Encode() const;
};

struct ChannelOpenFailureMsg {
  uint32_t recipient = 0, reason = 0;
  std::string description;
  static Result<ChannelOpenFailureMsg> Parse(std::string_view payload);
  std::string Encode() const;
};

struct ChannelRequestMsg {
  uint32_t recipient = 0;
  std::string type;
  bool want_reply = false;
  // The request's own payload, such as an encoded ExitStatus or EnvRequest from requests.h, kept
  // raw.
  std::string data;
  static Result<ChannelRequestMsg> Parse(std::string_view payload);
  std::string Encode() const;
};

// Parsed and built for both directions: the connection sends keep-alive requests and answers the
// peer's.
struct GlobalRequestMsg {
  std::string name;
  bool want_reply = false;
  std::string data;
  static Result<GlobalRequestMsg> Parse(std::string_view payload);
  std::string Encode() const;
};

}  // namespace vel::ssh
