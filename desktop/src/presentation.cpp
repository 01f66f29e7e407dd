/*
 * Keeps the tray's copy of the connector's account snapshot and derives the menu's account lines
 * and machine rows from it. observe_account stores a snapshot in Presentation under account_mu,
 * but only if its generation still matches. invalidate_account bumps the generation and clears the
 * account, so observations begun earlier are dropped. profile gates every reader: a snapshot
 * counts only when observed and not dated in the future, when the account is selected and active,
 * not signed out or revoked, and has a principal id. Readers copy the snapshot under the lock and
 * compute without holding it.
 */
#include "desktop/src/presentation.h"

#include <algorithm>

#include "desktop/src/clock.h"
#include "desktop/src/code_app.h"
#include "desktop/src/updates.h"
#include "lib/base/utf8.h"

namespace vel::velmora::tray {

namespace {

json::Value Null() {
  static const json::Value null = *json::Parse("null");
  return null;
}

json::Value ParseOrNull(const std::string& text) {
  auto v = json::Parse(text);
  return v ? *v : Null();
}

// The member at a dotted path; absent members read as null.
json::Value At(const json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value cur = v;
  for (std::string_view name : path) {
    // A non-object at any step also reads as null; an empty path returns v itself.
    if (!cur.is_object()) return Null();
    const json::Value* next = cur.find(name);
    if (!next) return Null();
    cur = *next;
  }
  return cur;
}

bool IsText(const json::Value& v, std::string_view s) {
  return v.is_string() && v.str() == s;
}

bool NonEmptyText(const json::Value& v) {
  return v.is_string() && !v.str().empty();
}

bool IsTrue(const json::Value& v) {
  return v.is_bool() && v.boolean();
}

// Matches C0 and C1 controls, tab and line feed included, so display_text falls back for any text
// containing them.
bool Control(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F);
}

bool Space(char32_t r) {
  return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Writes objects with their members sorted by name, with no spaces, and absent values as null, so
// two values compare equal whatever their member order. For example {"b":1,"a":[2]} becomes
// {"a":[2],"b":1}. The sort is stable, so repeated names keep their order.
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

// The account as last observed, copied under the lock.
struct Copy {
  json::Value snapshot;
  uint64_t observed_at = 0;
};
// The optional is always filled. Callers take a copy so the lock is released before profile and
// machines run.
std::optional<Copy> CopyAccount(Presentation& p) {
  auto g = p.account_mu.lock_or_die();
  return Copy{p.account.last_snapshot, p.account.observed_at};
}

}  // namespace

Account Presentation::copy() {
  auto g = account_mu.lock_or_die();
  return account;
}

std::string canonical(const json::Value& v) {
  std::string out;
  Canonical(out, v);
  return out;
}

json::Value profile(const json::Value& snapshot, uint64_t observed_at, uint64_t now) {
  // An observed_at of zero means never observed; a time after now is refused as well.
  if (observed_at == 0 || observed_at > now) return Null();
  if (IsTrue(At(snapshot, {"local_signed_out"}))) return Null();
  if (!IsTrue(At(snapshot, {"selected"}))) return Null();
  // An absent revoked_at reads as null through At, so only a present, non-null value rejects.
  if (!At(snapshot, {"device", "revoked_at"}).is_null()) return Null();
  if (IsText(At(snapshot, {"device", "status"}), "revoked")) return Null();
  if (!IsText(At(snapshot, {"account", "status"}), "active")) return Null();
  json::Value account = At(snapshot, {"account", "account"});
  if (!NonEmptyText(At(account, {"principal_id"}))) return Null();
  return account;
}

std::string display_text(const json::Value& value, std::string_view fallback) {
  if (!value.is_string()) return std::string(fallback);
  std::string s = value.str();
  bool blank = true;
  std::string_view rest = s;
  std::string cut;
  size_t count = 0;
  while (!rest.empty()) {
    utf8::Rune r = utf8::Decode(rest);
    if (r.valid && Control(r.rune)) return std::string(fallback);
    // Bytes that do not decode count as visible, so they make the text non-blank.
    if (!r.valid || !Space(r.rune)) blank = false;
    if (count < 100) {
      cut.append(rest.substr(0, r.width));
      ++count;
    }
    rest.remove_prefix(r.width);
  }
  if (blank) return std::string(fallback);
  return cut;
}

// The title falls back from display_name to login to "Account". For a github provider with login
// "octo" and no display name, the title is "octo" and the subtitle "octo@GitHub". A subtitle equal
// to the title is cleared so the line is not shown twice.
std::pair<std::string, std::string> account_lines(const json::Value& account) {
  std::string login = display_text(At(account, {"login"}), "Account");
  std::string title = display_text(At(account, {"display_name"}), login);
  std::string subtitle;
  json::Value provider = At(account, {"provider"});
  if (IsText(provider, "team")) {
    subtitle = "Team";
  } else if (IsText(provider, "github")) {
    subtitle = login + "@GitHub";
  } else {
    subtitle = display_text(At(account, {"email"}), login);
  }
  if (subtitle == title) subtitle.clear();
  return {title, subtitle};
}

bool of_this_account(const json::Value& snapshot, const json::Value& account, const code_agent::View& view) {
  json::Value device = At(snapshot, {"device", "device_id"});
  if (!NonEmptyText(device) || device.str() != view.device_id) return false;
  json::Value principal = At(account, {"principal_id"});
  // The view carries a principal text exactly when it has an account.
  if (!principal.is_string()) return !view.account.has_value();
  return view.account.has_value() && view.principal_id == principal.str();
}

// Gives nullopt when the snapshot lacks a device id. When the view belongs to this account, every
// machine it lists becomes a row. Otherwise a single row for this Mac is returned, with a hint
// flag for accounts that are not team accounts.
std::optional<Machines> machines(const json::Value& snapshot, const json::Value& account,
                                 const std::optional<code_agent::View>& view, bool this_mac_online) {
  json::Value me = At(snapshot, {"device", "device_id"});
  if (!NonEmptyText(me)) return std::nullopt;
  bool team = IsText(At(account, {"provider"}), "team");
  std::string group = team ? account_lines(account).first : "Personal";
  Machines out;
  if (view && of_this_account(snapshot, account, *view)) {
    size_t online = 0;
    for (code_agent::Machine& m : code_agent::machines(*view)) {
      MachineRow row;
      row.id = m.device_id;
      // Quoting and parsing the name back gives display_text a JSON string to check; if that parse
      // fails, the row reads "Unnamed".
      row.name = display_text(ParseOrNull(json::Quote(m.name, false)), "Unnamed");
      row.alias = m.alias;
      row.access = m.mode_label;
      row.this_mac = m.device_id == me.str();
      if (m.team) {
        row.group = display_text(ParseOrNull(json::Quote(m.team->second, false)), "Team");
        row.team = m.team->first;
      } else {
        row.group = group;
      }
      // This Mac's online state comes from the caller, not from the view.
      row.online = row.this_mac ? this_mac_online : m.online;
      if (*row.online) ++online;
      out.rows.push_back(std::move(row));
    }
    // The online count is shown only for accounts that are not team accounts.
    if (!team) out.summary = std::to_string(online) + " online";
    return out;
  }
  MachineRow row;
  row.id = me.str();
  row.name = display_text(At(snapshot, {"device", "name"}), "This Mac");
  row.group = group;
  row.this_mac = true;
  out.rows.push_back(std::move(row));
  out.hint = !team;
  return out;
}

std::optional<MachineRow> listed(desktop::App& app, const std::string& id) {
  auto p = app.state().get<Presentation>();
  if (!p) return std::nullopt;
  auto copy = CopyAccount(*p);
  json::Value account = profile(copy->snapshot, copy->observed_at, clock::wall_ms());
  if (account.is_null()) return std::nullopt;
  std::optional<code_agent::View> view;
  // The view is copied under its own lock, so machines runs without holding either lock.
  if (auto cv = app.state().get<code_agent::CodeView>()) {
    auto g = cv->mu.lock_or_die();
    view = cv->view;
  }
  // Passes false for this Mac's online state, so a row listed here never shows this Mac as online.
  auto m = machines(copy->snapshot, account, view, false);
  if (!m) return std::nullopt;
  for (MachineRow& row : m->rows) {
    if (row.id == id) return std::move(row);
  }
  return std::nullopt;
}

bool current(desktop::App& app, const code_agent::View& view) {
  auto p = app.state().get<Presentation>();
  if (!p) return false;
  auto copy = CopyAccount(*p);
  json::Value account = profile(copy->snapshot, copy->observed_at, clock::wall_ms());
  return !account.is_null() && of_this_account(copy->snapshot, account, view);
}

std::optional<std::string> device_id(desktop::App& app) {
  auto p = app.state().get<Presentation>();
  if (!p) return std::nullopt;
  auto copy = CopyAccount(*p);
  if (profile(copy->snapshot, copy->observed_at, clock::wall_ms()).is_null()) return std::nullopt;
  json::Value id = At(copy->snapshot, {"device", "device_id"});
  if (!NonEmptyText(id)) return std::nullopt;
  return id.str();
}

uint64_t generation(desktop::App& app) {
  auto p = app.state().get<Presentation>();
  // Zero when no Presentation exists. The acquire load pairs with the generation the caller passes
  // back to observe_account.
  return p ? p->generation.load(std::memory_order_acquire) : 0;
}

void observe_account(desktop::App& app, uint64_t gen, const Result<json::Value>& outcome) {
  auto p = app.state().get<Presentation>();
  if (!p) return;
  std::optional<std::string> avatar;
  std::string binding_copy, account_copy;
  {
    auto g = p->account_mu.lock_or_die();
    // Drops the outcome when invalidate_account ran after the caller read gen, so an outdated
    // fetch cannot restore a cleared account.
    if (gen != p->generation.load()) return;
    uint64_t now = clock::wall_ms();
    // The check time is stored even when the fetch failed or is kept back below.
    p->account_checked_at.store(now);
    if (!outcome) return;
    const json::Value& next = *outcome;
    json::Value cached = p->account.last_snapshot;
    bool clean = At(next, {"errors", "account"}).is_null() && At(next, {"errors", "device"}).is_null();
    json::Value status = At(next, {"account", "status"});
    bool signed_out = IsTrue(At(next, {"local_signed_out"})) ||
                      (At(next, {"selected"}).is_bool() && !At(next, {"selected"}).boolean()) ||
                      IsText(status, "denied") || IsText(status, "pending") || IsText(status, "expired") ||
                      IsText(status, "cancelled") || IsText(status, "signed_out") ||
                      IsText(status, "sign_out_pending") || !At(next, {"device", "revoked_at"}).is_null() ||
                      IsText(At(next, {"device", "status"}), "revoked");
    bool identity_changed = false;
    // A field present now but absent or different in the cache counts as an identity change; a
    // field missing now is ignored.
    for (auto path : {std::initializer_list<std::string_view>{"binding"},
                      std::initializer_list<std::string_view>{"account", "session_id"},
                      std::initializer_list<std::string_view>{"account", "account", "principal_id"},
                      std::initializer_list<std::string_view>{"device", "device_id"}}) {
      json::Value now_value = At(next, path);
      if (now_value.is_null()) continue;
      json::Value before = At(cached, path);
      if (before.is_null() || canonical(before) != canonical(now_value)) identity_changed = true;
    }
    bool usable = !profile(cached, p->account.observed_at, now).is_null();
    // A snapshot with errors that leaves the identity and sign-in unchanged is discarded while the
    // cached one is still usable.
    if (!(signed_out || identity_changed || clean || !usable)) return;
    bool changed =
        canonical(At(next, {"account", "account"})) != canonical(At(cached, {"account", "account"})) ||
        canonical(At(next, {"binding"})) != canonical(At(cached, {"binding"}));
    p->account.last_snapshot = next;
    p->account.observed_at = now;
    if (changed) {
      p->account.avatar_bytes.reset();
      p->account.avatar_attempted_at = 0;
    }
    uint64_t tried = p->account.avatar_attempted_at;
    // A recent attempt lies within kAvatarRetryMs and is not dated in the future; zero means no
    // attempt yet.
    bool recent = tried >= 1 && tried <= now && now - tried < kAvatarRetryMs;
    if (changed || !(p->account.avatar_bytes || recent)) {
      // Reads the URL only when the new snapshot passes profile, with now as its observation time.
      json::Value url = At(profile(next, now, now), {"avatar_url"});
      if (url.is_string() && p->fetch_avatar) {
        // The attempt is marked before the fetch, so the next observation within the retry window
        // does not start another one.
        p->account.avatar_attempted_at = now;
        avatar = url.str();
      }
    }
    binding_copy = canonical(At(next, {"binding"}));
    account_copy = canonical(At(next, {"account"}));
  }
  // The menu redraw, the GitHub sync and the avatar fetch run after the lock is released.
  rerender(app);
  code_agent::sync_github(app);
  if (avatar) p->fetch_avatar(app, *avatar, binding_copy, account_copy, gen);
}

void invalidate_account(desktop::App& app) {
  auto p = app.state().get<Presentation>();
  if (!p) return;
  // The generation is bumped before the account is cleared, so any observe_account that later
  // takes the lock with an older gen returns without storing.
  p->generation.fetch_add(1);
  {
    auto g = p->account_mu.lock_or_die();
    p->account = Account{};
  }
  p->account_checked_at.store(0);
  rerender(app);
  code_agent::sync_github(app);
}

void rerender(desktop::App& app) {
  // Publishes the update state first, then redraws the menu when a renderer is set.
  if (auto u = app.state().get<updates::Updates>()) u->publish();
  auto p = app.state().get<Presentation>();
  if (p && p->render_menu) p->render_menu(app);
}

}  // namespace vel::velmora::tray
