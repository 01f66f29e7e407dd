/*
 * Parses command-line words into flags defined earlier with String and Bool, and renders the flag
 * list for usage text. Each definition lives in a std::map node keyed by name, so the pointer
 * String or Bool returns stays at one address through later definitions and parses. parse writes
 * each value through that node and collects the words after the flags in rest_. defaults and usage
 * only read the map, so they report the defaults whatever parse has set.
 */
#include "lib/base/flags.h"

#include "lib/base/text.h"

namespace vel {

namespace {

// Each value accepts only these six spellings. Any other text returns false and leaves `out` as it
// was.
bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // Defining a name again resets its node to a fresh Flag, so the new definition replaces the old
  // one at the same address.
  Flag& f = flags_[name];
  f = Flag{};
  f.str = def;
  f.def = std::move(def);
  f.usage = std::move(usage);
  return &f.str;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f = Flag{};
  f.is_bool = true;
  f.b = def;
  // Kept as text so defaults() can print string and bool defaults the same way.
  f.def = def ? "true" : "false";
  f.usage = std::move(usage);
  return &f.b;
}

Result<void> FlagSet::parse(const std::vector<std::string>& args) {
  // On a failed parse rest_ stays empty, because the early returns skip the assignment at the end.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A word such as "" or "-", or one without a leading '-', ends the flags and starts rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // "---x" leaves the name "-x" and "-=x" leaves "=x", so both are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    // The split is on the first '=', and the value may be empty: "-core-state=" sets the flag to
    // "".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return fail(Error::Of(kFlagHelp));
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A bool flag never takes the next word, so in "-v false" the word "false" starts rest_.
      if (!has_value) {
        f.b = true;
      } else if (!parseBool(value, f.b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      // The next word is taken even when it starts with '-': "-core-state -x" sets the flag to
      // "-x".
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    f.str = value;
  }
  // `i` is the first non-flag word, or the word after "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // Only "  -" plus a one-letter name with no type fits in 4 characters. "  -q" keeps its usage
    // on the same line, while "  -b string" moves it to the next line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f.usage;
    // A default is shown only for a true bool or a non-empty string, and a string default is
    // quoted.
    if (f.is_bool ? f.def == "true" : !f.def.empty()) {
      line += " (default " + (f.is_bool ? f.def : Quote(f.def)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + defaults();
}

}  // namespace vel
