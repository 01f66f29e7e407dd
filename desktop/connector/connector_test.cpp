/*
 * Unit tests of connector pieces. They check the default time limits, including on a connector
 * built from paths that do not exist. They check that every entry attribute, the number of entries
 * and their order all change the payload stamp. They check strict record reading of objects and
 * arrays with an optional trailing field, and selection equality that compares app paths by
 * components.
 */
#include "desktop/connector/connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace vel::velmora::connector {
namespace {

// The defaults are 10 s to connect, 60 s per call and 60 s per update; a connector whose files do
// not exist still reports them.
TEST(Connector, TimeLimitsDefaultToTheContract) {
  Limits l;
  EXPECT_EQ(l.connection_timeout, std::chrono::seconds(10));
  EXPECT_EQ(l.call_timeout, std::chrono::seconds(60));
  EXPECT_EQ(l.update_timeout, std::chrono::seconds(60));
  Connector c("/nonexistent/companion/connector-reference.json", "/nonexistent/versions");
  EXPECT_EQ(c.limits().connection_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.limits().call_timeout, std::chrono::seconds(60));
}

TEST(Connector, StampShowsEveryAttributeAndEntry) {
  std::vector<TreeEntry> base = {
      {"/r/a", TreeEntry::Kind::kFile, 1, 2, 3, 4, 5},
      {"/r/b", TreeEntry::Kind::kFolder, 1, 6, 0, 4, 5},
  };
  const std::string s = payload_stamp(base);
  EXPECT_EQ(s, payload_stamp(base));
  // Each change alters exactly one attribute, the entry count or the order; the case index is
  // streamed so a failure names it.
  std::vector<std::function<void(std::vector<TreeEntry>&)>> changes = {
      [](auto& e) { e[0].path = "/r/c"; },
      [](auto& e) { e[0].kind = TreeEntry::Kind::kLink; },
      [](auto& e) { e[0].device = 9; },
      [](auto& e) { e[0].inode = 9; },
      [](auto& e) { e[0].size = 9; },
      [](auto& e) { e[0].ctime_sec = 9; },
      [](auto& e) { e[0].ctime_nsec = 9; },
      [](auto& e) { e.pop_back(); },
      [](auto& e) { std::swap(e[0], e[1]); },
      // A path that spells out another entry's fields is still another stamp.
      [](auto& e) { e[0].path = "/r/a f 1 2 3 4.5\n"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    auto e = base;
    changes[i](e);
    EXPECT_NE(payload_stamp(e), s) << i;
  }
}

// Keys a, b and c with 2 required. Objects may come in any order, but an unknown or repeated key
// fails. Arrays are positional with 2 or 3 items, and a null "c" counts as present.
TEST(Connector, StrictRecordsWithOptionalTrailingFields) {
  const std::vector<std::string> keys = {"a", "b", "c"};
  struct Case {
    std::string text;
    bool ok;
    bool c_present;
  } cases[] = {
      {R"({"a":1,"b":2})", true, false},
      {R"({"b":2,"a":1,"c":null})", true, true},
      {R"({"a":1})", false, false},
      {R"({"a":1,"b":2,"d":3})", false, false},
      {R"({"a":1,"b":2,"a":1})", false, false},
      {R"([1,2])", true, false},
      {R"([1,2,3])", true, true},
      {R"([1])", false, false},
      {R"([1,2,3,4])", false, false},
      {R"("x")", false, false},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = runtime_bridge::ExactRecord(*v, keys, 2);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(!(*r)[2].absent(), c.c_present) << c.text;
    }
  }
}

// The two paths differ only by a doubled and a trailing slash, so the selections are equal with
// the same binding, yet their binding identities differ.
TEST(Connector, SelectionEqualityComparesPathsByComponents) {
  Selection a{"/A//connector.app/", "m", {{"i", "login", true}}, std::nullopt, std::nullopt, std::nullopt};
  Selection b = a;
  b.app = "/A/connector.app";
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.same_binding(b));
  EXPECT_NE(*a.binding_identity(), *b.binding_identity());
  // The settled flag of a pending entry is part of equality.
  b.pending[0].settled = false;
  EXPECT_FALSE(a == b);
  b = a;
  b.app = "/A/connector.ap";
  EXPECT_FALSE(a == b);
  b = a;
  // An invalid UTF-8 byte in the path makes the binding identity fail with
  // "connector_binding_changed".
  b.app = "/A/\xff";
  EXPECT_EQ(b.binding_identity().error().message(), "connector_binding_changed");
}

}  // namespace
}  // namespace vel::velmora::connector
