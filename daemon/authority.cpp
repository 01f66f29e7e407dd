#include "daemon/authority.h"

#include <algorithm>
#include <thread>

#include "daemon/cloudjson.h"
#include "daemon/daemonlog.h"
#include "lib/net/websocket.h"

namespace vel::daemon {
namespace {

using Json = cj::Json;

// Go's %q for the texts that reach the log.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

bool matchAll(std::string_view s, size_t min, size_t max, bool (*ok)(char)) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), ok);
}
bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool versionChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-';
}
bool wordChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

bool validMoveKey(std::string_view k) {
  constexpr std::string_view prefix = "velmove_";
  return k.substr(0, prefix.size()) == prefix && matchAll(k.substr(prefix.size()), 43, 43, keyChar);
}

std::string raw(const Json& v) { return cj::encode(v, false); }

Result<void> getStrings(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = cj::member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(Error("json: cannot unmarshal " + std::string(v->type_name()) + " into field \"" +
                                        std::string(name) + "\" of type []string"));
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(Error("json: cannot unmarshal " + std::string(e.type_name()) + " into field \"" +
                                          std::string(name) + "\" of type string"));
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return {};
}

Result<void> getOptString(const Json& obj, std::string_view name, std::optional<std::string>& out) {
  const Json* v = cj::member(obj, name);
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = cj::getString(obj, name, s); !r) return r;
  out = s;
  return {};
}

Result<void> getOptInt(const Json& obj, std::string_view name, std::optional<int64_t>& out) {
  const Json* v = cj::member(obj, name);
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  int64_t n = 0;
  if (auto r = cj::getInt(obj, name, n); !r) return r;
  out = n;
  return {};
}

Result<void> objectOrNull(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return fail(Error("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(what)));
}

Result<std::optional<Team>> decodeTeam(const Json& obj) {
  const Json* t = cj::member(obj, "team");
  if (!t || t->is_null()) return std::optional<Team>();
  if (auto r = objectOrNull(*t, "team"); !r) return fail(r.error());
  Team team;
  if (auto r = cj::getString(*t, "slug", team.Slug); !r) return fail(r.error());
  if (auto r = cj::getString(*t, "name", team.Name); !r) return fail(r.error());
  return std::optional<Team>(team);
}

// The presence members of a device, read from `obj` (a listed device or a presence frame).
Result<ViewDevice> decodeDevice(const Json& obj) {
  ViewDevice d;
  if (auto r = objectOrNull(obj, "device"); !r) return fail(r.error());
  Result<void> r;
  if (r = cj::getString(obj, "device_id", d.DeviceID); !r) return fail(r.error());
  if (r = cj::getString(obj, "name", d.Name); !r) return fail(r.error());
  if (r = getOptString(obj, "mode", d.Mode); !r) return fail(r.error());
  if (r = getOptString(obj, "alias", d.Alias); !r) return fail(r.error());
  if (r = cj::getString(obj, "state", d.State); !r) return fail(r.error());
  if (r = getOptInt(obj, "last_seen_at", d.LastSeenAt); !r) return fail(r.error());
  if (r = getOptString(obj, "core_version", d.CoreVersion); !r) return fail(r.error());
  auto t = decodeTeam(obj);
  if (!t) return fail(t.error());
  d.TeamOf = *t;
  return d;
}

Json encodeDevice(const ViewDevice& d) {
  Json j = Json::object();
  j["device_id"] = d.DeviceID;
  j["name"] = d.Name;
  j["mode"] = d.Mode ? Json(*d.Mode) : Json(nullptr);
  j["alias"] = d.Alias ? Json(*d.Alias) : Json(nullptr);
  j["state"] = d.State;
  j["last_seen_at"] = d.LastSeenAt ? Json(*d.LastSeenAt) : Json(nullptr);
  j["core_version"] = d.CoreVersion ? Json(*d.CoreVersion) : Json(nullptr);
  if (d.TeamOf) j["team"] = Json{{"slug", d.TeamOf->Slug}, {"name", d.TeamOf->Name}};
  return j;
}

Json rawOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = cj::parse(text);
  return j ? *j : Json(nullptr);
}

}  // namespace

// Every member any frame from the cloud uses, decoded leniently.
struct Authority::Frame {
  std::string type, id, key, queue, revision;
  int64_t through = 0, seq = 0, ttl_ms = 0, epoch = 0;
  std::string target;                // raw; empty when absent
  std::vector<std::string> sources;  // raw elements
  std::vector<std::string> hosts;    // raw elements
  std::string account;               // raw; empty when absent
  bool devicesIsList = false;
  std::vector<ViewDevice> devices;
  std::optional<Approval> approval;
  ViewDevice presence;

  static Result<Frame> decode(std::string_view text) {
    auto j = cj::parse(text);
    if (!j) return fail(j.error());
    if (!j->is_object()) {
      return fail(Error("json: cannot unmarshal " + std::string(j->type_name()) + " into a frame"));
    }
    Frame f;
    const Json& o = *j;
    Result<void> r;
    for (auto [name, field] : {std::pair{"type", &f.type}, {"id", &f.id}, {"key", &f.key}, {"queue", &f.queue},
                               {"revision", &f.revision}}) {
      if (r = cj::getString(o, name, *field); !r) return fail(r.error());
    }
    for (auto [name, field] : {std::pair{"through", &f.through}, {"seq", &f.seq}, {"ttl_ms", &f.ttl_ms},
                               {"epoch", &f.epoch}}) {
      if (r = cj::getInt(o, name, *field); !r) return fail(r.error());
    }
    if (const Json* t = cj::member(o, "target")) f.target = raw(*t);
    if (const Json* a = cj::member(o, "account")) f.account = raw(*a);
    for (auto [name, list] : {std::pair{"sources", &f.sources}, {"hosts", &f.hosts}}) {
      const Json* v = cj::member(o, name);
      if (!v || v->is_null()) continue;
      if (!v->is_array()) return fail(Error(std::string("json: cannot unmarshal ") + v->type_name() + " into " + name));
      for (const auto& e : *v) list->push_back(raw(e));
    }
    if (const Json* d = cj::member(o, "devices"); d && !d->is_null()) {
      if (!d->is_array()) return fail(Error(std::string("json: cannot unmarshal ") + d->type_name() + " into devices"));
      f.devicesIsList = true;
      for (const auto& e : *d) {
        auto dev = decodeDevice(e);
        if (!dev) return fail(dev.error());
        f.devices.push_back(std::move(*dev));
      }
    }
    if (const Json* a = cj::member(o, "approval"); a && !a->is_null()) {
      if (r = objectOrNull(*a, "approval"); !r) return fail(r.error());
      Approval ap;
      auto t = decodeTeam(*a);
      if (!t) return fail(t.error());
      if (*t) ap.TeamOf = **t;
      if (r = cj::getString(*a, "state", ap.State); !r) return fail(r.error());
      f.approval = ap;
    }
    auto p = decodeDevice(o);
    if (!p) return fail(p.error());
    f.presence = std::move(*p);
    return f;
  }
};

// The table of outstanding renewals of one connection: sequence number -> send moment.
struct Authority::Renewals {
  std::mutex mu;
  std::map<int64_t, std::pair<TimePoint, WallClock::time_point>> out;
};

class Authority::Conn {
 public:
  explicit Conn(std::unique_ptr<net::WebSocket> ws) : ws(std::move(ws)) {}
  // Writes one frame: the JSON object and a line feed.
  Result<void> send(const Context& ctx, const std::string& json) { return ws->WriteText(ctx, json + "\n"); }
  std::unique_ptr<net::WebSocket> ws;
};

Result<std::string> Target::notice() const {
  if (!HasRecord) return std::string();
  auto j = cj::parse(Record);
  if (!j) return fail(j.error());
  if (j->is_null()) return std::string();
  if (!j->is_object()) return fail(Error("json: cannot unmarshal " + std::string(j->type_name()) + " into record"));
  if (auto r = cj::onlyMembers(*j, {"notice"}, "record"); !r) return fail(r.error());
  std::string n;
  if (auto r = cj::getString(*j, "notice", n); !r) return fail(r.error());
  return n;
}

Authority::Authority(DeviceKey dev, Device& device, ActivityLog& log, std::shared_ptr<net::Client> client,
                     Options opts)
    : dev_(std::move(dev)), device_(device), log_(log), client_(std::move(client)), opts_(std::move(opts)) {
  if (!opts_.wallClock) opts_.wallClock = [] { return WallClock::now(); };
  if (!opts_.rulesReadable) {
    opts_.rulesReadable = [](std::string_view rules) -> Result<void> {
      auto j = cj::parse(rules);
      if (!j) return fail(j.error());
      if (!j->is_null() && !j->is_object()) return fail(Error("rules are not an object"));
      return {};
    };
  }
}

Authority::~Authority() = default;

void Authority::raiseRenew() {
  std::lock_guard lk(sigMu_);
  renewPending_ = true;
  sigCv_.notify_all();
}

void Authority::raiseWaiting() {
  std::lock_guard lk(sigMu_);
  waitingPending_ = true;
  sigCv_.notify_all();
}

void Authority::wakeChangedLocked() {
  changed_.notify_all();
  viewed_.notify_all();
}

// ---- the session -------------------------------------------------------------------------------------------

void Authority::Run(const Context& ctx) {
  while (!ctx.done()) {
    Error err = session(ctx);
    if (ctx.done()) return;
    logLine("native: Code session ended: " + err.message());
    (void)ctx.sleep(opts_.times.redial);
  }
}

Result<std::unique_ptr<net::WebSocket>> Authority::dial(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, opts_.times.dial);
  std::string path = devicePath(dev_.deviceID, "code");
  auto headers = proof(ctx, *client_, dev_, "GET", path, "", opts_.limits);
  if (!headers) return fail(headers.error());
  headers->push_back({"X-Vel-Protocol", "4"});
  std::string url = "ws" + dev_.origin.substr(std::min<size_t>(4, dev_.origin.size())) + path;
  int status = 0;
  auto ws = client_->DialWebSocket(ctx, url, *headers, net::WebSocketOptions{opts_.times.messageLimit}, &status);
  if (!ws && status == 426) return fail(Error::Of(kOutdated));
  if (!ws && parent.done()) return fail(ContextError(parent));
  return ws;
}

Error Authority::session(const Context& ctx) {
  auto ws = dial(ctx);
  bool outdated = !ws && is(ws.error(), kOutdated);
  {
    std::lock_guard lk(mu_);
    outdated_ = outdated;
  }
  if (outdated) refused_.notify();
  if (!ws) return ws.error();

  Conn conn(std::move(*ws));
  auto [cctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    live_ = true;
    lease_.reset();
    start_ = {};
    startWall_ = {};
    ttl_ = {};
    wakeChangedLocked();
  }
  Renewals table;
  std::optional<Error> readerErr;
  {
    std::lock_guard lk(sigMu_);
    // A renewal asked for before this connection is sent as its first one anyway.
    renewPending_ = false;
    waitingPending_ = false;
  }
  auto wakeOnEnd = cctx.on_done([this] {
    std::lock_guard lk(sigMu_);
    sigCv_.notify_all();
  });
  std::thread reader([&, c = cctx] {
    Error e = read(c, conn, table);
    std::lock_guard lk(sigMu_);
    readerErr = e;
    sigCv_.notify_all();
  });
  std::thread uploader([&, c = cctx] { upload(c, conn); });

  const auto& t = opts_.times;
  int64_t seq = 0;
  TimePoint timerAt = Clock::now();  // the first renewal goes out at once
  std::optional<TimePoint> lastRenew;
  Error result;

  auto sendRenew = [&]() -> Result<void> {
    auto now = Clock::now();
    int64_t n = ++seq;
    {
      std::lock_guard lk(table.mu);
      table.out[n] = {now, opts_.wallClock()};
    }
    Json f = Json::object();
    f["type"] = "renew";
    f["seq"] = n;
    {
      std::lock_guard lk(mu_);
      f["online"] = online_;
      f["core_version"] = version_ ? Json(*version_) : Json(nullptr);
      if (policies_) {
        Json p = Json::object();
        for (const auto& [k, v] : *policies_) p[k] = v;
        f["policies"] = p;
      } else {
        f["policies"] = nullptr;
      }
      if (services_) {
        Json list = Json::array();
        for (const auto& s : *services_) {
          Json e = {{"port", s.Port}, {"name", s.Name}, {"web", s.Web}};
          if (s.Models) {
            Json ms = Json::array();
            for (const auto& m : *s.Models) ms.push_back({{"id", m.ID}, {"chat", m.Chat}});
            e["models"] = ms;
          }
          list.push_back(e);
        }
        f["services"] = list;
      } else {
        f["services"] = nullptr;
      }
    }
    if (auto w = conn.send(cctx, cj::encode(f)); !w) return w;
    auto sent = Clock::now();
    timerAt = sent + t.renew;
    lastRenew = sent;
    return {};
  };

  for (;;) {
    auto now = Clock::now();
    Duration wait = t.renew;
    {
      std::lock_guard lk(table.mu);
      for (const auto& [n, sent] : table.out) wait = std::min(wait, Duration(t.renew - (now - sent.first)));
    }
    if (wait <= Duration::zero()) {
      result = Error::Of(kRenewalUnanswered);
      break;
    }
    auto until = std::min(now + wait, timerAt);
    bool renewSig = false, waitingSig = false, timer = false;
    {
      std::unique_lock lk(sigMu_);
      sigCv_.wait_until(lk, until, [&] {
        return renewPending_ || waitingPending_ || readerErr || cctx.done() || Clock::now() >= until;
      });
      if (readerErr) {
        result = *readerErr;
        break;
      }
      if (cctx.done()) {
        result = ContextError(cctx);
        break;
      }
      renewSig = std::exchange(renewPending_, false);
      waitingSig = std::exchange(waitingPending_, false);
    }
    now = Clock::now();
    {
      // A renewal that went unanswered for the whole period ends the session before anything else is sent.
      std::lock_guard lk(table.mu);
      if (!table.out.empty() && now - table.out.begin()->second.first >= t.renew) continue;
    }
    timer = now >= timerAt;
    if (renewSig || timer) {
      if (auto w = sendRenew(); !w) {
        result = w.error();
        break;
      }
      continue;
    }
    if (waitingSig) {
      bool outstanding;
      {
        std::lock_guard lk(table.mu);
        outstanding = !table.out.empty();
      }
      if (outstanding) continue;
      if (lastRenew && now - *lastRenew < t.waiterGap) {
        timerAt = std::min(timerAt, *lastRenew + t.waiterGap);
        continue;
      }
      if (auto w = sendRenew(); !w) {
        result = w.error();
        break;
      }
    }
  }

  cancel(result);
  conn.ws->Abort();
  reader.join();
  uploader.join();
  {
    std::lock_guard lk(mu_);
    live_ = false;
    leased_ = false;
    lease_.reset();
    start_ = {};
    startWall_ = {};
    ttl_ = {};
    wakeChangedLocked();
  }
  return result;
}

Error Authority::read(const Context& ctx, Conn& conn, Renewals& table) {
  std::vector<std::thread> acks;
  auto joinAcks = [&] {
    for (auto& a : acks) a.join();
  };
  for (;;) {
    auto msg = conn.ws->Read(ctx);
    if (!msg) {
      joinAcks();
      return msg.error();
    }
    auto decoded = Frame::decode(*msg);
    if (!decoded) {
      conn.ws->Close(net::kCloseInvalidPayload, "failed to unmarshal JSON");
      joinAcks();
      return Error::WrapAs("failed to unmarshal JSON: " + decoded.error().message(), decoded.error())
          .with_kind(kBadFrame);
    }
    const Frame& f = *decoded;
    bool leased;
    {
      std::lock_guard lk(mu_);
      leased = leased_;
      if (f.type == "presence") {
        for (auto& d : devices_) {
          if (d.DeviceID == f.presence.DeviceID) {
            d.State = f.presence.State;
            d.LastSeenAt = f.presence.LastSeenAt;
            d.CoreVersion = f.presence.CoreVersion;
            viewed_.notify_all();
            break;
          }
        }
      }
    }
    if (f.type == "move" || f.type == "update") {
      bool move = f.type == "move";
      if (!matchAll(f.id, 32, 32, lowerHex) || (move && !validMoveKey(f.key))) continue;
      if (!device_.Admission() || !Current()) continue;
      bool started = move ? device_.Move(f.key) : device_.Update();
      if (started) {
        Json reply = {{"type", move ? "moving" : "updating"}, {"id", f.id}};
        (void)conn.send(ctx, cj::encode(reply));
      }
      continue;
    }
    if (f.type == "logged") {
      log_.Logged(f.queue, f.through);
      continue;
    }
    if (f.type == "changed") {
      raiseRenew();
      device_.Changed();
      continue;
    }
    if (f.type == "presence") continue;

    bool answer = f.ttl_ms > 0 && ((f.type == "lease" && f.epoch > 0 && !f.revision.empty() && f.devicesIsList) ||
                                   (f.type == "renewed" && leased));
    if (!answer) {
      joinAcks();
      return Error("native: unexpected Code frame " + quote(f.type), kUnexpectedFrame);
    }
    std::optional<std::pair<TimePoint, WallClock::time_point>> sent;
    {
      std::lock_guard lk(table.mu);
      if (auto it = table.out.find(f.seq); it != table.out.end()) sent = it->second;
      table.out.erase(table.out.begin(), table.out.upper_bound(f.seq));
    }
    if (!sent) continue;
    Duration ttl = std::min<Duration>(std::chrono::milliseconds(f.ttl_ms), opts_.times.maxTTL);
    if (f.type == "renewed") {
      std::lock_guard lk(mu_);
      live_ = true;
      start_ = sent->first;
      startWall_ = sent->second;
      ttl_ = ttl;
      wakeChangedLocked();
      continue;
    }
    auto lease = buildLease(f);
    if (!lease) {
      joinAcks();
      return lease.error();
    }
    if (apply(*lease, sent->first, sent->second, ttl, f)) {
      acks.emplace_back([this, &conn, ctx, l = *lease] { acknowledge(ctx, conn, l); });
    }
    if (!leased) device_.Changed();
  }
}

Result<Lease> Authority::buildLease(const Frame& f) {
  Lease l;
  l.Epoch = f.epoch;
  l.Revision = f.revision;
  if (!f.target.empty()) {
    auto j = cj::parse(f.target);
    if (!j) return fail(j.error());
    if (!j->is_null()) {
      auto decodeTarget = [&](bool strict) -> Result<Target> {
        if (!j->is_object()) {
          return fail(Error("json: cannot unmarshal " + std::string(j->type_name()) + " into a target"));
        }
        if (strict) {
          if (auto r = cj::onlyMembers(*j, {"grant_id", "grant_revision", "policy", "rules", "record"}, "target"); !r) {
            return fail(r.error());
          }
        }
        Target t;
        if (auto r = cj::getString(*j, "grant_id", t.GrantID); !r) return fail(r.error());
        if (auto r = cj::getInt(*j, "grant_revision", t.GrantRevision); !r) return fail(r.error());
        if (const Json* p = cj::member(*j, "policy")) t.Policy = raw(*p);
        t.Rules = "null";
        if (const Json* r = cj::member(*j, "rules")) {
          if (!r->is_null() && !r->is_object()) {
            return fail(Error("json: cannot unmarshal " + std::string(r->type_name()) + " into rules"));
          }
          t.Rules = raw(*r);
        }
        if (const Json* rec = cj::member(*j, "record")) {
          t.HasRecord = true;
          t.Record = raw(*rec);
        }
        return t;
      };
      auto strict = decodeTarget(true);
      bool acceptable = bool(strict);
      if (acceptable) acceptable = bool(strict->notice());
      if (acceptable) acceptable = bool(opts_.rulesReadable(strict->Rules));
      if (acceptable) {
        l.Target = std::move(*strict);
      } else {
        auto lenient = decodeTarget(false);
        if (!lenient) return fail(lenient.error());
        lenient->Policy.clear();
        l.Target = std::move(*lenient);
      }
    }
  }
  for (const auto& s : f.sources) {
    auto j = cj::parse(s);
    if (!j || !j->is_object()) continue;
    if (!cj::onlyMembers(*j, {"device_id", "node_key", "grant_revision", "allow", "limit", "home"}, "source")) {
      continue;
    }
    Source src;
    if (!cj::getString(*j, "device_id", src.DeviceID) || !cj::getString(*j, "node_key", src.NodeKey) ||
        !cj::getInt(*j, "grant_revision", src.GrantRevision) || !getStrings(*j, "allow", src.Allow) ||
        !cj::getString(*j, "limit", src.Limit) || !cj::getString(*j, "home", src.Home)) {
      continue;
    }
    if (!src.Limit.empty() && src.Limit != "read_only" && src.Limit != "models") continue;
    l.Sources.push_back(std::move(src));
  }
  for (const auto& h : f.hosts) {
    auto j = cj::parse(h);
    if (!j || !j->is_object()) continue;
    if (!cj::onlyMembers(*j, {"device_id", "node_key", "key", "user", "aliases"}, "host")) continue;
    Host host;
    if (!cj::getString(*j, "device_id", host.DeviceID) || !cj::getString(*j, "node_key", host.NodeKey) ||
        !cj::getString(*j, "key", host.Key) || !cj::getString(*j, "user", host.User) ||
        !getStrings(*j, "aliases", host.Aliases)) {
      continue;
    }
    l.Hosts.push_back(std::move(host));
  }
  return l;
}

bool Authority::apply(const Lease& lease, TimePoint sent, WallClock::time_point sentWall, Duration ttl,
                      const Frame& f) {
  std::string key = lease.key();
  bool differ;
  {
    std::lock_guard lk(mu_);
    differ = key != applied_;
    if (differ) {
      lease_.reset();
      applied_.clear();
    }
  }
  if (differ) {
    if (lease.Target && lease.Target->HasRecord) log_.Start();
    device_.Apply(lease);
  }
  std::lock_guard lk(mu_);
  applied_ = key;
  leased_ = true;
  account_ = f.account;
  devices_ = f.devices;
  approval_ = f.approval;
  policy_ = lease.Target ? lease.Target->Policy : "";
  live_ = true;
  lease_ = lease;
  start_ = sent;
  startWall_ = sentWall;
  ttl_ = ttl;
  wakeChangedLocked();
  return differ;
}

void Authority::acknowledge(const Context& ctx, Conn& conn, const Lease& lease) {
  std::lock_guard serial(checking_);
  auto stillApplied = [&] {
    std::lock_guard lk(mu_);
    return applied_ == lease.key();
  };
  if (!stillApplied()) return;
  (void)device_.Folders(lease);
  if (!stillApplied()) return;
  Json f = {{"type", "applied"}, {"revision", lease.Revision}, {"folders", nullptr}};
  (void)conn.send(ctx, cj::encode(f));  // a broken connection is noticed by the session itself
}

void Authority::upload(const Context& ctx, Conn& conn) {
  std::optional<int64_t> lastFrom;
  TimePoint lastSent{};
  while (!ctx.done()) {
    auto next = log_.Frame();
    if (next.frame &&
        (!lastFrom || *lastFrom != next.frame->From || Clock::now() - lastSent >= opts_.times.uploadResend)) {
      const auto& fr = *next.frame;
      std::string text = "{\"type\":\"log\",\"queue\":" + cj::encode(Json(fr.Queue), false) +
                         ",\"from\":" + std::to_string(fr.From) + ",\"records\":[";
      for (size_t i = 0; i < fr.Records.size(); ++i) {
        if (i) text += ",";
        text += fr.Records[i].empty() ? "null" : fr.Records[i];
      }
      text += "]}";
      if (!conn.send(ctx, text)) return;
      lastFrom = fr.From;
      lastSent = Clock::now();
    }
    if (next.wait) {
      next.wait(ctx, opts_.times.uploadResend);
    } else {
      ctx.wait_for(opts_.times.uploadResend);
    }
  }
}

// ---- state and queries -------------------------------------------------------------------------------------

std::optional<Lease> Authority::currentLocked() {
  if (!lease_ || !lease_->Target) return std::nullopt;
  if (Clock::now() - start_ >= ttl_) return std::nullopt;
  if (opts_.wallClock() - startWall_ >= ttl_) return std::nullopt;
  return lease_;
}

Result<Lease> Authority::admitLocked() {
  if (auto l = currentLocked()) return *l;
  if (live_) return fail(Error::Of(kNoAuthority));
  return fail(Error::Of(kCloudUnavailable));
}

void Authority::Listening() {
  {
    std::lock_guard lk(mu_);
    listening_ = true;
    joining_.clear();
  }
  (void)Recheck();
}

void Authority::Joining(const std::string& reason) {
  std::lock_guard lk(mu_);
  joining_ = reason;
}

Result<void> Authority::Recheck() {
  auto adm = device_.Admission();
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    bool online = listening_ && bool(adm);
    if (online != online_) {
      online_ = online;
      changed = true;
    }
  }
  if (changed) raiseRenew();
  return adm;
}

void Authority::Core(const std::string& version, const std::map<std::string, std::string>& policies) {
  std::optional<std::string> v;
  if (matchAll(version, 1, 32, versionChar)) v = version;
  std::optional<std::map<std::string, std::string>> p;
  if (policies.size() == 3 && policies.count("read_only") && policies.count("workspace") &&
      policies.count("full_access") &&
      std::all_of(policies.begin(), policies.end(), [](const auto& e) { return matchAll(e.second, 1, 64, wordChar); })) {
    p = policies;
  }
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (v != version_ || p != policies_) {
      version_ = v;
      policies_ = p;
      changed = true;
    }
  }
  if (changed) raiseRenew();
}

void Authority::Services(std::optional<std::vector<Service>> services) {
  if (!services) services = std::vector<Service>{};
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (services_ != services) {
      services_ = std::move(services);
      changed = true;
    }
  }
  if (changed) raiseRenew();
}

std::string Authority::Status() {
  if (!device_.Admission()) return "offline";
  std::lock_guard lk(mu_);
  if (!listening_) return joining_.empty() ? "joining" : joining_;
  if (outdated_) return "update_required";
  if (live_ && currentLocked()) return "";
  if (live_) return "no_authority";
  return "cloud_unavailable";
}

std::optional<Lease> Authority::Current() {
  std::lock_guard lk(mu_);
  return currentLocked();
}

Result<Lease> Authority::Wait(const Context& ctx) {
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = changed_.generation();
    auto r = admitLocked();
    if (r || !is(r.error(), kNoAuthority)) return r;
  }
  raiseWaiting();
  changed_.wait(ctx, gen);
  if (ctx.done()) return fail(ContextError(ctx));
  std::lock_guard lk(mu_);
  return admitLocked();
}

std::pair<std::string, uint64_t> Authority::View() {
  std::lock_guard lk(mu_);
  Json devices = Json::array();
  for (const auto& d : devices_) {
    Json e = encodeDevice(d);
    if (!leased_) e["state"] = "unknown";
    devices.push_back(e);
  }
  Json v = Json::object();
  v["account"] = rawOrNull(account_);
  v["device_id"] = dev_.deviceID;
  v["devices"] = devices;
  v["github"] = rawOrNull(github_);
  v["live"] = leased_;
  v["policy"] = rawOrNull(policy_);
  return {cj::encode(v) + "\n", viewed_.generation()};
}

uint64_t Authority::WaitView(const Context& ctx, uint64_t seen, std::optional<Duration> timeout) {
  return viewed_.wait(ctx, seen, timeout);
}

void Authority::GitHub(std::string rawJson) {
  std::lock_guard lk(mu_);
  github_ = std::move(rawJson);
  viewed_.notify_all();
}

bool Authority::Person() {
  std::lock_guard lk(mu_);
  auto j = cj::parse(account_);
  if (!j || !j->is_object()) return false;
  std::string provider;
  if (!cj::getString(*j, "provider", provider)) return false;
  return !provider.empty() && provider != "team";
}

std::vector<ViewDevice> Authority::Devices() {
  std::lock_guard lk(mu_);
  return devices_;
}

std::optional<Approval> Authority::GetApproval() {
  std::lock_guard lk(mu_);
  return approval_;
}

}  // namespace vel::daemon
