/*
 * Checks the JSON layer in both directions: what the writer prints, what the parser accepts or
 * refuses, and how the lenient readers turn odd members into defaults. ParseJSON and RewriteJSON
 * try a quick reader before the general parser, so a large part compares the two over many valid
 * and broken texts, with nlohmann's own parser as the reference. Depth is tested at the limit and
 * one level past it. The helper functions and the builder between the tests serve that comparison.
 */
#include "base/json.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"
#include "support/deep_json.h"

namespace velx::base {
namespace {

TEST(Json, WriterVariants) {
  // The generic type sorts its keys, so b before a in the input comes out as a before b, while the
  // ordered record keeps the order in which its members were set.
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
  // The results are computed while the table is built, so a writer that throws ends the test
  // before the first comparison.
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
  // Doubles print in plain digits from 1e-6 up to below 1e21, and with an exponent outside that
  // range. They use the shortest digits that read back to the same value, so 1152921504606846976.0
  // ends in 847000, while integers keep all their digits. JSON has no NaN or infinity, so both
  // become null.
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
      {0.0, "0"},
      {-0.0, "-0"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {1152921504606846976.0, "1152921504606847000"},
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
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so the type has to stay an
  // integer for the value to survive.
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
  // Offsets count bytes from zero: in the fourth case the brace, the quoted key and the colon fill
  // 0 to 8, so the bad word starts at 9. For a number that is too large, the offset is that of its
  // first character, the minus sign included. Input that merely stops early gets a message without
  // an offset.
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
    // Cut short because the nesting case is over a thousand characters long.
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

// Equal values of equal types all the way down: 1, 1u and 1.0 differ.
bool sameValue(const Json& a, const Json& b) {
  // Checked first because nlohmann's own comparison treats 1 and 1.0 as equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects keep their keys sorted, so equal objects line up pair by pair. The size check
      // before the loop keeps the second iterator from running past its end.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !sameValue(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case Json::value_t::array:
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameValue(a[i], b[i])) return false;
      }
      return a.size() == b.size();
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Comparing the bytes tells 0.0 from -0.0, which == would call equal.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// nlohmann's own reading of a text, when it takes it.
std::optional<Json> generalRead(const std::string& text) {
  // Turns a refusal into an empty result, so the caller can compare whether a text is accepted as
  // well as what it means.
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The value ReadPlainJSON reads, built as nlohmann's parser builds one.
struct plainBuilder : nlohmann::json_sax<Json> {
  Json value;
  // Holds a reference to value, so value has to be declared before it, and a copied builder would
  // still write into the first one's value. The type comes from nlohmann's detail namespace, which
  // is not public interface and may change with the library.
  nlohmann::detail::json_sax_dom_parser<Json> dom{value};
  bool null() override { return dom.null(); }
  bool boolean(bool v) override { return dom.boolean(v); }
  bool number_integer(std::int64_t v) override { return dom.number_integer(v); }
  bool number_unsigned(std::uint64_t v) override { return dom.number_unsigned(v); }
  bool number_float(double v, const std::string& s) override { return dom.number_float(v, s); }
  bool string(std::string& v) override { return dom.string(v); }
  bool binary(binary_t& v) override { return dom.binary(v); }
  bool start_object(std::size_t n) override { return dom.start_object(n); }
  bool key(std::string& k) override { return dom.key(k); }
  bool end_object() override { return dom.end_object(); }
  bool start_array(std::size_t n) override { return dom.start_array(n); }
  bool end_array() override { return dom.end_array(); }
  // Not forwarded like the other events, because the DOM builder's own version would throw.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// The quick reader of plain texts takes only what the general parser takes, and reads it into
// the same value; ParseJSON and RewriteJSON, which try it first, agree with the general parser
// for every text it takes. Checked over tricky texts and every one-byte change of a sample.
// A byte that needs care is found wherever it stands in a long run of plain ones, by the writer
// and by the reader of the written text alike.
TEST(Json, StringsFindEachSpecialByteInLongRuns) {
  struct Special {
    std::string byte, written, read;
  };
  const Special specials[] = {
      {"\"", R"(\")", "\""},         {"\\", R"(\\)", "\\"},
      {"\n", R"(\n)", "\n"},         {"\x01", R"(\u0001)", "\x01"},
      {"\x1f", R"(\u001f)", "\x1f"}, {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\x7f", "\x7f", "\x7f"},      {"\xff", R"(\ufffd)", "\xef\xbf\xbd"},
  };
  for (const Special& sp : specials) {
    // Lengths up to 20 place the byte at each position of an 8- or 16-byte block and in the
    // remainder after it, where a scanner that takes several bytes at once could miss it.
    for (std::size_t length = 1; length <= 20; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        const std::string before(at, 'a'), after(length - at - 1, 'z');
        SCOPED_TRACE(sp.written + " at " + std::to_string(at) + " of " + std::to_string(length));
        const std::string written = WriteJSON(Json(before + sp.byte + after));
        EXPECT_EQ(written, "\"" + before + sp.written + after + "\"");
        EXPECT_EQ(ParseJSON(written).get<std::string>(), before + sp.read + after);
      }
    }
  }
}

TEST(Json, PlainReaderAgreesWithTheGeneralParser) {
  // Valid and broken texts stand together without a wanted result, because the general parser
  // decides about each. Many sit on a border: the largest 64-bit integers and one beyond them, the
  // smallest double, surrogates that are whole, alone or wrongly paired.
  std::vector<std::string> texts = {
      "0",
      "-0",
      "1",
      "-1",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775808",
      "1.0",
      "1e2",
      "1E+2",
      "-1.5e-3",
      "0.1",
      "1e308",
      "1e309",
      "1e-400",
      "4.9e-324",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "123456789012345678901234567890",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0000\u00e9\u20ac\ud83d\ude00")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\u12")",
      R"("\x")",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xef\xbf\xbd\"",
      "\"a\x01\"",
      "\"a\tb\"",
      "\xef\xbb\xbf{}",
      " \t\r\n[ 1 , 2 ] \n",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":1,\"a\":2}",
      "[]",
      "{}",
      "[[[]]]",
      "true",
      "false",
      "null",
      "nul",
      "truex",
      "[true false]",
      "1 2",
      "",
      " ",
      "\"open",
      "[1",
      "{\"a\":",
      "\x80",
      std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'),
      std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
  };
  const std::string sample =
      R"({"id": 12, "name": "a\u00e9", "l": [1.5e3, -2, true, null, {}], "s": 100000000000})";
  // Bytes that open, close, separate or escape something in JSON, parts of numbers, and a stray
  // UTF-8 continuation byte.
  const std::string swaps = std::string("\"\\0-.e}],: u1{[") + '\x80';
  for (std::size_t i = 0; i < sample.size(); ++i) {
    // Each position of the sample gives 17 texts: one with the byte removed and 16 with it
    // replaced. Most strike the syntax at a different spot, and some remain valid with another
    // value.
    texts.push_back(sample.substr(0, i) + sample.substr(i + 1));
    for (char c : swaps) texts.push_back(sample.substr(0, i) + c + sample.substr(i + 1));
  }
  texts.push_back(sample);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    // A new builder for each text, since a reader that gives up halfway may have filled in part of
    // a value.
    plainBuilder plain;
    const bool taken = ReadPlainJSON(text, plain);
    const std::optional<Json> general = generalRead(text);
    // Declining is allowed, as the general parser then takes over, so the agreement is required in
    // one direction only.
    if (!taken) continue;
    ASSERT_TRUE(general.has_value()) << "taken, but the general parser refuses it";
    EXPECT_TRUE(sameValue(plain.value, *general));
    EXPECT_TRUE(sameValue(ParseJSON(text), *general));
    // The rewriter goes from text to text, yet must match writing the parsed tree. The sample's
    // keys id, name, l, s therefore have to come out as id, l, name, s.
    EXPECT_EQ(RewriteJSON(text, {.indent = 2}), WriteJSON(*general, {.indent = 2}));
  }
  // Well-formed texts are read by it, not handed on.
  for (const std::string& text :
       {std::string("18446744073709551616"), std::string(R"("\ud83d\ude00")"),
        std::string("[[[]]]"), std::string("-0"), sample}) {
    SCOPED_TRACE(text);
    plainBuilder plain;
    // Without this check, a reader that declined everything would pass the loop above. The first
    // text is one beyond the largest unsigned 64-bit integer, so it must be taken as a double.
    EXPECT_TRUE(ReadPlainJSON(text, plain));
  }
}

// Every recursive walk of base over a value read from outside, at the nesting bound: the reader,
// a copy, the writer in each form, the streaming rewriter and the %v text.
TEST(Json, WalkersTakeTheDeepestNesting) {
  const std::string text = testing::DeepJSON();
  const Json value = ParseJSON(text);
  // The copy is deliberate: copying a JSON tree walks it recursively, so it is one of the walks
  // under test.
  const Json copy = value;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy, value);
  EXPECT_EQ(WriteJSON(copy), text);
  const std::string indented = WriteJSON(value, {.indent = 2, .finalNewline = true});
  EXPECT_EQ(RewriteJSON(text, {.indent = 2, .finalNewline = true}), indented);
  EXPECT_EQ(WriteJSON(OrderedJson(value)), text);
  EXPECT_NE(ToText(value).find("map[a:[map[a:"), std::string::npos);
  // The text is already as deep as allowed, so one more array around it has to be refused.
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
  // Each row reads the same member in three ways. Integers cut toward zero, so -2.9 gives -2, and
  // values beyond 64 bits stop at the nearest limit, as 1e30 does. The string "12" is not parsed
  // and gives 0, and only a real true sets the flag. Text goes through a double, so the largest
  // unsigned integer prints rounded.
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
  // A value that is not an object behaves like an object without members: the readers return their
  // defaults and do not throw.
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
  // Comparing addresses shows that the result is the object itself and not a copy, so the returned
  // reference is valid only while obj lives.
  EXPECT_EQ(&ObjectOrEmpty(obj), &obj);
  EXPECT_EQ(&ObjectOrEmpty(obj, "o"), &obj["o"]);
  // A missing member and members of another type, here a string and a list, give the same empty
  // object, so callers cannot tell them apart through this function.
  for (const char* key : {"missing", "s", "l"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ObjectOrEmpty(obj, key), Json::object());
  }
  EXPECT_EQ(&JsonMember(obj, "s"), &obj["s"]);
  EXPECT_TRUE(JsonMember(obj, "absent").is_null());
  // The form without a key reads the value itself; null gives an empty text here, where ToText
  // gives <nil>.
  EXPECT_EQ(JsonText(Json(nullptr)), "");
  EXPECT_EQ(JsonText(Json(3.5)), "3.5");
}

}  // namespace
}  // namespace velx::base
