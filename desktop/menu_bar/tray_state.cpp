/*
 * Helpers for the menu's state: a JSON member walk by dotted path, UTF-8 scalar counting and
 * display trimming, the account profile check, the machine rows, the due times of status and
 * account refreshes, and the avatar download. Text is walked scalar by scalar through Decode, so
 * every limit counts scalars, not bytes. profile and machines read the connector's snapshot
 * through member. fetch_avatar stands alone and is bounded by an overall timeout, a first-byte
 * timeout and a size limit.
 */
#include "desktop/menu_bar/tray_state.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/net/http.h"

namespace vel::velmora::tray {

namespace {

using json::Value;

// The scalar value at `s[i]` and its length in bytes; an invalid sequence reads as one byte U+FFFD.
std::pair<uint32_t, size_t> Decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The lead byte sets the length: 0xC0–0xDF gives two, 0xE0–0xEF three, 0xF0 and above four; a
  // lone continuation byte, or a sequence that runs past the end, reads as one invalid byte.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: for n=2, 0x7F >> 2 = 0x1F, so a lead byte of 0xC3
  // contributes 0x03.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    // A byte that is not a continuation byte makes the sequence invalid, and only the lead byte is
    // consumed.
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, n};
}

bool Control(uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Tab through carriage return and 0x85 also match Control, which display_text tests first.
bool Space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// A member's text when it is a text.
std::optional<std::string> Text(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.str();
}

bool IsTrue(const Value& v) {
  return v.is_bool() && v.boolean();
}

}  // namespace

// Each dotted name descends one object level; a non-object on the way or a missing name gives an
// empty Value, and an empty path returns v itself. Example: "device.status" finds device, then
// status inside it.
Value member(const Value& v, std::string_view path) {
  Value cur = v;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (!cur.is_object()) return Value();
    Value next;
    for (const auto& e : cur.entries()) {
      if (e.name() == name) next = e.value();  // the last of equal names, as a reader keeps it
    }
    cur = next;
  }
  return cur;
}

// Keeps at most limit scalars; an invalid byte counts as one scalar, so the cut never splits a
// valid sequence.
std::string first_scalars(std::string_view text, size_t limit) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < limit) {
    i += Decode(text, i).second;
    ++n;
  }
  return std::string(text.substr(0, i));
}

size_t scalar_count(std::string_view text) {
  size_t i = 0, n = 0;
  while (i < text.size()) {
    i += Decode(text, i).second;
    ++n;
  }
  return n;
}

// Any control scalar, tab and newline included, replaces the whole text with the fallback, and so
// does text that is only whitespace; either result is cut to kDisplayLimit scalars.
std::string display_text(std::string_view text, std::string_view fallback) {
  bool blank = true;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = Decode(text, i);
    if (Control(cp)) return first_scalars(fallback, kDisplayLimit);
    if (!Space(cp)) blank = false;
    i += len;
  }
  return first_scalars(blank ? fallback : text, kDisplayLimit);
}

std::string display_text(const Value& value, std::string_view fallback) {
  if (!value.is_string()) return first_scalars(fallback, kDisplayLimit);
  return display_text(std::string_view(value.str()), fallback);
}

std::optional<Value> profile(const Account& account, uint64_t now_ms) {
  const Value& s = account.last_snapshot;
  // An unset observation time, or one in the future, makes the cached account unusable.
  if (account.observed_at == 0 || account.observed_at > now_ms) return std::nullopt;
  if (IsTrue(member(s, "local_signed_out"))) return std::nullopt;
  if (!IsTrue(member(s, "selected"))) return std::nullopt;
  if (!member(s, "device.revoked_at").is_null()) return std::nullopt;
  if (Text(member(s, "device.status")) == "revoked") return std::nullopt;
  if (Text(member(s, "account.status")) != "active") return std::nullopt;
  Value a = member(s, "account.account");
  auto principal = Text(member(a, "principal_id"));
  if (!principal || principal->empty()) return std::nullopt;
  return a;
}

std::optional<Machines> machines(const Value& snapshot, const Value& account, const code_agent::View* view,
                                 bool online) {
  // Without this device's id, no rows are built.
  auto me = Text(member(snapshot, "device.device_id"));
  if (!me || me->empty()) return std::nullopt;
  const bool team_account = Text(member(account, "provider")) == "team";
  // Team accounts group rows under the account's first line; other accounts group them under
  // Personal.
  const std::string group = team_account ? account_lines(account).first : "Personal";
  Machines out;
  // The view's machines are used only when the view belongs to this account; otherwise a single
  // row for this computer is built, with the hint set for non-team accounts.
  if (view && of_this_account(snapshot, account, *view)) {
    size_t count = 0;
    for (const code_agent::Machine& m : code_agent::machines(*view)) {
      MachineRow r;
      r.id = m.device_id;
      r.name = display_text(m.name, "Unnamed");
      r.group = m.team ? display_text(m.team->second, "Team") : group;
      r.alias = m.alias;
      if (m.team) r.team = m.team->first;
      r.access = m.mode_label;
      r.this_mac = m.device_id == *me;
      // This computer's online state comes from the caller, not from the view.
      if (r.this_mac) {
        r.online = online;
      } else {
        // A machine whose state is not known gets no online flag (and so no mark in the menu).
        for (const code_agent::Device& d : view->devices) {
          if (d.device_id != m.device_id) continue;
          if (d.state != code_agent::State::kUnknown) r.online = d.state == code_agent::State::kOnline;
          break;
        }
      }
      if (r.online.value_or(false)) ++count;
      out.rows.push_back(std::move(r));
    }
    // Example: three online rows give "3 online"; team accounts get no summary.
    if (!team_account) out.summary = std::to_string(count) + " online";
    return out;
  }
  MachineRow r;
  r.id = *me;
  r.name = display_text(member(snapshot, "device.name"), "This computer");
  r.group = group;
  r.this_mac = true;
  out.rows.push_back(std::move(r));
  out.hint = !team_account;
  return out;
}

// Starting and stopping poll every second, states waiting on the user or in error every five
// seconds, all others every minute.
uint64_t status_interval_ms(connection_state::State state) {
  using S = connection_state::State;
  switch (state) {
    case S::kStarting:
    case S::kStopping:
      return 1000;
    case S::kPairingRequired:
    case S::kApprovalRequired:
    case S::kError:
      return 5000;
    default:
      return 60000;
  }
}

bool status_due(const std::optional<connection_state::Snapshot>& snapshot, uint64_t now_ms, bool force) {
  if (!snapshot || force) return true;
  const uint64_t at = snapshot->status.observed_at_ms;
  // An observation time in the future counts as due, so a clock set back cannot stop polling.
  if (at > now_ms) return true;
  return now_ms - at >= status_interval_ms(snapshot->status.state);
}

bool account_due(uint64_t last_ms, uint64_t now_ms) {
  // The same rule with a fixed interval: due when never checked, when the last check lies in the
  // future, or once kAccountIntervalMs has passed.
  return last_ms == 0 || last_ms > now_ms || now_ms - last_ms >= kAccountIntervalMs;
}

Result<std::string> fetch_avatar(const Context& parent, const std::string& url, const AvatarOptions& o) {
  const auto unavailable = [] { return fail(Error("public_unavailable")); };
  net::TransportOptions opts;
  opts.plain_refusal = "public_unavailable";
  opts.max_idle = 0;
  auto client = net::Client::Make(opts);
  if (!client) return fail(Error("public_transport_unavailable"));
  auto u = net::ParseURL(url);
  // Only https URLs are fetched.
  if (!u || u->scheme != "https") return unavailable();

  auto [overall, cancel_overall] = WithTimeout(parent, o.overall);
  // Named members rather than a structured binding: clang 14 cannot capture a binding in a lambda.
  auto cancelable = WithCancel(overall);
  const Context& ctx = cancelable.first;
  const Canceler& cancel = cancelable.second;
  // The first-byte limit: a watcher ends the exchange unless the reply's head arrived in time.
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool head = false;
  } w;
  std::thread watcher([&w, &cancel, &o, &ctx] {
    OnDone wake = ctx.wake_on_done(w.mu, w.cv);
    std::unique_lock lk(w.mu);
    // wait_for returns false only when, within first_byte, the head has not arrived and the
    // context has not ended; only then is the exchange cancelled.
    if (!w.cv.wait_for(lk, o.first_byte, [&] { return w.head || ctx.done(); })) cancel();
  });
  net::StreamRequest req;
  req.url = url;
  req.headers = {{"User-Agent", o.user_agent}};
  auto resp = (*client)->Stream(ctx, std::move(req));
  {
    std::lock_guard lk(w.mu);
    w.head = true;
  }
  w.cv.notify_all();
  watcher.join();
  if (!resp) return unavailable();
  net::StreamedResponse& r = **resp;
  if (r.status < 200 || r.status > 299) return unavailable();
  std::string declared = net::HeaderValue(r.headers, "Content-Length");
  if (!declared.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    // A Content-Length that is not wholly a number is refused, and one above the limit fails
    // before any body is read.
    if (ec != std::errc() || end != declared.data() + declared.size()) return unavailable();
    if (n > o.limit) return unavailable();
  }
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return unavailable();
    if (*n == 0) break;
    // Going over the limit while reading gives its own error, distinct from transport failures.
    if (body.size() + *n > o.limit) return fail(Error("public_response_limit"));
    body.append(buf, *n);
  }
  return body;
}

}  // namespace vel::velmora::tray
