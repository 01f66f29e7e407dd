// rulecheck [--nul] RULES.json HOME
// rulecheck --names [--nul]
//
// Test driver for the command rules. Reads a rule set (a lease target's `rules` value, decoded strictly),
// then exec lines from standard input, one per line (or NUL-terminated with --nul, so that lines may hold
// line breaks), and prints one line per input: "pass", or "stop" TAB the stop's rule TAB 1 or 0 for a lock
// stop. Exits 2 when the rule set cannot be read or is not readable.
//
// With --names it reads no rule set and prints, per input, the names of the programs the reader finds (what
// each command runs, as rules see it), in the order found and separated by TABs, or "!" when the line is
// beyond the reader's limits; one line per input, or with --nul the names separated by the byte 0x1F and
// each input's record ended by a NUL (names may hold line breaks and tabs).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/rules/internal.h"

namespace {

// The --names mode: the program names of every line.
int names(bool nul) {
  const int sep = nul ? '\0' : '\n';
  const char between = nul ? '\x1f' : '\t';
  std::string line, out;
  int c;
  bool pending = false;
  auto print = [&] {
    out.clear();
    if (auto cmds = vel::rules::parse(line)) {
      bool first = true;
      for (const auto& cmd : *cmds) {
        if (cmd.words.empty()) continue;
        if (!first) out.push_back(between);
        first = false;
        out.append(vel::rules::runs(cmd.words));
      }
    } else {
      out.push_back('!');
    }
    out.push_back(char(sep));
    std::fwrite(out.data(), 1, out.size(), stdout);
    line.clear();
    pending = false;
  };
  while ((c = std::getchar()) != EOF) {
    if (c == sep) {
      print();
    } else {
      line.push_back(char(c));
      pending = true;
    }
  }
  if (pending) print();
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool nul = false;
  if (i < argc && std::strcmp(argv[i], "--names") == 0) {
    const bool n = i + 1 < argc && std::strcmp(argv[i + 1], "--nul") == 0;
    if (argc != (n ? 3 : 2)) {
      std::fprintf(stderr, "usage: rulecheck --names [--nul]\n");
      return 2;
    }
    return names(n);
  }
  if (i < argc && std::strcmp(argv[i], "--nul") == 0) {
    nul = true;
    i++;
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: rulecheck [--nul] RULES.json HOME\n");
    return 2;
  }
  std::ifstream in(argv[i], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rulecheck: cannot read %s\n", argv[i]);
    return 2;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto rules = vel::DecodeRules(buf.str());
  if (!rules) {
    std::fprintf(stderr, "rulecheck: %s\n", rules.error().what());
    return 2;
  }
  if (!vel::readable(rules->get())) {
    std::fprintf(stderr, "rulecheck: the rule set is not readable\n");
    return 2;
  }
  const std::string home = argv[i + 1];
  const int sep = nul ? '\0' : '\n';
  std::string line;
  int c;
  bool pending = false;
  auto check = [&] {
    auto stop = vel::Check(rules->get(), "exec", line, home);
    if (stop) {
      std::printf("stop\t%s\t%d\n", stop->Rule.c_str(), stop->Lock ? 1 : 0);
    } else {
      std::fputs("pass\n", stdout);
    }
    std::fflush(stdout);
    line.clear();
    pending = false;
  };
  while ((c = std::getchar()) != EOF) {
    if (c == sep) {
      check();
    } else {
      line.push_back(char(c));
      pending = true;
    }
  }
  if (pending) check();
  return 0;
}
