// The connector's contract calls, the projection every reply passes, the composite reads of its state and
// the checked account views of sign-in.
#include "desktop/connector/connector.h"

#include <algorithm>

#include "desktop/runtime/path_text.h"
#include "lib/base/utf8.h"

#if !defined(VELMORA_PRODUCTION_API) || !defined(VELMORA_STAGING_API) || !defined(VELMORA_PICTURE_DOMAIN) || \
    !defined(VELMORA_CODE_HOST) || !defined(VELMORA_AVATAR_HOST)
#error "the API origins, code host and picture domain must be set by the build"
#endif

namespace vel::velmora::connector {

namespace {

using runtime_bridge::member;

// Both overloads wrap a code in an `Error`, so call sites can pass a literal or a code string read
// from a payload's standard error.
Error Code(const char* code) {
  return Error(code);
}

Error Code(const std::string& code) {
  return Error(code);
}

// A value from JSON text the caller vouches for.
json::Value J(std::string_view text) {
  // A failed parse yields a default-constructed value rather than an error, so only text the code
  // produced itself, or a fixed literal, belongs here.
  auto v = json::Parse(text);
  return v ? *v : json::Value();
}

// An object built by the application: the members of `base` (an object, or none) with `set` put in place
// (an absent value removes the member), written with sorted keys.
json::Value WithMembers(const json::Value& base,
                        const std::vector<std::pair<std::string, json::Value>>& set) {
  // Members of `base` whose names appear in `set` are skipped, then each non-absent entry of `set`
  // is added, so an absent value removes a member. Example: base {"b":1,"a":2} with set {a:
  // absent, c: true} gives {"b":1,"c":true}.
  std::vector<std::pair<std::string, json::Value>> members;
  if (base.is_object()) {
    for (const auto& e : base.entries()) {
      std::string name = e.name();
      if (std::none_of(set.begin(), set.end(), [&](const auto& s) { return s.first == name; }))
        members.emplace_back(std::move(name), e.value());
    }
  }
  for (const auto& s : set) {
    if (!s.second.absent()) members.push_back(s);
  }
  // Sorting the top level here, with `write_sorted` ordering nested objects, gives the sorted-keys
  // text; the result is then parsed back from that text.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : members) {
    w.key(k);
    write_sorted(w, v);
  }
  w.end_object();
  return J(w.text());
}

// `Null`, `Bool` and `Text` build values by parsing JSON text; `Text` escapes the string with
// `json::Quote` first, so any characters survive as one string value.
json::Value Null() {
  return J("null");
}

json::Value Bool(bool b) {
  return J(b ? "true" : "false");
}

json::Value Text(std::string_view s) {
  return J(json::Quote(s));
}

// The request body for polling one operation: {"operation_id": id}.
json::Value OperationRequest(const std::string& id) {
  return WithMembers(json::Value(), {{"operation_id", Text(id)}});
}

// Only a string equal to `want` matches; a missing member, null or another type never does.
bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

// A number counts only when `int64()` yields a value equal to 1; a number it cannot read that way
// fails the check.
bool IsIntegerOne(const json::Value& v) {
  if (!v.is_number()) return false;
  auto n = v.int64();
  return n && *n == 1;
}

// The four pairing actions; the composite snapshot never polls pending entries with these actions.
bool IsPairing(std::string_view action) {
  return action == "pair-start" || action == "pair-confirm" || action == "pair-cancel" ||
         action == "pair-restart";
}

// A code point below 32 or from 127 to 159.
bool IsControl(char32_t c) {
  // Covers the C0 controls, DEL and the C1 controls.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The number of scalar values of `s` when it is valid UTF-8 without a control character; none otherwise.
std::optional<size_t> CleanLength(std::string_view s) {
  // Decodes one scalar value at a time. Example: "é" is two bytes but counts as 1. An empty string
  // gives 0, which callers reject with their own lower bound; invalid UTF-8 or a control character
  // gives none.
  size_t n = 0;
  while (!s.empty()) {
    auto r = utf8::Decode(s);
    if (!r.valid || IsControl(r.rune)) return std::nullopt;
    s.remove_prefix(r.width);
    ++n;
  }
  return n;
}

// The code of a payload's error object on standard error, when it is a safe code.
std::optional<std::string> StderrCode(std::string_view err) {
  // Standard error that is not JSON, or that repeats a key, yields no code, and the caller falls
  // back to its generic code; `safe_code` decides which codes pass.
  auto v = json::Parse(err, {.reject_duplicates = true});
  if (!v) return std::nullopt;
  return runtime_bridge::safe_code(member(member(*v, "error"), "code"));
}

// ---- the UI projection ----

constexpr std::string_view kAllowed[] = {"protocol",
                                         "capabilities",
                                         "binding",
                                         "server",
                                         "key_fingerprint",
                                         "observed_at_ms",
                                         "paired",
                                         "remote_access",
                                         "managed",
                                         "enabled",
                                         "revision",
                                         "state",
                                         "code",
                                         "admission_blocked",
                                         "connector_stopped",
                                         "account",
                                         "device",
                                         "errors",
                                         "status",
                                         "session_id",
                                         "expires_at",
                                         "verification_uri",
                                         "principal_id",
                                         "login",
                                         "device_id",
                                         "device_name",
                                         "name",
                                         "grant_id",
                                         "grant_revision",
                                         "revoked_at",
                                         "policy",
                                         "mode",
                                         "folders",
                                         "operation_id",
                                         "action",
                                         "result",
                                         "error",
                                         "can_continue",
                                         "created_at",
                                         "last_seen_at",
                                         "core_version"};
// The count pins the allow-list, so adding or removing a key means updating this assertion as
// well.
static_assert(std::size(kAllowed) == 41);

// A linear search over the allow-list. Only object member names are filtered; string values are
// checked by `PublicString`.
bool Allowed(std::string_view key) {
  return std::find(std::begin(kAllowed), std::end(kAllowed), key) != std::end(kAllowed);
}

// A string `public_view` lets through: at most 4,096 bytes, no U+0000-U+001F and no U+007F-U+009F.
bool PublicString(std::string_view s) {
  // The check works on bytes. Example: U+0085, encoded C2 85, is rejected by the second test,
  // while "é" (C3 A9) passes both tests.
  if (s.size() > kPublicString) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Copies `v` into `w` recursively, failing when the nesting passes `kPublicDepth`, an array holds
// more than `kPublicElements` items, or a string fails `PublicString`. A failure leaves `w` partly
// written, and callers then discard it.
bool Project(json::Writer& w, const json::Value& v, size_t depth) {
  if (depth > kPublicDepth) return false;
  switch (v.type()) {
    case json::Type::kString:
      if (!PublicString(v.str())) return false;
      w.value(v);
      return true;
    case json::Type::kArray:
      if (v.size() > kPublicElements) return false;
      w.begin_array();
      for (const auto& e : v.items()) {
        if (!Project(w, e, depth + 1)) return false;
      }
      w.end_array();
      return true;
    case json::Type::kObject: {
      std::vector<std::pair<std::string, json::Value>> kept;
      // Members whose names are not allowed are dropped without failing the projection, at any
      // depth.
      for (const auto& e : v.entries()) {
        std::string name = e.name();
        if (Allowed(name)) kept.emplace_back(std::move(name), e.value());
      }
      std::stable_sort(kept.begin(), kept.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.begin_object();
      for (size_t i = 0; i < kept.size(); ++i) {
        const auto& [name, value] = kept[i];
        // Equal names sit next to each other after the stable sort, so an allowed name that
        // appears twice fails the whole projection; repeated names that were dropped do not.
        if (i > 0 && name == kept[i - 1].first) return false;
        w.key(name);
        // This applies to a member named "account" at any depth, but only when its value has
        // string `principal_id` and `login` members; any other "account" value is projected as it
        // stands.
        if (name == "account" && member(value, "principal_id").is_string() &&
            member(value, "login").is_string()) {
          // The projection still has to pass; what is shown is the profile of the account as received.
          json::Writer scratch;
          // The full account value must still pass the limits even though only its profile is
          // written; if it fails, the whole reply is rejected.
          if (!Project(scratch, value, depth + 1)) return false;
          write_sorted(w, account_profile(value));
          continue;
        }
        if (!Project(w, value, depth + 1)) return false;
      }
      w.end_object();
      return true;
    }
    // Numbers, booleans and null are written as they are; an absent value is written as null.
    default:
      if (v.absent())
        w.null();
      else
        w.value(v);
      return true;
  }
}

// ---- picture addresses ----

std::string Lower(std::string s) {
  // Only ASCII letters change; every other byte is left as it is.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The host of an origin setting ("https://host"), lower-case.
std::string HostOf(const std::string& origin) {
  size_t p = origin.find("://");
  std::string rest = p == std::string::npos ? origin : origin.substr(p + 3);
  return Lower(rest.substr(0, rest.find_first_of("/?#")));
}

// Accepts "lh", one or more digits, a dot, and then the picture domain in lower case. With domain
// "pics.example": "lh3.pics.example" passes, while "lh.pics.example" (no digit) and "lh3" (no dot)
// fail.
bool PictureHost(const std::string& host) {
  const std::string& domain = settings().picture_domain;
  if (host.size() < 4 || host.compare(0, 2, "lh") != 0) return false;
  size_t i = 2;
  while (i < host.size() && host[i] >= '0' && host[i] <= '9') ++i;
  if (i == 2 || i >= host.size() || host[i] != '.') return false;
  return Lower(domain) == host.substr(i + 1);
}

// The normalised form of an allowed picture address (https, lower-case scheme and host, "/" for an empty
// path), or none.
std::optional<std::string> PictureAddress(const json::Value& v) {
  // Steps: the length must be 1 to 2,048 bytes; every byte must be printable ASCII other than a
  // backslash; the scheme must be "https" in any case and be followed by "//"; the authority runs
  // up to the first "/", "?" or "#".
  if (!v.is_string()) return std::nullopt;
  std::string s = v.str();
  if (s.empty() || s.size() > 2048) return std::nullopt;
  for (unsigned char c : s) {
    // Control characters, spaces, backslashes and non-ASCII bytes make no address this check can vouch for.
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
  }
  size_t colon = s.find(':');
  if (colon == std::string::npos || Lower(s.substr(0, colon)) != "https") return std::nullopt;
  if (s.compare(colon + 1, 2, "//") != 0) return std::nullopt;
  size_t start = colon + 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  std::string authority = s.substr(start, end - start);
  // No user name or password, no explicit port (nor an address literal, whose colons would read as one).
  if (authority.empty() || authority.find_first_of("@:[]") != std::string::npos) return std::nullopt;
  std::string host = Lower(authority);
  // The host must be the avatar host, the code host's site, or a picture host; each is compared in
  // lower case.
  if (host != HostOf(settings().avatar_host) && host != HostOf(settings().code_host_site) &&
      !PictureHost(host))
    return std::nullopt;
  std::string rest = s.substr(end);
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  return "https://" + host + rest;
}

}  // namespace

// Object members are stably sorted by name at every level, while array order is kept. A repeated
// member name returns false and leaves `w` partly written; an absent value is written as null.
bool write_sorted(json::Writer& w, const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, json::Value>> members;
    members.reserve(v.size());
    for (const auto& e : v.entries()) members.emplace_back(e.name(), e.value());
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    w.begin_object();
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0 && members[i].first == members[i - 1].first) return false;
      w.key(members[i].first);
      if (!write_sorted(w, members[i].second)) return false;
    }
    w.end_object();
    return true;
  }
  if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v.items()) {
      if (!write_sorted(w, e)) return false;
    }
    w.end_array();
    return true;
  }
  if (v.absent()) {
    w.null();
    return true;
  }
  w.value(v);
  return true;
}

// ---- settings ----

const Settings& settings() {
  // Built once from the build-time macros, which the `#error` check above requires. The
  // initialisation is positional, so the macro order must match the member order of `Settings`.
  static const Settings s{VELMORA_PRODUCTION_API, VELMORA_STAGING_API, VELMORA_AVATAR_HOST, VELMORA_CODE_HOST,
                          VELMORA_PICTURE_DOMAIN};
  return s;
}

// ---- projections ----

std::optional<std::string> sorted_text(const json::Value& v) {
  // Yields none for a repeated member name or when the writer cannot finish.
  json::Writer w;
  if (!write_sorted(w, v)) return std::nullopt;
  auto text = w.finish();
  if (!text) return std::nullopt;
  return *text;
}

// Projects, finishes and parses the result again, so callers get a value rather than text. Every
// failure along the way is reported as connector_invalid_response; `depth` lets a caller start
// below the top level.
Result<json::Value> public_view(const json::Value& value, size_t depth) {
  json::Writer w;
  if (!Project(w, value, depth)) return fail(Code("connector_invalid_response"));
  auto text = w.finish();
  if (!text) return fail(Code("connector_invalid_response"));
  auto out = json::Parse(*text);
  if (!out) return fail(Code("connector_invalid_response"));
  return *out;
}

// Only an exact string match with one of the two configured origins passes; no normalisation is
// done, so a different case or a trailing slash fails.
Result<std::string> server(const json::Value& value) {
  if (value.is_string()) {
    std::string s = value.str();
    if (s == settings().production_api || s == settings().staging_api) return s;
  }
  return fail(Code("connector_server_unverified"));
}

// Keeps only the named members, with missing ones set to null, in sorted key order. Example: names
// a and b taken from {"b":1,"c":2} give {"a":null,"b":1}.
json::Value fields(const json::Value& value, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, json::Value>> set;
  for (const auto& n : names) {
    json::Value m = member(value, n);
    set.emplace_back(n, m.absent() ? Null() : m);
  }
  return WithMembers(json::Value(), set);
}

// ---- contract calls ----

Result<json::Value> Connector::contract_call(const Context& ctx, const Selection& selection,
                                             std::string_view verb, std::string_view method,
                                             const json::Value& request, bool read) {
  // Resolution runs as a blocking task on local copies of the selection and the versions
  // directory. If the task cannot be scheduled, the call fails with connector_unavailable.
  Result<Verified> resolved = fail(Code("connector_unavailable"));
  {
    Selection copy = selection;
    std::string versions = versions_dir_;
    if (!runtime_bridge::on_blocking(blocking_, [&] { resolved = selected_payload(copy, versions); }))
      return fail(Code("connector_unavailable"));
  }
  if (!resolved) return fail(resolved.error());
  const std::string& root = resolved->root;

  // For the connection method, the payload's manifest is read with a size bound, and its
  // `connection_protocol` must be exactly the integer 1 before anything runs.
  if (method == "connection") {
    auto bytes = runtime_bridge::bounded_file(root + "/manifest.json", kManifestLimit);
    if (!bytes) return fail(bytes.error());
    auto manifest = json::Parse(*bytes, {.max_size = kManifestLimit + 1});
    if (!manifest) return fail(Code("connector_invalid"));
    if (!IsIntegerOne(member(*manifest, "connection_protocol")))
      return fail(Code("connector_startup_unavailable"));
  }

  // The payload's own Python runs in isolated mode (-I) without writing bytecode (-B), with the
  // verb and method as arguments.
  runtime_bridge::Command cmd{root + "/python/bin/python3",
                              {"-I", "-B", root + "/entry.py", std::string(verb), std::string(method)}};
  std::optional<std::string> input;
  // Only an object request is sent, serialised with sorted keys; a non-object request or a
  // repeated key fails before any process starts.
  if (request.is_object()) input = sorted_text(request);
  if (!input) return fail(Code("connector_invalid_request"));

  // Only the companion connection call gets the connection timeout and the probe flag; every other
  // call uses the call timeout.
  const bool probe = verb == "companion" && method == "connection";
  auto out = runtime_bridge::run_command_input(
      ctx, std::move(cmd), *input, probe ? limits_.connection_timeout : limits_.call_timeout, probe);
  if (!out) return fail(out.error());
  // On a non-zero exit, a safe code from standard error wins. Otherwise a read reports
  // connector_read_unavailable and any other call reports connector_outcome_unknown.
  if (out->code != 0) {
    if (auto code = StderrCode(out->std_err)) return fail(Code(*code));
    return fail(Code(read ? "connector_read_unavailable" : "connector_outcome_unknown"));
  }
  // The reply must be JSON without repeated keys and then pass the UI projection from depth 0, so
  // every contract reply is filtered the same way.
  auto reply = json::Parse(out->std_out, {.reject_duplicates = true});
  if (!reply) return fail(Code("connector_invalid_response"));
  return public_view(*reply, 0);
}

Result<json::Value> Connector::call(const Context& ctx, const Selection& selection, std::string_view method,
                                    const json::Value& request, bool read) {
  return contract_call(ctx, selection, "companion", method, request, read);
}

// The payload is checked against the manifest digest before it runs. Unlike contract calls, the
// reply is parsed but not projected, and failures without a safe code become
// connector_upgrade_unverified; `started` is passed to the tracked run along with `piped`.
Result<json::Value> update_call(const Context& ctx, const std::string& payload,
                                const std::string& manifest_sha256, const std::vector<std::string>& arguments,
                                bool& started, bool piped, Duration timeout) {
  auto verified = verify_payload(payload, manifest_sha256);
  if (!verified) return fail(verified.error());
  runtime_bridge::Command cmd{payload + "/python/bin/python3", {"-I", "-B", payload + "/entry.py"}};
  for (const auto& a : arguments) cmd.args.push_back(a);
  auto out = runtime_bridge::run_command_tracked(ctx, std::move(cmd), timeout, started, piped);
  if (!out) return fail(out.error());
  if (out->code != 0) {
    if (auto code = StderrCode(out->std_err)) return fail(Code(*code));
    return fail(Code("connector_upgrade_unverified"));
  }
  auto reply = json::Parse(out->std_out, {.reject_duplicates = true});
  if (!reply) return fail(Code("connector_upgrade_unverified"));
  return *reply;
}

// ---- composite reads ----

Result<json::Value> Connector::snapshot_with_options(const Context& ctx, Selection& selection, bool options) {
  // `last` is the index of the final pending entry that is not a pairing; it stays none when every
  // entry is a pairing.
  std::optional<size_t> last;
  for (size_t i = selection.pending.size(); i-- > 0;) {
    if (!IsPairing(selection.pending[i].action)) {
      last = i;
      break;
    }
  }
  std::vector<json::Value> replies;
  // Each unsettled entry is polled. A settled entry is polled again only when it is `last`: always
  // without options, and with options when it is a login during a sign-out, or any action other
  // than login or remote-access.
  for (size_t i = 0; i < selection.pending.size(); ++i) {
    Pending& entry = selection.pending[i];
    if (IsPairing(entry.action)) continue;
    bool poll = !entry.settled;
    if (!poll && last && *last == i) {
      poll = !options || (entry.action == "login" && selection.sign_out) ||
             (entry.action != "login" && entry.action != "remote-access");
    }
    if (!poll) continue;
    auto reply = call(ctx, selection, "operation", OperationRequest(entry.id), true);
    if (!reply) return fail(reply.error());
    // A reply that does not echo the polled id fails the whole read; the entry counts as settled
    // once the status is verified or rejected.
    if (!IsText(member(*reply, "operation_id"), entry.id)) return fail(Code("connector_original_required"));
    json::Value status = member(*reply, "status");
    entry.settled = IsText(status, "verified") || IsText(status, "rejected");
    replies.push_back(std::move(*reply));
  }
  // The selection is saved before the account view is read, so the settled flags persist even if
  // that read fails.
  if (auto saved = save(selection); !saved) return fail(saved.error());
  auto view = account_view(ctx, selection);
  if (!view) return fail(view.error());
  if (replies.empty()) return *view;
  // The first reply whose status is "unknown" is chosen, otherwise the last reply polled. Example:
  // replies with statuses verified, unknown and pending give the second one.
  const json::Value* chosen = &replies.back();
  for (const auto& r : replies) {
    if (IsText(member(r, "status"), "unknown")) {
      chosen = &r;
      break;
    }
  }
  return WithMembers(*view, {{"pending", *chosen}});
}

Result<json::Value> Connector::read_with_options(const Context& ctx, remote_access::RemoteAccess* remote,
                                                 bool options) {
  // Returns the signed-out view when a sign-out is recorded without a login operation, and nothing
  // otherwise.
  auto signed_out_early = [&]() -> Result<std::optional<json::Value>> {
    auto so = sign_out();
    if (!so) return fail(so.error());
    if (*so && !(*so)->login_operation_id) return std::optional<json::Value>(signed_out_view(**so));
    return std::optional<json::Value>();
  };
  if (auto early = signed_out_early(); !early)
    return fail(early.error());
  else if (*early)
    return **early;

  // The sign-out check is repeated once the guard is held, so a sign-out recorded while this
  // reader waited is still honoured.
  auto guard = account_read_guard(ctx);
  if (!guard) return fail(guard.error());
  if (auto early = signed_out_early(); !early)
    return fail(early.error());
  else if (*early)
    return **early;

  auto stored = selected();
  if (!stored) return fail(stored.error());
  // With no stored selection, the read answers {"selected":false}.
  if (!*stored) return WithMembers(json::Value(), {{"selected", Bool(false)}});
  Selection sel = std::move(**stored);

  // A setup in progress is polled under the "setup" verb, and the reply must echo its id. Until
  // the status is verified, the read reports selected false together with that reply.
  if (sel.setup_id) {
    auto reply = contract_call(ctx, sel, "setup", "status", OperationRequest(*sel.setup_id), true);
    if (!reply) return fail(reply.error());
    if (!IsText(member(*reply, "operation_id"), *sel.setup_id))
      return fail(Code("connector_original_required"));
    if (!IsText(member(*reply, "status"), "verified"))
      return WithMembers(json::Value(), {{"selected", Bool(false)}, {"setup", *reply}});
    // The finished setup gets a snapshot without options, which polls every unsettled entry and a
    // settled last one, before the setup id is cleared and saved.
    if (auto finished = snapshot_with_options(ctx, sel, false); !finished) return fail(finished.error());
    sel.setup_id.reset();
    if (auto saved = save(sel); !saved) return fail(saved.error());
  }

  auto snapshot = snapshot_with_options(ctx, sel, options);
  if (!snapshot) return fail(snapshot.error());
  // With a remote-access service, a completed login is carried through to it by sign-in (which installs
  // `sign_in_completion`); its "superseded" outcome means the intent moved on and is no failure of the read.
  if (remote && sign_in_completion) {
    auto carried = sign_in_completion(ctx, *snapshot, *remote);
    if (!carried && carried.error().message() != "remote_access_superseded") return fail(carried.error());
  }
  return project_account(std::move(*snapshot));
}

// ---- account views ----

Result<json::Value> Connector::account_view(const Context& ctx, const Selection& expected) {
  // The snapshot must report protocol 1, a binding that passes `is_hex64`, and a known server. The
  // stored selection must still have the binding the caller expected, or the view is refused as
  // connector_binding_changed.
  auto snap = call(ctx, expected, "snapshot", J("{}"), true);
  if (!snap) return fail(snap.error());
  json::Value binding = member(*snap, "binding");
  if (!IsIntegerOne(member(*snap, "protocol")) || !binding.is_string() ||
      !runtime_bridge::is_hex64(binding.str()))
    return fail(Code("connector_binding_changed"));
  if (auto s = server(member(*snap, "server")); !s) return fail(s.error());
  auto current = selected();
  if (!current) return fail(current.error());
  if (!*current) return fail(Code("connector_not_selected"));
  if (!(*current)->same_binding(expected)) return fail(Code("connector_binding_changed"));

  std::vector<std::pair<std::string, json::Value>> set;
  json::Value account = member(*snap, "account"), errors = member(*snap, "errors");
  // An explicitly null account with an errors object that holds no account error is reported as
  // {"account":null,"status":"signed_out"}.
  if (!account.absent() && account.is_null() && errors.is_object() && member(errors, "account").absent())
    set.emplace_back("account", J(R"({"account":null,"status":"signed_out"})"));
  set.emplace_back("selected", Bool(true));
  json::Value view = WithMembers(*snap, set);
  // Every accepted view also updates the destination that `console_context` answers from.
  if (auto r = remember_console_destination(expected, view); !r) return fail(r.error());
  return view;
}

Result<desktop::Gate::Permit> Connector::account_read_guard(const Context& ctx) {
  for (;;) {
    // Waits until no operation is in flight and then takes the operation gate. If the wait fails,
    // the context's error is returned, or connector_unavailable when it has none.
    if (!in_flight.wait_idle(ctx)) return fail(ctx.err().value_or(Error("connector_unavailable")));
    auto permit = operation_gate.acquire(ctx);
    if (!permit) return fail(permit.error());
    // An operation that raised the count while this reader waited for the gate goes first.
    if (in_flight.count() == 0) return std::move(*permit);
  }
}

// Without a recorded sign-out, the snapshot passes through unchanged; otherwise the snapshot is
// shown only when the outcome of a later login allows it.
Result<json::Value> Connector::project_account(json::Value snapshot) {
  auto stored = selected();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Code("connector_not_selected"));
  const Selection& sel = **stored;
  if (!sel.sign_out) return snapshot;
  const SignOut& so = *sel.sign_out;

  // A login counts as finished only when the sign-out is settled, names a login operation, and a
  // settled pending login with that id exists.
  bool login_finished = false;
  if (so.settled && so.login_operation_id) {
    login_finished = std::any_of(sel.pending.begin(), sel.pending.end(), [&](const Pending& p) {
      return p.id == *so.login_operation_id && p.action == "login" && p.settled;
    });
  }
  const bool same_device = so.binds(snapshot);
  json::Value account = member(snapshot, "account");
  json::Value session = member(account, "session_id");
  // A new session needs the login's session id on the same device, differing from the signed-out
  // session, with the login finished.
  const bool new_session = so.login_session_id && same_device && session.is_string() &&
                           session.str() == *so.login_session_id && session.str() != so.session_id &&
                           login_finished;
  json::Value status = member(account, "status");
  json::Value account_error = member(member(snapshot, "errors"), "account");

  // A same-device report of signed out, with a null session and no account error, is shown only
  // once the login has finished; anything else that is not a new session keeps the signed-out
  // view.
  if (same_device && IsText(status, "signed_out") && session.is_null() && account_error.is_null()) {
    if (!login_finished) return signed_out_view(so);
  } else if (!new_session) {
    return signed_out_view(so);
  }
  // Only an ended status yields a view built from the snapshot, with the inner account and the
  // device cleared. Example: same device, status "signed_out", login finished gives the snapshot
  // with local_signed_out true. Any other status ends in the signed-out view.
  for (const char* ended : {"denied", "pending", "expired", "cancelled", "signed_out"}) {
    if (IsText(status, ended)) {
      return WithMembers(snapshot, {{"local_signed_out", Bool(true)},
                                    {"account", WithMembers(account, {{"account", Null()}})},
                                    {"device", Null()}});
    }
  }
  return signed_out_view(so);
}

// A fixed view that keeps only the sign-out's binding; it has no server member and reports no
// errors.
json::Value signed_out_view(const SignOut& so) {
  return WithMembers(json::Value(), {{"account", Null()},
                                     {"binding", Text(so.binding)},
                                     {"device", Null()},
                                     {"errors", J("{}")},
                                     {"local_signed_out", Bool(true)},
                                     {"selected", Bool(true)}});
}

// Any recorded sign-out refuses, even one that has a login in progress.
Result<void> Connector::require_signed_in() {
  auto so = sign_out();
  if (!so) return fail(so.error());
  if (*so) return fail(Code("connector_sign_in_required"));
  return {};
}

// True only with no account error and either a null account or an ended status; unlike
// `project_account`, "pending" is not counted as ended here.
bool without_account(const json::Value& snapshot) {
  json::Value account_error = member(member(snapshot, "errors"), "account");
  if (!account_error.is_null()) return false;
  json::Value account = member(snapshot, "account");
  if (account.is_null()) return true;
  json::Value status = member(account, "status");
  return IsText(status, "denied") || IsText(status, "expired") || IsText(status, "cancelled") ||
         IsText(status, "signed_out");
}

// Requires string slug and name but does not validate them; callers check `valid()` separately.
std::optional<Team> Team::read(const json::Value& v) {
  json::Value slug = member(v, "slug"), name = member(v, "name");
  if (!slug.is_string() || !name.is_string()) return std::nullopt;
  return Team{slug.str(), name.str()};
}

// Example: "core-team" passes, "-core" fails on the leading dash, and "Core" fails on the
// upper-case letter. The name is measured in scalar values and may hold no control character.
bool Team::valid() const {
  if (slug.empty() || slug.size() > 32 || slug.front() == '-' || slug.back() == '-') return false;
  for (char c : slug) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  auto n = CleanLength(name);
  return n && *n >= 1 && *n <= 80;
}

// A non-object gives null. `principal_id` and `login` are always present, as null when missing;
// every other member is copied only when it passes its own check.
json::Value account_profile(const json::Value& details) {
  if (!details.is_object()) return Null();
  std::vector<std::pair<std::string, json::Value>> set;
  for (const char* copied : {"principal_id", "login"}) {
    json::Value m = member(details, copied);
    set.emplace_back(copied, m.absent() ? Null() : m);
  }
  json::Value provider = member(details, "provider");
  if (IsText(provider, "team") || IsText(provider, "github") || IsText(provider, "google"))
    set.emplace_back("provider", provider);
  json::Value display = member(details, "display_name");
  if (display.is_string()) {
    auto n = CleanLength(display.str());
    if (n && *n >= 1 && *n <= 200) set.emplace_back("display_name", display);
  }
  json::Value email = member(details, "email");
  bool email_kept = false;
  if (email.is_string()) {
    std::string e = email.str();
    // The email is limited to 1 to 254 bytes and must be valid UTF-8 without a control character;
    // `email_verified` is kept only together with a kept email.
    if (!e.empty() && e.size() <= 254 && CleanLength(e)) {
      set.emplace_back("email", email);
      email_kept = true;
    }
  }
  json::Value verified = member(details, "email_verified");
  if (email_kept && verified.is_bool()) set.emplace_back("email_verified", verified);
  json::Value team = member(details, "team");
  // The team is rebuilt from its checked slug and name plus a role of member or admin, so no other
  // team members pass through.
  if (auto t = Team::read(team); t && t->valid()) {
    json::Value role = member(team, "role");
    if (IsText(role, "member") || IsText(role, "admin")) {
      set.emplace_back(
          "team",
          WithMembers(json::Value(), {{"name", Text(t->name)}, {"role", role}, {"slug", Text(t->slug)}}));
    }
  }
  if (auto url = PictureAddress(member(details, "avatar_url"))) set.emplace_back("avatar_url", Text(*url));
  return WithMembers(json::Value(), set);
}

// Checks the binding and server of the view again, then stores the destination under the console
// mutex; failing to take the lock fails the call.
Result<void> Connector::remember_console_destination(const Selection& selection, const json::Value& view) {
  json::Value binding = member(view, "binding");
  if (!binding.is_string() || !runtime_bridge::is_hex64(binding.str()))
    return fail(Code("connector_binding_changed"));
  auto s = server(member(view, "server"));
  if (!s) return fail(s.error());
  auto guard = console_mutex.lock();
  if (!guard) return fail(guard.error());
  console_destination = ConsoleDestination{selection, binding.str(), *s};
  return {};
}

// Requires a current selection and a remembered destination with the same binding. It answers only
// the binding, the server and selected true.
Result<json::Value> Connector::console_context() {
  auto current = selected();
  if (!current) return fail(current.error());
  if (!*current) return fail(Code("help_context_unavailable"));
  auto guard = console_mutex.lock();
  if (!guard) return fail(guard.error());
  if (!console_destination) return fail(Code("help_context_unavailable"));
  if (!console_destination->selection.same_binding(**current)) return fail(Code("help_context_changed"));
  return WithMembers(json::Value(), {{"binding", Text(console_destination->binding)},
                                     {"selected", Bool(true)},
                                     {"server", Text(console_destination->server)}});
}

}  // namespace vel::velmora::connector
