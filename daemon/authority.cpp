/*
 * Keeps this device's lease from the cloud alive over one WebSocket connection at a time. Run
 * redials sessions. Each session starts a reader thread that decodes and handles frames and an
 * uploader thread that sends activity-log frames, while the session loop itself sends numbered
 * renewals. Renewals are recorded in a per-connection Renewals table, and the reader matches each
 * "lease" or "renewed" answer to its entry, so a lease's lifetime counts from when the answered
 * renewal was sent. Lease, view and status state shared by these threads sits under mu_, and
 * wake-up flags sit under sigMu_.
 */
#include "daemon/authority.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "daemon/daemonlog.h"
#include "lib/net/websocket.h"

namespace vel::daemon {

// JSON forms of the records (one declaration for reading and writing).
void JsonFields(auto& f, Team& t) {
  f("slug", t.Slug);
  f("name", t.Name);
}
void JsonFields(auto& f, ViewDevice& d) {
  f("device_id", d.DeviceID);
  f("name", d.Name);
  f("mode", d.Mode);
  f("alias", d.Alias);
  f("state", d.State);
  f("last_seen_at", d.LastSeenAt);
  f("core_version", d.CoreVersion);
  // Omitted from the output when empty.
  f("team", d.TeamOf, json::omitempty);
}
void JsonFields(auto& f, Approval& a) {
  f("team", a.TeamOf);
  f("state", a.State);
}
void JsonFields(auto& f, Source& s) {
  f("device_id", s.DeviceID);
  f("node_key", s.NodeKey);
  f("grant_revision", s.GrantRevision);
  f("allow", s.Allow);
  f("limit", s.Limit);
  f("home", s.Home);
}
void JsonFields(auto& f, Host& h) {
  f("device_id", h.DeviceID);
  f("node_key", h.NodeKey);
  f("key", h.Key);
  f("user", h.User);
  f("aliases", h.Aliases);
}
void JsonFields(auto& f, Target& t) {
  f("grant_id", t.GrantID);
  f("grant_revision", t.GrantRevision);
  f("policy", t.Policy);
  f("rules", t.Rules);
  f("record", t.Record);
}

namespace {

// Checks the length first, so an empty string passes only when min is 0.
bool matchAll(std::string_view s, size_t min, size_t max, bool (*ok)(char)) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), ok);
}
bool lowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool versionChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-';
}
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

// The && short-circuits, so a key shorter than the prefix never reaches the second substr. A valid
// key is "velmove_" followed by exactly 43 letters, digits, '_' or '-'.
bool validMoveKey(std::string_view k) {
  constexpr std::string_view prefix = "velmove_";
  return k.substr(0, prefix.size()) == prefix && matchAll(k.substr(prefix.size()), 43, 43, keyChar);
}

// Encodes a frame the daemon writes; the writers below only produce valid JSON.
std::string finish(json::Writer& w) {
  // Falls back to an empty object when the writer reports an error.
  auto r = w.finish();
  return r ? *r : std::string("{}");
}

}  // namespace

// Every member any frame from the cloud uses, decoded leniently.
struct Authority::Frame {
  std::string type, id, key, queue, revision;
  int64_t through = 0, seq = 0, ttl_ms = 0, epoch = 0;
  json::Raw target;
  std::vector<json::Raw> sources;
  std::vector<json::Raw> hosts;
  json::Raw account;
  json::Raw devicesRaw;
  // Set only when "devices" is a JSON array; a "lease" frame is answered only then.
  bool devicesIsList = false;
  std::vector<ViewDevice> devices;
  std::optional<Approval> approval;
  ViewDevice presence;  // the members of one device at the top level of a "presence" frame

  friend void JsonFields(auto& f, Frame& m) {
    f("type", m.type);
    f("id", m.id);
    f("key", m.key);
    f("queue", m.queue);
    f("through", m.through);
    f("seq", m.seq);
    f("ttl_ms", m.ttl_ms);
    f("epoch", m.epoch);
    f("revision", m.revision);
    f("target", m.target);
    f("sources", m.sources);
    f("hosts", m.hosts);
    f("account", m.account);
    f("devices", m.devicesRaw);
    f("approval", m.approval);
  }

  // `limit`: the message limit, so that every message the connection accepts is read.
  static Result<Frame> decode(std::string_view text, size_t limit) {
    auto v = json::Parse(text, {.max_size = limit});
    if (!v) return fail(v.error());
    Frame f;
    if (auto r = json::DecodeValue(*v, f); !r) return fail(r.error());
    // The same top-level object is decoded a second time as a ViewDevice to fill `presence`.
    if (auto r = json::DecodeValue(*v, f.presence); !r) return fail(r.error());
    // "devices" is kept raw so that absent, null and array can be told apart. Any other kind fails
    // the whole frame, with an error naming that kind.
    if (!f.devicesRaw.empty()) {
      auto d = json::Parse(f.devicesRaw.text);
      if (!d) return fail(d.error());
      if (d->is_array()) {
        f.devicesIsList = true;
        if (auto r = json::DecodeValue(*d, f.devices); !r) return fail(r.error());
      } else if (!d->is_null()) {
        return fail(Error("json: cannot unmarshal " + std::string(d->kind()) + " into devices", json::kType));
      }
    }
    return f;
  }
};

// The table of outstanding renewals of one connection: sequence number -> send moment on both clocks.
struct Authority::Renewals {
  std::mutex mu;
  // A map keyed by sequence number, so begin() is always the oldest outstanding renewal. Both
  // clocks are kept so expiry can be checked on each.
  std::map<int64_t, std::pair<TimePoint, WallClock::time_point>> out;
};

class Authority::Conn {
 public:
  // Owns the socket. The reader, the uploader, the session loop and acknowledgement threads all
  // send through it.
  explicit Conn(std::unique_ptr<net::WebSocket> ws) : ws(std::move(ws)) {}
  // Writes one frame: the JSON object and a line feed.
  Result<void> send(const Context& ctx, const std::string& json) { return ws->WriteText(ctx, json + "\n"); }
  std::unique_ptr<net::WebSocket> ws;
};

std::string EncodeFrame(const UploadFrame& f) {
  // The records go out exactly as the log stored them, without escaping "<", ">" and "&".
  json::Writer w({.escape_html = false});
  w.begin_object().member("type", "log").member("queue", f.Queue).member("from", f.From).key("records");
  w.begin_array();
  for (const auto& r : f.Records) {
    // An empty record is sent as null; any other is inserted as-is.
    if (r.empty()) {
      w.null();
    } else {
      w.verbatim(r);
    }
  }
  w.end_array().end_object();
  return finish(w);
}

Authority::Authority(DeviceKey dev, Device& device, ActivityLog& log, std::shared_ptr<net::Client> client,
                     Options opts)
    : dev_(std::move(dev)), device_(device), log_(log), client_(std::move(client)), opts_(std::move(opts)) {
  // The default wall clock is the system clock.
  if (!opts_.wallClock) opts_.wallClock = [] { return WallClock::now(); };
  if (!opts_.rulesReadable) {
    // The default check accepts empty text, JSON null or an object; "[]" or "5" fail.
    opts_.rulesReadable = [](std::string_view rules) -> Result<void> {
      if (rules.empty()) return {};
      auto j = json::Parse(rules);
      if (!j) return fail(j.error());
      if (!j->is_null() && !j->is_object()) return fail(Error("rules are not an object"));
      return {};
    };
  }
}

Authority::~Authority() = default;

void Authority::raiseRenew() {
  // The flag collapses repeated raises into one renewal until the session loop takes it.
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
  // Callers hold mu_. This wakes both Wait and WaitView.
  changed_.notify_all();
  viewed_.notify_all();
}

// ---- the session
// -------------------------------------------------------------------------------------------

void Authority::Run(const Context& ctx) {
  // Each session's error is logged, then the loop sleeps for the redial period before dialing
  // again.
  while (!ctx.done()) {
    Error err = session(ctx);
    if (ctx.done()) return;
    logLine("native: Code session ended: " + err.message());
    (void)ctx.sleep(opts_.times.redial);
  }
}

Result<std::unique_ptr<net::WebSocket>> Authority::dial(const Context& parent) {
  // The timeout bounds only the dial and the proof, not the connection that results.
  auto [ctx, cancel] = WithTimeout(parent, opts_.times.dial);
  std::string path = devicePath(dev_.deviceID, "code");
  auto headers = proof(ctx, *client_, dev_, "GET", path, "", opts_.limits);
  if (!headers) return fail(headers.error());
  headers->push_back({"X-Vel-Protocol", "4"});
  std::string url = "ws" + dev_.origin.substr(std::min<size_t>(4, dev_.origin.size())) + path;
  int status = 0;
  auto ws =
      client_->DialWebSocket(ctx, url, *headers, net::WebSocketOptions{opts_.times.messageLimit}, &status);
  // HTTP 426 from the upgrade means this client's protocol is refused as outdated.
  if (!ws && status == 426) return fail(Error::Of(kOutdated));
  // A dial that failed because the caller was cancelled reports the cancellation instead.
  if (!ws && parent.done()) return fail(ContextError(parent));
  return ws;
}

Error Authority::session(const Context& ctx) {
  auto ws = dial(ctx);
  // Recorded on every dial, so a later successful dial clears the "update_required" status.
  bool outdated = !ws && is(ws.error(), kOutdated);
  {
    std::lock_guard lk(mu_);
    outdated_ = outdated;
  }
  if (outdated) refused_.notify();
  if (!ws) return ws.error();

  Conn conn(std::move(*ws));
  // Not a structured binding: the lambdas below capture the context, which clang 14 (fuzz build) refuses.
  auto withCancel = WithCancel(ctx);
  Context& cctx = withCancel.first;
  auto& cancel = withCancel.second;
  {
    std::lock_guard lk(mu_);
    // The connection is live, but no lease is current until a renewal is answered.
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
  // Makes cancellation of cctx wake the wait on sigCv_ below.
  auto wakeOnEnd = cctx.wake_on_done(sigMu_, sigCv_);
  // The reader gets its own copy of the context. Its error is stored under sigMu_ so the session
  // loop sees it in its wait predicate.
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

  // The sequence number is recorded before the frame is sent, so a fast answer finds its entry.
  // online_, version_, policies_ and services_ are read under mu_ as one snapshot.
  auto sendRenew = [&]() -> Result<void> {
    auto now = Clock::now();
    int64_t n = ++seq;
    {
      std::lock_guard lk(table.mu);
      table.out[n] = {now, opts_.wallClock()};
    }
    json::Writer w;
    w.begin_object().member("type", "renew").member("seq", n);
    {
      std::lock_guard lk(mu_);
      w.member("online", online_).member("core_version", version_).key("policies");
      if (policies_) {
        w.value(*policies_);
      } else {
        w.null();
      }
      w.key("services");
      if (services_) {
        WriteServices(w, *services_);
      } else {
        w.null();
      }
    }
    w.end_object();
    if (auto sent = conn.send(cctx, finish(w)); !sent) return sent;
    auto sent = Clock::now();
    // The next timed renewal is one period after this send.
    timerAt = sent + t.renew;
    lastRenew = sent;
    return {};
  };

  for (;;) {
    auto now = Clock::now();
    Duration wait = t.renew;
    {
      std::lock_guard lk(table.mu);
      // The wait is cut to the time left before the oldest outstanding renewal has gone a full
      // period. For example, with a 10s period and a renewal sent 7s ago, the wait is 3s.
      for (const auto& [n, sent] : table.out) wait = std::min(wait, Duration(t.renew - (now - sent.first)));
    }
    // A non-positive wait means some renewal has gone unanswered for a whole period.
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
      // The continue goes back to the top, where the wait comes out non-positive and the loop
      // breaks with kRenewalUnanswered.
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
    // A waiter's request sends nothing while any renewal is outstanding, because that renewal's
    // answer will wake waiters. Shortly after a renewal it only pulls the timer in. For example,
    // with a 2s gap and a renewal 0.5s ago, the timer fires 1.5s later.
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

  // Cancelling and aborting first unblocks the reader's Read and the uploader's send and wait;
  // joining first could block forever.
  cancel(result);
  conn.ws->Abort();
  reader.join();
  uploader.join();
  {
    // Clearing the lease here makes Current return null and Status report "cloud_unavailable"
    // between sessions.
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
  // Acknowledgement tasks of this connection; finished ones are joined as new ones start, the rest at the
  // end.
  struct Ack {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Ack> acks;
  // Every return path below calls this, so no acknowledgement thread outlives the Conn it sends
  // on.
  auto joinAcks = [&] {
    for (auto& a : acks) a.thread.join();
    acks.clear();
  };
  for (;;) {
    auto msg = conn.ws->Read(ctx);
    if (!msg) {
      joinAcks();
      return msg.error();
    }
    auto decoded = Frame::decode(*msg, opts_.times.messageLimit);
    if (!decoded) {
      // An undecodable frame closes the socket with an invalid-payload code and ends the read.
      conn.ws->Close(net::kCloseInvalidPayload, "failed to unmarshal JSON");
      joinAcks();
      return Error::WrapAs("failed to unmarshal JSON: " + decoded.error().message(), decoded.error())
          .with_kind(kBadFrame);
    }
    const Frame& f = *decoded;
    bool leased;
    {
      std::lock_guard lk(mu_);
      // Taken before this frame is handled, so the first lease of a session also calls
      // device_.Changed below.
      leased = leased_;
      if (f.type == "presence") {
        // A presence frame updates only a device already in the list; an unknown device ID is
        // ignored.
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
      // Malformed move or update requests are dropped silently. The ID must be 32 lowercase hex
      // characters, and a move also needs a valid key.
      if (!matchAll(f.id, 32, 32, lowerHex) || (move && !validMoveKey(f.key))) continue;
      if (!device_.Admission() || !Current()) continue;
      // The cloud is told "moving" or "updating" only when the device actually started the
      // operation.
      bool started = move ? device_.Move(f.key) : device_.Update();
      if (started) {
        json::Writer w;
        w.begin_object().member("type", move ? "moving" : "updating").member("id", f.id).end_object();
        (void)conn.send(ctx, finish(w));
      }
      continue;
    }
    if (f.type == "logged") {
      log_.Logged(f.queue, f.through);
      continue;
    }
    if (f.type == "changed") {
      // A change in the cloud triggers an immediate renewal and tells the device.
      raiseRenew();
      device_.Changed();
      continue;
    }
    if (f.type == "presence") continue;

    // A lease needs a positive epoch, a revision and a device list. "renewed" is accepted only
    // after a lease on this connection. Every other type, or a non-positive ttl_ms, ends the read
    // with kUnexpectedFrame.
    bool answer =
        f.ttl_ms > 0 && ((f.type == "lease" && f.epoch > 0 && !f.revision.empty() && f.devicesIsList) ||
                         (f.type == "renewed" && leased));
    if (!answer) {
      joinAcks();
      return Error("native: unexpected Code frame " + json::Quote(f.type, false), kUnexpectedFrame);
    }
    std::optional<std::pair<TimePoint, WallClock::time_point>> sent;
    {
      std::lock_guard lk(table.mu);
      if (auto it = table.out.find(f.seq); it != table.out.end()) sent = it->second;
      // Everything up to and including the answered number is dropped. For example, with {3,4,5}
      // outstanding, an answer to 4 leaves only 5. An answer with no matching entry is ignored.
      table.out.erase(table.out.begin(), table.out.upper_bound(f.seq));
    }
    if (!sent) continue;
    // The cloud's TTL is capped at the configured maximum.
    Duration ttl = std::min<Duration>(std::chrono::milliseconds(f.ttl_ms), opts_.times.maxTTL);
    if (f.type == "renewed") {
      std::lock_guard lk(mu_);
      live_ = true;
      // A renewal keeps the current lease and restarts its lifetime from when that renewal was
      // sent.
      start_ = sent->first;
      startWall_ = sent->second;
      ttl_ = ttl;
      wakeChangedLocked();
      continue;
    }
    auto built = buildLease(f);
    if (!built) {
      joinAcks();
      return built.error();
    }
    auto lease = std::make_shared<const Lease>(std::move(*built));
    // Only a lease that differs from the applied one gets an acknowledgement. Finished
    // acknowledgement threads are reaped before a new one starts.
    if (apply(lease, sent->first, sent->second, ttl, f)) {
      std::erase_if(acks, [](Ack& a) {
        if (!a.done->load()) return false;
        a.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      acks.push_back(Ack{std::thread([this, &conn, ctx, lease, done] {
                           acknowledge(ctx, conn, *lease);
                           done->store(true);
                         }),
                         done});
    }
    if (!leased) device_.Changed();
  }
}

Result<Lease> Authority::buildLease(const Frame& f) {
  Lease l;
  l.Epoch = f.epoch;
  l.Revision = f.revision;
  if (!f.target.empty() && f.target.text != "null") {
    Target t;
    // The target must pass strict decoding, its notice() check and the rules check. Otherwise it
    // is decoded leniently and kept without a policy, and only a failure of that lenient decode
    // fails the lease.
    bool acceptable = bool(json::Decode(f.target.text, t, {.strict = true}));
    if (acceptable) acceptable = bool(t.notice());
    if (acceptable) acceptable = bool(opts_.rulesReadable(t.Rules.text));
    if (!acceptable) {
      t = Target{};
      if (auto r = json::Decode(f.target.text, t); !r) return fail(r.error());
      t.Policy = json::Raw{};
    }
    l.Target = std::move(t);
  }
  for (const auto& raw : f.sources) {
    Source src;
    // Sources that fail strict decoding, or whose limit is neither empty, "read_only" nor
    // "models", are dropped rather than failing the lease.
    if (!json::Decode(raw.text, src, {.strict = true})) continue;
    if (!src.Limit.empty() && src.Limit != "read_only" && src.Limit != "models") continue;
    l.Sources.push_back(std::move(src));
  }
  for (const auto& raw : f.hosts) {
    Host host;
    if (json::Decode(raw.text, host, {.strict = true})) l.Hosts.push_back(std::move(host));
  }
  return l;
}

bool Authority::apply(const std::shared_ptr<const Lease>& lease, TimePoint sent,
                      WallClock::time_point sentWall, Duration ttl, const Frame& f) {
  // Leases are compared by key. On a change, lease_ is cleared first, so Current returns null
  // while the device applies the new lease outside mu_.
  std::string key = lease->key();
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
    // Recording starts before the device applies a target that records.
    if (lease->Target && lease->Target->hasRecord()) log_.Start();
    device_.Apply(lease);
  }
  std::lock_guard lk(mu_);
  applied_ = key;
  leased_ = true;
  account_ = f.account;
  devices_ = f.devices;
  approval_ = f.approval;
  policy_ = lease->Target ? lease->Target->Policy : json::Raw{};
  live_ = true;
  // The same lease sent again stays the one object that its holders share.
  if (!lease_ || !(*lease_ == *lease)) lease_ = lease;
  start_ = sent;
  startWall_ = sentWall;
  ttl_ = ttl;
  wakeChangedLocked();
  return differ;
}

void Authority::acknowledge(const Context& ctx, Conn& conn, const Lease& lease) {
  // checking_ runs acknowledgements one at a time. The key is checked before and after Folders
  // because a newer lease may be applied meanwhile, and a stale one is not acknowledged.
  std::lock_guard serial(checking_);
  auto stillApplied = [&] {
    std::lock_guard lk(mu_);
    return applied_ == lease.key();
  };
  if (!stillApplied()) return;
  (void)device_.Folders(lease);
  if (!stillApplied()) return;
  json::Writer w;
  w.begin_object()
      .member("type", "applied")
      .member("revision", lease.Revision)
      .key("folders")
      .null()
      .end_object();
  (void)conn.send(ctx, finish(w));  // a broken connection is noticed by the session itself
}

void Authority::upload(const Context& ctx, Conn& conn) {
  // A frame with a new starting point goes out at once. The same frame is sent again only after
  // uploadResend has passed without the log moving on.
  std::optional<int64_t> lastFrom;
  TimePoint lastSent{};
  while (!ctx.done()) {
    auto next = log_.Frame();
    if (next.frame &&
        (!lastFrom || *lastFrom != next.frame->From || Clock::now() - lastSent >= opts_.times.uploadResend)) {
      const auto& fr = *next.frame;
      if (!conn.send(ctx, EncodeFrame(fr))) return;
      lastFrom = fr.From;
      lastSent = Clock::now();
    }
    // The log's own wait is used when it gives one, so new records wake the uploader before the
    // resend period ends.
    if (next.wait) {
      next.wait(ctx, opts_.times.uploadResend);
    } else {
      ctx.wait_for(opts_.times.uploadResend);
    }
  }
}

// ---- state and queries
// -------------------------------------------------------------------------------------

std::shared_ptr<const Lease> Authority::currentLocked() {
  // A lease without a target never counts as current. Expiry is checked on both clocks, so a
  // wall-clock jump also ends it. For example, with a 30s TTL, 10s on the monotonic clock but 40s
  // on the wall clock gives null.
  if (!lease_ || !lease_->Target) return nullptr;
  if (Clock::now() - start_ >= ttl_) return nullptr;
  if (opts_.wallClock() - startWall_ >= ttl_) return nullptr;
  return lease_;
}

Result<std::shared_ptr<const Lease>> Authority::admitLocked() {
  if (auto l = currentLocked()) return l;
  // Connected without a current lease means kNoAuthority; not connected means kCloudUnavailable.
  if (live_) return fail(Error::Of(kNoAuthority));
  return fail(Error::Of(kCloudUnavailable));
}

void Authority::Listening() {
  {
    std::lock_guard lk(mu_);
    listening_ = true;
    // Listening clears any joining reason, then Recheck may flip online_ and trigger a renewal.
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
    // Online means listening and admitted. A renewal is raised only when this value flips, and the
    // admission result is passed back to the caller.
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
  // A version that fails the 1–32 character check, or policies that are not exactly the three
  // named keys with 1–64 lowercase or '_' values, are stored as absent and sent as null.
  if (matchAll(version, 1, 32, versionChar)) v = version;
  std::optional<std::map<std::string, std::string>> p;
  if (policies.size() == 3 && policies.count("read_only") && policies.count("workspace") &&
      policies.count("full_access") && std::all_of(policies.begin(), policies.end(), [](const auto& e) {
        return matchAll(e.second, 1, 64, wordChar);
      })) {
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
  // An absent list is stored as empty, so after any call "services" is sent as a list, not null.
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
  // Checks run in this order: admission, joining, outdated, then lease state. Joining reports the
  // stored reason when there is one.
  if (!device_.Admission()) return "offline";
  std::lock_guard lk(mu_);
  if (!listening_) return joining_.empty() ? "joining" : joining_;
  if (outdated_) return "update_required";
  if (live_ && currentLocked()) return "";
  if (live_) return "no_authority";
  return "cloud_unavailable";
}

std::shared_ptr<const Lease> Authority::Current() {
  std::lock_guard lk(mu_);
  return currentLocked();
}

std::optional<Result<std::shared_ptr<const Lease>>> Authority::Now() {
  std::lock_guard lk(mu_);
  auto r = admitLocked();
  // Nullopt means connected but without a current lease; any other failure, or a lease, is
  // returned.
  if (r || !is(r.error(), kNoAuthority)) return r;
  return std::nullopt;
}

Result<std::shared_ptr<const Lease>> Authority::Wait(const Context& ctx) {
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // The generation is read under the same lock as the check, so a change between the check and
    // the wait is not missed.
    gen = changed_.generation();
    auto r = admitLocked();
    if (r || !is(r.error(), kNoAuthority)) return r;
  }
  raiseWaiting();
  changed_.wait(ctx, gen);
  if (ctx.done()) return fail(ContextError(ctx));
  std::lock_guard lk(mu_);
  // After one change the result can still be kNoAuthority; callers may call Wait again.
  return admitLocked();
}

std::pair<std::string, uint64_t> Authority::View() {
  std::lock_guard lk(mu_);
  std::vector<ViewDevice> devices = devices_;
  if (!leased_) {
    // Until a lease arrives, device states are not trusted and show "unknown".
    for (auto& d : devices) d.State = "unknown";
  }
  json::Writer w;
  w.begin_object();
  w.member("account", account_);
  w.member("device_id", dev_.deviceID);
  w.member("devices", devices, json::empty_array);
  w.member("github", github_);
  w.member("live", leased_);
  w.member("policy", policy_);
  w.end_object();
  auto out = w.finish();
  if (!out) {
    // Raw parts the cloud sent are valid JSON (they were parsed); keep the line well-formed regardless.
    json::Writer plain;
    plain.begin_object().member("account", json::Raw{}).member("device_id", dev_.deviceID);
    plain.member("devices", devices, json::empty_array).member("github", json::Raw{}).member("live", leased_);
    plain.member("policy", json::Raw{}).end_object();
    out = plain.finish();
  }
  // The generation lets a caller pass it to WaitView and wake only on a later change.
  return {(out ? *out : std::string("{}")) + "\n", viewed_.generation()};
}

uint64_t Authority::WaitView(const Context& ctx, uint64_t seen, std::optional<Duration> timeout) {
  return viewed_.wait(ctx, seen, timeout);
}

void Authority::GitHub(json::Raw rawJson) {
  std::lock_guard lk(mu_);
  github_ = std::move(rawJson);
  viewed_.notify_all();
}

bool Authority::Person() {
  std::lock_guard lk(mu_);
  // True only when the account is an object whose "provider" is a non-empty string other than
  // "team".
  if (account_.empty()) return false;
  auto v = json::Parse(account_.text);
  if (!v || !v->is_object()) return false;
  const json::Value* p = v->find("provider");
  if (!p || p->is_null()) return false;
  if (!p->is_string()) return false;
  return !p->str().empty() && p->str() != "team";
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
