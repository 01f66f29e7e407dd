// The person's choices about notifications, automatic updates and launching at login: the record
// `preferences.json` in the application's `companion` folder, its defaults, its one reader and its one
// writer.
//
// Nothing is cached: every reader goes to the file, and `read` never fails (a missing, unreadable, foreign or
// malformed file reads as the defaults). `set` changes one choice under the lock "preferences" and writes the
// whole record atomically, so two changes never lose each other's field and a reader sees the old or the new
// record, never a mixture.
//
//   Preferences prefs(companion + "/preferences.json");
//   Choices c = read(prefs);                                  // defaults until the first set
//   auto w = set(prefs, Key::kLaunchAtLogin, false);           // stores launch_at_login_off true
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::preferences {

inline constexpr uint64_t kFileLimit = 4096;  // bytes; a larger file reads as the defaults
inline constexpr const char* kFileName = "preferences.json";
inline constexpr const char* kUnavailable = "preferences_unavailable";

struct Choices {
  uint8_t format = 1;
  bool notify_connection = true;
  bool notify_updates = true;
  bool auto_check_updates = true;
  bool auto_install_updates = false;
  bool launch_at_login_off = false;

  bool operator==(const Choices&) const = default;
};

// One changeable choice; `format` has none.
enum class Key {
  kLaunchAtLogin,
  kNotifyConnection,
  kNotifyUpdates,
  kAutoCheckUpdates,
  kAutoInstallUpdates,
};

// The key's name as the interface writes it ("launch_at_login" ...), and back (exact names only).
std::string_view name(Key key);
std::optional<Key> parse_key(std::string_view name);
// The five accepted names, as the invalid-argument error names them.
inline constexpr const char* kKeyNames =
    "launch_at_login, notify_connection, notify_updates, auto_check_updates, auto_install_updates";

// What the interface receives: the real login-item and notification states and four of the choices.
struct View {
  std::string launch_at_login;  // "enabled", "requires_approval", "disabled", "unavailable"
  std::string notifications;    // "authorized", "denied", "not_determined"
  bool notify_connection = true;
  bool notify_updates = true;
  bool auto_check_updates = true;
  bool auto_install_updates = false;

  bool operator==(const View&) const = default;
};

// The record's one compact line: the six keys in declared order.
std::string encode(const Choices& choices);
// The strict reading of the file's text: one object with exactly the six keys, each once, `format` the
// integer 1, booleans for the rest, only white space after it.
Result<Choices> parse(std::string_view text);

// The `View`'s word for a login-item status: "enabled" and "requires_approval" as they are, "not_registered"
// as "disabled", anything else as "unavailable".
std::string login_word(std::string_view login_status);
View view(const Choices& choices, std::string_view login_status, std::string notifications);
// {launch_at_login, notifications, notify_connection, notify_updates, auto_check_updates,
// auto_install_updates}, compact.
std::string encode(const View& view);

class Preferences {
 public:
  explicit Preferences(std::string path) : path_(std::move(path)) {}
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  const std::string& path() const { return path_; }

 private:
  friend Result<Choices> set(Preferences& prefs, Key key, bool value);
  const std::string path_;
  desktop::NamedMutex lock_{"preferences"};
};

// The stored choices, or the defaults. Takes no lock and never writes.
Choices read(const Preferences& prefs);
// Changes one choice (for `kLaunchAtLogin` the stored `launch_at_login_off` is the negation of `value`) on
// top of what `read` gives and writes the whole record; the written record, or "preferences_unavailable"
// with the file as it was.
Result<Choices> set(Preferences& prefs, Key key, bool value);

}  // namespace vel::velmora::preferences
