/*
 * Reads and writes the preferences record: the five key names, a compact encoder and a strict
 * parser for the six-field record, the View sent to the interface with its own encoder, and
 * guarded file access. `read` chains `PrivateText` and `parse` and falls back to the defaults on
 * any failure. `set` holds the named lock across its read, its single change and `save_private`'s
 * write of the whole encoding, so concurrent calls are serialised and each returns exactly what it
 * wrote.
 */
#include "desktop/menu_bar/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/words.h"
#include "lib/base/fd.h"
#include "lib/json/json.h"

namespace vel::velmora::preferences {

namespace {

// The one mapping between keys and words. `name` and `parse_key` both go through it, so only these
// five exact words parse; "format" and "launch_at_login_off" are record fields, not keys.
constexpr words::Table<Key, 5> kNames{{
    {Key::kLaunchAtLogin, "launch_at_login"},
    {Key::kNotifyConnection, "notify_connection"},
    {Key::kNotifyUpdates, "notify_updates"},
    {Key::kAutoCheckUpdates, "auto_check_updates"},
    {Key::kAutoInstallUpdates, "auto_install_updates"},
}};

constexpr auto Bool = words::flag;

// The file's text when it is an owner-only regular file of this user, reached without a final link. The open
// never blocks, so a pipe in the file's place is refused instead of stalling every reader.
std::optional<std::string> PrivateText(const std::string& path) {
  // The checks below run through `fstat` on this open descriptor, not on the path, so they apply
  // to the very file that is then read.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!f) return std::nullopt;
  struct stat st;
  // `st_mode & 077` is non-zero when the group or others hold any permission at all, so both 0640
  // and 0602 are refused. The owner must also be the effective user.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_uid != ::geteuid())
    return std::nullopt;
  // The 4096-byte bound also applies in `parse` through `max_size`. Either way a 4097-byte file
  // reads as the defaults.
  auto text = runtime_bridge::read_bounded_fd(f.get(), kFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string_view name(Key key) {
  // Gives an empty view for a key with no entry in `kNames`.
  return words::word(kNames, key).value_or(std::string_view());
}

std::optional<Key> parse_key(std::string_view n) {
  return words::parse(kNames, n);
}

std::string encode(const Choices& c) {
  // `to_string` prints `format` as a number; appended directly, the `uint8_t` would become a
  // single character.
  std::string out = "{\"format\":" + std::to_string(c.format);
  out += ",\"notify_connection\":";
  out += Bool(c.notify_connection);
  out += ",\"notify_updates\":";
  out += Bool(c.notify_updates);
  out += ",\"auto_check_updates\":";
  out += Bool(c.auto_check_updates);
  out += ",\"auto_install_updates\":";
  out += Bool(c.auto_install_updates);
  out += ",\"launch_at_login_off\":";
  out += Bool(c.launch_at_login_off);
  out += '}';
  return out;
}

Result<Choices> parse(std::string_view text) {
  const Error invalid("preferences_invalid");
  // Duplicate members are rejected while parsing. The member count must be exactly 6, so an extra
  // or missing key fails before the loop, and `is_object` refuses an array of the same values.
  auto v = json::Parse(text, {.max_size = kFileLimit, .reject_duplicates = true});
  if (!v || !v->is_object() || v->size() != 6) return fail(invalid);
  Choices c;
  bool format = false;
  // Each name points at its field in `c`, so a match writes straight into the result. `seen` has a
  // matching index for each entry.
  std::array<std::pair<std::string_view, bool*>, 5> flags{{
      {"notify_connection", &c.notify_connection},
      {"notify_updates", &c.notify_updates},
      {"auto_check_updates", &c.auto_check_updates},
      {"auto_install_updates", &c.auto_install_updates},
      {"launch_at_login_off", &c.launch_at_login_off},
  }};
  std::array<bool, 5> seen{};
  for (const auto& e : v->entries()) {
    const std::string n = e.name();
    const json::Value& value = e.value();
    if (n == "format") {
      // The integer 1 as written: "1.0", "1e0" or a text are other records.
      if (!value.is_number() || value.raw() != "1") return fail(invalid);
      format = true;
      continue;
    }
    bool known = false;
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i].first != n) continue;
      if (!value.is_bool()) return fail(invalid);
      *flags[i].second = value.boolean();
      // Since duplicates were refused and each name is compared to all five entries, a flag is set
      // at most once.
      seen[i] = known = true;
    }
    // Any other name fails, including a different letter case such as "Notify_updates".
    if (!known) return fail(invalid);
  }
  // `format` is checked only inside the loop, so its absence is caught here. The `seen` loop below
  // likewise catches a flag that never appeared.
  if (!format) return fail(invalid);
  for (bool s : seen)
    if (!s) return fail(invalid);
  return c;
}

std::string login_word(std::string_view status) {
  if (status == "enabled" || status == "requires_approval") return std::string(status);
  if (status == "not_registered") return "disabled";
  return "unavailable";
}

View view(const Choices& c, std::string_view login_status, std::string notifications) {
  return View{login_word(login_status), std::move(notifications), c.notify_connection,
              c.notify_updates,         c.auto_check_updates,     c.auto_install_updates};
}

std::string encode(const View& v) {
  // `json::Quote` quotes the two texts, while the flags go in bare.
  std::string out = "{\"launch_at_login\":" + json::Quote(v.launch_at_login) +
                    ",\"notifications\":" + json::Quote(v.notifications) + ",\"notify_connection\":";
  out += Bool(v.notify_connection);
  out += ",\"notify_updates\":";
  out += Bool(v.notify_updates);
  out += ",\"auto_check_updates\":";
  out += Bool(v.auto_check_updates);
  out += ",\"auto_install_updates\":";
  out += Bool(v.auto_install_updates);
  out += '}';
  return out;
}

Choices read(const Preferences& prefs) {
  auto text = PrivateText(prefs.path());
  // A missing or refused file and a malformed record both give the defaults; no error reaches the
  // caller.
  if (!text) return Choices{};
  auto c = parse(*text);
  return c ? *c : Choices{};
}

Result<Choices> set(Preferences& prefs, Key key, bool value) {
  // Holding the lock from the read through the write means a second writer reads only after the
  // first has saved, so neither drops the other's field.
  auto guard = prefs.lock_.lock_or_die();
  // If the stored record is malformed this yields the defaults, so the write replaces it with the
  // defaults plus this one change.
  Choices c = read(prefs);
  switch (key) {
    case Key::kLaunchAtLogin:
      c.launch_at_login_off = !value;
      break;
    case Key::kNotifyConnection:
      c.notify_connection = value;
      break;
    case Key::kNotifyUpdates:
      c.notify_updates = value;
      break;
    case Key::kAutoCheckUpdates:
      c.auto_check_updates = value;
      break;
    case Key::kAutoInstallUpdates:
      c.auto_install_updates = value;
      break;
  }
  // On a failed save the in-memory change is dropped and only the error is returned.
  if (auto w = runtime_bridge::save_private(prefs.path(), encode(c)); !w) return fail(Error(kUnavailable));
  return c;
}

}  // namespace vel::velmora::preferences
