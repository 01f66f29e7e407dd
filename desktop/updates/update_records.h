// The records of one application update, from the feed to a finished install: what the feed offered
// (`Offer`), the release pairing every feed item and bundle carries (`Pair`), an install that must be seen
// through across the application's own replacement (`Intent`), a verified archive (`Ready`), all persisted as
// one `Record` in companion/updates.json; and the manifest every bundle carries (`SealedRelease`).
//
// Reading is strict at every level: a key that a record does not list, or a key given twice, makes the whole
// record unreadable; so do a wrong type, an unsigned integer out of its width and anything but white space
// after the value. Optional keys read null as absent, except `halted` and `compatible`, which have defaults
// and refuse null. Writing is compact with the keys in declaration order; "always" keys are written as null
// when absent, "when present" keys are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/connector/connector.h"
#include "desktop/remote_access/remote_access.h"
#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::velmora::updates {

// The connector payload a release ships (embedded in `Pair` as `connector`), the installed connector an
// update starts from (embedded in `Intent` as `connector`) and the remote-access intent in force when an
// install began (embedded in `Intent` as `access`): the connector's and remote access's own records.
using UpdateTarget = connector::UpdateTarget;
using UpdateBinding = connector::UpdateBinding;
using AccessIntent = remote_access::Intent;

struct RuntimePair {
  std::optional<std::string> coreVersion;
  std::optional<std::string> coreCommit;
  std::optional<std::string> connectorSha256;
  bool operator==(const RuntimePair&) const = default;
};

struct Pair {
  std::string coreVersion;
  std::string payloadSha256;
  uint8_t managementContract = 0;
  std::optional<std::string> channel;
  std::optional<std::string> desktopCommit;
  std::optional<std::string> connectorCommit;
  std::optional<std::string> target;
  std::optional<std::string> bundleId;
  std::optional<std::string> coreCommit;
  std::optional<UpdateTarget> connector;
  std::vector<RuntimePair> compatible;
  bool operator==(const Pair&) const = default;
};

struct Offer {
  std::string version;
  std::string notes;
  Pair pair;
  std::string url;
  std::string signature;
  bool operator==(const Offer&) const = default;
};

enum class Phase { kDesktop, kCore, kConnectorPending, kConnector, kCompleted, kRejected };
std::string_view phase_name(Phase p);

enum class Consent { kClick, kAutomatic };
std::string_view consent_name(Consent c);

struct CoreConsent {
  std::string current;
  std::string selection_sha256;
  bool operator==(const CoreConsent&) const = default;
};

struct Intent {
  Offer offer;
  std::optional<runtime_bridge::Attachment> binding;
  std::string operation_id;
  Phase phase = Phase::kDesktop;
  std::optional<CoreConsent> core_consent;
  std::optional<UpdateBinding> connector;
  std::optional<AccessIntent> access;
  bool halted = false;
  std::optional<Consent> consent;
  bool operator==(const Intent&) const = default;
  // Neither "completed" nor "rejected".
  bool in_flight() const { return phase != Phase::kCompleted && phase != Phase::kRejected; }
};

struct Ready {
  std::string version;
  std::string sha256;
  bool operator==(const Ready&) const = default;
};

struct Record {
  std::optional<uint64_t> checked_at;
  std::optional<Offer> offer;
  std::optional<Intent> intent;
  std::optional<Ready> ready;
  std::optional<std::string> notified;
  bool operator==(const Record&) const = default;
};

struct SealedRelease {
  uint8_t format = 0;
  std::string version;
  std::string notes;
  Pair velmora;
};

// Readers; the error's message says what was wrong (callers replace it with their own code).
Result<Record> parse_record(std::string_view text);
Result<SealedRelease> parse_sealed_release(std::string_view text);
Result<Pair> parse_pair(const json::Value& v);
Result<UpdateBinding> parse_update_binding(const json::Value& v);
Result<AccessIntent> parse_access_intent(const json::Value& v);

// Compact JSON; fails only when a path inside an embedded attachment is not valid UTF-8.
Result<std::string> encode_record(const Record& r);
std::string encode_pair(const Pair& p);
std::string encode_offer(const Offer& o);
std::string encode_intent(const Intent& i);

// The invariants a stored record must hold beyond its offers' checks (which the check module owns): the
// operation id, the core consent, the connector binding, the access record, the phase against the connector
// and the binding's paths. False when one is broken.
bool intent_invariants_hold(const Intent& i);

}  // namespace vel::velmora::updates
