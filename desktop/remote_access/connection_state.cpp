/*
 * Turns the connection state enum into words and back, derives the text and switch state shown
 * from a Status and the wall-clock time, writes snapshots as hand-built JSON in a fixed key order,
 * and runs the Published channel. `publish` and `expire` both do their read-modify-send under
 * `write_mu_`, so each send carries exactly one more than the sequence before it. `observe` moves
 * a gate permit, together with a pointer to `read_`, into an Observation.
 */
#include "desktop/remote_access/connection_state.h"

#include <array>

#include "desktop/runtime/clock.h"
#include "desktop/runtime/words.h"
#include "lib/json/json.h"

namespace vel::velmora::connection_state {

namespace {

// One entry per State (nine), used in both directions by `word` and `parse_state`.
constexpr words::Table<State, 9> kWords{{
    {State::kOff, "off"},
    {State::kStarting, "starting"},
    {State::kStopping, "stopping"},
    {State::kPairingRequired, "pairing_required"},
    {State::kApprovalRequired, "approval_required"},
    {State::kConnected, "connected"},
    {State::kUpdating, "updating"},
    {State::kRecoveryNeeded, "recovery_needed"},
    {State::kError, "error"},
}};

// Writes an optional text as a quoted JSON string, or `null` when absent.
void Put(std::string& out, const std::optional<std::string>& s) {
  out += s ? json::Quote(*s) : "null";
}

constexpr auto Bool = words::flag;

}  // namespace

std::string_view word(State s) {
  // A state missing from the table is written as "error".
  return words::word(kWords, s).value_or("error");
}

std::optional<State> parse_state(std::string_view w) {
  return words::parse(kWords, w);
}

Presentation present(const Status& s, uint64_t now_ms) {
  const bool fresh = clock::fresh(s.observed_at_ms, now_ms);
  const bool enabled = s.enabled.value_or(false);
  const bool healthy =
      s.state == State::kConnected && s.connected && !s.admission_blocked && !s.connector_stopped;
  Presentation p;
  p.enabled = enabled;
  if (!fresh) {
    p.text = kDisconnected;
  } else if (!enabled) {
    p.text = !s.error && s.state == State::kStopping ? kDisconnecting : kDisconnected;
  } else if (s.error) {
    p.text = kReconnecting;
  } else if (healthy) {
    p.text = s.operation_id ? kConnecting : kConnected;
    p.online = !s.operation_id;
  } else {
    p.text = s.state == State::kStopping ? kDisconnecting : kConnecting;
  }
  // The switch can always be turned off; it can be turned on only from a settled, fresh, error-free off.
  p.actionable = s.revision && s.enabled && (enabled || (!s.error && !s.operation_id && fresh));
  return p;
}

std::string encode(const Snapshot& snap) {
  const Status& s = snap.status;
  std::string out;
  out.reserve(384);
  out += "{\"enabled\":";
  // An unreadable intent writes `enabled` as null, not false.
  out += s.enabled ? Bool(*s.enabled) : "null";
  out += ",\"revision\":";
  out += s.revision ? std::to_string(*s.revision) : "null";
  out += ",\"state\":\"";
  out += word(s.state);
  out += "\",\"connected\":";
  out += Bool(s.connected);
  out += ",\"admission_blocked\":";
  out += Bool(s.admission_blocked);
  out += ",\"connector_stopped\":";
  out += Bool(s.connector_stopped);
  out += ",\"next_action\":";
  Put(out, s.next_action);
  out += ",\"error\":";
  Put(out, s.error);
  out += ",\"operation_id\":";
  Put(out, s.operation_id);
  out += ",\"stopped\":";
  Put(out, s.stopped);
  out += ",\"observed_at_ms\":";
  out += std::to_string(s.observed_at_ms);
  out += ",\"sequence\":";
  out += std::to_string(snap.sequence);
  out += ",\"presentation\":{\"text\":";
  out += json::Quote(snap.presentation.text);
  out += ",\"enabled\":";
  out += Bool(snap.presentation.enabled);
  out += ",\"online\":";
  out += Bool(snap.presentation.online);
  out += ",\"actionable\":";
  out += Bool(snap.presentation.actionable);
  out += "}}";
  return out;
}

std::optional<Snapshot> Published::current() const {
  return channel_.borrow().first;
}

Snapshot Published::publish(Status status, uint64_t now_ms) {
  Snapshot next;
  // The presentation is computed before `status` is moved into the snapshot.
  next.presentation = present(status, now_ms);
  next.status = std::move(status);
  // The lock spans reading the previous sequence and sending, so two concurrent publishers cannot
  // send the same sequence.
  std::lock_guard lk(write_mu_);
  auto previous = channel_.borrow().first;
  // The first publication after launch gets sequence 1.
  next.sequence = previous ? previous->sequence + 1 : 1;
  channel_.send(next);
  return next;
}

void Published::expire(uint64_t now_ms) {
  std::lock_guard lk(write_mu_);
  auto snap = channel_.borrow().first;
  if (!snap) return;
  Presentation p = present(snap->status, now_ms);
  // An unchanged presentation sends nothing, so receivers are not woken by a re-evaluation that
  // changes nothing.
  if (p == snap->presentation) return;
  snap->presentation = std::move(p);
  // Only the presentation and the sequence change; the status stays as it was observed.
  ++snap->sequence;
  channel_.send(std::move(snap));
}

Result<Published::Observation> Published::observe(const Context& ctx) {
  // A failed acquisition is returned as its error; on success the permit lives in the Observation,
  // so the gate stays held until that Observation is destroyed.
  auto permit = gate_.acquire(ctx);
  if (!permit) return fail(permit.error());
  return Observation(std::move(*permit), &read_);
}

}  // namespace vel::velmora::connection_state
