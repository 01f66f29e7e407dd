// Remote access's state: the person's on/off choice in the intent file `remote-access.json` (the one file
// the daemon reads before it admits any peer), the records of operations carried out towards it
// (`remote-access-owner.json` and the folder `remote-access-operations`, all beside the intent file), the
// published connection state, and the requests that change the intent.
//
// The intent's revision grows by one with every change and is never reused. `change_intent_at` is its only
// writer; it replaces the file by one atomic rename, so a reader here or in the daemon sees the complete old
// intent or the complete new one. Readers take no lock: the checked read refuses anything but an owner-only
// regular file with one link in an owner-only folder reached without links, and notices a file replaced
// between its check and its open.
//
// Locks, in order: the connector's record mutex (taken by the callers of the requests), then the intent
// lock, then the published channel's write lock. "remote request mutex" is released before the intent lock
// is taken. The intent lock answers "remote_access_unavailable" once broken; the four named mutexes end the
// process with their names. The operation lock is a one-permit gate the supervisor holds for a whole pass.
//
//   RemoteAccess access(companion + "/remote-access.json");
//   auto on = access.change_intent_at(true, std::nullopt, false);
//   if (on) auto snap = access.acknowledge_request(*on);   // "starting", supervisor woken
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/remote_access/connection_state.h"
#include "lib/base/error.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::remote_access {

inline constexpr uint64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
inline constexpr uint64_t kIntentLimit = 4096;              // bytes
inline constexpr uint64_t kOwnerLimit = 16384;              // bytes
inline constexpr uint64_t kOperationLimit = 32768;          // bytes
inline constexpr size_t kMaxPending = 8;
// Settled operation files kept beside the open ones; older ones are removed after the owner record is
// saved (only the ids in `pending` are ever read back).
inline constexpr size_t kKeptOperations = 64;

inline constexpr const char* kIntentFile = "remote-access.json";
inline constexpr const char* kOwnerFile = "remote-access-owner.json";
inline constexpr const char* kOperationsDir = "remote-access-operations";

struct Intent {
  uint8_t format = 1;
  bool enabled = false;
  uint64_t revision = 0;  // 0 only for the default: remote access never used on this Mac

  bool operator==(const Intent&) const = default;
};

// {format 1, enabled false, revision 0}.
constexpr Intent default_intent() {
  return Intent{};
}
// The compact form the writer produces: {"format":1,"enabled":B,"revision":N}.
std::string encode(const Intent& intent);
// Parses an intent file's text: exactly the three members, each once; integers as plain literals; only
// white space after the object. Does not check `format` or the revision range.
Result<Intent> parse_intent(std::string_view text);
// True when `format` is 1 and 1 <= revision <= 2^53 - 1.
bool stored_form(const Intent& intent);

// A new operation id: 16 bytes of the kernel's random source as 32 lower-case hex digits, first byte first.
// "connector_random_unavailable" when the kernel cannot give them (the process goes on).
Result<std::string> new_operation_id();

// The checked read of one intent file: absent, or the intent as parsed. Codes:
// "remote_access_state_unavailable", "remote_access_intent_invalid", "remote_access_intent_changed".
Result<std::optional<Intent>> private_read(const std::string& path);
// True when the file at `path` holds a valid stored intent whose revision is greater than `revision`.
bool newer_revision_at(const std::string& path, uint64_t revision);

// Exactly 32 characters of 0-9 and a-f.
bool valid_operation_id(std::string_view id);

struct Ownership {
  uint64_t connector_revision = 0;
  uint64_t last_connector_attempt = 0;  // ms since the epoch; 0: never
  uint64_t last_pairing_attempt = 0;    // ms since the epoch; 0: never
  std::vector<std::string> pending;     // open operations, oldest first

  bool operator==(const Ownership&) const = default;
};

enum class Effect { kConnector, kLogin };

struct Operation {
  std::string id;
  uint64_t revision = 0;
  Effect effect = Effect::kConnector;
  std::string outcome;                              // "submitted", "verified", "rejected", "observed"
  std::string result = "null";                      // any JSON value, compact, object keys sorted
  std::optional<std::string> recovery_observation;  // the same; none: absent

  bool operator==(const Operation&) const = default;
};

// Record forms and their strict readers. The readers check the JSON format only ("remote_access_intent_
// invalid"); the limits on `pending` are `ownership`'s.
std::string encode(const Ownership& owner);
std::string encode(const Operation& operation);
Result<Ownership> parse_ownership(std::string_view text);
Result<Operation> parse_operation(std::string_view text);
// A JSON value compact, with the members of every object in ascending byte order of their names.
Result<std::string> sorted_json(std::string_view text);

class RemoteAccess {
 public:
  // `intent_path`: the full path of remote-access.json in the application's companion folder, reached
  // without links (the data folder is canonicalised before it gets here).
  explicit RemoteAccess(std::string intent_path);
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  const std::string& intent_path() const { return intent_path_; }
  std::string owner_path() const;
  std::string operations_dir() const;

  // ---- the intent ----
  // The stored intent, or the default when remote access was never used ("remote_access_intent_missing"
  // when the intent is gone while records of earlier operations remain).
  Result<Intent> intent() const;
  // The only writer, under the intent lock. `expected`: the revision the caller saw ("remote_access_
  // superseded" when another is stored). Without `force`, the same `enabled` is not written again.
  Result<Intent> change_intent_at(bool enabled, std::optional<uint64_t> expected, bool force);

  // ---- operation records ----
  Result<Ownership> ownership() const;
  // Writes the record unchanged, then removes settled operation files beyond the newest kKeptOperations.
  Result<void> save_owner(const Ownership& owner);
  Result<std::string> operation_path(std::string_view id) const;
  Result<void> save_operation(const Operation& operation);
  Result<Operation> original(std::string_view id) const;

  // ---- requests ----
  // Records an accepted intent as the pending request and publishes its immediate "starting" or
  // "stopping" snapshot (or keeps a fresh settled one); wakes the supervisor.
  Result<connection_state::Snapshot> acknowledge_request(const Intent& accepted);
  Result<connection_state::Snapshot> request_at_revision(uint64_t revision);
  Result<connection_state::Snapshot> request_sign_out();
  Result<connection_state::Snapshot> stop_for(uint64_t revision, const std::string& code);
  // Fails with "remote_access_superseded" unless the stored intent is `expected`.
  Result<void> current(const Intent& expected) const;
  // Records a change of the daemon's status code once (none clears it silently).
  void note_code(const std::optional<std::string>& code);
  // Publishes an observed status when it belongs to the stored intent's revision.
  Result<connection_state::Snapshot> publish_status(connection_state::Status status);

  connection_state::Published& published() { return published_; }

  // ---- what the supervisor, observation and the effects share ----
  desktop::WakeSignal& wake() { return wake_; }
  desktop::Gate& operation_lock() { return operation_lock_; }
  // Takes the newest accepted intent not yet taken.
  std::optional<Intent> take_request();
  // Makes `intent` the pending request again unless another one arrived meanwhile; false then.
  bool put_back_request(const Intent& intent);
  std::optional<Intent> pending_request() const;
  void set_last_error(std::optional<std::pair<uint64_t, std::string>> error);
  std::optional<std::pair<uint64_t, std::string>> last_error() const;
  void set_active_operation(std::optional<std::pair<uint64_t, std::string>> active);
  std::optional<std::pair<uint64_t, std::string>> active_operation() const;
  // The ownership record and the active operation read together under the active operation's mutex, so an
  // effect's pending id is always seen with the operation that owns it.
  Result<std::pair<Ownership, std::optional<std::pair<uint64_t, std::string>>>> ownership_and_active() const;
  std::optional<std::string> last_code() const;

 private:
  void prune_operations(const std::vector<std::string>& pending) const;
  // Puts the code `stop_for` stopped for on a status of the revision it wrote.
  void mark_stopped(connection_state::Status& status) const;

  const std::string intent_path_;
  connection_state::Published published_;
  desktop::NamedMutex intent_lock_{"remote access intent lock", "remote_access_unavailable"};
  desktop::Gate operation_lock_;
  mutable desktop::NamedMutex request_mu_{"remote request mutex"};
  std::optional<Intent> request_;  // guarded by request_mu_
  desktop::WakeSignal wake_;
  mutable desktop::NamedMutex error_mu_{"remote error mutex"};
  std::optional<std::pair<uint64_t, std::string>> last_error_;  // guarded by error_mu_
  // The revision that `stop_for` wrote and the code it stopped for; the statuses of that revision carry the
  // code, so the person is told why the switch went off. Guarded by error_mu_.
  std::optional<std::pair<uint64_t, std::string>> stopped_;
  mutable desktop::NamedMutex code_mu_{"remote code mutex"};
  std::optional<std::string> last_code_;  // guarded by code_mu_
  mutable desktop::NamedMutex active_mu_{"remote active operation mutex"};
  std::optional<std::pair<uint64_t, std::string>> active_;  // guarded by active_mu_
};

}  // namespace vel::velmora::remote_access
