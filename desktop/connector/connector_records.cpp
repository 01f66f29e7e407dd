// The connector's records: the selection record `connector-reference.json` with its pending operations, the
// recorded sign-out and the update records, their strict reading, compact writing and the three ways of
// saving the selection.
#include <algorithm>
#include <cstdio>

#include "desktop/connector/connector.h"
#include "desktop/runtime/path_text.h"
#include "lib/crypto/crypto.h"

namespace vel::velmora::connector {

namespace {

using runtime_bridge::ExactRecord;
using runtime_bridge::member;

// Wraps an error code so that every failure in this file is made the same way.
Error Code(const char* code) {
  return Error(code);
}

// Two paths count as the same when `Components` gives equal results for both. Only the `app`
// member of a selection is compared this way.
bool SamePath(const std::string& a, const std::string& b) {
  return Components(a) == Components(b);
}

// An optional text member: absent or null is none; anything but a string fails the record.
bool OptionalText(const json::Value& v, std::optional<std::string>& out) {
  // When the member is absent or null, `out` is left as it was, so a default-empty optional stays
  // empty.
  if (v.absent() || v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.str();
  return true;
}

bool Text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.str();
  return true;
}

bool Flag(const json::Value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.boolean();
  return true;
}

// Fails when the value is not a number or when `uint64()` gives no value for it. In both cases the
// whole record is rejected instead of falling back to a default.
bool Unsigned(const json::Value& v, uint64_t& out) {
  if (!v.is_number()) return false;
  auto n = v.uint64();
  if (!n) return false;
  out = *n;
  return true;
}

// The minimal escaping of the binding identity: quotation mark, backslash and the control characters only.
void MinimalString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// ---- rules ----

bool Pending::blocks() const {
  // Settled entries never block. Unsettled pairing steps (start, confirm, cancel, restart) do not
  // block either. Any other unsettled action, such as "remote-access" or "sign-out", does.
  if (settled) return false;
  return action != "pair-start" && action != "pair-confirm" && action != "pair-cancel" &&
         action != "pair-restart";
}

// A snapshot matches when its `binding` text equals the recorded one. Failing that, it also
// matches when `key_fingerprint` is present and explicitly null; an absent `key_fingerprint` does
// not count.
bool SignOut::binds(const json::Value& snapshot) const {
  if (!snapshot.is_object()) return false;
  json::Value b = member(snapshot, "binding");
  if (b.is_string() && b.str() == binding) return true;
  json::Value kf = member(snapshot, "key_fingerprint");
  return !kf.absent() && kf.is_null();
}

// Unsettled entries are always kept. Settled ones are dropped, except the entry whose id is the
// recorded sign-out's `login_operation_id`. `remote_apply` calls this before it appends a new
// entry, so settled entries do not pile up in the record.
void retain_pending(Selection& s) {
  std::optional<std::string> kept;
  if (s.sign_out && s.sign_out->login_operation_id) kept = s.sign_out->login_operation_id;
  std::erase_if(s.pending, [&](const Pending& p) { return p.settled && !(kept && p.id == *kept); });
}

// Returns a pointer into `pending` for the first unsettled "sign-out" entry, or null if there is
// none. The pointer is only good until that vector changes.
const Pending* open_sign_out_entry(const std::vector<Pending>& pending) {
  for (const auto& p : pending) {
    if (!p.settled && p.action == "sign-out") return &p;
  }
  return nullptr;
}

// `save_record` uses this to skip rewriting an unchanged record. Only `app` is compared through
// path components; all other members use plain equality.
bool Selection::operator==(const Selection& o) const {
  return SamePath(app, o.app) && manifest == o.manifest && pending == o.pending && setup_id == o.setup_id &&
         sign_out == o.sign_out && bundle_update == o.bundle_update;
}

// Compares only the members that make up the binding identity (`app`, `manifest`, `setup_id`).
// Pending entries, sign-out and bundle update are ignored.
bool Selection::same_binding(const Selection& o) const {
  return SamePath(app, o.app) && manifest == o.manifest && setup_id == o.setup_id;
}

// Builds the JSON array text `[app, manifest, setup_id or null]` and returns the lowercase-hex
// SHA-256 of it. For example, app "/A", manifest "m" and no setup hash the text `["/A","m",null]`.
// `remote_apply` compares the result byte for byte with `desktop_selection`, so any change to the
// escaping changes every identity.
Result<std::string> Selection::binding_identity() const {
  // Only `app` is checked for UTF-8; `manifest` and `setup_id` bytes go into the text unchecked.
  if (!ValidUtf8(app)) return fail(Code("connector_binding_changed"));
  std::string text = "[";
  MinimalString(text, app);
  text += ',';
  MinimalString(text, manifest);
  text += ',';
  if (setup_id)
    MinimalString(text, *setup_id);
  else
    text += "null";
  text += ']';
  return crypto::HexEncode(crypto::Sha256(text));
}

// ---- writing ----

void EncodeJson(json::Writer& w, const Pending& r) {
  w.begin_object().member("id", r.id).member("action", r.action).member("settled", r.settled).end_object();
}

void EncodeJson(json::Writer& w, const SignOut& r) {
  w.begin_object()
      .member("id", r.id)
      .member("binding", r.binding)
      .member("session_id", r.session_id)
      .member("principal_id", r.principal_id)
      .member("dispatched", r.dispatched)
      .member("settled", r.settled);
  // Optional members are left out when empty; the readers treat an absent member the same as null.
  if (r.login_operation_id) w.member("login_operation_id", *r.login_operation_id);
  if (r.login_session_id) w.member("login_session_id", *r.login_session_id);
  if (r.sign_in_revision) w.member("sign_in_revision", *r.sign_in_revision);
  w.end_object();
}

void EncodeJson(json::Writer& w, const UpdateBinding& r) {
  w.begin_object().member("manifest", r.manifest).member("version", r.version).member("binding", r.binding);
  if (r.authorization) w.member("authorization", *r.authorization);
  w.end_object();
}

void EncodeJson(json::Writer& w, const UpdateTarget& r) {
  w.begin_object()
      .member("version", r.version)
      .member("manifestSha256", r.manifest_sha256)
      .member("companionProtocol", static_cast<uint64_t>(r.companion_protocol))
      .end_object();
}

void EncodeJson(json::Writer& w, const BundledUpdate& r) {
  w.begin_object()
      .member("id", r.id)
      .member("original", r.original)
      .member("target", r.target)
      .member("revision", r.revision)
      .member("dispatched", r.dispatched)
      .end_object();
}

// Absent optional members are omitted, so a minimal record has just `app`, `manifest` and
// `pending`. These are the three members `read_selection` requires.
void EncodeJson(json::Writer& w, const Selection& r) {
  w.begin_object().member("app", r.app).member("manifest", r.manifest).key("pending").begin_array();
  for (const auto& p : r.pending) w.value(p);
  w.end_array();
  if (r.setup_id) w.member("setup_id", *r.setup_id);
  if (r.sign_out) w.member("sign_out", *r.sign_out);
  if (r.bundle_update) w.member("bundle_update", *r.bundle_update);
  w.end_object();
}

std::string record_text(const Selection& s) {
  json::Writer w;
  w.value(s);
  return w.text();
}

// ---- reading ----

std::optional<Pending> read_pending(const json::Value& v) {
  // `(*f)[i]` is read as the i-th listed name. A missing or mistyped member fails the entry,
  // because `Text` and `Flag` reject absent values.
  auto f = ExactRecord(v, {"id", "action", "settled"});
  Pending p;
  if (!f || !Text((*f)[0], p.id) || !Text((*f)[1], p.action) || !Flag((*f)[2], p.settled))
    return std::nullopt;
  return p;
}

std::optional<SignOut> read_sign_out(const json::Value& v) {
  // The first six names are read with `Text` or `Flag`, which reject absent values, so they are
  // required. The last three go through checks that accept absent or null.
  auto f = ExactRecord(v,
                       {"id", "binding", "session_id", "principal_id", "dispatched", "settled",
                        "login_operation_id", "login_session_id", "sign_in_revision"},
                       6);
  SignOut s;
  if (!f || !Text((*f)[0], s.id) || !Text((*f)[1], s.binding) || !Text((*f)[2], s.session_id) ||
      !Text((*f)[3], s.principal_id) || !Flag((*f)[4], s.dispatched) || !Flag((*f)[5], s.settled) ||
      !OptionalText((*f)[6], s.login_operation_id) || !OptionalText((*f)[7], s.login_session_id))
    return std::nullopt;
  const json::Value& rev = (*f)[8];
  // A `sign_in_revision` that is absent or null leaves the field empty. Any other value must be a
  // number that `Unsigned` accepts.
  if (!rev.absent() && !rev.is_null()) {
    uint64_t n = 0;
    if (!Unsigned(rev, n)) return std::nullopt;
    s.sign_in_revision = n;
  }
  return s;
}

std::optional<UpdateBinding> read_update_binding(const json::Value& v) {
  auto f = ExactRecord(v, {"manifest", "version", "binding", "authorization"}, 3);
  UpdateBinding b;
  if (!f || !Text((*f)[0], b.manifest) || !Text((*f)[1], b.version) || !Text((*f)[2], b.binding) ||
      !OptionalText((*f)[3], b.authorization))
    return std::nullopt;
  return b;
}

std::optional<UpdateTarget> read_update_target(const json::Value& v) {
  auto f = ExactRecord(v, {"version", "manifestSha256", "companionProtocol"});
  UpdateTarget t;
  uint64_t protocol = 0;
  // The range is checked before narrowing to `uint8_t`, so 256 fails the record instead of
  // wrapping to 0.
  if (!f || !Text((*f)[0], t.version) || !Text((*f)[1], t.manifest_sha256) || !Unsigned((*f)[2], protocol) ||
      protocol > 255)
    return std::nullopt;
  t.companion_protocol = static_cast<uint8_t>(protocol);
  return t;
}

std::optional<BundledUpdate> read_bundled_update(const json::Value& v) {
  auto f = ExactRecord(v, {"id", "original", "target", "revision", "dispatched"});
  BundledUpdate u;
  // The scalar members are checked first. The nested binding and target are then read strictly,
  // and either one failing fails the whole update.
  if (!f || !Text((*f)[0], u.id) || !Unsigned((*f)[3], u.revision) || !Flag((*f)[4], u.dispatched))
    return std::nullopt;
  auto original = read_update_binding((*f)[1]);
  auto target = read_update_target((*f)[2]);
  if (!original || !target) return std::nullopt;
  u.original = std::move(*original);
  u.target = std::move(*target);
  return u;
}

std::optional<Selection> read_selection(const json::Value& v) {
  // The record file holds one object; the nested records also read from their array form.
  if (!v.is_object()) return std::nullopt;
  auto f = ExactRecord(v, {"app", "manifest", "pending", "setup_id", "sign_out", "bundle_update"}, 3);
  Selection s;
  if (!f || !Text((*f)[0], s.app) || !Text((*f)[1], s.manifest) || !(*f)[2].is_array() ||
      !OptionalText((*f)[3], s.setup_id))
    return std::nullopt;
  // Entries keep their file order, and a single bad entry rejects the whole selection.
  for (const auto& e : (*f)[2].items()) {
    auto p = read_pending(e);
    if (!p) return std::nullopt;
    s.pending.push_back(std::move(*p));
  }
  // A `sign_out` written as null is treated like one left out. Any other value must read as a full
  // sign-out record.
  if (const json::Value& so = (*f)[4]; !so.absent() && !so.is_null()) {
    s.sign_out = read_sign_out(so);
    if (!s.sign_out) return std::nullopt;
  }
  if (const json::Value& bu = (*f)[5]; !bu.absent() && !bu.is_null()) {
    s.bundle_update = read_bundled_update(bu);
    if (!s.bundle_update) return std::nullopt;
  }
  return s;
}

std::optional<json::Value> parse_record_text(std::string_view text, uint64_t limit) {
  // The size is checked before parsing, and the same limit bounds the parser. Duplicate keys are
  // rejected, so a member cannot appear twice with different values.
  if (text.size() > limit) return std::nullopt;
  auto v = json::Parse(text, {.max_size = static_cast<size_t>(limit), .reject_duplicates = true});
  if (!v) return std::nullopt;
  return *v;
}

std::optional<Selection> parse_selection(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::nullopt;
  return read_selection(*v);
}

// ---- the record file ----

Connector::Connector(std::string reference_path, std::string versions_dir, desktop::WorkerPool* blocking,
                     Limits limits)
    : reference_path_(std::move(reference_path)),
      versions_dir_(std::move(versions_dir)),
      blocking_(blocking),
      limits_(limits) {}

// There are three outcomes: an error, an empty optional when no record file exists, or the parsed
// selection.
Result<std::optional<Selection>> Connector::selected() const {
  // Opened once without following a final link; a link, another kind of file or a group/other permission bit
  // makes the record invalid.
  auto text = runtime_bridge::optional_private_file(reference_path_, kRecordLimit, "attachment_unavailable",
                                                    "connector_reference_invalid");
  if (!text) return fail(text.error());
  // A missing file means nothing is selected, which is not an error.
  if (!*text) return std::optional<Selection>();
  auto s = parse_selection(**text);
  // Text that fails to parse or read strictly becomes `connector_reference_invalid`, whatever the
  // actual cause.
  if (!s) return fail(Code("connector_reference_invalid"));
  return std::optional<Selection>(std::move(*s));
}

Result<void> Connector::save_record(const Selection& next, const std::optional<Selection>& current) {
  // An unchanged record is not rewritten. This is why callers can save after a poll that changed
  // nothing.
  if (current && *current == next) return {};
  // `binding_identity` later refuses a non-UTF-8 `app`, so such a selection is never written.
  if (!ValidUtf8(next.app)) return fail(Code("attachment_unavailable"));
  return runtime_bridge::save_private(reference_path_, record_text(next));
}

// The record is re-read under `record_lock`, and the stored `sign_out` replaces whatever the
// caller's selection carries. With no stored record, `sign_out` is cleared. Only
// `save_sign_out_transition` can change the sign-out.
Result<void> Connector::save(const Selection& selection) {
  auto guard = record_lock.lock();
  if (!guard) return fail(guard.error());
  auto current = selected();
  if (!current) return fail(current.error());
  Selection next = selection;
  next.sign_out = *current ? (*current)->sign_out : std::nullopt;
  return save_record(next, *current);
}

// Acts as a compare-and-swap under `record_lock`. The stored sign-out must still equal `expected`
// and the binding must be unchanged; otherwise `connector_sign_out_superseded` is returned. Only
// after both checks is `next`, including its own `sign_out`, written.
Result<void> Connector::save_sign_out_transition(const Selection& next, const SignOut& expected) {
  auto guard = record_lock.lock();
  if (!guard) return fail(guard.error());
  auto current = selected();
  if (!current) return fail(current.error());
  if (!*current) return fail(Code("connector_not_selected"));
  const Selection& cur = **current;
  if (!cur.sign_out || !(*cur.sign_out == expected) || !cur.same_binding(next))
    return fail(Code("connector_sign_out_superseded"));
  return save_record(next, *current);
}

// Reads the record without taking `record_lock`.
Result<std::optional<SignOut>> Connector::sign_out() const {
  auto s = selected();
  if (!s) return fail(s.error());
  if (!*s) return std::optional<SignOut>();
  return (*s)->sign_out;
}

}  // namespace vel::velmora::connector
