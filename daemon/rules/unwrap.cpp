// Unwrapping: the inner commands of wrapper commands (sudo, env, timeout, find -exec …) and the texts handed
// to shells (sh -c, eval, trap), which are read through the reader in turn; and the small primitives it and
// the check share (what a command runs, assignments, a shell's command option and script operand).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rules/bytes.h"
#include "daemon/rules/reader.h"

namespace vel::rules {
namespace {

constexpr std::string_view kShellNames[] = {"sh",   "bash", "rbash", "zsh", "dash",   "ksh", "ash",
                                            "fish", "csh",  "tcsh",  "su",  "source", "."};

constexpr std::string_view kKeywords[] = {"if", "then", "elif", "else", "do",   "while", "until",
                                          "!",  "{",    "}",    "fi",   "done", "esac",  "coproc"};

}  // namespace

bool isKeyword(std::string_view w) {
  if (w.empty() || w.size() > 6) return false;
  return std::find(std::begin(kKeywords), std::end(kKeywords), w) != std::end(kKeywords);
}

std::string_view runsView(const std::vector<std::string>& words) {
  std::string_view name = programName(words);
  if (name != "runuser") return name;
  for (const auto& w : words) {
    if (w.size() >= 6 && starts(w, "--user")) return name;
    if (starts(w, "-")) {
      std::size_t k = 1;
      while (k < w.size() && isLetter(w[k])) {
        if (w[k] == 'u') return name;
        k++;
      }
    }
  }
  return "su";
}

Dialect shellDialect(std::string_view name, Dialect current) {
  if (name == "dash") return Dialect::Dash;
  if (name == "sh" || name == "ash" || name == "su") return Dialect::Either;
  if (name == "source" || name == ".") return current;
  return Dialect::Bash;
}

bool isShellName(std::string_view name) {
  if (name.empty() || name.size() > 6) return false;
  return std::find(std::begin(kShellNames), std::end(kShellNames), name) != std::end(kShellNames);
}

// ---------------------------------------------------------------------------------------------------------
// Wrapper table.

namespace {

struct wrapper {
  std::string_view name;
  std::string_view values;              // short options that take a value
  std::vector<std::string_view> longs;  // long options (without "--") that take a value
  int skip;                             // operands between the options and the inner command
};

const std::vector<wrapper>& wrappers() {
  static const std::vector<wrapper> table = {
      {"doas", "uC", {}, 0},
      {"nohup", "", {}, 0},
      {"setsid", "", {}, 0},
      {"exec", "a", {}, 0},
      {"command", "", {}, 0},
      {"builtin", "", {}, 0},
      {"busybox", "", {}, 0},
      {"caffeinate", "tw", {}, 0},
      {"sudo",
       "ughpCDRTUrt",
       {"user", "group", "host", "prompt", "chdir", "role", "type", "close-from", "other-user", "chroot"},
       0},
      {"pkexec", "", {"user"}, 0},
      {"run0",
       "ugD",
       {"user", "group", "chdir", "setenv", "unit", "property", "machine", "slice", "description", "nice"},
       0},
      {"runuser", "ug", {"user", "group", "supp-group"}, 0},
      {"env", "uCS", {"unset", "chdir", "split-string"}, 0},
      {"nice", "n", {"adjustment"}, 0},
      {"ionice", "cnp", {"class", "classdata", "pid"}, 0},
      {"time", "fo", {"format", "output"}, 0},
      {"timeout", "sk", {"signal", "kill-after"}, 1},
      {"stdbuf", "ioe", {"input", "output", "error"}, 0},
      {"xargs",
       "adEIJLnPRSs",
       {"arg-file", "delimiter", "max-args", "max-procs", "max-lines", "max-chars"},
       0},
      {"watch", "n", {"interval"}, 0},
      {"chroot", "", {"userspec", "groups"}, 1},
      {"flock", "wE", {"wait", "timeout", "conflict-exit-code"}, 1},
      {"systemd-run",
       "pEuMH",
       {"unit", "property", "setenv", "machine", "host", "uid", "gid", "working-directory", "slice",
        "description"},
       0},
  };
  return table;
}

const wrapper* findWrapper(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& w : wrappers())
    if (w.name[0] == name[0] && w.name == name) return &w;
  return nullptr;
}

struct Walk {
  std::size_t start = 0;  // where the inner command begins
  bool lookup = false;    // "command -v": nothing runs
  bool abbreviated = false;
  std::vector<std::string> texts;
};

// The option walk of a wrapper. `abbrevValue` decides how an abbreviated long option ("--sig") is taken:
// as the value-taking option it abbreviates, or as a flag.
Walk walkOptions(const wrapper& w, const std::vector<std::string>& words, bool abbrevValue) {
  Walk r;
  bool isEnv = w.name == "env";
  std::size_t i = 1;
  for (; i < words.size(); i++) {
    const std::string& word = words[i];
    if (word == "--") {
      i++;
      break;
    }
    if (word.empty() || word[0] != '-') break;
    if (isEnv) {
      if (word == "--split-string" && i + 1 < words.size())
        r.texts.push_back(words[i + 1]);
      else if (starts(word, "--split-string=") && word.size() > 15)
        r.texts.push_back(word.substr(15));
    }
    if (starts(word, "--")) {
      std::string_view name = std::string_view(word).substr(2);
      bool hasValue = name.find('=') != std::string_view::npos;
      name = name.substr(0, name.find('='));
      bool exact = false, prefix = false;
      for (auto l : w.longs) {
        if (l == name)
          exact = true;
        else if (!name.empty() && starts(l, name))
          prefix = true;
      }
      if (exact && !hasValue) {
        i++;
      } else if (!exact && prefix && !hasValue) {
        r.abbreviated = true;
        if (isEnv && starts("split-string", name) && i + 1 < words.size()) r.texts.push_back(words[i + 1]);
        if (abbrevValue) i++;
      } else if (!exact && prefix && hasValue && isEnv && starts("split-string", name)) {
        r.texts.push_back(word.substr(word.find('=') + 1));
      }
      continue;
    }
    if (word == "-") continue;
    if (w.name == "command" && word.find_first_of("vV", 1) != std::string::npos) {
      r.lookup = true;
      return r;
    }
    for (std::size_t k = 1; k < word.size(); k++) {
      if (w.values.find(word[k]) == std::string_view::npos) continue;
      std::string value;
      bool has = true;
      if (k + 1 < word.size()) {
        value = word.substr(k + 1);
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        has = false;
      }
      if (isEnv && word[k] == 'S' && has) r.texts.push_back(value);
      break;
    }
  }
  r.start = i;
  return r;
}

}  // namespace

// Makes a part of the words from `from` on (after leading assignments) and unwraps it in turn.
std::vector<std::size_t> Reader::nest(std::size_t c, const std::vector<std::string>& words, std::size_t from,
                                      int depth, Dialect d) {
  while (from < words.size() && assigns(words[from])) from++;
  if (from >= words.size()) return {};
  if (depth >= kMaxDepth) throw TooMuch{};
  command& p = list.emplace_back();
  p.words.assign(words.begin() + long(from), words.end());
  p.part = true;
  p.of = list[c].part ? list[c].of : long(c);
  p.depth = depth + 1;
  keep(p);
  std::size_t idx = list.size() - 1;
  std::vector<std::size_t> result{idx};
  auto more = inside(idx, depth + 1, d);
  result.insert(result.end(), more.begin(), more.end());
  return result;
}

std::vector<std::size_t> Reader::inside(std::size_t c, int depth, Dialect d) {
  // A reference stays valid: the list only grows at its end (a deque's elements never move) and this
  // command's words are not changed while its inner commands are read.
  const std::vector<std::string>& words = list[c].words;
  const std::string_view prog = runsView(words);
  std::vector<std::size_t> result;
  // Word positions that belong to an inner command or a script text; the flags are sized on first use.
  auto mark = [&](std::size_t k) {
    auto& skip = list[c].skip;
    if (skip.size() < words.size()) skip.resize(words.size(), false);
    skip[k] = true;
  };
  auto markFrom = [&](std::size_t from) {
    for (std::size_t k = from; k < words.size(); k++) mark(k);
  };

  if (const wrapper* w = findWrapper(prog)) {
    Walk first = walkOptions(*w, words, true);
    if (first.lookup) return {};
    std::vector<Walk> walks{first};
    if (first.abbreviated) {
      // An abbreviated long option may or may not take a value; both readings are checked.
      Walk second = walkOptions(*w, words, false);
      if (second.start != first.start) walks.push_back(second);
    }
    // env -S splits its text into the words of a program it runs: no shell reads it, so "time" there is
    // a program, as dash reads it.
    for (auto& t : first.texts) readText(t, depth, Dialect::Dash);
    for (const auto& walk : walks) {
      std::size_t start = std::min(walk.start + std::size_t(w->skip), words.size());
      markFrom(start);
      // The texts that watch and "-c" (flock) hand over run under sh, whichever shell that is.
      if (w->name == "watch") {
        if (start < words.size()) {
          std::string joined;
          for (std::size_t k = start; k < words.size(); k++) joined += (k > start ? " " : "") + words[k];
          readText(joined, depth, Dialect::Either);
        }
      } else if (words.size() - start >= 2 && words[start] == "-c") {
        readText(words[start + 1], depth, Dialect::Either);
      } else {
        auto parts = nest(c, words, start, depth, d);
        result.insert(result.end(), parts.begin(), parts.end());
      }
    }
    return result;
  }
  if (prog == "find") {
    for (std::size_t k = 1; k < words.size(); k++) {
      const auto& a = words[k];
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      std::size_t e = k + 1;
      while (e < words.size() && words[e] != ";" && words[e] != "+") e++;
      std::vector<std::string> range(words.begin() + long(k + 1), words.begin() + long(e));
      auto parts = nest(c, range, 0, depth, d);
      result.insert(result.end(), parts.begin(), parts.end());
    }
    return result;
  }
  if (isShellName(prog)) {
    auto at = commandAt(words, 1);
    if (!at) return {};
    const Dialect shell = shellDialect(prog, d);
    auto eq = words[*at].find('=');
    if (eq != std::string::npos) {
      mark(*at);
      readText(words[*at].substr(eq + 1), depth, shell);
    } else {
      std::size_t k = operand(words, *at + 1);
      if (k < words.size()) {
        mark(k);
        readText(words[k], depth, shell);
      }
    }
    return {};
  }
  if (prog == "trap") {
    // The shell runs a trap's action text later, on a signal or at exit: it is read like eval's text.
    std::size_t k = 1;
    while (k < words.size() && starts(words[k], "-") && words[k] != "-" && words[k] != "--") k++;
    if (k < words.size() && words[k] == "--") k++;
    if (k + 1 < words.size()) {
      mark(k);
      readText(words[k], depth, d);
    }
    return {};
  }
  if (prog == "eval" && words.size() > 1) {
    markFrom(1);
    std::string joined;
    for (std::size_t k = 1; k < words.size(); k++) joined += (k > 1 ? " " : "") + words[k];
    readText(joined, depth, d);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Primitives.

std::string runs(const std::vector<std::string>& words) {
  return std::string(runsView(words));
}

bool assigns(std::string_view w) {
  if (w.empty() || !(isLetter(w[0]) || w[0] == '_')) return false;
  std::size_t i = 1;
  while (i < w.size() && (isLetter(w[i]) || isDigit(w[i]) || w[i] == '_')) i++;
  if (i < w.size() && w[i] == '[') {
    auto e = w.find(']', i);
    if (e == std::string_view::npos) return false;
    i = e + 1;
  }
  if (i < w.size() && w[i] == '+') i++;
  return i < w.size() && w[i] == '=';
}

std::optional<std::size_t> commandAt(const std::vector<std::string>& words, std::size_t from) {
  for (std::size_t i = from; i < words.size(); i++) {
    std::string_view w = words[i];
    std::string_view name = w.substr(0, w.find('='));
    if (name == "--command" || name == "--session-command") return i;
    if (w.size() >= 2 && w[0] == '-' && w.find('c', 1) != std::string_view::npos &&
        std::all_of(w.begin() + 1, w.end(), [](char c) { return isLetter(c); }))
      return i;
  }
  return std::nullopt;
}

std::size_t operand(const std::vector<std::string>& words, std::size_t start) {
  std::size_t i = start;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      bool letters = std::all_of(w.begin() + 1, w.end(), [](char c) { return isLetter(c); });
      i += (letters && (w.back() == 'o' || w.back() == 'O')) ? 2 : 1;
      continue;
    }
    break;
  }
  if (i < words.size() && (words[i] == "-" || words[i] == "--")) i++;
  return std::min(i, words.size());
}

}  // namespace vel::rules
