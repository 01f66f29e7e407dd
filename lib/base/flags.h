// FlagSet: command-line flags in the style of the daemon's command line: "-name value", "-name=value",
// "--name" the same as "-name"; parsing stops at the first word that is not a flag, or after "--".
// "-h" and "-help" (when not defined) ask for help. Texts of errors and of the flag list follow the same
// style: "flag provided but not defined: -x", "flag needs an argument: -x", and a list of "  -name type\n
// \tusage (default \"v\")" lines sorted by name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vel {

// The error `FlagSet::parse` returns for "-h" or "-help": the caller prints the usage and exits 0.
inline const ErrorKind kFlagHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag; the returned pointer stays valid for the FlagSet's life and holds the parsed value.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Parses `args` (without the program and subcommand words). A bad flag gives its message; help gives
  // kFlagHelp.
  Result<void> parse(const std::vector<std::string>& args);
  // The words left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of <name>:\n" followed by the flag list.
  std::string usage() const;
  // The flag list, one entry per flag sorted by name.
  std::string defaults() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string str;
    bool b = false;
    std::string def;  // the default as text
    std::string usage;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vel
