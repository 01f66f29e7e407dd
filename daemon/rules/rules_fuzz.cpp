// libFuzzer target over the command reader, the rule check and the word matching. The first byte picks
// what to exercise; the rest is the input. Any crash, sanitizer report or hang is a finding: the reader
// must answer within its limits for every text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/rules/internal.h"

namespace {

const vel::Rules& fuzzRules() {
  static const vel::Rules r = [] {
    vel::Rules r;
    r.head = "vel";
    r.foot = "foot";
    vel::CommandRule c;
    c.title = "c";
    vel::Pattern p;
    p.w = {{"rm", "*sh", "--force"}, {"-r", "**/x*", "\\*"}};
    p.into = std::vector<std::string>{"ba*", "--x"};
    c.match = {p};
    c.paths = {"~/.ssh", "!~/.ssh/*.pub", "a/b", "/etc"};
    r.commands.push_back(c);
    vel::FileRule f;
    f.title = "f";
    f.level = "none";
    f.paths = {"$HOME/secret", "*.pem", "${HOME}/**/k"};
    r.files.push_back(f);
    vel::Pattern w;
    w.w = {{"cp", "tee"}};
    r.writes = {w};
    vel::Pattern u;
    u.w = {{"ls"}, {"-d"}};
    r.uses = {u};
    r.copies = {"cp", "mv"};
    vel::Lock l;
    l.title = "lock";
    l.allow = {{"git", "status"}, {"ls"}};
    r.lock = l;
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 3: {
      // A rule set from the input (before the first NUL), then an exec line checked under it.
      auto nul = in.find('\0');
      if (nul == std::string_view::npos) break;
      auto rules = vel::DecodeRules(in.substr(0, nul));
      if (!rules || !vel::readable(rules->get())) break;
      auto stop = vel::Check(rules->get(), "exec", in.substr(nul + 1), "/home/u");
      if (stop && stop->Message.find("\r\n") == std::string::npos) __builtin_trap();
      break;
    }
    case 0: {
      auto stop = vel::Check(&fuzzRules(), "exec", in, "/home/u");
      if (stop && stop->Message.empty()) __builtin_trap();
      vel::SendsScript(in);
      break;
    }
    case 1: {
      auto cmds = vel::rules::parse(in);
      auto again = vel::rules::parse(in);
      // The reader is deterministic.
      if (cmds.has_value() != again.has_value()) __builtin_trap();
      if (cmds && cmds->size() != again->size()) __builtin_trap();
      break;
    }
    default: {
      auto nl = in.find('\n');
      std::string_view pattern = in.substr(0, nl), word = nl == in.npos ? "" : in.substr(nl + 1);
      vel::rules::glob(pattern, word);
      vel::rules::alternative(pattern, word);
      vel::rules::names(word, pattern, "/home/u");
      vel::rules::covers({std::string(pattern)}, word, "/home/u");
      vel::rules::tidy(word);
      break;
    }
  }
  return 0;
}
