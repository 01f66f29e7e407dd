// Enrollment and joining the private network.
//
// Before it can serve SSH the daemon must be a node of the private network and the cloud must know which node
// and which SSH host key belong to this device. A fresh device goes: no record -> enrolled (control URL
// saved)
// -> node started with the one-time bootstrap key -> bound (node key saved) -> host registered. The progress
// is kept in `enrollment.json` in the device's state directory, so a restart reuses the node identity
// (started without a key) instead of enrolling again. Start-up calls `join` until it succeeds, then
// `registerHost` until the host key is registered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "connector/connector.h"
#include "daemon/cloudclient.h"
#include "daemon/netlog.h"
#include "lib/base/context.h"
#include "lib/json/json.h"

namespace vel::daemon {

inline constexpr std::string_view kEnrollmentFile = "enrollment.json";
inline constexpr size_t kEnrollmentLimit = 65536;           // bytes
inline constexpr std::string_view kNetworkDir = "network";  // the node's state, inside the device directory
inline constexpr std::string_view kNodeHostname = "vel";

// The node did not reach its control in time: "native: the private network's control cannot be reached
// within 1m0s: <last control error or the node's own error>".
inline const ErrorKind kControlUnreachable{"native: the private network's control cannot be reached"};

// The per-device record.
struct enrollment {
  std::string DeviceID;    // "device_id"
  std::string Origin;      // "origin"
  std::string ControlURL;  // "control_url", left out when empty
  std::string NodeKey;     // "node_key", left out when empty
  bool Host = false;       // "host_registered", left out when false
};
void JsonFields(auto& f, enrollment& e) {
  f("device_id", e.DeviceID);
  f("origin", e.Origin);
  f("control_url", e.ControlURL, json::omitempty);
  f("node_key", e.NodeKey, json::omitempty);
  f("host_registered", e.Host, json::omitempty);
}

// Reads the device's record. A missing record, one without "device_id", or one whose "device_id" and
// "origin" both equal the identity's is accepted and gets both from the identity. Another registration's
// record is "native: recovery is required: this Code state belongs to another registration"; an unreadable
// one "native: recovery is required: the enrollment record is unreadable: <cause>".
Result<enrollment> readEnrollment(const std::string& deviceDir, const std::string& deviceID,
                                  const std::string& origin);
// Writes the whole record atomically, owner-only, as compact JSON and a line feed.
Result<void> saveEnrollment(const std::string& deviceDir, const enrollment& e);

struct JoinTimes {
  Duration start = std::chrono::seconds(60);           // the node's start, to running on the network
  Duration enrollmentWait = std::chrono::seconds(60);  // after a "network_enrollment_wait" refusal
};

// Starts the node with the host name "vel" within `deadline`, its library's lines going through `netlog`
// (which learns the auth key first). A start that runs out of time is kControlUnreachable, with the last
// "Received error: " text the node logged, redacted.
Result<std::unique_ptr<connector::Node>> startNode(const Context& ctx, const std::string& stateDir,
                                                   const std::string& controlURL, const std::string& authKey,
                                                   connector::PeerPredicate allow, netLog& netlog,
                                                   Duration deadline);

// The daemon's bring-up steps; one at a time, on the start-up task.
class Joiner {
 public:
  struct Deps {
    std::shared_ptr<net::Client> cloud;
    DeviceKey device;
    std::string deviceDir;  // the device's own state directory
    // The device's admission check; its error is returned as it is. None: always admitted.
    std::function<Result<void>(const Context&)> admission;
    connector::PeerPredicate allow;  // a peer is allowed when its node key is in the applied lease's set
    netLog* netlog = nullptr;
    std::string hostKeyLine;  // the SSH host public key as "ssh-ed25519 <base64>"
    std::string osUser;       // the daemon's account name
    JoinTimes times;
  };
  explicit Joiner(Deps deps) : d_(std::move(deps)) {}

  // Enrolls if needed, starts the node and binds it.
  Result<std::unique_ptr<connector::Node>> join(const Context& ctx, enrollment& e);
  // Checks or records the node's key with the cloud; closes the node when it fails.
  Result<std::unique_ptr<connector::Node>> bind(const Context& ctx, enrollment& e,
                                                std::unique_ptr<connector::Node> node);
  // One registration attempt of the SSH host key and the account name.
  Result<void> registerHost(const Context& ctx, enrollment& e);

 private:
  std::string networkDir() const { return d_.deviceDir + "/" + std::string(kNetworkDir); }
  Result<std::unique_ptr<connector::Node>> start(const Context& ctx, const std::string& controlURL,
                                                 const std::string& authKey);
  Deps d_;
};

// The short status reason for a failed join or registration: "joining", a cloud refusal's code, "offline",
// "network_unreachable", "join_failed" or "cloud_unavailable".
std::string joinReason(const Error& err);

}  // namespace vel::daemon
