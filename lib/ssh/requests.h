// The public payloads of the connection protocol (RFC 4254): what channel requests and channel opens carry,
// and the reason codes of a refused open. Applications parse and build these; the messages that carry them
// are the connection's own business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::ssh {

// Channel open failure reason codes (RFC 4254 section 5.1).
enum OpenFailureReason : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

// Payloads of channel requests and channel opens (RFC 4254).

struct PtyRequest {
  std::string term;
  uint32_t cols = 0, rows = 0, width_px = 0, height_px = 0;
  std::string modes;  // encoded terminal modes, raw
  static Result<PtyRequest> Parse(std::string_view data);
  std::string Encode() const;
};

struct WindowChange {
  uint32_t cols = 0, rows = 0, width_px = 0, height_px = 0;
  static Result<WindowChange> Parse(std::string_view data);
  std::string Encode() const;
};

struct EnvRequest {
  std::string name, value;
  static Result<EnvRequest> Parse(std::string_view data);
  std::string Encode() const;
};

// exec's command, subsystem's name and signal's name: one string.
Result<std::string> ParseStringRequest(std::string_view data);
std::string EncodeStringRequest(std::string_view s);

struct ExitStatus {
  uint32_t status = 0;
  static Result<ExitStatus> Parse(std::string_view data);
  std::string Encode() const;
};

struct ExitSignal {
  std::string signal;  // without "SIG"
  bool core_dumped = false;
  std::string message, lang;
  static Result<ExitSignal> Parse(std::string_view data);
  std::string Encode() const;
};

// direct-tcpip and forwarded-tcpip channel data.
struct TcpipOpen {
  std::string host;
  uint32_t port = 0;
  std::string origin_host;
  uint32_t origin_port = 0;
  static Result<TcpipOpen> Parse(std::string_view data);
  std::string Encode() const;
};

}  // namespace vel::ssh
