// Errors of the daemon that callers recognise by identity.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::daemon {

// Local state contradicts the registration or cannot be read safely. Start-up and record readers wrap it;
// it leaves an idle daemon that waits for a signal instead of exiting.
inline const ErrorKind kRecoveryRequired{"native: recovery is required"};

// The device's admission fails: signed out, disabled, revoked, or remote access switched off.
inline const ErrorKind kDisconnected{"native: this computer is disconnected from Velmora"};

// "native: recovery is required: <detail>", recognisable as kRecoveryRequired.
inline Error RecoveryRequired(std::string_view detail) {
  return Error::WrapAs(std::string(kRecoveryRequired.name) + ": " + std::string(detail),
                       Error::Of(kRecoveryRequired));
}

// "native: recovery is required: <cause's message>", recognisable both as kRecoveryRequired and as the cause.
inline Error RecoveryRequired(const Error& cause) {
  return Error::WrapAs(std::string(kRecoveryRequired.name) + ": " + cause.message(), cause)
      .with_kind(kRecoveryRequired);
}

}  // namespace vel::daemon
