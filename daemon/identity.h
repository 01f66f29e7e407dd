// Device identity and the remote-access intent.
//
// The daemon never registers itself: the connector payload signs the device in and leaves `config.json` and
// the device key file ("key-" + fingerprint) in `.local/state/velmora-connector`. `ReadIdentity` turns them
// into the device's `Identity` after checking that the registration belongs to this machine. `Admission`
// answers from the configuration and the intent file as they are now: it keeps its last answer only while
// neither file (nor its directory) has changed since it was read, so signing out, disabling, revoking or
// switching remote access off takes effect at the next admission. `changed` (which notices that the computer
// moved to another device) reads the configuration anew.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/errors.h"
#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"
#include "lib/json/json.h"

namespace vel::daemon {

inline constexpr std::string_view kConnectorDirName = ".local/state/velmora-connector";
inline constexpr std::string_view kConnectorConfig = "config.json";
inline constexpr size_t kConnectorConfigLimit = 65536;  // bytes of config.json
inline constexpr size_t kDeviceKeyLimit = 65536;        // bytes read of the key file (it must hold 32)
inline constexpr size_t kIntentLimit = 4096;            // bytes of the intent file

// The identity watcher's verdict: the configuration names another device now.
inline const ErrorKind kMoved{"native: this computer moved to another device"};

struct connectorDevice {
  std::string DeviceID;
  std::string PrincipalID;
  std::string KeyFingerprint;
  std::string HardwareID;
};
void JsonFields(auto& f, connectorDevice& d) {
  f("device_id", d.DeviceID);
  f("principal_id", d.PrincipalID);
  f("key_fingerprint", d.KeyFingerprint);
  f("hardware_id", d.HardwareID);
}
struct connectorStored {
  std::string DeviceID;
};
void JsonFields(auto& f, connectorStored& d) {
  f("device_id", d.DeviceID);
}

// The members of config.json the daemon uses (decoded leniently).
struct connectorConfig {
  std::string Server;
  std::optional<bool> Enabled;
  bool Revoked = false;
  std::optional<connectorDevice> Device;
  std::vector<connectorStored> Devices;
  json::Raw RemoteAccess;
};
void JsonFields(auto& f, connectorConfig& c) {
  f("server", c.Server);
  f("enabled", c.Enabled);
  f("revoked", c.Revoked);
  f("device", c.Device);
  f("devices", c.Devices);
  f("remote_access", c.RemoteAccess);
}

// The last answer of an Identity's Admission and what it was read from (identity.cpp).
struct admissionMemo;

// The device as the connector registered it. Built once, never changed; read by any task without a lock.
struct Identity {
  std::string Origin;  // scheme://host[:port]
  std::string DeviceID;
  std::string PrincipalID;
  crypto::Ed25519Key Key;           // signs cloud requests and activity-log records
  std::string dir;                  // the connector directory
  std::vector<std::string> stored;  // device ids the connector keeps on this machine, in file order

  // True when config.json now names another device (or none); an unreadable configuration is no change.
  bool changed() const;
  // No error while peers may be admitted; otherwise kDisconnected (no cause given).
  Result<void> Admission() const;
  // How many times Admission has read the files (its other answers were kept ones).
  uint64_t admissionReads() const;

  std::shared_ptr<admissionMemo> memo;  // ReadIdentity's; without one, every Admission reads the files
};

// The connector directory under `home`.
std::string connectorDirIn(const std::string& home);

Result<Identity> ReadIdentity(const std::string& dir);
Result<connectorConfig> readConfig(const std::string& dir);
// The origin of a cloud URL: lower-case scheme, "://", the host as written and its port.
Result<std::string> cloudOrigin(std::string_view url);
// The remote-access intent at `path`: enabled or not.
Result<bool> readIntent(std::string_view path);

// This machine's hardware id in its 36-character form (upper-case hex in 8-4-4-4-12 groups), from the
// system's machine id. Successes are remembered per connector directory for the life of the process.
Result<std::string> hardwareID(const std::string& dir);
// The 36-character form of a machine-id text (32 hex digits, optional trailing newline).
Result<std::string> formatHardwareID(std::string_view machineID);

}  // namespace vel::daemon
