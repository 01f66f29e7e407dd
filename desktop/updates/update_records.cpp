/*
 * Reads and writes the update records as strict JSON. Each parser builds a Members view of one
 * object, which refuses unknown and repeated keys, then pulls every field through a typed
 * accessor. TRY_ASSIGN passes the first error outward, so one bad field fails the whole document.
 * Parsers nest as the records do: a record holds an offer, intent and ready entry, an offer holds
 * a pair, and a pair holds a connector target and runtime pairs. Writers emit the same keys
 * through one json::Writer, and intent_invariants_hold checks field formats that parsing alone
 * does not.
 */
#include "desktop/updates/update_records.h"

#include <array>
#include <map>

#include "lib/base/utf8.h"
#include "platform/bundle/bundle.h"

namespace vel::velmora::updates {

namespace {

using json::Value;
namespace rb = runtime_bridge;

// Every reader error goes through here, so callers see one common prefix before the detail.
Error Bad(std::string what) {
  return Error("unreadable update record: " + std::move(what));
}

// The members of an object by their exact names: each listed name at most once, no other name.
class Members {
 public:
  // Scans the listed names for each entry, so the cost is entries times keys. A name counts as
  // repeated when the map already holds it, which catches duplicates even if the JSON parser let
  // them through.
  static Result<Members> read(const Value& v, std::initializer_list<std::string_view> keys,
                              std::string_view what) {
    if (!v.is_object()) return fail(Bad(std::string(what) + " is not an object"));
    Members m;
    for (const auto& e : v.entries()) {
      std::string name = e.name();
      bool known = false;
      for (auto k : keys) known = known || k == name;
      if (!known) return fail(Bad(std::string(what) + " has the unknown key " + name));
      if (!m.values_.emplace(name, e.value()).second)
        return fail(Bad(std::string(what) + " repeats the key " + name));
    }
    // Set only on success, since only the accessors' error messages read it.
    m.what_ = what;
    return m;
  }

  // Present and not null.
  bool given(const std::string& k) const {
    auto it = values_.find(k);
    return it != values_.end() && !it->second.is_null();
  }
  // Unlike given, this counts a key whose value is null. A caller that tests has before a typed
  // read therefore refuses null instead of treating it as absent.
  bool has(const std::string& k) const { return values_.count(k) != 0; }
  // std::map::at throws on a missing key, so callers check has or given first.
  const Value& at(const std::string& k) const { return values_.at(k); }

  Result<std::string> str(const std::string& k) const {
    // A required string: both absence and null fail.
    if (!has(k) || !at(k).is_string()) return fail(Bad(what_ + "." + k + " must be a string"));
    return at(k).str();
  }
  Result<std::optional<std::string>> opt_str(const std::string& k) const {
    // Absence and null both give an empty optional; any other non-string fails.
    if (!given(k)) return std::optional<std::string>();
    if (!at(k).is_string()) return fail(Bad(what_ + "." + k + " must be a string"));
    return std::optional<std::string>(at(k).str());
  }
  Result<uint64_t> uint(const std::string& k, uint64_t max) const {
    if (!has(k) || !at(k).is_number()) return fail(Bad(what_ + "." + k + " must be a number"));
    // Fails when the number does not convert to uint64 or exceeds max. For example,
    // companionProtocol 256 against a max of 255 is out of range, so a caller's later cast to
    // uint8_t never truncates.
    auto n = at(k).uint64();
    if (!n || *n > max) return fail(Bad(what_ + "." + k + " is out of range"));
    return *n;
  }
  Result<bool> boolean(const std::string& k) const {
    if (!has(k) || !at(k).is_bool()) return fail(Bad(what_ + "." + k + " must be a boolean"));
    return at(k).boolean();
  }

 private:
  std::map<std::string, Value> values_;
  std::string what_;
};

// Evaluates expr once and returns its error from the enclosing function; otherwise moves the value
// into dst. The do-while makes it a single statement, so it can follow an unbraced if.
#define TRY_ASSIGN(dst, expr)         \
  do {                                \
    auto _r = (expr);                 \
    if (!_r) return fail(_r.error()); \
    dst = std::move(*_r);             \
  } while (0)

Result<UpdateTarget> ParseTarget(const Value& v) {
  auto m = Members::read(v, {"version", "manifestSha256", "companionProtocol"}, "connector target");
  if (!m) return fail(m.error());
  UpdateTarget t;
  TRY_ASSIGN(t.version, m->str("version"));
  TRY_ASSIGN(t.manifest_sha256, m->str("manifestSha256"));
  uint64_t p = 0;
  // Capped at 255 so the cast below keeps the value.
  TRY_ASSIGN(p, m->uint("companionProtocol", 255));
  t.companion_protocol = static_cast<uint8_t>(p);
  return t;
}

Result<RuntimePair> ParseRuntimePair(const Value& v) {
  auto m = Members::read(v, {"coreVersion", "coreCommit", "connectorSha256"}, "runtime pair");
  if (!m) return fail(m.error());
  RuntimePair r;
  // All three members are optional, so an empty object, or one whose members are all null, is a
  // valid runtime pair.
  TRY_ASSIGN(r.coreVersion, m->opt_str("coreVersion"));
  TRY_ASSIGN(r.coreCommit, m->opt_str("coreCommit"));
  TRY_ASSIGN(r.connectorSha256, m->opt_str("connectorSha256"));
  return r;
}

Result<Offer> ParseOffer(const Value& v) {
  auto m = Members::read(v, {"version", "notes", "pair", "url", "signature"}, "offer");
  if (!m) return fail(m.error());
  Offer o;
  TRY_ASSIGN(o.version, m->str("version"));
  TRY_ASSIGN(o.notes, m->str("notes"));
  // Checked first because at() throws on a missing key. A null pair still reaches parse_pair and
  // fails there as not an object.
  if (!m->has("pair")) return fail(Bad("offer.pair is missing"));
  TRY_ASSIGN(o.pair, parse_pair(m->at("pair")));
  TRY_ASSIGN(o.url, m->str("url"));
  TRY_ASSIGN(o.signature, m->str("signature"));
  return o;
}

Result<CoreConsent> ParseCoreConsent(const Value& v) {
  auto m = Members::read(v, {"current", "selection_sha256"}, "core consent");
  if (!m) return fail(m.error());
  CoreConsent c;
  TRY_ASSIGN(c.current, m->str("current"));
  TRY_ASSIGN(c.selection_sha256, m->str("selection_sha256"));
  return c;
}

Result<Ready> ParseReady(const Value& v) {
  auto m = Members::read(v, {"version", "sha256"}, "ready");
  if (!m) return fail(m.error());
  Ready r;
  TRY_ASSIGN(r.version, m->str("version"));
  TRY_ASSIGN(r.sha256, m->str("sha256"));
  return r;
}

// Indexed by the Phase value in both directions, so the order must match the enum's declaration
// and the size its six values.
constexpr std::array<std::string_view, 6> kPhases = {"desktop",   "core",      "connector_pending",
                                                     "connector", "completed", "rejected"};

Result<Intent> ParseIntent(const Value& v) {
  auto m = Members::read(v,
                         {"offer", "binding", "operation_id", "phase", "core_consent", "connector", "access",
                          "halted", "consent"},
                         "intent");
  if (!m) return fail(m.error());
  Intent i;
  if (!m->has("offer")) return fail(Bad("intent.offer is missing"));
  TRY_ASSIGN(i.offer, ParseOffer(m->at("offer")));
  // A null binding reads as absent. A non-object is refused before parse_attachment, and that
  // parser's own failure is replaced by a fixed message.
  if (m->given("binding")) {
    if (!m->at("binding").is_object()) return fail(Bad("intent.binding must be an object"));
    auto a = rb::parse_attachment(m->at("binding"));
    if (!a) return fail(Bad("intent.binding is not an attachment"));
    i.binding = std::move(*a);
  }
  TRY_ASSIGN(i.operation_id, m->str("operation_id"));
  std::string phase;
  TRY_ASSIGN(phase, m->str("phase"));
  bool found = false;
  // The names are distinct, so at most one index matches; with no break, the loop simply runs to
  // the end.
  for (size_t k = 0; k < kPhases.size(); ++k) {
    if (kPhases[k] == phase) {
      i.phase = static_cast<Phase>(k);
      found = true;
    }
  }
  if (!found) return fail(Bad("unknown phase " + phase));
  // These three read null as absent.
  if (m->given("core_consent")) TRY_ASSIGN(i.core_consent, ParseCoreConsent(m->at("core_consent")));
  if (m->given("connector")) TRY_ASSIGN(i.connector, parse_update_binding(m->at("connector")));
  if (m->given("access")) TRY_ASSIGN(i.access, parse_access_intent(m->at("access")));
  // has, not given: a null halted reaches boolean and fails, so the key is either a boolean or
  // left out, defaulting to false.
  if (m->has("halted")) TRY_ASSIGN(i.halted, m->boolean("halted"));
  if (m->given("consent")) {
    std::string c;
    TRY_ASSIGN(c, m->str("consent"));
    // Only the two names consent_name writes are read back.
    if (c == "click")
      i.consent = Consent::kClick;
    else if (c == "automatic")
      i.consent = Consent::kAutomatic;
    else
      return fail(Bad("unknown consent " + c));
  }
  return i;
}

// reject_duplicates refuses repeated names in the parser itself, and max_size bounds the text. A
// parse error is rewrapped with the common prefix.
Result<Value> ParseDocument(std::string_view text, size_t max_size) {
  json::ParseOptions o;
  o.reject_duplicates = true;
  o.max_size = max_size;
  auto v = json::Parse(text, o);
  if (!v) return fail(Bad(v.error().message()));
  return v;
}

// ---- writing ----

void WriteTarget(json::Writer& w, const UpdateTarget& t) {
  w.begin_object()
      .member("version", t.version)
      .member("manifestSha256", t.manifest_sha256)
      .member("companionProtocol", t.companion_protocol)
      .end_object();
}

void WritePair(json::Writer& w, const Pair& p) {
  // The three required members come first and are always written.
  w.begin_object();
  w.member("coreVersion", p.coreVersion);
  w.member("payloadSha256", p.payloadSha256);
  w.member("managementContract", p.managementContract);
  // An optional string is written only when set, matching opt_str, which reads a missing key as
  // empty.
  auto opt = [&](std::string_view k, const std::optional<std::string>& s) {
    if (s) w.member(k, *s);
  };
  opt("channel", p.channel);
  opt("desktopCommit", p.desktopCommit);
  opt("connectorCommit", p.connectorCommit);
  opt("target", p.target);
  opt("bundleId", p.bundleId);
  opt("coreCommit", p.coreCommit);
  if (p.connector) {
    w.key("connector");
    WriteTarget(w, *p.connector);
  }
  // An empty list is left out, and parse_pair reads a missing compatible as empty, so a pair
  // round-trips unchanged.
  if (!p.compatible.empty()) {
    w.key("compatible").begin_array();
    for (const auto& r : p.compatible) {
      w.begin_object()
          .member("coreVersion", r.coreVersion)
          .member("coreCommit", r.coreCommit)
          .member("connectorSha256", r.connectorSha256)
          .end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void WriteOffer(json::Writer& w, const Offer& o) {
  // The pair is written inline, between notes and url.
  w.begin_object().member("version", o.version).member("notes", o.notes).key("pair");
  WritePair(w, o.pair);
  w.member("url", o.url).member("signature", o.signature).end_object();
}

void WriteIntent(json::Writer& w, const Intent& i) {
  w.begin_object().key("offer");
  WriteOffer(w, i.offer);
  // binding is always written, as null when absent, which ParseIntent reads back as absent.
  w.key("binding");
  if (i.binding) {
    // All four attachment paths are checked before encoding. w.fail records the error on the
    // writer; the header states encoding then fails.
    for (const auto* p :
         {&i.binding->cli, &i.binding->access_python, &i.binding->config, &i.binding->state}) {
      if (!utf8::Valid(*p)) w.fail(Error("an attachment path is not valid UTF-8"));
    }
    rb::EncodeJson(w, *i.binding);
  } else {
    w.null();
  }
  // phase_name gives the same text that ParseIntent looks up in kPhases.
  w.member("operation_id", i.operation_id).member("phase", phase_name(i.phase));
  if (i.core_consent) {
    w.key("core_consent")
        .begin_object()
        .member("current", i.core_consent->current)
        .member("selection_sha256", i.core_consent->selection_sha256)
        .end_object();
  }
  if (i.connector) {
    w.key("connector").begin_object();
    w.member("manifest", i.connector->manifest)
        .member("version", i.connector->version)
        .member("binding", i.connector->binding);
    // Left out when unset, because parse_update_binding refuses an authorization given as null.
    if (i.connector->authorization) w.member("authorization", *i.connector->authorization);
    w.end_object();
  }
  if (i.access) {
    w.key("access")
        .begin_object()
        .member("format", i.access->format)
        .member("enabled", i.access->enabled)
        .member("revision", i.access->revision)
        .end_object();
  }
  // Written only when true; the reader defaults a missing halted to false.
  if (i.halted) w.member("halted", true);
  if (i.consent) w.member("consent", consent_name(*i.consent));
  w.end_object();
}

json::WriteOptions Plain() {
  json::WriteOptions o;
  o.escape_html = false;
  return o;
}

}  // namespace

// Indexes kPhases by the enum's value, matching the six declared phases.
std::string_view phase_name(Phase p) {
  return kPhases[static_cast<size_t>(p)];
}

// Anything but kClick is named automatic.
std::string_view consent_name(Consent c) {
  return c == Consent::kClick ? "click" : "automatic";
}

// managementContract is required and capped at 255 for its uint8_t field. The six optional strings
// and connector read null as absent.
Result<Pair> parse_pair(const Value& v) {
  auto m = Members::read(v,
                         {"coreVersion", "payloadSha256", "managementContract", "channel", "desktopCommit",
                          "connectorCommit", "target", "bundleId", "coreCommit", "connector", "compatible"},
                         "pair");
  if (!m) return fail(m.error());
  Pair p;
  TRY_ASSIGN(p.coreVersion, m->str("coreVersion"));
  TRY_ASSIGN(p.payloadSha256, m->str("payloadSha256"));
  uint64_t c = 0;
  TRY_ASSIGN(c, m->uint("managementContract", 255));
  p.managementContract = static_cast<uint8_t>(c);
  TRY_ASSIGN(p.channel, m->opt_str("channel"));
  TRY_ASSIGN(p.desktopCommit, m->opt_str("desktopCommit"));
  TRY_ASSIGN(p.connectorCommit, m->opt_str("connectorCommit"));
  TRY_ASSIGN(p.target, m->opt_str("target"));
  TRY_ASSIGN(p.bundleId, m->opt_str("bundleId"));
  TRY_ASSIGN(p.coreCommit, m->opt_str("coreCommit"));
  if (m->given("connector")) TRY_ASSIGN(p.connector, ParseTarget(m->at("connector")));
  // has, not given: a null compatible fails the array check instead of reading as empty, while an
  // empty array gives an empty list.
  if (m->has("compatible")) {
    const Value& list = m->at("compatible");
    if (!list.is_array()) return fail(Bad("pair.compatible must be an array"));
    // Each element must be a valid runtime pair, and the first bad one fails the whole pair.
    for (const auto& e : list.items()) {
      RuntimePair r;
      TRY_ASSIGN(r, ParseRuntimePair(e));
      p.compatible.push_back(std::move(r));
    }
  }
  return p;
}

Result<UpdateBinding> parse_update_binding(const Value& v) {
  auto m = Members::read(v, {"manifest", "version", "binding", "authorization"}, "connector binding");
  if (!m) return fail(m.error());
  UpdateBinding b;
  TRY_ASSIGN(b.manifest, m->str("manifest"));
  TRY_ASSIGN(b.version, m->str("version"));
  TRY_ASSIGN(b.binding, m->str("binding"));
  // An authorization given as null fails the string check.
  if (m->has("authorization")) {
    std::string a;
    TRY_ASSIGN(a, m->str("authorization"));
    b.authorization = std::move(a);
  }
  return b;
}

Result<AccessIntent> parse_access_intent(const Value& v) {
  auto m = Members::read(v, {"format", "enabled", "revision"}, "access");
  if (!m) return fail(m.error());
  AccessIntent a;
  uint64_t f = 0;
  TRY_ASSIGN(f, m->uint("format", 255));
  a.format = static_cast<uint8_t>(f);
  TRY_ASSIGN(a.enabled, m->boolean("enabled"));
  // revision may use the whole uint64 range, unlike the format, which is capped at 255.
  TRY_ASSIGN(a.revision, m->uint("revision", UINT64_MAX));
  return a;
}

Result<Record> parse_record(std::string_view text) {
  // Read with the JSON library's default size limit.
  auto v = ParseDocument(text, json::kDefaultMaxSize);
  if (!v) return fail(v.error());
  // Every member is optional, and null or absence leaves the field empty.
  auto m = Members::read(*v, {"checked_at", "offer", "intent", "ready", "notified"}, "record");
  if (!m) return fail(m.error());
  Record r;
  if (m->given("checked_at")) TRY_ASSIGN(r.checked_at, m->uint("checked_at", UINT64_MAX));
  if (m->given("offer")) TRY_ASSIGN(r.offer, ParseOffer(m->at("offer")));
  if (m->given("intent")) TRY_ASSIGN(r.intent, ParseIntent(m->at("intent")));
  if (m->given("ready")) TRY_ASSIGN(r.ready, ParseReady(m->at("ready")));
  TRY_ASSIGN(r.notified, m->opt_str("notified"));
  return r;
}

Result<SealedRelease> parse_sealed_release(std::string_view text) {
  // Read with its own size limit instead of the default used for records.
  auto v = ParseDocument(text, 4194304 + 1);
  if (!v) return fail(v.error());
  auto m = Members::read(*v, {"format", "version", "notes", "velmora"}, "sealed release");
  if (!m) return fail(m.error());
  SealedRelease s;
  uint64_t f = 0;
  TRY_ASSIGN(f, m->uint("format", 255));
  s.format = static_cast<uint8_t>(f);
  TRY_ASSIGN(s.version, m->str("version"));
  TRY_ASSIGN(s.notes, m->str("notes"));
  // The pair is required, under the name velmora.
  if (!m->has("velmora")) return fail(Bad("sealed release has no pair"));
  TRY_ASSIGN(s.velmora, parse_pair(m->at("velmora")));
  return s;
}

// checked_at, offer and intent are always written, as null when absent, while ready and notified
// appear only when present. The reader treats both forms as absent, so a record survives a round
// trip.
Result<std::string> encode_record(const Record& r) {
  json::Writer w(Plain());
  w.begin_object();
  w.key("checked_at");
  if (r.checked_at)
    w.value(*r.checked_at);
  else
    w.null();
  w.key("offer");
  if (r.offer)
    WriteOffer(w, *r.offer);
  else
    w.null();
  w.key("intent");
  if (r.intent)
    WriteIntent(w, *r.intent);
  else
    w.null();
  if (r.ready) {
    w.key("ready").begin_object().member("version", r.ready->version).member("sha256", r.ready->sha256);
    w.end_object();
  }
  if (r.notified) w.member("notified", *r.notified);
  w.end_object();
  // Fails when WriteIntent has flagged an attachment path.
  return w.finish();
}

std::string encode_pair(const Pair& p) {
  json::Writer w(Plain());
  WritePair(w, p);
  return w.finish().value_or("null");
}

std::string encode_offer(const Offer& o) {
  json::Writer w(Plain());
  WriteOffer(w, o);
  return w.finish().value_or("null");
}

std::string encode_intent(const Intent& i) {
  json::Writer w(Plain());
  WriteIntent(w, i);
  // An error flagged by WriteIntent turns into the text null here rather than an error.
  return w.finish().value_or("null");
}

bool intent_invariants_hold(const Intent& i) {
  // The operation id must be 32 lower-case hex characters.
  if (!rb::is_lower_hex(i.operation_id, 32)) return false;
  if (i.core_consent &&
      (!rb::is_hex64(i.core_consent->current) || !rb::is_hex64(i.core_consent->selection_sha256)))
    return false;
  // A connector binding needs hex64 manifest and binding values, a hex64 authorization when one is
  // set, a version that parses as SemVer, a connector in the offer's pair and an attachment
  // binding.
  if (i.connector) {
    const auto& c = *i.connector;
    if (!rb::is_hex64(c.manifest) || !rb::is_hex64(c.binding)) return false;
    if (c.authorization && !rb::is_hex64(*c.authorization)) return false;
    if (!bundle::SemVer::Parse(c.version)) return false;
    if (!i.offer.pair.connector || !i.binding) return false;
  }
  // Only access format 1 passes.
  if (i.access && i.access->format != 1) return false;
  // The two connector phases require a connector binding.
  if (!i.connector && (i.phase == Phase::kConnectorPending || i.phase == Phase::kConnector)) return false;
  // Both the config and state paths of an attachment must start with '/'.
  if (i.binding && (!i.binding->config.starts_with('/') || !i.binding->state.starts_with('/'))) return false;
  return true;
}

}  // namespace vel::velmora::updates
