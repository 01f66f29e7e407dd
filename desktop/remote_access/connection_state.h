// The published connection state of remote access: one `Snapshot` in a watch channel that the interface,
// the menu bar, the notifications and the update task read, and the rules that turn a `Status` into the
// words and switch state shown (`Presentation`).
//
// Every publication gets the next `sequence` (1 for the first after launch) and notifies every receiver,
// even when nothing but the sequence changed. `expire` re-evaluates the presentation of the published
// snapshot as time passes and publishes only when it changed, so a snapshot that is not refreshed turns into
// "Disconnected" once, 90 s after it was observed.
//
// Lock order: the remote-access intent lock (held by the callers of `publish`) before the channel's write
// lock; `expire` takes only the latter.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::connection_state {

enum class State {
  kOff,
  kStarting,
  kStopping,
  kPairingRequired,
  kApprovalRequired,
  kConnected,
  kUpdating,
  kRecoveryNeeded,
  kError,
};

// The lower-case word of a state ("pairing_required" ...), and back (exact words only).
std::string_view word(State s);
std::optional<State> parse_state(std::string_view w);

// Diagnostics kinds of remote access's connection.
inline constexpr const char* kConnectionError = "connection_error";
inline constexpr const char* kConnectionStopped = "connection_stopped";
inline constexpr const char* kCodeNotConnected = "code_not_connected";

struct Status {
  std::optional<bool> enabled;       // none: the intent was unreadable
  std::optional<uint64_t> revision;  // none: the intent was unreadable
  State state = State::kOff;
  bool connected = false;  // exactly when state is connected
  bool admission_blocked = false;
  bool connector_stopped = false;
  std::optional<std::string> next_action;
  std::optional<std::string> error;
  std::optional<std::string> operation_id;
  uint64_t observed_at_ms = 0;
  // In memory only: why observation must switch remote access off for the person.
  std::optional<std::string> stop_code;
  // The code observation switched remote access off for, on the statuses of the revision it wrote.
  std::optional<std::string> stopped;

  bool operator==(const Status&) const = default;
};

struct Presentation {
  std::string text;
  bool enabled = false;
  bool online = false;
  bool actionable = false;

  bool operator==(const Presentation&) const = default;
};

struct Snapshot {
  Status status;
  uint64_t sequence = 0;
  Presentation presentation;

  bool operator==(const Snapshot&) const = default;
};

// The five texts the menu bar and the header switch show.
inline constexpr const char* kConnected = "Connected";
inline constexpr const char* kConnecting = "Connecting...";
inline constexpr const char* kReconnecting = "Reconnecting...";
inline constexpr const char* kDisconnecting = "Disconnecting...";
inline constexpr const char* kDisconnected = "Disconnected";

// The presentation of `status` at wall-clock `now_ms`.
Presentation present(const Status& status, uint64_t now_ms);

// The compact JSON of a snapshot, keys in the fixed order enabled, revision, state, connected,
// admission_blocked, connector_stopped, next_action, error, operation_id, stopped, observed_at_ms, sequence,
// presentation {text, enabled, online, actionable}; absent optionals are null.
std::string encode(const Snapshot& snapshot);

// The result of the last observation: the intent revision it was made for (none when the intent was
// unreadable), the snapshot or error code it produced, and the monotonic instant it was stored.
struct Read {
  std::optional<uint64_t> revision;
  std::variant<Snapshot, std::string> result;
  TimePoint at{};
};

class Published {
 public:
  // A copy of the latest snapshot; none before the first publication.
  std::optional<Snapshot> current() const;
  // Replaces the snapshot with `status`, the next sequence and its presentation at `now_ms`; always notifies.
  Snapshot publish(Status status, uint64_t now_ms);
  // Re-evaluates the published presentation at `now_ms`; publishes (next sequence) only when it changed.
  void expire(uint64_t now_ms);

  // The receivers' side: the latest snapshot with its version, and the wait for a newer version.
  std::pair<std::optional<Snapshot>, uint64_t> borrow() const { return channel_.borrow(); }
  std::optional<std::pair<std::optional<Snapshot>, uint64_t>> changed(const Context& ctx, uint64_t seen) {
    return channel_.changed(ctx, seen);
  }
  // How often the receivers have been notified since launch.
  uint64_t notifications() const { return channel_.borrow().second; }

  // The observation gate: observation holds it for its whole run (which serialises observations) and keeps
  // the last `Read` in it.
  class Observation {
   public:
    std::optional<Read>& read() { return *read_; }

   private:
    friend class Published;
    Observation(desktop::Gate::Permit p, std::optional<Read>* r) : permit_(std::move(p)), read_(r) {}
    desktop::Gate::Permit permit_;
    std::optional<Read>* read_;
  };
  Result<Observation> observe(const Context& ctx);

 private:
  desktop::Watch<std::optional<Snapshot>> channel_;
  std::mutex write_mu_;  // the channel's write lock: one read-modify-send at a time
  desktop::Gate gate_;
  std::optional<Read> read_;  // guarded by gate_
};

}  // namespace vel::velmora::connection_state
