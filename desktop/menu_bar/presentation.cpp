/*
 * Derives the menu bar's account display from the Account held in Presentation: canonical JSON
 * text for comparing values, the title and subtitle lines, and whether a code-agent view belongs
 * to the current account and device. Readers copy the Account under `account_mu` and work on the
 * copy unlocked, so that lock is never held while another is taken. `observe_account` applies a
 * snapshot only if its generation is still current, decides under the lock whether to keep the
 * snapshot and whether to fetch an avatar, then rerenders, syncs GitHub and starts the fetch after
 * releasing the lock. `invalidate_account` advances the generation, so `observe_account` calls
 * carrying an older one are ignored.
 */
#include "desktop/menu_bar/presentation.h"

#include <algorithm>

#include "desktop/connector/connector.h"
#include "desktop/menu_bar/code_app.h"
#include "desktop/menu_bar/tray_state.h"
#include "desktop/runtime/clock.h"
#include "desktop/updates/updates.h"

namespace vel::velmora::tray {

namespace {

// False for anything that is not a string, so a missing member never matches.
bool IsText(const json::Value& v, std::string_view s) {
  return v.is_string() && v.str() == s;
}

bool NonEmptyText(const json::Value& v) {
  return v.is_string() && !v.str().empty();
}

bool IsTrue(const json::Value& v) {
  return v.is_bool() && v.boolean();
}

// Sorts object members by name, so {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1}. The
// stable sort keeps repeated names in their original order. Arrays keep their order, an absent
// value becomes null, and other scalars keep their raw text, so 1 and 1.0 stay different.
void Canonical(std::string& out, const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, json::Value>> members;
    for (const auto& e : v.entries()) members.emplace_back(e.name(), e.value());
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      out += json::Quote(members[i].first, false);
      out += ':';
      Canonical(out, members[i].second);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.items()) {
      if (!first) out += ',';
      first = false;
      Canonical(out, item);
    }
    out += ']';
  } else if (v.is_string()) {
    out += json::Quote(v.str(), false);
  } else if (v.absent()) {
    out += "null";
  } else {
    out += v.raw();
  }
}

// Whether the account-profile filter keeps `url` as it is (an object with that single member goes through
// it).
bool PictureAllowed(const std::string& url) {
  auto probe = json::Parse("{\"avatar_url\":" + json::Quote(url, false) + "}");
  if (!probe) return false;
  json::Value kept = member(connector::account_profile(*probe), "avatar_url");
  return kept.is_string() && kept.str() == url;
}

}  // namespace

Account Presentation::copy() {
  // Returns the Account by value, so callers can read it after the lock is released.
  auto g = account_mu.lock_or_die();
  return account;
}

std::string canonical(const json::Value& v) {
  std::string out;
  Canonical(out, v);
  return out;
}

// The title falls back from `display_name` to `login`, and `login` falls back to "Account". When
// the subtitle would repeat the title, for example when neither `display_name` nor `email` gives
// anything but the login, it is cleared.
std::pair<std::string, std::string> account_lines(const json::Value& account) {
  std::string login = display_text(member(account, "login"), "Account");
  std::string title = display_text(member(account, "display_name"), login);
  std::string subtitle;
  json::Value provider = member(account, "provider");
  if (IsText(provider, "team")) {
    subtitle = "Team";
  } else if (IsText(provider, "github")) {
    subtitle = login + "@GitHub";
  } else {
    subtitle = display_text(member(account, "email"), login);
  }
  if (subtitle == title) subtitle.clear();
  return {title, subtitle};
}

bool of_this_account(const json::Value& snapshot, const json::Value& account, const code_agent::View& view) {
  json::Value device = member(snapshot, "device.device_id");
  // The snapshot's device id must be non-empty and equal to the view's.
  if (!NonEmptyText(device) || device.str() != view.device_id) return false;
  json::Value principal = member(account, "principal_id");
  // The view carries a principal text exactly when it has an account.
  if (!principal.is_string()) return !view.account.has_value();
  return view.account.has_value() && view.principal_id == principal.str();
}

std::optional<MachineRow> listed(desktop::App& app, const std::string& id) {
  auto p = app.state().get<Presentation>();
  if (!p) return std::nullopt;
  const Account copy = p->copy();  // "tray account" is released before "code view" is taken
  auto account = profile(copy, clock::wall_ms());
  if (!account) return std::nullopt;
  std::optional<code_agent::View> view;
  if (auto cv = app.state().get<code_agent::CodeView>()) {
    auto g = cv->mu.lock_or_die();
    view = cv->view;
  }
  // The Code view was copied under its own lock, so `machines` runs with no lock held.
  auto m = machines(copy.last_snapshot, *account, view ? &*view : nullptr, false);
  if (!m) return std::nullopt;
  for (MachineRow& row : m->rows) {
    // Moving out is harmless because `m` is discarded on return.
    if (row.id == id) return std::move(row);
  }
  return std::nullopt;
}

bool current(desktop::App& app, const code_agent::View& view) {
  auto p = app.state().get<Presentation>();
  if (!p) return false;
  const Account copy = p->copy();
  auto account = profile(copy, clock::wall_ms());
  return account && of_this_account(copy.last_snapshot, *account, view);
}

std::optional<std::string> device_id(desktop::App& app) {
  auto p = app.state().get<Presentation>();
  if (!p) return std::nullopt;
  const Account copy = p->copy();
  if (!profile(copy, clock::wall_ms())) return std::nullopt;
  json::Value id = member(copy.last_snapshot, "device.device_id");
  if (!NonEmptyText(id)) return std::nullopt;
  return id.str();
}

uint64_t generation(desktop::App& app) {
  auto p = app.state().get<Presentation>();
  // 0 when there is no Presentation.
  return p ? p->generation.load(std::memory_order_acquire) : 0;
}

void observe_account(desktop::App& app, uint64_t gen, const Result<json::Value>& outcome) {
  auto p = app.state().get<Presentation>();
  if (!p) return;
  std::optional<std::string> avatar;
  std::string binding_copy, account_copy;
  {
    auto g = p->account_mu.lock_or_die();
    // An outcome from an older generation changes nothing, not even the check time.
    if (gen != p->generation.load()) return;
    uint64_t now = clock::wall_ms();
    // Recorded before the failure check, so a failed fetch still counts as a check.
    p->account_checked_at.store(now);
    if (!outcome) return;
    const json::Value& next = *outcome;
    json::Value cached = p->account.last_snapshot;
    bool clean = member(next, "errors.account").is_null() && member(next, "errors.device").is_null();
    json::Value status = member(next, "account.status");
    bool signed_out = IsTrue(member(next, "local_signed_out")) ||
                      (member(next, "selected").is_bool() && !member(next, "selected").boolean()) ||
                      IsText(status, "denied") || IsText(status, "pending") || IsText(status, "expired") ||
                      IsText(status, "cancelled") || IsText(status, "signed_out") ||
                      IsText(status, "sign_out_pending") || !member(next, "device.revoked_at").is_null() ||
                      IsText(member(next, "device.status"), "revoked");
    bool identity_changed = false;
    // Only identity fields present in the new snapshot are compared, so a snapshot that lacks one
    // is not treated as a new identity.
    for (std::string_view path :
         {"binding", "account.session_id", "account.account.principal_id", "device.device_id"}) {
      json::Value now_value = member(next, path);
      if (now_value.is_null()) continue;
      json::Value before = member(cached, path);
      if (before.is_null() || canonical(before) != canonical(now_value)) identity_changed = true;
    }
    bool usable = profile(p->account, now).has_value();
    // A snapshot that is not signed out, keeps the same identity and carries account or device
    // errors is dropped while the cached account is still usable. This keeps the last good
    // snapshot on screen.
    if (!(signed_out || identity_changed || clean || !usable)) return;
    bool changed =
        canonical(member(next, "account.account")) != canonical(member(cached, "account.account")) ||
        canonical(member(next, "binding")) != canonical(member(cached, "binding"));
    p->account.last_snapshot = next;
    p->account.observed_at = now;
    // A different account or binding discards the old picture and its attempt time, so a fetch for
    // the new one is allowed at once.
    if (changed) {
      p->account.avatar_bytes.reset();
      p->account.avatar_attempted_at = 0;
    }
    uint64_t tried = p->account.avatar_attempted_at;
    // An attempt time of 0 or later than `now` counts as not recent, so a clock that steps back
    // does not block a retry.
    bool recent = tried >= 1 && tried <= now && now - tried < kAvatarRetryMs;
    if (changed || !(p->account.avatar_bytes || recent)) {
      auto usable_now = profile(p->account, now);
      json::Value url = usable_now ? member(*usable_now, "avatar_url") : json::Value();
      if (url.is_string() && p->fetch_avatar && PictureAllowed(url.str())) {
        p->account.avatar_attempted_at = now;
        avatar = url.str();
      }
    }
    // Copied under the lock so they can be passed to `fetch_avatar` after it is released.
    binding_copy = canonical(member(next, "binding"));
    account_copy = canonical(member(next, "account"));
  }
  // Both early returns skip this, so the menu is redrawn only when a snapshot is applied.
  rerender(app);
  code_agent::sync_github(app);
  if (avatar) p->fetch_avatar(app, *avatar, binding_copy, account_copy, gen);
}

void invalidate_account(desktop::App& app) {
  auto p = app.state().get<Presentation>();
  if (!p) return;
  // Advanced before taking the lock: an `observe_account` that gets the lock later sees the new
  // generation and drops its outcome, and one that held it earlier is undone by the reset below.
  p->generation.fetch_add(1);
  {
    auto g = p->account_mu.lock_or_die();
    p->account = Account{};
  }
  // A zero check time marks the account as never checked.
  p->account_checked_at.store(0);
  rerender(app);
  code_agent::sync_github(app);
}

void rerender(desktop::App& app) {
  // Updates publish first, then the menu is drawn if a renderer is set; either step is skipped
  // when its object is missing.
  if (auto u = app.state().get<updates::Updates>()) u->publish();
  auto p = app.state().get<Presentation>();
  if (p && p->render_menu) p->render_menu(app);
}

}  // namespace vel::velmora::tray
