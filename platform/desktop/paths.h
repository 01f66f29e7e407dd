// Where an application keeps its files, from its identifier and the home folder: data in
// "Library/Application Support/<identifier>", logs in "Library/Logs/<identifier>" under the home folder.
// The home folder is canonicalised once, when the resolver is made, so every later path is stable.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"

namespace vel::desktop {

inline const ErrorKind kPathUnavailable{"path unavailable"};

class PathResolver {
 public:
  // `home` is the HOME value (nullopt or empty: no home folder).
  PathResolver(std::string identifier, std::optional<std::string> home);
  // From this process's environment.
  static PathResolver FromEnvironment(std::string identifier);

  Result<std::string> home_dir() const;
  Result<std::string> app_data_dir() const;  // <home>/Library/Application Support/<identifier>
  Result<std::string> app_log_dir() const;   // <home>/Library/Logs/<identifier>
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
  std::optional<std::string> home_;
};

// Creates `dir` and its missing parents with mode 0700 (the existing ones are left as they are).
Result<void> MakePrivateDirs(const std::string& dir);

}  // namespace vel::desktop
