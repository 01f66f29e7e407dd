// What a parsed document costs: every allocation of this test binary is counted (by the allocator's usable
// size), and the table below holds the peak and the retained bytes of reading documents of known size to a
// bound. The counts are exact for a given build, so the bounds are checked, not timed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lib/json/json.h"
#include "lib/json/json_testdocs.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void Count(void* p) {
  size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}

// This is the replacement of the global operator delete, so the memory it frees came from malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
#pragma GCC diagnostic pop

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace vel::json {
namespace {

struct Figures {
  size_t peak = 0;  // the most held at once while reading, over what was held before
  size_t kept = 0;  // held by the result
};

// Runs `read` and keeps its result until the figures are taken.
template <class F>
Figures Measure(F&& read) {
  Figures f;
  size_t base = g_live.load();
  g_peak.store(base);
  {
    auto held = read();
    f.kept = g_live.load() - base;
  }
  f.peak = g_peak.load() - base;
  return f;
}

std::string Strings(size_t bytes) {
  std::string out = "[";
  const char* pieces[] = {R"("caf\u00e9 \"quoted\" \\ back\tslash")", R"("plain ascii text of some length")",
                          R"("\ud83d\ude00 emoji and \u2028 separator")",
                          "\"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac\""};
  for (size_t i = 0;; ++i) {
    std::string p = pieces[i % 4];
    if (out.size() + p.size() + 2 > bytes) break;
    if (i) out += ", ";
    out += p;
  }
  out += ']';
  out.append(bytes - out.size(), ' ');
  return out;
}

std::string Records(size_t bytes) {
  std::string out = "[";
  for (size_t i = 0;; ++i) {
    std::string r = R"({"id": "c)" + std::to_string(100000000000 + i) + R"(", "n": )" + std::to_string(i) +
                    R"(, "ok": true, "tags": ["a", "b"], "none": null, "empty": {}})";
    if (out.size() + r.size() + 2 > bytes) break;
    if (i) out += ", ";
    out += r;
  }
  out += ']';
  out.append(bytes - out.size(), ' ');
  return out;
}

TEST(Memory, DocumentsCostAtMostThreeTimesTheirText) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::string text;
    bool record;  // decoded into the frame record (kept with the figures) rather than parsed to a tree
  } cases[] = {
      {"lease frame 1 MiB", testdocs::LeaseFrame(kMiB), false},
      {"lease frame 1 MiB, into its record", testdocs::LeaseFrame(kMiB), true},
      {"lease frame 64 KiB", testdocs::LeaseFrame(64 << 10), false},
      {"lease frame 4 KiB, into its record", testdocs::LeaseFrame(4 << 10), true},
      {"[0,0,...] 1 MiB", testdocs::Zeros(kMiB), false},
      {"[0,0,...] 64 KiB", testdocs::Zeros(64 << 10), false},
      {"numbers 1 MiB", testdocs::Numbers(kMiB), false},
      {"escaped strings 1 MiB", Strings(kMiB), false},
      {"small records 1 MiB", Records(kMiB), false},
  };
  for (const auto& c : cases) {
    Figures f;
    if (c.record) {
      f = Measure([&] {
        auto m = std::make_unique<testdocs::Message>();
        EXPECT_TRUE(Decode(c.text, *m)) << c.name;
        EXPECT_EQ(m->type, "lease");
        return m;
      });
    } else {
      f = Measure([&] {
        auto v = Parse(c.text);
        EXPECT_TRUE(v) << c.name;
        return v;
      });
    }
    double ratio = static_cast<double>(f.peak) / static_cast<double>(c.text.size());
    std::printf("%-36s %9zu bytes: peak %9zu (%.2fx), kept %9zu\n", c.name.c_str(), c.text.size(), f.peak,
                ratio, f.kept);
    EXPECT_LE(f.peak, 3 * c.text.size()) << c.name;
    EXPECT_LE(f.kept, f.peak) << c.name;
    if (!c.record) {
      EXPECT_GE(f.kept, c.text.size()) << c.name << ": the document holds a copy of its text";
    }
  }
}

}  // namespace
}  // namespace vel::json

namespace vel::json {
namespace {

std::string Repeat(std::string_view open, std::string_view unit, std::string_view close, size_t bytes) {
  std::string out(open);
  while (out.size() + unit.size() + 1 + close.size() <= bytes) {
    if (out.size() > open.size()) out += ',';
    out += unit;
  }
  out += close;
  out.append(bytes - out.size(), ' ');
  return out;
}

// Non-empty arrays and objects of a text without strings.
size_t Containers(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[' && text[i] != '{') continue;
    size_t j = text.find_first_not_of(" \t\r\n", i + 1);
    if (j != std::string_view::npos && text[j] != ']' && text[j] != '}') ++n;
  }
  return n;
}

// Shapes no peer sends, where the containers outweigh the text: each non-empty one costs its table entry (12
// bytes), empty ones nothing. A text of a mebibyte holds at most 262,144 non-empty containers side by side
// ("[0],"), about 4.5 times its size; nesting is bounded by the depth limit.
TEST(Memory, DenseContainersCostTheirTableEntries) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"[[],[],...]", Repeat("[", "[]", "]", 1 << 20)},
      {"[[0],[0],...]", Repeat("[", "[0]", "]", 1 << 20)},
      {"[{\"a\":0},...]", Repeat("[", "{\"a\":0}", "]", 1 << 20)},
      {"nesting 1000", std::string(999, '[') + "0" + std::string(999, ']')},
  };
  for (const auto& c : cases) {
    Figures f = Measure([&] {
      auto v = Parse(c.text);
      EXPECT_TRUE(v) << c.name;
      return v;
    });
    size_t containers = Containers(c.text);
    std::printf("%-36s %9zu bytes: peak %9zu (%.2fx), kept %9zu, %zu containers\n", c.name.c_str(),
                c.text.size(), f.peak, static_cast<double>(f.peak) / static_cast<double>(c.text.size()),
                f.kept, containers);
    constexpr size_t kSlack = 8192;  // the allocator's rounding of the text's copy and the document's header
    EXPECT_LE(f.kept, c.text.size() + 12 * containers + kSlack) << c.name;
    EXPECT_LE(f.peak, c.text.size() + 24 * containers + kSlack) << c.name;
  }
}

}  // namespace
}  // namespace vel::json
