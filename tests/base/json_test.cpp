#include "base/json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"
#include "support/deep_json.h"

namespace velx::base {
namespace {

TEST(Json, WriterVariants) {
  const Json generic = ParseJSON(R"({"b":"<&>","a":3.0})");
  OrderedJson record;
  record["b"] = "<&>";
  record["a"] = 3;
  const Json nested = ParseJSON(R"({"z":[1,{"y":null,"x":true}],"e":{},"l":[]})");

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"escaping on", WriteJSON(generic, {.escapeHTML = true}),
       R"({"a":3,"b":"\u003c\u0026\u003e"})"},
      {"escaping off", WriteJSON(generic), R"({"a":3,"b":"<&>"})"},
      {"final newline", WriteJSON(generic, {.finalNewline = true}), "{\"a\":3,\"b\":\"<&>\"}\n"},
      {"field order", WriteJSON(record), R"({"b":"<&>","a":3})"},
      {"compact nested", WriteJSON(nested), R"({"e":{},"l":[],"z":[1,{"x":true,"y":null}]})"},
      {"indented", WriteJSON(nested, {.indent = 2, .finalNewline = true}),
       "{\n"
       "  \"e\": {},\n"
       "  \"l\": [],\n"
       "  \"z\": [\n"
       "    1,\n"
       "    {\n"
       "      \"x\": true,\n"
       "      \"y\": null\n"
       "    }\n"
       "  ]\n"
       "}\n"},
      {"indented record", WriteJSON(record, {.indent = 2}), "{\n  \"b\": \"<&>\",\n  \"a\": 3\n}"},
      {"empty indented", WriteJSON(Json::object(), {.indent = 2}), "{}"},
      {"scalar", WriteJSON(Json("x"), {.indent = 2}), R"("x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Json, WriterNumbers) {
  struct Case {
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {3.0, "3"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {ParseJSON("9007199254740993"), "9007199254740993"},
      {ParseJSON("12345678901234567890"), "12345678901234567890"},
      {ParseJSON("1.0"), "1"},
      {ParseJSON("2.5e3"), "2500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(WriteJSON(c.value), c.want);
  }
}

TEST(Json, WriterStrings) {
  struct Case {
    std::string in;
    bool escapeHTML;
    const char* want;
  };
  const Case cases[] = {
      {"q\"b\\n\nr\rt\t", false, R"("q\"b\\n\nr\rt\t")"},
      {std::string("\x01\x1f\x7f", 3), false, "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), false, R"("nul\u0000x")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"plain <a&b> \"x\" end", false, R"("plain <a&b> \"x\" end")"},
      {"é€😀", true, "\"é€😀\""},
      {"a\xff"
       "b",
       false, R"("a\ufffdb")"},
      {"\xc3", false, R"("\ufffd")"},
      {"\xc0\xaf", false, R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xef\xbf\xbd", false, "\"\xef\xbf\xbd\""},         // U+FFFD itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(WriteJSON(Json(c.in), {.escapeHTML = c.escapeHTML}), c.want);
  }
  // Keys are escaped the same way, and nothing throws on invalid UTF-8.
  Json obj;
  obj["k\xff"] = "v";
  EXPECT_EQ(WriteJSON(obj), R"({"k\ufffd":"v"})");
}

TEST(Json, ParseKeepsWholeNumbersExact) {
  Json v = ParseJSON(R"({"id": 9007199254740993, "big": 18446744073709551615, "f": 3.0,
                         "neg": -5, "s": "x\u00e9"})");
  EXPECT_TRUE(v["id"].is_number_integer());
  EXPECT_EQ(v["id"].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_EQ(v["neg"].get<std::int64_t>(), -5);
  EXPECT_EQ(v["s"].get<std::string>(), "xé");
  // Invalid UTF-8 reads as U+FFFD, as Go's decoder does.
  EXPECT_EQ(ParseJSON("\"a\xff\"").get<std::string>(), "a\xef\xbf\xbd");
  // So does a lone surrogate escape.
  EXPECT_EQ(ParseJSON(R"("a\ud800b")").get<std::string>(), "a\xef\xbf\xbd" "b");
}

TEST(Json, ParseErrorsDoNotQuoteTheInput) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"token":"secret")", "unexpected end of JSON input"},
      {R"({"token":secret})", "invalid JSON at offset 9"},
      {"[1,]", "invalid JSON at offset 3"},
      {"1 2", "invalid JSON at offset 2"},
      {R"({"n": 1e999})", "invalid JSON at offset 6: the number is too large"},
      {"[1, -1e400]", "invalid JSON at offset 4: the number is too large"},
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
       "invalid JSON: nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    try {
      ParseJSON(c.in);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
    // The rewriter reads through the same parser and fails alike.
    try {
      RewriteJSON(c.in);
      ADD_FAILURE() << "rewritten";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  // The deepest nesting allowed still reads.
  EXPECT_NO_THROW(ParseJSON(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']')));
}

// Every recursive walk of base over a value read from outside, at the nesting bound: the reader,
// a copy, the writer in each form, the streaming rewriter and the %v text.
TEST(Json, WalkersTakeTheDeepestNesting) {
  const std::string text = testing::DeepJSON();
  const Json value = ParseJSON(text);
  const Json copy = value;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy, value);
  EXPECT_EQ(WriteJSON(copy), text);
  const std::string indented = WriteJSON(value, {.indent = 2, .finalNewline = true});
  EXPECT_EQ(RewriteJSON(text, {.indent = 2, .finalNewline = true}), indented);
  EXPECT_EQ(WriteJSON(OrderedJson(value)), text);
  EXPECT_NE(ToText(value).find("map[a:[map[a:"), std::string::npos);
  EXPECT_THROW(RewriteJSON("[" + text + "]"), Error);
}

TEST(Json, LenientReaders) {
  const Json obj = ParseJSON(R"({
    "s": "text", "n": null, "i": 1445, "f": 2.9, "neg": -2.9, "big": 1e30, "nbig": -1e30,
    "u": 18446744073709551615, "t": true, "fl": false, "l": [1, "a", 2.5], "o": {"b": 1, "a": [true]},
    "e": 1e6, "small": 0.00001, "num": "12"
  })");
  struct Case {
    const char* key;
    const char* text;
    std::int64_t number;
    bool flag;
  };
  const Case cases[] = {
      {"s", "text", 0, false},
      {"n", "", 0, false},
      {"missing", "", 0, false},
      {"i", "1445", 1445, false},
      {"f", "2.9", 2, false},
      {"neg", "-2.9", -2, false},
      {"big", "1e+30", std::numeric_limits<std::int64_t>::max(), false},
      {"nbig", "-1e+30", std::numeric_limits<std::int64_t>::min(), false},
      {"u", "1.8446744073709552e+19", std::numeric_limits<std::int64_t>::max(), false},
      {"t", "true", 0, true},
      {"fl", "false", 0, false},
      {"l", "[1 a 2.5]", 0, false},
      {"o", "map[a:[true] b:1]", 0, false},
      {"e", "1e+06", 1000000, false},  // decoded numbers print as doubles do
      {"small", "1e-05", 0, false},
      {"num", "12", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(JsonText(obj, c.key), c.text);
    EXPECT_EQ(JsonInt(obj, c.key), c.number);
    EXPECT_EQ(JsonFlag(obj, c.key), c.flag);
  }
  for (const Json& notObject : {Json(), Json("s"), Json(3), Json::array({1})}) {
    SCOPED_TRACE(notObject.dump());
    EXPECT_EQ(JsonText(notObject, "s"), "");
    EXPECT_EQ(JsonInt(notObject, "i"), 0);
    EXPECT_FALSE(JsonFlag(notObject, "t"));
    EXPECT_TRUE(ObjectOrEmpty(notObject).is_object());
    EXPECT_TRUE(ObjectOrEmpty(notObject).empty());
    EXPECT_TRUE(ObjectOrEmpty(notObject, "o").empty());
    EXPECT_TRUE(JsonMember(notObject, "s").is_null());
  }
  EXPECT_EQ(&ObjectOrEmpty(obj), &obj);
  EXPECT_EQ(&ObjectOrEmpty(obj, "o"), &obj["o"]);
  for (const char* key : {"missing", "s", "l"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ObjectOrEmpty(obj, key), Json::object());
  }
  EXPECT_EQ(&JsonMember(obj, "s"), &obj["s"]);
  EXPECT_TRUE(JsonMember(obj, "absent").is_null());
  EXPECT_EQ(JsonText(Json(nullptr)), "");
  EXPECT_EQ(JsonText(Json(3.5)), "3.5");
}

}  // namespace
}  // namespace velx::base
