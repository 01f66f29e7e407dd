/*
 * Keeps remote access's stored intent (an enabled flag with a revision), an ownership record and
 * one record per operation as private JSON files beside the intent file, and reads each one only
 * after checks on its owner, mode, links, folder and size. The intent is changed and the
 * connection status is published under `intent_lock_`; while holding it, each writer reads the
 * stored intent again, so a status goes out only for the revision on disk. Requests flow from
 * `change_intent_at` to `acknowledge_request`, which publishes a snapshot and wakes the worker.
 * Separate mutexes guard the pending request, the stop/error records, the active operation and the
 * last code.
 */
#include "desktop/remote_access/remote_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "desktop/runtime/clock.h"
#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/fd.h"
#include "lib/json/json.h"

namespace vel::velmora::remote_access {

namespace cs = connection_state;

namespace {

// kChanged marks a file that was replaced while it was being read; kInvalid marks a record that
// fails a check or does not parse as expected.
constexpr const char* kInvalid = "remote_access_intent_invalid";
constexpr const char* kChanged = "remote_access_intent_changed";
constexpr const char* kStateUnavailable = "remote_access_state_unavailable";
constexpr const char* kMissing = "remote_access_intent_missing";
constexpr const char* kSuperseded = "remote_access_superseded";
constexpr const char* kExhausted = "remote_access_revision_exhausted";
constexpr const char* kUnavailable = "remote_access_unavailable";
constexpr const char* kOriginalRequired = "remote_access_original_required";

Error Code(const char* code) {
  return Error(code);
}

// A program error that no input can cause: the message goes to standard error and the process ends.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Example: "/a/b/intent.json" with "owner.json" gives "/a/b/owner.json"; a path without a slash
// gives the bare name.
std::string Sibling(const std::string& path, std::string_view name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  return path.substr(0, slash + 1) + std::string(name);
}

uid_t EffectiveUser() {
  // The effective user id is read once and kept for the rest of the process.
  static const uid_t euid = ::geteuid();
  return euid;
}

// The canonical path of an open directory (every link resolved), as the kernel names it; realpath's answer
// when the process table is not mounted.
std::optional<std::string> CanonicalOf(int dirfd, const std::string& path) {
  char link[64], target[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  // readlink does not end its output with a NUL, so the returned length bounds the string.
  ssize_t n = ::readlink(link, target, PATH_MAX);
  if (n > 0) return std::string(target, static_cast<size_t>(n));
  // The fallback resolves the path by name, not the open descriptor.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

// The checked read of one private record: the file and its folder examined without following links, the
// folder's canonical path equal to the one handed in, the open file the one examined, at most `limit`
// bytes. None when there is no file.
Result<std::optional<std::string>> CheckedRead(const std::string& path, uint64_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is a normal "none"; any other lstat failure makes the state unavailable.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Code(kStateUnavailable));
  }
  size_t slash = path.rfind('/');
  // The path must contain a slash and must not end in one, so there is a file name to open inside
  // the folder.
  if (slash == std::string::npos || slash + 1 == path.size()) return fail(Code(kInvalid));
  // "/x" has its parent at index 0, which gives "/".
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  // The folder is held open from here on (a link in its place is refused), and the file is opened in it.
  Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat ds;
  if (!dir || ::fstat(dir.get(), &ds) != 0) return fail(Code(kInvalid));
  // No link left: the name was found, then the file was renamed over before its status was read. That is
  // a writer's atomic replacement, not a bad file.
  if (st.st_nlink == 0) return fail(Code(kChanged));
  // The file must be a regular file with mode exactly 0600, a single link, no larger than the
  // limit, and owned by both the folder's owner and this process's effective user; the folder must
  // grant nothing to group or others.
  const bool checked = st.st_uid == ds.st_uid && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
                       S_ISDIR(ds.st_mode) && (ds.st_mode & 077) == 0 &&
                       static_cast<uint64_t>(st.st_size) <= limit && st.st_nlink == 1 &&
                       st.st_uid == EffectiveUser();
  if (!checked) return fail(Code(kInvalid));
  // An exact string comparison, so a parent reached through a symlink, a relative path or ".."
  // fails even when it names the right folder.
  if (CanonicalOf(dir.get(), parent) != parent) return fail(Code(kInvalid));
  // Non-blocking: a pipe put in the file's place after the check cannot stall the reader.
  Fd f(::openat(dir.get(), path.c_str() + slash + 1,
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) return fail(Code(kInvalid));
  struct stat opened;
  if (::fstat(f.get(), &opened) != 0) return fail(Code(kInvalid));
  // The opened file must be the same device and inode that lstat examined; otherwise it was
  // swapped in between.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return fail(Code(kChanged));
  // At most limit + 1 bytes. A regular file's read comes back short only at its end, so a file read whole
  // in one call needs no second read to find that end.
  std::string text(static_cast<size_t>(limit) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const size_t want = text.size() - got;
    // Partial reads add up in the buffer; EINTR retries, and any other error makes the state
    // unavailable.
    ssize_t n = ::read(f.get(), text.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Code(kStateUnavailable));
    }
    got += static_cast<size_t>(n);
    // EOF or a short read ends the loop: for a regular file, a short read means the end of the
    // file.
    if (n == 0 || static_cast<size_t>(n) < want) break;
  }
  // The buffer holds limit + 1 bytes, so filling it shows the file outgrew the limit. Example:
  // with limit 4096, reading 4097 bytes fails.
  if (got > limit) return fail(Code(kInvalid));
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

bool Exists(const std::string& path) {
  // lstat does not follow links, so even a dangling symlink counts as present.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A whole document with every object's members given once.
Result<json::Value> ParseRecord(std::string_view text) {
  // Duplicate member names fail the parse, and a top level that is not an object is refused.
  auto v = json::Parse(text, {.reject_duplicates = true});
  if (!v || !v->is_object()) return fail(Code(kInvalid));
  return std::move(*v);
}

// A non-negative integer literal within 64 bits (no fraction, exponent or sign).
std::optional<uint64_t> Uint(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  auto raw = v.raw();
  // The raw literal is checked for a leading minus; `uint64()` decides the rest.
  if (raw.empty() || raw[0] == '-') return std::nullopt;
  auto n = v.uint64();
  if (!n) return std::nullopt;
  return *n;
}

// Object members are sorted by name, byte by byte; arrays keep their order; scalars are copied
// from their raw text. Example: {"b":1,"a":[2,1]} becomes {"a":[2,1],"b":1}.
void Sorted(const json::Value& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, json::Value>> members;
    for (const auto& e : v.entries()) members.emplace_back(e.name(), e.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [name, value] : members) {
      if (!first) out += ',';
      first = false;
      out += json::Quote(name);
      out += ':';
      Sorted(value, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.items()) {
      if (!first) out += ',';
      first = false;
      Sorted(e, out);
    }
    out += ']';
  } else {
    out += v.raw();
  }
}

std::optional<cs::Snapshot> ReadBack(cs::Published& published) {
  auto snap = published.current();
  // Called just after a publish, so an empty channel can only be a program error.
  if (!snap) Fatal("published connection snapshot");
  return snap;
}

}  // namespace

// ---- operation ids ----

Result<std::string> new_operation_id() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked; the loop keeps filling, retries on EINTR, and
    // fails on 0 or any other error.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Code("connector_random_unavailable"));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  // Each of the 16 bytes gives two lower-case hex digits, 32 characters in all, the length
  // valid_operation_id checks.
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

// ---- the intent ----

std::string encode(const Intent& intent) {
  return "{\"format\":" + std::to_string(intent.format) +
         ",\"enabled\":" + (intent.enabled ? "true" : "false") +
         ",\"revision\":" + std::to_string(intent.revision) + "}";
}

Result<Intent> parse_intent(std::string_view text) {
  auto v = ParseRecord(text);
  if (!v) return fail(v.error());
  // Exactly three members. Together with duplicate rejection and the name checks below, this means
  // format, enabled and revision each appear once.
  if (v->size() != 3) return fail(Code(kInvalid));
  std::optional<uint64_t> format, revision;
  std::optional<bool> enabled;
  for (const auto& e : v->entries()) {
    const std::string name = e.name();
    if (name == "format") {
      format = Uint(e.value());
      // Format is limited to 255 so the cast to uint8_t below keeps its value.
      if (!format || *format > 255) return fail(Code(kInvalid));
    } else if (name == "enabled") {
      if (!e.value().is_bool()) return fail(Code(kInvalid));
      enabled = e.value().boolean();
    } else if (name == "revision") {
      revision = Uint(e.value());
      if (!revision) return fail(Code(kInvalid));
    } else {
      return fail(Code(kInvalid));
    }
  }
  if (!format || !enabled || !revision) return fail(Code(kInvalid));
  return Intent{static_cast<uint8_t>(*format), *enabled, *revision};
}

bool stored_form(const Intent& intent) {
  // Revision 0 is never a stored form; it is reserved for the default intent, which is never read
  // from a file.
  return intent.format == 1 && intent.revision >= 1 && intent.revision <= kMaxRevision;
}

Result<std::optional<Intent>> private_read(const std::string& path) {
  auto text = CheckedRead(path, kIntentLimit);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<Intent>();
  auto intent = parse_intent(**text);
  if (!intent) return fail(intent.error());
  return std::optional<Intent>(*intent);
}

bool newer_revision_at(const std::string& path, uint64_t revision) {
  auto r = private_read(path);
  // Any read, parse or form failure counts as "not newer".
  return r && *r && stored_form(**r) && (*r)->revision > revision;
}

// ---- records ----

bool valid_operation_id(std::string_view id) {
  return runtime_bridge::is_lower_hex(id, 32);
}

Result<std::string> sorted_json(std::string_view text) {
  // Unlike ParseRecord, any JSON value is accepted at the top level.
  auto v = json::Parse(text, {.reject_duplicates = true});
  if (!v) return fail(Code(kInvalid));
  std::string out;
  out.reserve(text.size());
  Sorted(*v, out);
  return out;
}

std::string encode(const Ownership& owner) {
  std::string out = "{\"connector_revision\":" + std::to_string(owner.connector_revision) +
                    ",\"last_connector_attempt\":" + std::to_string(owner.last_connector_attempt) +
                    ",\"last_pairing_attempt\":" + std::to_string(owner.last_pairing_attempt) +
                    ",\"pending\":[";
  for (size_t i = 0; i < owner.pending.size(); ++i) {
    if (i) out += ',';
    out += json::Quote(owner.pending[i]);
  }
  return out + "]}";
}

std::string encode(const Operation& op) {
  // `result` and `recovery_observation` are put in as raw JSON text, as parse_operation stores
  // them after passing them through Sorted.
  std::string out = "{\"id\":" + json::Quote(op.id) + ",\"revision\":" + std::to_string(op.revision) +
                    ",\"effect\":{\"kind\":\"" + (op.effect == Effect::kConnector ? "connector" : "login") +
                    "\"},\"outcome\":" + json::Quote(op.outcome) + ",\"result\":" + op.result;
  if (op.recovery_observation) out += ",\"recovery_observation\":" + *op.recovery_observation;
  return out + "}";
}

Result<Ownership> parse_ownership(std::string_view text) {
  auto v = ParseRecord(text);
  if (!v) return fail(v.error());
  Ownership o;
  bool revision = false, attempt = false, pending = false;
  for (const auto& e : v->entries()) {
    const std::string name = e.name();
    const json::Value& value = e.value();
    // The two required numbers share one path; each ternary picks the field and its flag that
    // marks it as seen.
    if (name == "connector_revision" || name == "last_connector_attempt") {
      auto n = Uint(value);
      if (!n) return fail(Code(kInvalid));
      (name == "connector_revision" ? o.connector_revision : o.last_connector_attempt) = *n;
      (name == "connector_revision" ? revision : attempt) = true;
    } else if (name == "last_pairing_attempt") {
      // A null or absent value leaves the default from Ownership.
      if (value.is_null()) continue;  // absent or null: never
      auto n = Uint(value);
      if (!n) return fail(Code(kInvalid));
      o.last_pairing_attempt = *n;
    } else if (name == "pending") {
      if (!value.is_array()) return fail(Code(kInvalid));
      for (const auto& id : value.items()) {
        if (!id.is_string()) return fail(Code(kInvalid));
        o.pending.push_back(id.str());
      }
      pending = true;
    } else {
      return fail(Code(kInvalid));
    }
  }
  // `pending` is required, though it may be an empty array.
  if (!revision || !attempt || !pending) return fail(Code(kInvalid));
  return o;
}

Result<Operation> parse_operation(std::string_view text) {
  auto v = ParseRecord(text);
  if (!v) return fail(v.error());
  Operation op;
  bool id = false, revision = false, effect = false, outcome = false, result = false;
  for (const auto& e : v->entries()) {
    const std::string name = e.name();
    const json::Value& value = e.value();
    if (name == "id") {
      if (!value.is_string()) return fail(Code(kInvalid));
      op.id = value.str();
      id = true;
    } else if (name == "revision") {
      auto n = Uint(value);
      if (!n) return fail(Code(kInvalid));
      op.revision = *n;
      revision = true;
    } else if (name == "effect") {
      // Members other than `kind` are ignored; `kind` is matched exactly.
      if (!value.is_object()) return fail(Code(kInvalid));
      std::optional<std::string> kind;
      for (const auto& m : value.entries()) {
        // A `kind` that is not a string becomes an empty string and so fails the match below.
        if (m.name() == "kind") kind = m.value().is_string() ? m.value().str() : std::string();
      }
      if (kind == "connector")
        op.effect = Effect::kConnector;
      else if (kind == "login")
        op.effect = Effect::kLogin;
      else
        return fail(Code(kInvalid));
      effect = true;
    } else if (name == "outcome") {
      if (!value.is_string()) return fail(Code(kInvalid));
      op.outcome = value.str();
      outcome = true;
    } else if (name == "result") {
      std::string out;
      Sorted(value, out);
      op.result = std::move(out);
      result = true;
    } else if (name == "recovery_observation") {
      if (value.is_null()) continue;  // null reads as absent
      std::string out;
      Sorted(value, out);
      op.recovery_observation = std::move(out);
    } else {
      return fail(Code(kInvalid));
    }
  }
  // `recovery_observation` is the only optional member.
  if (!id || !revision || !effect || !outcome || !result) return fail(Code(kInvalid));
  return op;
}

// ---- RemoteAccess ----

RemoteAccess::RemoteAccess(std::string intent_path) : intent_path_(std::move(intent_path)) {}

std::string RemoteAccess::owner_path() const {
  return Sibling(intent_path_, kOwnerFile);
}

std::string RemoteAccess::operations_dir() const {
  return Sibling(intent_path_, kOperationsDir);
}

Result<Intent> RemoteAccess::intent() const {
  auto read = private_read(intent_path_);
  if (!read) return fail(read.error());
  if (!*read) {
    // Records of earlier operations without their intent: lost, and nothing is repaired.
    if (Exists(owner_path()) || Exists(operations_dir())) return fail(Code(kMissing));
    return default_intent();
  }
  // A file holding the default form (revision 0, or a format other than 1) is refused.
  if (!stored_form(**read)) return fail(Code(kInvalid));
  return **read;
}

Result<Intent> RemoteAccess::change_intent_at(bool enabled, std::optional<uint64_t> expected, bool force) {
  auto lock = intent_lock_.lock();
  // The lock could not be taken; nothing is read or written.
  if (!lock) return fail(Code(kUnavailable));
  auto c = intent();
  if (!c) return fail(c.error());
  // The caller's expected revision must still be the stored one; otherwise another change came
  // first.
  if (expected && *expected != c->revision) return fail(Code(kSuperseded));
  // The default (revision 0) is always written, so the first change leaves a file even when it is "off".
  if (c->revision != 0 && enabled == c->enabled && !force) return *c;
  // Refused so that the new revision, one higher, stays at or below kMaxRevision.
  if (c->revision > kMaxRevision - 1) return fail(Code(kExhausted));
  Intent n{c->format, enabled, c->revision + 1};
  if (auto w = runtime_bridge::save_private(intent_path_, encode(n)); !w) return fail(w.error());
  return n;
}

Result<Ownership> RemoteAccess::ownership() const {
  auto text = CheckedRead(owner_path(), kOwnerLimit);
  if (!text) return fail(text.error());
  // No file means a fresh, default Ownership.
  if (!*text) return Ownership{};
  auto o = parse_ownership(**text);
  if (!o) return fail(o.error());
  // Too many pending ids, or an id that is not well formed, is reported as original_required.
  if (o->pending.size() > kMaxPending) return fail(Code(kOriginalRequired));
  for (const auto& id : o->pending) {
    if (!valid_operation_id(id)) return fail(Code(kOriginalRequired));
  }
  return std::move(*o);
}

Result<void> RemoteAccess::save_owner(const Ownership& owner) {
  if (auto w = runtime_bridge::save_private(owner_path(), encode(owner)); !w) return w;
  // Pruning runs only after a successful save, against the pending list that was just written.
  prune_operations(owner.pending);
  return {};
}

void RemoteAccess::prune_operations(const std::vector<std::string>& pending) const {
  // Operation files are written for every attempt and read back only while their id is pending, so the
  // settled ones are history: the newest kKeptOperations of them stay, older ones go. Housekeeping only:
  // a failure here leaves files behind and is not an error of the save.
  const std::string dir = operations_dir();
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return;
  // The directory walk uses a duplicate descriptor, because closedir closes the one it was given
  // while `d` stays open for fstatat and unlinkat.
  int walk_fd = ::fcntl(d.get(), F_DUPFD_CLOEXEC, 0);
  if (walk_fd < 0) return;
  DIR* walk = ::fdopendir(walk_fd);
  if (!walk) {
    ::close(walk_fd);
    return;
  }
  const std::set<std::string> open(pending.begin(), pending.end());
  struct Settled {
    struct timespec mtime;
    std::string name;
  };
  std::vector<Settled> settled;
  while (struct dirent* e = ::readdir(walk)) {
    std::string_view name = e->d_name;
    // 37 characters: a 32-character id followed by ".json".
    if (name.size() != 37 || !name.ends_with(".json")) continue;
    std::string id(name.substr(0, 32));
    if (!valid_operation_id(id) || open.count(id)) continue;
    struct stat st;
    // The entry is examined without following links; only regular files are counted.
    if (::fstatat(d.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    settled.push_back({st.st_mtim, std::string(name)});
  }
  ::closedir(walk);
  if (settled.size() <= kKeptOperations) return;
  // Newest first, by modification time, then by name in descending order, so the order is total
  // even when times are equal.
  std::sort(settled.begin(), settled.end(), [](const Settled& a, const Settled& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name > b.name;
  });
  // Failures of unlinkat are ignored, as housekeeping failures are meant to be.
  for (size_t i = kKeptOperations; i < settled.size(); ++i) ::unlinkat(d.get(), settled[i].name.c_str(), 0);
}

Result<std::string> RemoteAccess::operation_path(std::string_view id) const {
  // The id is checked before it becomes part of a path.
  if (!valid_operation_id(id)) return fail(Code(kOriginalRequired));
  return operations_dir() + "/" + std::string(id) + ".json";
}

Result<void> RemoteAccess::save_operation(const Operation& operation) {
  auto path = operation_path(operation.id);
  if (!path) return fail(path.error());
  return runtime_bridge::save_private(*path, encode(operation));
}

Result<Operation> RemoteAccess::original(std::string_view id) const {
  auto path = operation_path(id);
  if (!path) return fail(path.error());
  auto text = CheckedRead(*path, kOperationLimit);
  if (!text) return fail(text.error());
  // A pending operation without its file is reported as original_required, not as "none".
  if (!*text) return fail(Code(kOriginalRequired));
  auto op = parse_operation(**text);
  if (!op) return fail(op.error());
  // The id inside the record must match the one asked for.
  if (op->id != id) return fail(Code(kOriginalRequired));
  return std::move(*op);
}

// ---- requests ----

Result<cs::Snapshot> RemoteAccess::acknowledge_request(const Intent& accepted) {
  {
    auto g = request_mu_.lock_or_die();
    // Only the highest revision is kept: an older accepted intent does not replace a newer pending
    // request.
    if (!request_ || request_->revision <= accepted.revision) request_ = accepted;
  }
  std::optional<cs::Snapshot> snapshot;
  {
    auto lock = intent_lock_.lock();
    if (!lock) return fail(Code(kUnavailable));
    // The snapshot describes the stored intent, which a later writer may already have moved past the
    // accepted one.
    auto stored = intent();
    if (!stored) return fail(stored.error());
    auto now = clock::wall_ms();
    auto cur = published_.current();
    // The current snapshot is reused only when it belongs to the stored revision, carries no error
    // and no operation, is settled (connected or off) and is fresh. Otherwise a transitional
    // Starting or Stopping status is published.
    if (cur && cur->status.revision == stored->revision && !cur->status.error && !cur->status.operation_id &&
        (cur->status.state == cs::State::kConnected || cur->status.state == cs::State::kOff) &&
        clock::fresh(cur->status.observed_at_ms, now)) {
      snapshot = std::move(cur);
    } else {
      cs::Status s;
      s.revision = stored->revision;
      s.enabled = stored->enabled;
      s.state = stored->enabled ? cs::State::kStarting : cs::State::kStopping;
      s.observed_at_ms = now;
      // An error is carried over only together with its operation id.
      if (cur && cur->status.error && cur->status.operation_id) {
        s.error = cur->status.error;
        s.operation_id = cur->status.operation_id;
      }
      mark_stopped(s);
      // Published while intent_lock_ is still held, so the lock order is the intent lock before
      // the channel's write lock.
      published_.publish(std::move(s), clock::wall_ms());
      snapshot = ReadBack(published_);
    }
  }
  // The worker is woken after the intent lock has been released.
  wake_.notify();
  return std::move(*snapshot);
}

Result<cs::Snapshot> RemoteAccess::request_at_revision(uint64_t revision) {
  auto n = change_intent_at(true, revision, false);
  if (!n) return fail(n.error());
  return acknowledge_request(*n);
}

Result<cs::Snapshot> RemoteAccess::request_sign_out() {
  auto n = change_intent_at(false, std::nullopt, true);
  if (!n) return fail(n.error());
  return acknowledge_request(*n);
}

Result<cs::Snapshot> RemoteAccess::stop_for(uint64_t revision, const std::string& code) {
  auto n = change_intent_at(false, revision, false);
  if (!n) return fail(n.error());
  {
    auto g = error_mu_.lock_or_die();
    // Recorded before acknowledge_request, so mark_stopped stamps the code on the status that it
    // publishes.
    stopped_ = std::pair{n->revision, code};
  }
  diagnostics::record(cs::kConnectionStopped, code);
  auto ack = acknowledge_request(*n);
  if (!ack) return fail(ack.error());
  auto snap = published_.current();
  // A later writer moved the published revision past the one this stop wrote.
  if (!snap || snap->status.revision != n->revision) return fail(Code(kSuperseded));
  return std::move(*snap);
}

Result<void> RemoteAccess::current(const Intent& expected) const {
  auto stored = intent();
  if (!stored) return fail(stored.error());
  // The whole intent must match: format, enabled and revision.
  if (*stored != expected) return fail(Code(kSuperseded));
  return {};
}

void RemoteAccess::note_code(const std::optional<std::string>& code) {
  auto g = code_mu_.lock_or_die();
  // Clearing the code lets the same code be recorded again the next time it appears.
  if (!code) {
    last_code_.reset();
    return;
  }
  // A repeated code is recorded in diagnostics only once.
  if (last_code_ == code) return;
  diagnostics::record(cs::kCodeNotConnected, *code);
  last_code_ = code;
}

Result<cs::Snapshot> RemoteAccess::publish_status(cs::Status status) {
  auto lock = intent_lock_.lock();
  if (!lock) return fail(Code(kUnavailable));
  auto stored = intent();
  // A status belongs to the stored revision; one made for an unreadable intent carries none.
  const bool matches = stored ? status.revision == stored->revision : !status.revision;
  if (!matches) return fail(Code(kSuperseded));
  if (status.error) {
    auto cur = published_.current();
    // An error is recorded only when it differs from the one already published.
    if (!cur || cur->status.error != status.error) diagnostics::record(cs::kConnectionError, *status.error);
  }
  mark_stopped(status);
  published_.publish(std::move(status), clock::wall_ms());
  return std::move(*ReadBack(published_));
}

// ---- shared records ----

std::optional<Intent> RemoteAccess::take_request() {
  auto g = request_mu_.lock_or_die();
  // Taking the request leaves none behind, so each request is handed out once.
  return std::exchange(request_, std::nullopt);
}

bool RemoteAccess::put_back_request(const Intent& intent) {
  auto g = request_mu_.lock_or_die();
  // A request that arrived after the take is kept; the older one is not put back.
  if (request_) return false;
  request_ = intent;
  return true;
}

std::optional<Intent> RemoteAccess::pending_request() const {
  auto g = request_mu_.lock_or_die();
  return request_;
}

void RemoteAccess::mark_stopped(cs::Status& status) const {
  auto g = error_mu_.lock_or_die();
  // The stop code is stamped only on statuses of the revision that the stop wrote.
  if (stopped_ && status.revision == stopped_->first) status.stopped = stopped_->second;
}

void RemoteAccess::set_last_error(std::optional<std::pair<uint64_t, std::string>> error) {
  auto g = error_mu_.lock_or_die();
  last_error_ = std::move(error);
}

std::optional<std::pair<uint64_t, std::string>> RemoteAccess::last_error() const {
  auto g = error_mu_.lock_or_die();
  return last_error_;
}

void RemoteAccess::set_active_operation(std::optional<std::pair<uint64_t, std::string>> active) {
  auto g = active_mu_.lock_or_die();
  active_ = std::move(active);
}

std::optional<std::pair<uint64_t, std::string>> RemoteAccess::active_operation() const {
  auto g = active_mu_.lock_or_die();
  return active_;
}

Result<std::pair<Ownership, std::optional<std::pair<uint64_t, std::string>>>>
RemoteAccess::ownership_and_active() const {
  // active_mu_ is held across the ownership read, so the pair is consistent with
  // set_active_operation.
  auto g = active_mu_.lock_or_die();
  auto owner = ownership();
  if (!owner) return fail(owner.error());
  return std::pair{std::move(*owner), active_};
}

std::optional<std::string> RemoteAccess::last_code() const {
  auto g = code_mu_.lock_or_die();
  return last_code_;
}

}  // namespace vel::velmora::remote_access
