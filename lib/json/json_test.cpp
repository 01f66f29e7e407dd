/*
 * Tests the JSON library end to end: Parse keeps each value's raw text and offsets, reports errors
 * in fixed wording, and enforces limits on size, depth and value count. Name lookup falls back to
 * case folding when no name matches exactly. Decode and Encode read and write records through a
 * free JsonFields(f, record) function that names each field in order; Service's shows one function
 * serving both directions. Writer and Compact build or reshape text. The Interop tests compare
 * results with nlohmann::json on seeded random documents, so any failure repeats from the same
 * seed.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "lib/json/json_testdocs.h"

namespace vel::json {
namespace {

// ---- parsing ----

TEST(Parse, KeepsRawTextOffsetsAndLiterals) {
  // The text has outer spaces, a number with a trailing zero, a signed exponent, an escape and a
  // capitalised name; raw must keep each as written while str decodes.
  std::string text = R"( {"a": [1, 2.50, -0e+3], "B" : {"x" : "y\u0041"}, "n": null, "t": true } )";
  auto v = Parse(text);
  // Parse returns a result that tests true on success and exposes error() otherwise, so the
  // message is printed only when the parse fails.
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->is_object());
  // The root's raw excludes the surrounding white space: the text starts and ends with one space,
  // so substr(1, size - 2) is exactly the object.
  EXPECT_EQ(v->raw(), text.substr(1, text.size() - 2));
  ASSERT_EQ(v->members().size(), 4u);
  EXPECT_EQ(v->members()[0].name, "a");
  EXPECT_EQ(v->members()[1].name, "B");
  EXPECT_EQ(v->members()[3].name, "t");
  const Value& a = (*v)["a"];
  EXPECT_EQ(a.raw(), "[1, 2.50, -0e+3]");
  EXPECT_EQ(text.substr(a.begin_offset(), a.end_offset() - a.begin_offset()), a.raw());
  // str on a number returns its literal, "2.50" rather than 2.5, so nothing is rounded before a
  // numeric accessor is chosen.
  EXPECT_EQ(a[1].str(), "2.50");
  EXPECT_EQ(a[2].str(), "-0e+3");
  // "-0e+3" reads as negative zero, which compares equal to 0.0.
  EXPECT_EQ(a[2].float64().value(), 0.0);
  EXPECT_EQ((*v)["b"]["X"].str(), "yA");
  EXPECT_EQ((*v)["b"]["x"].raw(), "\"y\\u0041\"");
  EXPECT_TRUE((*v)["n"].is_null());
  // A JSON null is present. absent() holds only for a missing name or index, as "missing" and a[7]
  // show.
  EXPECT_FALSE((*v)["n"].absent());
  EXPECT_EQ((*v)["n"].raw(), "null");
  EXPECT_TRUE((*v)["missing"].absent());
  EXPECT_TRUE((*v)["missing"].raw().empty());
  EXPECT_TRUE((*v)["t"].boolean());
  // a has three elements, so index 7 yields an absent value rather than an error.
  EXPECT_TRUE(a[7].absent());
  // Values outlive the text they were parsed from.
  Value copy = (*v)["B"];
  // Reassigning v drops the result that produced copy; copy.raw() still reads, so a held Value
  // keeps its document alive.
  v = Parse("1");
  EXPECT_EQ(copy.raw(), R"({"x" : "y\u0041"})");
}

// Each case must fail with exactly this message and carry kSyntax. Input cut short anywhere, even
// mid-literal ("tru") or mid-exponent ("1e+"), reports end of input. "01" stops the number at 0,
// so the 1 counts as text after the top-level value.
TEST(Parse, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1}}", "invalid character '}' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[1]//", "invalid character '/' after top-level value"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
    EXPECT_TRUE(is(v.error(), kSyntax)) << c.text;
  }
}

TEST(Parse, StringsDecodeLikeGo) {
  struct Case {
    std::string literal, decoded;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high surrogate, then a normal escape
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd😀"},
      {"\"é😀\x7f\"", "é😀\x7f"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.literal);
    ASSERT_TRUE(v) << c.literal << ": " << v.error().message();
    EXPECT_EQ(v->str(), c.decoded) << c.literal;
    EXPECT_EQ(v->raw(), c.literal);
  }
}

// JSON text is UTF-8: a string holding bytes that are not is refused with one error, by Parse and by every
// decoder built on it, wherever the string stands; the edges of valid UTF-8 are taken.
struct StateRecord {
  std::string state;
  // more is a map, so the bad bytes can also be placed in a member name, as in texts[2].
  std::map<std::string, std::string> more;
};
// Decode fills StateRecord through this function, one call of f for each JSON name.
void JsonFields(auto& f, StateRecord& r) {
  f("state", r.state);
  f("more", r.more);
}

// Each bad sequence is placed in four positions: a bare string, inside an object value, as a
// nested map key, and inside an array of objects. Every position must give the same message.
TEST(Parse, StringsThatAreNotUTF8AreRefused) {
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"bytes FF FE", "\xff\xfe"},
      {"a lone continuation byte", "a\x80"},
      {"a cut-short two-byte sequence", "\xc3z"},
      {"a cut-short three-byte sequence", "\xe2\x82"},
      {"a cut-short four-byte sequence", "\xf0\x9f\x98"},
      {"overlong '/' in two bytes", "\xc0\xaf"},
      {"overlong '/' in three bytes", "\xe0\x80\xaf"},
      {"overlong '/' in four bytes", "\xf0\x80\x80\xaf"},
      {"overlong U+07FF in three bytes", "\xe0\x9f\xbf"},
      {"an encoded high surrogate", "\xed\xa0\x80"},
      {"an encoded low surrogate", "\xed\xbf\xbf"},
      {"an encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80"},
      {"U+110000", "\xf4\x90\x80\x80"},
      {"a lead byte beyond F4", "\xf5\x80\x80\x80"},
      {"a five-byte form", "\xf8\x88\x80\x80\x80"},
  };
  for (const auto& [name, bytes] : bad) {
    // texts[1] puts the bytes in a field value and texts[2] in a map key; both are also fed to
    // Decode below.
    const std::vector<std::string> texts = {
        "\"" + bytes + "\"",
        "{\"state\":\"ok " + bytes + " ok\"}",
        "{\"state\":\"ok\",\"more\":{\"" + bytes + "\":\"x\"}}",
        "[1,{\"more\":{\"k\":\"" + bytes + "\"}}]",
    };
    for (const auto& text : texts) {
      auto v = Parse(text);
      ASSERT_FALSE(v) << name << ": " << text;
      EXPECT_EQ(v.error().message(), "invalid UTF-8 in string literal") << name;
      EXPECT_TRUE(is(v.error(), kSyntax)) << name;
    }
    StateRecord r;
    // Lenient and strict decoding both refuse. Only the field-value case has its message checked.
    for (bool strict : {false, true}) {
      auto d = Decode(texts[1], r, {.strict = strict});
      ASSERT_FALSE(d) << name;
      EXPECT_EQ(d.error().message(), "invalid UTF-8 in string literal") << name;
      d = Decode(texts[2], r, {.strict = strict});
      ASSERT_FALSE(d) << name;
    }
  }
  // These sequences lie on the accepted side of the refused forms above; str must return them byte
  // for byte.
  const std::vector<std::string> good = {"\xc2\x80",         "\xdf\xbf",         "\xe0\xa0\x80",
                                         "\xed\x9f\xbf",     "\xee\x80\x80",     "\xef\xbf\xbf",
                                         "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "é€😀\x7f"};
  for (const auto& bytes : good) {
    auto v = Parse("\"" + bytes + "\"");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->str(), bytes);
  }
}

// max_depth counts nested containers: three brackets pass at limit 3, and a fourth fails with
// kLimit.
TEST(Parse, Limits) {
  ParseOptions o;
  o.max_depth = 3;
  EXPECT_TRUE(Parse("[[[1]]]", o));
  auto deep = Parse("[[[[1]]]]", o);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(is(deep.error(), kLimit));
  // 900 levels fit the default depth. 100,000 opening brackets fail with kLimit rather than
  // kSyntax, so the depth check fires before the missing closers are reached; 100,000 bytes is
  // also under the size limit.
  EXPECT_TRUE(Parse(std::string(900, '[') + std::string(900, ']')));
  auto default_deep = Parse(std::string(100000, '['));
  ASSERT_FALSE(default_deep);
  EXPECT_TRUE(is(default_deep.error(), kLimit));
  o = {};
  // max_size compares byte length: 5 bytes pass, 6 fail.
  o.max_size = 5;
  EXPECT_TRUE(Parse("12345", o));
  auto big = Parse("123456", o);
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), kLimit));
}

TEST(Parse, DefaultSizeLimitAndValueBudget) {
  // The default input limit is 1 MiB; callers that a contract allows more raise it.
  std::string mib = testdocs::Zeros(1 << 20);
  // A text of exactly 1,048,576 bytes is accepted. One more byte fails, and the message states
  // both numbers.
  EXPECT_TRUE(Parse(mib));
  std::string over = mib + " ";
  auto big = Parse(over);
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), kLimit));
  EXPECT_EQ(big.error().message(), "json: input of 1048577 bytes exceeds the limit of 1048576");
  EXPECT_TRUE(Parse(over, {.max_size = 2 << 20}));
  std::vector<int> zeros;
  // Decode applies the same default size limit and honours a raised max_size.
  EXPECT_FALSE(Decode(over, zeros));
  ASSERT_TRUE(Decode(over, zeros, {.max_size = 2 << 20}));
  // The expected count is (1,048,576 − 1) / 2 = 524,287 zeros.
  EXPECT_EQ(zeros.size(), ((1u << 20) - 1) / 2);

  // Every value counts against the budget: scalars, arrays and objects, not member names.
  struct Case {
    std::string text;
    size_t budget;
    bool ok;
  } cases[] = {
      {"[1,2,3]", 4, true},
      {"[1,2,3]", 3, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"("s")", 1, true},
      {R"("s")", 0, false},
      {R"([[],{},null,true])", 5, true},
      {R"([[],{},null,true])", 4, false},
  };
  // Budgets are counted as values: [1,2,3] is four (the array and three numbers), {"a":{"b":[]}}
  // is three, "s" is one, and [[],{},null,true] is five. One less than that count fails.
  for (const auto& c : cases) {
    auto v = Parse(c.text, {.max_values = c.budget});
    EXPECT_EQ(v.has_value(), c.ok) << c.text << " within " << c.budget;
    if (!v) {
      EXPECT_TRUE(is(v.error(), kLimit));
      EXPECT_EQ(v.error().message(), "json: exceeded max values");
    }
    std::map<std::string, Raw> m;
    auto d = Decode(c.text, m, {.max_values = c.budget});
    // Decode into Raw members may fail for other reasons. The check only requires that an
    // over-budget case fails with kLimit and that a case within budget never does.
    EXPECT_EQ(d.has_value() || !is(d.error(), kLimit), c.ok) << c.text;
  }
  // The default budget: 1,048,576 values (more than a text of the default size can hold).
  std::string values = testdocs::Zeros(2 * kDefaultMaxValues - 1);  // the array and 1,048,575 zeros
  // Following the note above, the 2,097,151-byte text holds exactly 1,048,576 values, and the +1
  // text one zero more. max_size is raised to 4 MiB so the size limit does not fire first.
  EXPECT_TRUE(Parse(values, {.max_size = 4 << 20}));
  auto too_many = Parse(testdocs::Zeros(2 * kDefaultMaxValues + 1), {.max_size = 4 << 20});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "json: exceeded max values");
}

TEST(Parse, ValuesWalkTheSource) {
  // White space everywhere, empty and nested containers, strings that end in escaped quotes and backslashes,
  // numbers against closing brackets.
  std::string text =
      " { \"a\\\"b\" : [ 1 , [ ] , { } , [ -2.5e3 ] , \"x\\\\\" , \"y\\\"\" , true , null ] ,\n"
      "   \"\\u0041\" : { \"k\" : { \"l\" : [ 0 ] } , \"m\" : false } , \"c\\\\\" : \"\\\\\\\"\" , "
      "\"n\":7}\t";
  auto v = Parse(text);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 4u);
  struct Want {
    std::string name, raw;
  } members[] = {
      {"a\"b", R"([ 1 , [ ] , { } , [ -2.5e3 ] , "x\\" , "y\"" , true , null ])"},
      {"A", R"({ "k" : { "l" : [ 0 ] } , "m" : false })"},
      {"c\\", R"("\\\"")"},
      {"n", "7"},
  };
  // entries() yields decoded names ("a\"b", "A", "c\\") in document order. Each value's offsets
  // must cut its raw text out of the source, and members()[i] must match the i-th entry.
  size_t i = 0;
  for (const Entry& m : v->entries()) {
    ASSERT_LT(i, 4u);
    EXPECT_EQ(m.name(), members[i].name);
    EXPECT_EQ(m.value().raw(), members[i].raw);
    EXPECT_EQ(text.substr(m.value().begin_offset(), m.value().end_offset() - m.value().begin_offset()),
              m.value().raw());
    EXPECT_EQ(v->members()[i].name, members[i].name);
    EXPECT_EQ(v->members()[i].value.raw(), members[i].raw);
    ++i;
  }
  EXPECT_EQ(i, 4u);

  // The copy refers to the same document, so a[i] and items() below read the same stored values.
  const Value a = (*v)["a\"b"];
  std::string items[] = {"1", "[ ]", "{ }", "[ -2.5e3 ]", R"("x\\")", R"("y\"")", "true", "null"};
  Type types[] = {Type::kNumber, Type::kArray,  Type::kObject, Type::kArray,
                  Type::kString, Type::kString, Type::kBool,   Type::kNull};
  ASSERT_EQ(a.size(), 8u);
  i = 0;
  for (const Value& e : a.items()) {
    EXPECT_EQ(e.raw(), items[i]);
    EXPECT_EQ(e.type(), types[i]);
    EXPECT_EQ(a[i].raw(), items[i]);
    ++i;
  }
  EXPECT_EQ(i, 8u);
  EXPECT_EQ(a[1].size(), 0u);
  EXPECT_TRUE(a[1].items().empty());
  EXPECT_EQ(a[2].members().size(), 0u);
  // A literal 0 is also a null pointer constant, so size_t(0) keeps the call on the index overload
  // instead of name lookup.
  EXPECT_EQ(a[3][size_t(0)].float64().value(), -2500);
  EXPECT_EQ(a[4].str(), "x\\");
  EXPECT_EQ(a[5].str(), "y\"");
  EXPECT_TRUE(a[6].boolean());
  EXPECT_TRUE(a[8].absent());
  // "a" has no exact match and folds to member "A"; "K" then finds "k" and "L" finds "l".
  EXPECT_EQ((*v)["a"]["K"]["L"][size_t(0)].raw(), "0");
  EXPECT_EQ((*v)["A"]["m"].type(), Type::kBool);
  EXPECT_FALSE((*v)["A"]["m"].boolean());
  // "C\\" folds to the member named "c\\", whose decoded value is a backslash and a quote.
  EXPECT_EQ((*v)["C\\"].str(), "\\\"");
  EXPECT_EQ((*v)["n"].int64().value(), 7);
  // A scalar or an absent value has no elements or members.
  EXPECT_TRUE((*v)["n"].items().empty());
  EXPECT_TRUE((*v)["n"].entries().empty());
  EXPECT_TRUE(Value().members().empty());
  EXPECT_EQ(Value().raw(), "");
  // Re-encoding walks the same way.
  EXPECT_EQ(
      Encode(*v).value(),
      R"({"a\"b":[1,[],{},[-2.5e3],"x\\","y\"",true,null],"A":{"k":{"l":[0]},"m":false},"c\\":"\\\"","n":7})");
}

// find returns a pointer into the document. Repeated finds, and members() on the same value, must
// return the same address, not a fresh copy each call.
TEST(Lookup, KeptValuesStayWithTheDocument) {
  auto v = Parse(R"({"outer":{"Name":"n","list":[1,2]},"x":1})");
  ASSERT_TRUE(v);
  const Value* outer = v->find("OUTER");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(v->find("outer"), outer);  // the same kept value, not a new one each time
  const Value* name = outer->find("name");
  const std::vector<Member>& members = outer->members();
  EXPECT_EQ(&outer->members(), &members);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "Name");
  // The document lives while any value of it is held.
  Value list = (*v)["outer"]["list"];
  // name and members point into the document that list keeps alive here. After list is cleared,
  // the copied Member still holds its value's document.
  v = Parse("0");
  EXPECT_EQ(name->str(), "n");
  EXPECT_EQ(members[1].value.raw(), "[1,2]");
  EXPECT_EQ(list[size_t(1)].raw(), "2");
  Member copy = members[1];
  list = Value();
  EXPECT_EQ(copy.value[size_t(0)].raw(), "1");
}

// Eight threads copy, look up, iterate and encode one document concurrently. Each must see the
// same stored value and the same member list, and produce identical text.
TEST(Lookup, ConcurrentReadersShareOneDocument) {
  std::string text = testdocs::LeaseFrame(64 << 10);
  auto v = Parse(text);
  ASSERT_TRUE(v);
  constexpr int kThreads = 8;
  std::vector<const Value*> found(kThreads);
  std::vector<const std::vector<Member>*> lists(kThreads);
  std::vector<std::string> encoded(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Value root = *v;  // copies taken and dropped on every thread
      for (int round = 0; round < 20; ++round) {
        Value hosts = root["hosts"];
        // found records the address so the check after join can compare it across threads.
        found[t] = root.find("devices");
        lists[t] = &root["target"].members();
        for (const Value& h : hosts.items()) Value keep = h["aliases"];
      }
      encoded[t] = Encode(root).value();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(found[t], found[0]);
    EXPECT_EQ(lists[t], lists[0]);
    EXPECT_EQ(encoded[t], encoded[0]);
  }
  EXPECT_EQ(found[0]->size(), (*v)["devices"].size());
  // ordered_json keeps members in document order, so this compares our encoding with the source
  // text value for value.
  EXPECT_EQ(nlohmann::ordered_json::parse(encoded[0]), nlohmann::ordered_json::parse(text));
}

// Without reject_duplicates the last duplicate wins. With it, a duplicate anywhere, here one level
// down, fails with kDuplicate and names the member.
TEST(Parse, Duplicates) {
  auto lenient = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)["a"].str(), "2");  // the last one wins
  ParseOptions o;
  o.reject_duplicates = true;
  auto strict = Parse(R"({"x":{"a":1,"b":2,"a":3}})", o);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(is(strict.error(), kDuplicate));
  EXPECT_EQ(strict.error().message(), "json: duplicate member \"a\"");
  // Names differing in case are different members.
  EXPECT_TRUE(Parse(R"({"a":1,"A":2})", o));
}

// first_value_only stops after the first complete value and ignores what follows, valid or not. An
// empty input or a broken first value still fails.
TEST(Parse, FirstValueOnly) {
  ParseOptions o;
  o.first_value_only = true;
  struct Case {
    std::string text, raw;
  } cases[] = {
      {R"({"a":1} trailing junk)", R"({"a":1})"},
      {"123abc", "123"},
      {"\"s\"\"t\"", "\"s\""},
      {" [1,2]]", "[1,2]"},
      {"true false", "true"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text, o);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->raw(), c.raw);
  }
  // An empty input has no first value, and {"a":} is broken before the value completes.
  EXPECT_FALSE(Parse("", o));
  EXPECT_FALSE(Parse("{\"a\":}", o));
}

// An exact name wins; otherwise the last case-folded match wins, as "NAME" finding "exact" shows.
// The Kelvin sign folds to k and the long s to s, so "kelvin" and "Ss" match.
TEST(Lookup, IgnoresCaseAndPrefersExact) {
  auto v = Parse(R"({"Name":"folded","name":"exact","KEY":"k","\u212aelvin":"kelvin","ſs":"long s"})");
  ASSERT_TRUE(v);
  struct Case {
    std::string name, want;
  } cases[] = {
      {"name", "exact"},    {"Name", "folded"},
      {"NAME", "exact"},  // the last of the folded matches {"key", "k"},
      {"kelvin", "kelvin"}, {"Ss", "long s"},
  };
  for (const auto& c : cases) EXPECT_EQ((*v)[c.name].str(), c.want) << c.name;
  // Folding compares whole names: neither a prefix nor a longer name matches.
  EXPECT_EQ(v->find("nam"), nullptr);
  EXPECT_EQ(v->find("names"), nullptr);
  EXPECT_TRUE(EqualFold("Device_ID", "device_id"));
  EXPECT_FALSE(
      EqualFold("\xc4\xb0"
                "d",
                "id"));  // dotted capital I folds to nothing else
  EXPECT_FALSE(EqualFold("a", "ab"));
}

// int64 takes the full signed range, including −9223372036854775808, and uint64 the unsigned
// range. "-0" reads as int64 but not uint64. An integral value written with a fraction or exponent
// ("1.0", "1e2") reads as neither, and a string never does.
TEST(Numbers, IntegerAccessorsFollowGo) {
  struct Case {
    std::string text;
    bool int_ok, uint_ok;
  } cases[] = {
      {"0", true, true},
      {"-0", true, false},
      {"9223372036854775807", true, true},
      {"9223372036854775808", false, true},
      {"-9223372036854775808", true, false},
      {"18446744073709551616", false, false},
      {"1.0", false, false},
      {"1e2", false, false},
      {"\"1\"", false, false},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->int64().has_value(), c.int_ok) << c.text;
    EXPECT_EQ(v->uint64().has_value(), c.uint_ok) << c.text;
  }
  // "1e400" is valid syntax, but float64 fails because it overflows a double.
  EXPECT_FALSE(Parse("1e400")->float64());
}

// ---- decoding ----

struct Policy {
  // Policy is decoded nested inside Target through the optional parsed field, which gives the
  // dotted names in error messages.
  int64_t revision = 0;
  std::string mode;
  std::vector<std::string> folders;
};
void JsonFields(auto& f, Policy& p) {
  f("revision", p.revision);
  f("mode", p.mode);
  f("folders", p.folders);
}

// Covers each kind of field the decoder fills: a plain string and integer, Raw text kept verbatim,
// an optional record and an optional bool, a uint8 with a range check, a double, a map and a list
// of Raw. small starts at 7, so a value left alone is visible.
struct Target {
  std::string grant_id;
  int64_t grant_revision = 0;
  Raw policy;
  Raw record;
  std::optional<Policy> parsed;
  std::optional<bool> flag;
  uint8_t small = 7;
  double ratio = 0;
  std::map<std::string, int> counts;
  std::vector<Raw> sources;
};
// Each call pairs a JSON name with a field. The same function tells Decode where to put each
// member found.
void JsonFields(auto& f, Target& t) {
  f("grant_id", t.grant_id);
  f("grant_revision", t.grant_revision);
  f("policy", t.policy);
  f("record", t.record);
  f("parsed", t.parsed);
  f("flag", t.flag);
  f("small", t.small);
  f("ratio", t.ratio);
  f("counts", t.counts);
  f("sources", t.sources);
}

// Lenient decoding matches names by case folding ("GRANT_REVISION", "Mode") and skips unknown
// members at every level, including "unknown" and "extra".
TEST(Decode, LenientRecord) {
  Target t;
  t.grant_id = "keep me";
  std::string text =
      R"({"GRANT_REVISION": 42, "policy": { "revision" : 1 }, "record": null, "unknown": [1,{}],
                         "parsed": {"Mode": "workspace", "folders": ["/a", "/b"], "extra": 1}, "flag": false,
                         "small": 255, "ratio": 0.25, "counts": {"b": 2, "a": 1},
                         "sources": [{"x":1}, 2, "s"]})";
  auto r = Decode(text, t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t.grant_id, "keep me");  // absent: unchanged
  EXPECT_EQ(t.grant_revision, 42);
  // Raw keeps the member's text exactly as written, inner spaces included; a null is kept as the
  // text "null".
  EXPECT_EQ(t.policy.text, R"({ "revision" : 1 })");
  EXPECT_EQ(t.record.text, "null");
  ASSERT_TRUE(t.parsed);
  EXPECT_EQ(t.parsed->mode, "workspace");
  EXPECT_EQ(t.parsed->folders, (std::vector<std::string>{"/a", "/b"}));
  ASSERT_TRUE(t.flag);
  EXPECT_FALSE(*t.flag);
  EXPECT_EQ(t.small, 255);
  EXPECT_EQ(t.ratio, 0.25);
  // The map orders keys itself, so document order b, a does not matter.
  EXPECT_EQ(t.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_EQ(t.sources.size(), 3u);
  EXPECT_EQ(t.sources[0].text, R"({"x":1})");
  EXPECT_EQ(t.sources[2].text, "\"s\"");

  // null: optionals and lists empty, plain values stay.
  ASSERT_TRUE(Decode(R"({"grant_id":null,"parsed":null,"flag":null,"sources":null,"small":null})", t));
  EXPECT_EQ(t.grant_id, "keep me");
  EXPECT_FALSE(t.parsed);
  EXPECT_FALSE(t.flag);
  EXPECT_TRUE(t.sources.empty());
  EXPECT_EQ(t.small, 255);
  // The lenient form reads the whole text.
  EXPECT_FALSE(Decode(R"({"grant_id":"x"} x)", t));
}

// Messages name the JSON kind, add the literal for numbers, give a dotted path for nested fields,
// and end with the C++ type; std::map<string, int> reports int32. Every case carries kType.
TEST(Decode, TypeMismatchesAreErrors) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"grant_id": 5})", "json: cannot unmarshal number 5 into field \"grant_id\" of type string"},
      {R"({"grant_revision": "5"})",
       "json: cannot unmarshal string into field \"grant_revision\" of type int64"},
      {R"({"grant_revision": 1.5})",
       "json: cannot unmarshal number 1.5 into field \"grant_revision\" of type int64"},
      {R"({"small": 256})", "json: cannot unmarshal number 256 into field \"small\" of type uint8"},
      {R"({"small": -1})", "json: cannot unmarshal number -1 into field \"small\" of type uint8"},
      {R"({"flag": 1})", "json: cannot unmarshal number 1 into field \"flag\" of type bool"},
      {R"({"parsed": []})", "json: cannot unmarshal array into field \"parsed\" of type object"},
      {R"({"parsed": {"folders": [1]}})",
       "json: cannot unmarshal number 1 into field \"parsed.folders\" of type string"},
      {R"({"parsed": {"revision": true}})",
       "json: cannot unmarshal bool into field \"parsed.revision\" of type int64"},
      {R"({"counts": {"a": "1"}})", "json: cannot unmarshal string into field \"counts\" of type int32"},
      {R"({"sources": {}})", "json: cannot unmarshal object into field \"sources\" of type list"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  // A fresh Target per case, so an earlier partial decode cannot affect the next one.
  for (const auto& c : cases) {
    Target t;
    auto r = Decode(c.text, t);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(is(r.error(), kType));
  }
}

// Strict mode refuses an unknown name at any depth. A Raw member such as "Policy", which folds to
// policy, accepts any content. Per the table, strict decoding accepts text after the first object,
// while lenient decoding refuses it.
TEST(Decode, StrictRefusesUnknownMembersAtEveryLevel) {
  DecodeOptions strict{.strict = true};
  struct Case {
    std::string text;
    bool ok;
    std::string message;
    bool lenient_ok;
  } cases[] = {
      {R"({"grant_id":"g","Policy":{"a":1}})", true, "", true},  // raw members hold anything
      {R"({"GRANT_ID":"g"} and then anything)", true, "", false},
      {R"({"grant_id":"g","extra":1})", false, "json: unknown field \"extra\"", true},
      {R"({"parsed":{"mode":"x","colour":1}})", false, "json: unknown field \"colour\"", true},
      {R"({"grant_id":"g",)", false, "unexpected end of JSON input", false},
  };
  // Each text runs through strict decoding, with its message compared, and then through lenient
  // decoding with a fresh Target.
  for (const auto& c : cases) {
    Target t;
    auto r = Decode(c.text, t, strict);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    Target lenient;
    EXPECT_EQ(Decode(c.text, lenient).has_value(), c.lenient_ok) << c.text;
  }
  // The Target is a temporary here; only the error category, kUnknownField, is checked.
  auto r = Decode(R"({"extra":1})", *std::make_unique<Target>(), strict);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kUnknownField));
}

struct Notice {
  std::string notice;
};
void JsonFields(auto& f, Notice& n) {
  f("notice", n.notice);
}

// Reading a file as map<string, Raw> keeps every member's text for exact checks. Strict mode
// accepts any name for a map, and reject_duplicates still refuses the repeated "format".
TEST(Decode, DuplicatesAndRawMembersForExactChecks) {
  // A file read as an object of raw members, checked exactly.
  std::map<std::string, Raw> members;
  DecodeOptions o{.strict = true, .reject_duplicates = true};
  ASSERT_TRUE(Decode(R"({"format": 1, "revision":12, "enabled":true})", members, o));
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(members["format"].text, "1");
  EXPECT_EQ(members["enabled"].text, "true");
  std::map<std::string, Raw> dup;
  auto r = Decode(R"({"format":1,"revision":1,"format":1})", dup, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDuplicate));

  Notice n;
  // Strict mode still folds case: "NOTICE" fills notice and is not reported as unknown.
  EXPECT_TRUE(Decode(R"({"NOTICE":"hi"})", n, o));
  EXPECT_EQ(n.notice, "hi");
}

// Custom shows the concrete Fields visitor: custom() hands the member's parsed Value to a
// callback, and fail() records an error from the record's own check.
struct Custom {
  int64_t when = 0;
  std::string name;
};
// The name check reads c.name after f("name", ...) has stored it, so the order of these lines
// matters.
void JsonFields(Fields& f, Custom& c) {
  f("name", c.name);
  // Only the string's length is checked before stoll: "2024" gives 2024, and "24" fails with the
  // message below.
  f.custom("when", [&](const Value& v) -> Result<void> {
    if (!v.is_string() || v.str().size() != 4) return fail(Error("bad when"));
    c.when = std::stoll(v.str());
    return {};
  });
  // An error passed to f.fail becomes Decode's error, and its message comes through unchanged.
  if (c.name == "forbidden") f.fail(Error("name is forbidden"));
}

TEST(Decode, CustomMembersAndChecks) {
  Custom c;
  ASSERT_TRUE(Decode(R"({"name":"x","when":"2024"})", c, {.strict = true}));
  EXPECT_EQ(c.when, 2024);
  // The callback's Error reaches the caller with its own text, with no field prefix added.
  EXPECT_EQ(Decode(R"({"when":"24"})", c).error().message(), "bad when");
  EXPECT_EQ(Decode(R"({"name":"forbidden"})", c).error().message(), "name is forbidden");
}

// ---- writing ----

TEST(Write, StringsEscapeLikeGo) {
  struct Case {
    std::string in, html, plain;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {std::string("\0\x1f\x7f", 3),
       R"("\u0000\u001f)"
       "\x7f\"",
       R"("\u0000\u001f)"
       "\x7f\""},
      {"\b\f\n\r\t\\/", R"("\b\f\n\r\t\\/")", R"("\b\f\n\r\t\\/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\xff", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xc3", R"("\ufffd")", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"é€😀", "\"é€😀\"", "\"é€😀\""},
  };
  // Encode with defaults is the HTML form; escape_html = false gives the plain form.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in).value(), c.html);
    EXPECT_EQ(Encode(c.in, {.escape_html = false}).value(), c.plain);
  }
}

// Doubles print the shortest digits that read back exactly. Values from 1e-6 up to but not
// including 1e21 print in plain decimal, others with an exponent written without leading zeros
// ("1e-7", "1e+21").
TEST(Write, NumbersPrintLikeGo) {
  struct Case {
    double d;
    std::string text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {2.5e25, "2.5e+25"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.d).value(), c.text) << c.text;
  // A float is printed from its own precision, so 0.1f gives "0.1" rather than the digits of its
  // double widening.
  EXPECT_EQ(Encode(0.1f).value(), "0.1");
  EXPECT_EQ(Encode(16777216.0f).value(), "16777216");
  EXPECT_EQ(Encode(1e-7f).value(), "1e-7");
  EXPECT_EQ(Encode(int64_t{-9223372036854775807 - 1}).value(), "-9223372036854775808");
  EXPECT_EQ(Encode(uint64_t{18446744073709551615u}).value(), "18446744073709551615");
  EXPECT_EQ(Encode(uint8_t{200}).value(), "200");
  // NaN and infinity have no JSON form; Encode fails with kUnsupported.
  auto nan = Encode(std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_TRUE(is(nan.error(), kUnsupported));
  EXPECT_FALSE(Encode(HUGE_VAL));
}

struct Service {
  int port = 0;
  std::string name;
  bool web = false;
  // The defaulted initialisers let Service be built with designated initialisers naming only port
  // and name, as below.
  std::optional<std::vector<std::string>> models = {};
  std::vector<int> ports = {};
  std::vector<int> always = {};
  std::string note = {};
  Raw extra = {};
  std::map<std::string, std::string> tags = {};
};
// omitempty drops an unset optional or an empty value, empty_array writes [] for an empty list,
// and other empty lists, maps and Raw fields are written as null.
void JsonFields(auto& f, Service& s) {
  f("port", s.port);
  f("name", s.name);
  f("web", s.web);
  f("models", s.models, omitempty);
  f("ports", s.ports);
  f("always", s.always, empty_array);
  f("note", s.note, omitempty);
  f("extra", s.extra);
  f("tags", s.tags);
}

// First round: models (unset) and note (empty) are dropped, ports, extra and tags are null, and
// always is [].
TEST(Write, RecordsInFieldOrder) {
  Service s{.port = 22, .name = "ssh <&>"};
  EXPECT_EQ(Encode(s).value(),
            R"({"port":22,"name":"ssh \u003c\u0026\u003e","web":false,"ports":null,"always":[],"extra":null,)"
            R"("tags":null})");
  // An engaged but empty optional is written as [], so omitempty on an optional tests presence,
  // not emptiness.
  s.models = std::vector<std::string>{};
  s.ports = {1, 2};
  s.always = {3};
  s.note = "n";
  s.extra = Raw{" { \"b\" : [ 1 , \"<x y>\" ] } "};
  s.tags = {{"z", "1"}, {"a", "2"}, {"M", "3"}};
  EXPECT_EQ(
      Encode(s).value(),
      R"({"port":22,"name":"ssh \u003c\u0026\u003e","web":false,"models":[],"ports":[1,2],"always":[3],)"
      R"("note":"n","extra":{"b":[1,"\u003cx y\u003e"]},"tags":{"M":"3","a":"2","z":"1"}})");
  EXPECT_EQ(Encode(s, {.escape_html = false}).value(),
            R"({"port":22,"name":"ssh <&>","web":false,"models":[],"ports":[1,2],"always":[3],)"
            R"("note":"n","extra":{"b":[1,"<x y>"]},"tags":{"M":"3","a":"2","z":"1"}})");
  // Round trip through the decoder.
  Service back;
  // Raw is written compacted, with HTML escaping applied inside its strings, and the map in byte
  // order "M", "a", "z". Strict decoding of that output must succeed.
  ASSERT_TRUE(Decode(Encode(s).value(), back, {.strict = true}));
  EXPECT_EQ(back.name, s.name);
  EXPECT_EQ(back.tags, s.tags);
  EXPECT_EQ(back.extra.text, R"({"b":[1,"\u003cx y\u003e"]})");

  // Raw text that does not parse makes Encode fail with kUnsupported rather than being copied out.
  s.extra = Raw{"{bad"};
  auto bad = Encode(s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), kUnsupported));
}

// Writer calls chain. key() followed by a value call writes a member, member() does both, and
// finish() returns the text once the outer container is closed.
TEST(Write, WriterBuildsNestedDocuments) {
  Writer w;
  w.begin_object().member("type", "renew").member("seq", 3).key("services").begin_array();
  w.begin_object().member("port", 80).end_object();
  w.begin_object().member("port", 81).end_object();
  w.end_array().key("policies").null().key("list").begin_array().value(1).value("a").null().end_array();
  // An empty optional is written as null without omitempty; with it, only a set optional is
  // written.
  w.member("opt", std::optional<int>{}).member("opt2", std::optional<int>{5}, omitempty);
  // Engaged empty optionals give [] and {}, and a disengaged one gives null.
  w.member("ol", std::optional<std::vector<int>>(std::vector<int>{}))
      .member("om", std::optional<std::map<std::string, int>>(std::map<std::string, int>{}))
      .member("ol2", std::optional<std::vector<int>>());
  // omitempty also drops zero and the empty string.
  w.member("skip", 0, omitempty).member("skip2", std::string(), omitempty).end_object();
  EXPECT_EQ(w.finish().value(),
            R"({"type":"renew","seq":3,"services":[{"port":80},{"port":81}],"policies":null,)"
            R"("list":[1,"a",null],"opt":null,"opt2":5,"ol":[],"om":{},"ol2":null})");
}

TEST(Write, ValuesReencodeInDocumentOrder) {
  auto v = Parse(R"( { "b" : [ 1.50 , "x\u00e9<" , null , true ] , "a" : { } } )");
  ASSERT_TRUE(v);
  // Encode writes decoded strings again: é comes out as UTF-8 and < is re-escaped. Numbers keep
  // their literal text ("1.50").
  EXPECT_EQ(Encode(*v).value(), "{\"b\":[1.50,\"xé\\u003c\",null,true],\"a\":{}}");
  EXPECT_EQ(Compact(v->raw()).value(), "{\"b\":[1.50,\"x\\u00e9\\u003c\",null,true],\"a\":{}}");
  // Unlike Encode, Compact without HTML escaping leaves U+2028 unescaped; with it, both U+2028 and
  // < are escaped.
  EXPECT_EQ(Compact(" \"\xe2\x80\xa8<\" ", false).value(), "\"\xe2\x80\xa8<\"");
  EXPECT_EQ(Compact(" \"\xe2\x80\xa8<\" ", true).value(), "\"\\u2028\\u003c\"");
  EXPECT_FALSE(Compact("[1,"));
}

// ---- against another implementation ----

std::string RandomString(std::mt19937& rng) {
  // Pieces mix HTML characters, quotes, backslashes, controls, multibyte characters and line
  // separators, so every escape path of the writer is reached.
  static const char* pieces[] = {
      "a",    "Z",    " ",    "<", ">", "&", "\"",           "\\",           "/",       "\n", "\t",
      "\x01", "\x1f", "\x7f", "é", "€", "😀", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\xa0"};
  std::string s;
  // 0 to 11 pieces, so the empty string is covered too.
  size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  return s;
}

TEST(Interop, NlohmannReadsWhatWeWriteAndBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string s = RandomString(rng);
    // A 32-bit integer scaled by 2^-100 to 2^99 is an exact double, so the value must survive both
    // directions bit for bit.
    double d = std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100);
    std::map<std::string, std::string> m{{RandomString(rng), s}};
    // Even rounds use HTML escaping and odd rounds don't; the other reader must decode both forms
    // to the same string.
    Writer w(WriteOptions{.escape_html = (i % 2) == 0});
    w.begin_object().member("s", s).member("d", d).member("m", m).member(
        "i", static_cast<int64_t>(rng()) - (1 << 30));
    w.end_object();
    std::string out = w.finish().value();
    auto theirs = nlohmann::json::parse(out);
    EXPECT_EQ(theirs["s"].get<std::string>(), s);
    EXPECT_EQ(theirs["d"].get<double>(), d) << out;
    EXPECT_EQ(theirs["m"].begin().value().get<std::string>(), s);

    // And we read what they write.
    std::string dumped = theirs.dump();
    // nlohmann's dump escapes differently from our writer, so this tests reading text we did not
    // produce.
    auto ours = Parse(dumped);
    ASSERT_TRUE(ours) << dumped;
    EXPECT_EQ((*ours)["s"].str(), s);
    EXPECT_EQ((*ours)["d"].float64().value(), d);
  }
}

// A random document: nested arrays and objects (unique member names), strings with every escape, numbers in
// every form, white space between tokens. `ascii` keeps it to ASCII bytes and leaves surrogate escapes out,
// so that cutting it anywhere cannot make text that one reader refuses for its encoding alone.
void RandomJson(std::mt19937& rng, int depth, bool ascii, std::string& out) {
  // Empty strings appear twice among the spacings, making no space between tokens the most common
  // choice.
  static const char* spaces[] = {"", "", " ", "\n", "\t ", "\r\n  "};
  auto ws = [&] { out += spaces[rng() % 6]; };
  auto str = [&](std::string suffix) {
    static const char* pieces[] = {
        "a",       "Bc",      " ",   "\\\"", "\\\\",    "\\/", "\\b\\f\\n\\r\\t", "\\u00e9",
        "\\u20AC", "\\u0000", "<&>", "\x7f", "\\u2028", "é€",  "\\ud83d\\ude00",  "😀"};
    out += '"';
    // With ascii, only the first 13 pieces are drawn, which leaves out é€, the surrogate-pair
    // escape and the emoji.
    for (size_t i = rng() % 5; i > 0; --i) out += pieces[rng() % (ascii ? 13 : 16)];
    out += suffix + '"';
  };
  ws();
  // From depth 5 on, only scalars are picked, so nesting stays bounded.
  unsigned pick = depth >= 5 ? rng() % 4 : rng() % 6;
  switch (pick) {
    case 0:
      str("");
      break;
    case 1: {
      // An optional minus, then a single 0 or a nonzero digit followed by up to 19 more, so there
      // are no leading zeros. An optional fraction of 1 to 6 digits and an exponent of 1 to 2
      // digits follow.
      if (rng() % 3 == 0) out += '-';
      if (rng() % 4 == 0) {
        out += '0';
      } else {
        out += static_cast<char>('1' + rng() % 9);
        for (size_t i = rng() % 20; i > 0; --i) out += static_cast<char>('0' + rng() % 10);
      }
      if (rng() % 3 == 0) {
        out += '.';
        for (size_t i = 1 + rng() % 6; i > 0; --i) out += static_cast<char>('0' + rng() % 10);
      }
      if (rng() % 3 == 0) {
        out += "eE"[rng() % 2];
        if (rng() % 2) out += "+-"[rng() % 2];
        for (size_t i = 1 + rng() % 2; i > 0; --i) out += static_cast<char>('0' + rng() % 10);
      }
      break;
    }
    case 2:
      out += rng() % 2 ? "true" : "false";
      break;
    case 3:
      out += "null";
      break;
    case 4: {
      out += '[';
      size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        RandomJson(rng, depth + 1, ascii, out);
      }
      ws();
      out += ']';
      break;
    }
    default: {
      out += '{';
      size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        ws();
        // The "#i" suffix makes each name unique within its object, so lookups by name in Agree
        // are unambiguous.
        str("#" + std::to_string(i));
        ws();
        out += ':';
        RandomJson(rng, depth + 1, ascii, out);
      }
      ws();
      out += '}';
    }
  }
  ws();
}

// Walks nlohmann's tree alongside ours. The numeric kind nlohmann chose decides which of our
// accessors must succeed and give the same number.
void Agree(const Value& ours, const nlohmann::ordered_json& theirs, const std::string& text) {
  using J = nlohmann::ordered_json::value_t;
  switch (theirs.type()) {
    case J::null:
      EXPECT_TRUE(ours.is_null()) << text;
      break;
    case J::boolean:
      ASSERT_TRUE(ours.is_bool()) << text;
      EXPECT_EQ(ours.boolean(), theirs.get<bool>()) << text;
      break;
    case J::number_integer:
      ASSERT_TRUE(ours.is_number()) << text;
      EXPECT_EQ(ours.int64().value(), theirs.get<int64_t>()) << text;
      break;
    case J::number_unsigned:
      ASSERT_TRUE(ours.is_number()) << text;
      EXPECT_EQ(ours.uint64().value(), theirs.get<uint64_t>()) << text;
      break;
    case J::number_float:
      ASSERT_TRUE(ours.is_number()) << text;
      EXPECT_EQ(ours.float64().value(), theirs.get<double>()) << ours.raw() << " in " << text;
      break;
    case J::string:
      ASSERT_TRUE(ours.is_string()) << text;
      EXPECT_EQ(ours.str(), theirs.get<std::string>()) << text;
      break;
    case J::array: {
      ASSERT_TRUE(ours.is_array()) << text;
      ASSERT_EQ(ours.size(), theirs.size()) << text;
      size_t i = 0;
      for (const Value& e : ours.items()) Agree(e, theirs[i++], text);
      break;
    }
    case J::object: {
      ASSERT_TRUE(ours.is_object()) << text;
      ASSERT_EQ(ours.size(), theirs.size()) << text;
      auto it = theirs.begin();
      for (const Entry& m : ours.entries()) {
        EXPECT_EQ(m.name(), it.key()) << text;
        Agree(m.value(), it.value(), text);
        // Names are unique, so lookup by name must land on the same raw value as the walk.
        EXPECT_EQ(ours[it.key()].raw(), m.value().raw()) << text;
        ++it;
      }
      break;
    }
    default:
      FAIL() << "unexpected value in " << text;
  }
}

// A number whose float64 fails (it overflows a double) makes the whole tree count.
bool HasInfiniteNumber(const Value& v) {
  if (v.is_number()) return !v.float64();
  for (const Value& e : v.items()) {
    if (HasInfiniteNumber(e)) return true;
  }
  for (const Entry& m : v.entries()) {
    if (HasInfiniteNumber(m.value())) return true;
  }
  return false;
}

TEST(Interop, ParsedTreesAgreeWithNlohmann) {
  std::mt19937 rng(21);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // Even rounds are ASCII-only and odd rounds may use any piece; all must parse in both readers.
    RandomJson(rng, 0, i % 2 == 0, text);
    auto ours = Parse(text);
    ASSERT_TRUE(ours) << text << ": " << ours.error().message();
    auto theirs = nlohmann::ordered_json::parse(text);
    Agree(*ours, theirs, text);
    // What we write back reads the same in both.
    EXPECT_EQ(nlohmann::ordered_json::parse(Encode(*ours).value()), theirs) << text;
    // Compact's output, as well as Encode's, must read in nlohmann as the same tree.
    EXPECT_EQ(nlohmann::ordered_json::parse(Compact(text).value()), theirs) << text;
  }
}

TEST(Interop, AcceptanceAgreesWithNlohmann) {
  // Documents cut, grown or changed by one byte: both readers accept or both refuse. nlohmann refuses a
  // number that overflows a double, which is valid JSON (we refuse it only when it is read as a number).
  std::mt19937 rng(2121);
  // Candidate bytes are JSON punctuation, digits, letters of literals and escapes, and '/', so
  // changes land close to valid syntax.
  static const char bytes[] = "[]{},:\" \\0123456789eE.-+tfnul/xu";
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    RandomJson(rng, 0, true, text);
    // at may equal the size, which allows insertion at the end; erase and replace do nothing
    // there.
    size_t at = rng() % (text.size() + 1);
    char c = bytes[rng() % (sizeof bytes - 1)];
    switch (rng() % 3) {
      case 0:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
        break;
      default:
        if (at < text.size()) text[at] = c;
    }
    auto ours = Parse(text);
    bool theirs = nlohmann::json::accept(text);
    // Valid documents holding an overflowing number are skipped, since nlohmann refuses them while
    // we accept them.
    if (ours && !theirs && HasInfiniteNumber(*ours)) continue;
    EXPECT_EQ(ours.has_value(), theirs) << text;
    refused += !theirs;
  }
  // More than a quarter of the 4,000 texts must be refused, so the agreement covers refusals as
  // well as acceptances.
  EXPECT_GT(refused, 1000);  // the changes do make invalid documents
}

}  // namespace
}  // namespace vel::json
