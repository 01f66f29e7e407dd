// Where an application keeps its files, after the XDG base directories: data in
// "$XDG_DATA_HOME/<identifier>", logs in "$XDG_STATE_HOME/<identifier>/logs", caches in
// "$XDG_CACHE_HOME/<identifier>"; the entries it gives the desktop and the service manager below
// "$XDG_CONFIG_HOME" (autostart, systemd/user). Each variable is used only when it holds an absolute path; an
// unset, empty or relative one gives the standard default under the home folder (".local/share",
// ".local/state", ".cache", ".config"). The home folder and the base folders are canonicalised once, when the
// resolver is made, so every later path is stable.
//
//   auto paths = PathResolver::FromEnvironment("co.example.app");
//   auto logs = paths.app_log_dir();          // ~/.local/state/co.example.app/logs
//   auto shared = paths.data_dir("Example");  // ~/.local/share/Example
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::desktop {

inline const ErrorKind kPathUnavailable{"path unavailable"};

// The raw values of the XDG base-directory variables (nullopt: unset).
struct XdgVariables {
  std::optional<std::string> data_home, state_home, cache_home, config_home = std::nullopt;
  static XdgVariables FromEnvironment();
};

class PathResolver {
 public:
  // `home` is the HOME value (nullopt or empty: no home folder).
  PathResolver(std::string identifier, std::optional<std::string> home, XdgVariables xdg = {});
  // From this process's environment (HOME and the XDG variables).
  static PathResolver FromEnvironment(std::string identifier);

  Result<std::string> home_dir() const;
  Result<std::string> data_home() const;                      // $XDG_DATA_HOME, else <home>/.local/share
  Result<std::string> state_home() const;                     // $XDG_STATE_HOME, else <home>/.local/state
  Result<std::string> cache_home() const;                     // $XDG_CACHE_HOME, else <home>/.cache
  Result<std::string> config_home() const;                    // $XDG_CONFIG_HOME, else <home>/.config
  Result<std::string> autostart_dir() const;                  // <config home>/autostart
  Result<std::string> user_unit_dir() const;                  // <config home>/systemd/user
  Result<std::string> data_dir(std::string_view name) const;  // <data home>/<name>
  Result<std::string> app_data_dir() const;                   // <data home>/<identifier>
  Result<std::string> app_log_dir() const;                    // <state home>/<identifier>/logs
  Result<std::string> app_cache_dir() const;                  // <cache home>/<identifier>
  const std::string& identifier() const { return identifier_; }

  // The three variables set to this resolver's base folders ("XDG_DATA_HOME=…"), for a child's environment
  // so that it finds the same places; empty without a home folder.
  std::vector<std::string> environment() const;

 private:
  std::string identifier_;
  std::optional<std::string> home_;
  std::optional<std::string> data_, state_, cache_, config_;
};

// A folder of the application's own that is a link, not a folder, or another account's.
inline const ErrorKind kNotOwnFolder{"not a folder of this user"};

// Opens the folder `below` ("name" or "name/name…") inside `base`, each name opened from the one above it
// without following a link, and made (0700) when missing and `create` is set. Every one of them must be a
// folder of this user: one that others may open is made private (0700) through its descriptor, while a link,
// anything else in its place, or a folder of another account is refused (kNotOwnFolder, its message naming
// the path and why). `base` is the place the person chose (a base folder of the resolver, shared or not): it
// is made when missing and followed. A missing name without `create` is the open's ENOENT.
//
//   auto dir = OpenPrivateDir(*paths.data_home(), paths.identifier() + "/companion", true);
Result<Fd> OpenPrivateDir(const std::string& base, std::string_view below, bool create);
// The same, for a folder that is only to exist afterwards.
Result<void> MakePrivateDirs(const std::string& base, std::string_view below);

}  // namespace vel::desktop
