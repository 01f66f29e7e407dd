/*
 * Reads the daemon's view line into a View, checking every member's type and shape; writes a View
 * back as JSON; and orders its devices for display. Parsing goes through `Members`, which walks an
 * object once, dispatches declared names by index and records in a bitmask which ones were seen,
 * so each reader checks its required members by testing that mask. `view` reads the top level,
 * then filters devices, dropping bad aliases and other machines with unreadable teams.
 * `write_view` emits the result with `Quoted` escaping every text, and `machines` with `name_key`
 * gives the display order.
 */
#include "desktop/code/code_view.h"

#include <algorithm>
#include <charconv>

#include "lib/base/utf8.h"

namespace vel::velmora::code_agent {

namespace {

using json::Value;

// Walks the members of one object with exact names, refusing a declared member given twice. `on` returns
// false to reject the object.
template <size_t N, class F>
bool Members(const Value& obj, const std::array<std::string_view, N>& names, uint32_t& seen, F&& on) {
  // Bit i of `seen` is set when names[i] was read, so N must be at most 32. Callers test the mask
  // for required members, e.g. 7 when three are required and 63 when six are.
  seen = 0;
  for (const json::Entry& e : obj.entries()) {
    // Members not among `names` are skipped, so unknown keys never reject an object.
    std::string name = e.name();
    for (size_t i = 0; i < N; ++i) {
      if (name != names[i]) continue;
      // A declared name given twice rejects the whole object.
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      if (!on(i, e.value())) return false;
      break;
    }
  }
  return true;
}

bool String(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.str();
  return true;
}

// JSON null clears the value, a text sets it, and anything else rejects the member.
bool OptString(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.str();
  return true;
}

std::optional<Mode> ModeOf(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string s = v.str();
  if (s == "read_only") return Mode::kReadOnly;
  if (s == "workspace") return Mode::kWorkspace;
  if (s == "full_access") return Mode::kFullAccess;
  return std::nullopt;
}

std::optional<State> StateOf(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string s = v.str();
  if (s == "online") return State::kOnline;
  if (s == "offline") return State::kOffline;
  if (s == "unknown") return State::kUnknown;
  return std::nullopt;
}

bool Int64(const Value& v, int64_t& out) {
  if (!v.is_number()) return false;
  // A number that `int64` cannot give rejects the member rather than being narrowed.
  auto n = v.int64();
  if (!n) return false;
  out = *n;
  return true;
}

bool ReadPolicy(const Value& v, Policy& p) {
  // All three members are required (seen == 7), in any order. revision must be an unsigned 64-bit
  // number, mode one of the three known words, and folders an array of texts.
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 3> kNames{"revision", "mode", "folders"};
  uint32_t seen = 0;
  bool ok = Members(v, kNames, seen, [&](size_t i, const Value& m) {
    switch (i) {
      case 0: {
        if (!m.is_number()) return false;
        auto n = m.uint64();
        if (!n) return false;
        p.revision = *n;
        return true;
      }
      case 1: {
        auto mode = ModeOf(m);
        if (!mode) return false;
        p.mode = *mode;
        return true;
      }
      default: {
        if (!m.is_array()) return false;
        // Cleared first, so a Policy that already held folders ends up with only the ones read
        // here.
        p.folders.clear();
        p.folders.reserve(m.size());
        for (const Value& f : m.items()) {
          if (!f.is_string()) return false;
          p.folders.push_back(f.str());
        }
        return true;
      }
    }
  });
  return ok && seen == 7;
}

// A JSON value read as a team: an object with text `slug` and `name` (other members ignored).
std::optional<Team> ReadTeam(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 2> kNames{"slug", "name"};
  Team t;
  uint32_t seen = 0;
  bool ok =
      Members(v, kNames, seen, [&](size_t i, const Value& m) { return String(m, i == 0 ? t.slug : t.name); });
  // Both slug and name must appear. Only their type is checked here; their content is judged by
  // the rules' team_valid in `view`.
  if (!ok || seen != 3) return std::nullopt;
  return t;
}

// Reads a device into `d` and leaves its raw team value in `team`, for `view` to judge after the
// whole line has parsed. A null or absent team leaves `team` untouched.
bool ReadDevice(const Value& v, Device& d, Value& team) {
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 6> kNames{"device_id", "name",  "mode",
                                                          "state",     "alias", "team"};
  uint32_t seen = 0;
  bool ok = Members(v, kNames, seen, [&](size_t i, const Value& m) {
    switch (i) {
      case 0:
        return String(m, d.device_id);
      case 1:
        return String(m, d.name);
      case 2:
        // A null mode is allowed and leaves `d.mode` empty; an unknown mode word rejects the
        // device.
        if (m.is_null()) return true;
        d.mode = ModeOf(m);
        return d.mode.has_value();
      case 3: {
        auto s = StateOf(m);
        if (!s) return false;
        d.state = *s;
        return true;
      }
      case 4:
        return OptString(m, d.alias);
      default:
        if (!m.is_null()) team = m;
        return true;
    }
  });
  // device_id, name and state are required.
  return ok && (seen & 0b1011) == 0b1011;
}

// kind is required. read ignores any branch, push needs a text branch, and any other kind rejects;
// e.g. {"kind":"push"} with no branch fails.
bool ReadAction(const Value& v, Action& a) {
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 2> kNames{"kind", "branch"};
  std::string kind;
  std::optional<std::string> branch;
  uint32_t seen = 0;
  bool ok = Members(v, kNames, seen, [&](size_t i, const Value& m) {
    if (i == 0) return String(m, kind);
    branch.emplace();
    return String(m, *branch);
  });
  if (!ok || !(seen & 1)) return false;
  if (kind == "read") {
    a = Action{};
    return true;
  }
  if (kind == "push" && branch) {
    a = Action{true, std::move(*branch)};
    return true;
  }
  return false;
}

// All six members are required (seen == 63), and choices must hold exactly three texts, which fill
// r.choices in order.
bool ReadRequest(const Value& v, Request& r) {
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 6> kNames{"id",     "machine", "repository",
                                                          "action", "choices", "expires_at"};
  uint32_t seen = 0;
  bool ok = Members(v, kNames, seen, [&](size_t i, const Value& m) {
    switch (i) {
      case 0:
        return String(m, r.id);
      case 1:
        return String(m, r.machine);
      case 2:
        return String(m, r.repository);
      case 3:
        return ReadAction(m, r.action);
      case 4: {
        // The size is checked before any writing, so the three slots of choices are never overrun.
        if (!m.is_array() || m.size() != 3) return false;
        size_t k = 0;
        for (const Value& c : m.items()) {
          if (!String(c, r.choices[k++])) return false;
        }
        return true;
      }
      default:
        return Int64(m, r.expires_at);
    }
  });
  return ok && seen == 63;
}

// All six members are required. kind must be pushed or pulled, and at must be a signed 64-bit
// number.
bool ReadNotice(const Value& v, GithubNotice& n) {
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 6> kNames{"id",   "machine", "repository",
                                                          "kind", "detail",  "at"};
  uint32_t seen = 0;
  bool ok = Members(v, kNames, seen, [&](size_t i, const Value& m) {
    switch (i) {
      case 0:
        return String(m, n.id);
      case 1:
        return String(m, n.machine);
      case 2:
        return String(m, n.repository);
      case 3: {
        std::string k;
        if (!String(m, k)) return false;
        if (k == "pushed") {
          n.kind = NoticeKind::kPushed;
        } else if (k == "pulled") {
          n.kind = NoticeKind::kPulled;
        } else {
          return false;
        }
        return true;
      }
      case 4:
        return String(m, n.detail);
      default:
        return Int64(m, n.at);
    }
  });
  return ok && seen == 63;
}

// Principal and login of a profile: both must be texts.
bool ProfileNamesTexts(std::string_view profile, std::string& principal) {
  // Reparses the profile text produced by the rules, so a rules function that returns "null" or a
  // non-object makes the account, and with it the whole view, unreadable.
  auto p = json::Parse(profile);
  if (!p || !p->is_object()) return false;
  const Value* id = p->find("principal_id");
  const Value* login = p->find("login");
  if (!id || !login || !id->is_string() || !login->is_string()) return false;
  principal = id->str();
  return true;
}

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

void Quoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid || r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += !r.valid ? "\\ufffd" : (r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

// 24 bytes hold any 64-bit value with its sign (at most 20 characters), so to_chars cannot run
// short.
void Int(std::string& out, int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

void Uint(std::string& out, uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

}  // namespace

// A slug is 1 to 32 characters of a-z, 0-9 and '-', starting and ending with a letter or digit. A
// name is 1 to 80 code points of valid UTF-8 with no C0 controls, DEL or C1 controls (127 to 159).
// E.g. "dev-team" passes; "-dev" and "Dev" do not.
bool TeamValid(std::string_view slug, std::string_view name) {
  if (slug.empty() || slug.size() > 32) return false;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  for (char c : slug) {
    if (!alnum(c) && c != '-') return false;
  }
  if (!alnum(slug.front()) || !alnum(slug.back())) return false;
  size_t chars = 0;
  while (!name.empty()) {
    utf8::Rune r = utf8::Decode(name);
    if (!r.valid || r.rune < 32 || (r.rune >= 127 && r.rune <= 159)) return false;
    name.remove_prefix(r.width);
    // Code points are counted, not bytes, so 80 three-byte characters pass.
    if (++chars > 80) return false;
  }
  return chars >= 1;
}

const ViewRules& DefaultRules() {
  // The account profile keeps only login and principal_id, each copied as compact JSON, or null
  // when missing. A non-object gives "null", which ProfileNamesTexts then refuses.
  static const ViewRules rules{[](const Value& details) -> std::string {
                                 if (!details.is_object()) return "null";
                                 std::string out = "{\"login\":";
                                 const Value* login = details.find("login");
                                 const Value* id = details.find("principal_id");
                                 out += login && !login->absent() ? std::string(*json::Compact(login->raw()))
                                                                  : "null";
                                 out += ",\"principal_id\":";
                                 out += id && !id->absent() ? std::string(*json::Compact(id->raw())) : "null";
                                 out += "}";
                                 return out;
                               },
                               TeamValid};
  return rules;
}

// Dot-separated labels of a-z, 0-9 and '-', each 1 to 63 bytes and not starting or ending with
// '-', at most 253 bytes in all. An empty label from a leading, doubled or trailing dot fails,
// e.g. "a..b" or "box.".
bool valid_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 253) return false;
  for (;;) {
    size_t dot = alias.find('.');
    std::string_view label = alias.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
    }
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    alias.remove_prefix(dot + 1);
  }
}

// Both requests and notices are required. Any bad entry makes the whole github part none, which
// `view` stores without rejecting the line.
std::optional<Github> lenient(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 2> kNames{"requests", "notices"};
  Github g;
  uint32_t seen = 0;
  bool ok = Members(v, kNames, seen, [&](size_t i, const Value& m) {
    if (!m.is_array()) return false;
    if (i == 0) {
      // Sized up front and filled in place; on failure the partly filled Github is discarded.
      g.requests.resize(m.size());
      size_t k = 0;
      for (const Value& r : m.items()) {
        if (!ReadRequest(r, g.requests[k++])) return false;
      }
    } else {
      g.notices.resize(m.size());
      size_t k = 0;
      for (const Value& n : m.items()) {
        if (!ReadNotice(n, g.notices[k++])) return false;
      }
    }
    return true;
  });
  if (!ok || seen != 3) return std::nullopt;
  return g;
}

std::optional<View> view(std::string_view line, const ViewRules& rules) {
  // Depth is capped at 256, and a line that is not an object yields no view.
  auto doc = json::Parse(line, {.max_depth = 256, .max_size = json::kMaxInput});
  if (!doc || !doc->is_object()) return std::nullopt;
  View v;
  std::vector<Value> teams;
  static constexpr std::array<std::string_view, 6> kNames{"live",   "device_id", "account",
                                                          "policy", "devices",   "github"};
  uint32_t seen = 0;
  bool ok = Members(*doc, kNames, seen, [&](size_t i, const Value& m) {
    switch (i) {
      case 0:
        if (!m.is_bool()) return false;
        v.live = m.boolean();
        return true;
      case 1:
        return String(m, v.device_id);
      case 2: {
        if (m.is_null()) return true;
        // The account is rewritten by the rules before it is checked, so the stored text is the
        // rules' form, not the daemon's; its principal_id is copied out on the way.
        std::string profile = rules.account_profile(m);
        if (!ProfileNamesTexts(profile, v.principal_id)) return false;
        v.account = std::move(profile);
        return true;
      }
      case 3:
        if (m.is_null()) return true;
        // Emplaced before reading; a bad policy rejects the whole line.
        v.policy.emplace();
        return ReadPolicy(m, *v.policy);
      case 4: {
        if (!m.is_array()) return false;
        v.devices.resize(m.size());
        // teams runs parallel to devices, one slot per device, so the filter below can judge each
        // team after all devices are read.
        teams.resize(m.size());
        size_t k = 0;
        for (const Value& d : m.items()) {
          if (!ReadDevice(d, v.devices[k], teams[k])) return false;
          ++k;
        }
        return true;
      }
      default:
        // A github member that fails to read becomes none instead of rejecting the view, unlike
        // the other members.
        v.github = lenient(m);
        return true;
    }
  });
  // live, device_id and devices are required.
  if (!ok || (seen & 0b10011) != 0b10011) return std::nullopt;

  // Compacts devices in place, keeping their order. An invalid alias is dropped, but the device
  // stays. An unreadable or invalid team drops another machine entirely, while this machine's own
  // entry stays without a team.
  size_t kept = 0;
  for (size_t k = 0; k < v.devices.size(); ++k) {
    Device& d = v.devices[k];
    if (d.alias && !valid_alias(*d.alias)) d.alias.reset();
    if (!teams[k].absent()) {
      auto t = ReadTeam(teams[k]);
      if (t && rules.team_valid(t->slug, t->name)) {
        d.team = std::move(*t);
      } else if (d.device_id != v.device_id) {
        continue;  // another machine with a malformed team is left out
      }
    }
    // Moved only when an earlier device was dropped; otherwise it is already in place.
    if (kept != k) v.devices[kept] = std::move(d);
    ++kept;
  }
  v.devices.resize(kept);
  return v;
}

std::string_view ModeWord(Mode m) {
  switch (m) {
    case Mode::kReadOnly:
      return "read_only";
    case Mode::kWorkspace:
      return "workspace";
    case Mode::kFullAccess:
      return "full_access";
  }
  // Reached only for a value outside the enum's named ones.
  return "read_only";
}

namespace {
std::string_view StateWord(State s) {
  switch (s) {
    case State::kOnline:
      return "online";
    case State::kOffline:
      return "offline";
    case State::kUnknown:
      return "unknown";
  }
  return "unknown";
}
}  // namespace

// Keys come in a fixed order. alias and team are left out when absent, with team writing name
// before slug, and github is left out entirely when none.
void write_view(std::string& out, const View& v) {
  out += v.live ? "{\"live\":true,\"device_id\":" : "{\"live\":false,\"device_id\":";
  Quoted(out, v.device_id);
  out += ",\"account\":";
  // The account text is written unquoted, because it is already JSON in the rules' form.
  out += v.account ? std::string_view(*v.account) : std::string_view("null");
  out += ",\"policy\":";
  if (v.policy) {
    out += "{\"revision\":";
    Uint(out, v.policy->revision);
    out += ",\"mode\":\"";
    out += ModeWord(v.policy->mode);
    out += "\",\"folders\":[";
    for (size_t i = 0; i < v.policy->folders.size(); ++i) {
      if (i) out += ',';
      Quoted(out, v.policy->folders[i]);
    }
    out += "]}";
  } else {
    out += "null";
  }
  out += ",\"devices\":[";
  for (size_t i = 0; i < v.devices.size(); ++i) {
    const Device& d = v.devices[i];
    out += i ? ",{\"device_id\":" : "{\"device_id\":";
    Quoted(out, d.device_id);
    out += ",\"name\":";
    Quoted(out, d.name);
    out += ",\"mode\":";
    if (d.mode) {
      out += '"';
      out += ModeWord(*d.mode);
      out += '"';
    } else {
      out += "null";
    }
    out += ",\"state\":\"";
    out += StateWord(d.state);
    out += '"';
    if (d.alias) {
      out += ",\"alias\":";
      Quoted(out, *d.alias);
    }
    if (d.team) {
      out += ",\"team\":{\"name\":";
      Quoted(out, d.team->name);
      out += ",\"slug\":";
      Quoted(out, d.team->slug);
      out += '}';
    }
    out += '}';
  }
  out += ']';
  if (v.github) {
    out += ",\"github\":{\"requests\":[";
    for (size_t i = 0; i < v.github->requests.size(); ++i) {
      const Request& r = v.github->requests[i];
      out += i ? ",{\"id\":" : "{\"id\":";
      Quoted(out, r.id);
      out += ",\"machine\":";
      Quoted(out, r.machine);
      out += ",\"repository\":";
      Quoted(out, r.repository);
      if (r.action.push) {
        out += ",\"action\":{\"kind\":\"push\",\"branch\":";
        Quoted(out, r.action.branch);
        out += "}";
      } else {
        out += ",\"action\":{\"kind\":\"read\"}";
      }
      out += ",\"choices\":[";
      for (size_t k = 0; k < 3; ++k) {
        if (k) out += ',';
        Quoted(out, r.choices[k]);
      }
      out += "],\"expires_at\":";
      Int(out, r.expires_at);
      out += '}';
    }
    out += "],\"notices\":[";
    for (size_t i = 0; i < v.github->notices.size(); ++i) {
      const GithubNotice& n = v.github->notices[i];
      out += i ? ",{\"id\":" : "{\"id\":";
      Quoted(out, n.id);
      out += ",\"machine\":";
      Quoted(out, n.machine);
      out += ",\"repository\":";
      Quoted(out, n.repository);
      out += n.kind == NoticeKind::kPushed ? ",\"kind\":\"pushed\",\"detail\":"
                                           : ",\"kind\":\"pulled\",\"detail\":";
      Quoted(out, n.detail);
      out += ",\"at\":";
      Int(out, n.at);
      out += '}';
    }
    out += "]}";
  }
  out += '}';
}

std::string write_view(const std::optional<View>& v) {
  if (!v) return "null";
  std::string out;
  // The reservation is only a size guess: about 256 bytes plus 128 per device.
  out.reserve(256 + v->devices.size() * 128);
  write_view(out, *v);
  return out;
}

// Builds a sort key in which A to Z are folded to lower case and each run of digits compares by
// value. Leading zeros are stripped, and the run becomes '0', its digit count padded to two
// characters, then the digits. E.g. "a9" gives a,0,0,1,9 and "a10" gives a,0,0,2,1,0, so a9 sorts
// before a10; "007" and "7" give the same key.
std::vector<uint32_t> name_key(std::string_view text) {
  std::vector<uint32_t> key;
  key.reserve(text.size() + 4);
  while (!text.empty()) {
    if (text.front() >= '0' && text.front() <= '9') {
      size_t run = 0;
      while (run < text.size() && text[run] >= '0' && text[run] <= '9') ++run;
      std::string_view digits = text.substr(0, run);
      text.remove_prefix(run);
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      std::string count = std::to_string(digits.size());
      if (count.size() < 2) count.insert(0, 2 - count.size(), '0');
      key.push_back('0');
      for (char c : count) key.push_back(static_cast<uint32_t>(c));
      for (char c : digits) key.push_back(static_cast<uint32_t>(c));
      continue;
    }
    // Other characters go in as code points; only ASCII letters are folded.
    utf8::Rune r = utf8::Decode(text);
    text.remove_prefix(r.width);
    uint32_t cp = r.rune;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    key.push_back(cp);
  }
  return key;
}

// Orders devices by team name key, with devices without a team first (an empty optional sorts
// lowest), then by slug, then this machine before the others, then by name key, and finally by
// device_id, so equal names still get a fixed order.
std::vector<Machine> machines(const View& v) {
  struct Row {
    std::optional<std::vector<uint32_t>> team_key;
    std::optional<std::string> slug;
    bool other;
    std::vector<uint32_t> name;
    Machine m;
  };
  std::vector<Row> rows;
  rows.reserve(v.devices.size());
  for (const Device& d : v.devices) {
    Row r;
    if (d.team) {
      r.team_key = name_key(d.team->name);
      r.slug = d.team->slug;
    }
    r.other = d.device_id != v.device_id;
    r.name = name_key(d.name);
    r.m.device_id = d.device_id;
    r.m.name = d.name;
    r.m.alias = d.alias;
    if (d.team) r.m.team = std::make_pair(d.team->slug, d.team->name);
    if (d.mode) {
      // Display labels for the three modes; a device without a mode leaves the label unset.
      r.m.mode_label = *d.mode == Mode::kReadOnly    ? "Read only"
                       : *d.mode == Mode::kWorkspace ? "Workspace"
                                                     : "Full access";
    }
    // Only online counts as online; offline and unknown both read as not online.
    r.m.online = d.state == State::kOnline;
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.team_key != b.team_key) return a.team_key < b.team_key;
    if (a.slug != b.slug) return a.slug < b.slug;
    if (a.other != b.other) return a.other < b.other;
    if (a.name != b.name) return a.name < b.name;
    return a.m.device_id < b.m.device_id;
  });
  std::vector<Machine> out;
  out.reserve(rows.size());
  for (Row& r : rows) out.push_back(std::move(r.m));
  return out;
}

}  // namespace vel::velmora::code_agent
