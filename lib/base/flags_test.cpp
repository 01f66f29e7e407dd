/*
 * Tests FlagSet through a helper that defines the same three flags on a fresh set and captures
 * every value after parsing. A table covers value forms, where parsing stops, and each error text;
 * a second test checks the exact usage layout.
 */
#include "lib/base/flags.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

// Parsed: the values a parse left behind, so one comparison covers the whole result.
struct Parsed {
  std::string python, state;
  bool verbose = false;
  std::vector<std::string> rest;
  std::string err;  // empty when parsing passed; "help" for a help request
};

// A new FlagSet on each call, so no value from an earlier case carries over.
Parsed parse(std::vector<std::string> args) {
  FlagSet fs("daemon");
  auto* python = fs.String("core-python", "", "Core's Python interpreter");
  auto* state = fs.String("core-state", "dflt", "Core's state directory, if not its default");
  auto* verbose = fs.Bool("v", false, "more");
  Parsed p;
  auto r = fs.parse(args);
  if (!r) p.err = is(r.error(), kFlagHelp) ? "help" : r.error().message();
  p.python = *python;
  p.state = *state;
  p.verbose = *verbose;
  p.rest = fs.args();
  return p;
}

TEST(FlagSet, ParsesInTheCommandLineStyle) {
  struct Case {
    std::vector<std::string> args;
    std::string python, state;
    bool verbose;
    std::vector<std::string> rest;
    std::string err;
  };
  // "-core-state -x" takes "-x" as its value, the bare word "a" stops parsing so the flags after
  // it stay in rest, and "-" alone counts as a word.
  const Case cases[] = {
      {{}, "", "dflt", false, {}, ""},
      {{"-core-python", "/usr/bin/python3"}, "/usr/bin/python3", "dflt", false, {}, ""},
      {{"--core-python=/p", "-core-state", "-x"}, "/p", "-x", false, {}, ""},
      {{"-core-state=", "-v", "a", "-core-python", "p"}, "", "", true, {"a", "-core-python", "p"}, ""},
      {{"-v=false", "--", "-core-python"}, "", "dflt", false, {"-core-python"}, ""},
      {{"-", "x"}, "", "dflt", false, {"-", "x"}, ""},
      {{"-core-python"}, "", "dflt", false, {}, "flag needs an argument: -core-python"},
      {{"-nope"}, "", "dflt", false, {}, "flag provided but not defined: -nope"},
      {{"---x"}, "", "dflt", false, {}, "bad flag syntax: ---x"},
      {{"-=x"}, "", "dflt", false, {}, "bad flag syntax: -=x"},
      {{"-v=maybe"}, "", "dflt", false, {}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-h"}, "", "dflt", false, {}, "help"},
      {{"--help"}, "", "dflt", false, {}, "help"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.err, c.err) << shown;
    // After an error, parsing stopped partway, so the values are not compared.
    if (!c.err.empty()) continue;
    EXPECT_EQ(p.python, c.python) << shown;
    EXPECT_EQ(p.state, c.state) << shown;
    EXPECT_EQ(p.verbose, c.verbose) << shown;
    EXPECT_EQ(p.rest, c.rest) << shown;
  }
}

// Checks that the flags are sorted, that only the one-letter bool keeps its usage on its own line,
// and that no default is shown for the empty string or the false bool.
TEST(FlagSet, ListsFlagsSortedWithDefaults) {
  FlagSet fs("proxy");
  fs.String("state", "/home/u/.local/state/velmora-vel", "the daemon's state directory");
  fs.String("b", "", "short");
  fs.Bool("q", true, "quiet");
  fs.Bool("v", false, "verbose");
  EXPECT_EQ(fs.usage(),
            "Usage of proxy:\n"
            "  -b string\n"
            "    \tshort\n"
            "  -q\tquiet (default true)\n"
            "  -state string\n"
            "    \tthe daemon's state directory (default \"/home/u/.local/state/velmora-vel\")\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace vel
