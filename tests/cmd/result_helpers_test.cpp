#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/app.h"
#include "cmd/helpers.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

using Rows = std::vector<output::Pair>;

TEST(KvFromMapTest, NamedKeysFirstThenTheRestSortedWithObjectsFlattened) {
  struct Case {
    const char* label;
    const char* object;
    std::vector<std::string> first;
    Rows want;
  };
  const Case cases[] = {
      {"named first, missing names skipped, the rest in byte order",
       R"({"b":1,"a":true,"id":7})",
       {"id", "missing"},
       {{"id", "7"}, {"a", "yes"}, {"b", "1"}}},
      {"a name given twice gives two rows; upper case sorts before lower case",
       R"({"name":"x","Z":2.5,"a":null})",
       {"name", "name"},
       {{"name", "x"}, {"name", "x"}, {"Z", "2.5"}, {"a", ""}}},
      {"a nested object becomes dotted rows in place of one row",
       R"({"limits":{"min":1,"max":2},"id":3})",
       {},
       {{"id", "3"}, {"limits.max", "2"}, {"limits.min", "1"}}},
      {"a named object is flattened too, at its named place",
       R"({"a":1,"state":{"ok":true,"deep":{"x":"y"}}})",
       {"state"},
       {{"state.deep.x", "y"}, {"state.ok", "yes"}, {"a", "1"}}},
      {"inside an object, lists of objects go by index and other lists are joined",
       R"({"n":{"items":[{"k":1},"v"],"tags":["a",2]}})",
       {},
       {{"n.items.0.k", "1"}, {"n.items.1", "v"}, {"n.tags", "a,2"}}},
      {"an empty nested object leaves no row", R"({"e":{},"f":"g"})", {"e"}, {{"f", "g"}}},
      {"a list member of the object itself stays one row",
       R"({"l":[{"k":1},2]})",
       {},
       {{"l", R"({"k":1},2)"}}},
      {"not an object: no rows", R"([1,2])", {"0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kvFromMap(base::ParseJSON(c.object), c.first), c.want);
  }
}

TEST(AsMapAsListTest, OtherValuesGiveEmptyOnes) {
  for (const char* text : {"[1]", R"("text")", "null", "3"}) {
    SCOPED_TRACE(text);
    base::Json m = asMap(base::ParseJSON(text));
    EXPECT_EQ(m, base::Json::object());
    // Reading a member it lacks gives null rather than failing.
    EXPECT_TRUE(m["missing"].is_null());
  }
  const base::Json object = base::ParseJSON(R"({"a":[1]})");
  EXPECT_EQ(asMap(object), object);
  EXPECT_EQ(asList(object), base::Json::array());
  EXPECT_EQ(asList(object["a"]), base::Json::array({1}));
  EXPECT_EQ(asList(nullptr), base::Json::array());
}

TEST(TextResultTest, TextAnswersPrintTheirTextExceptInJSON) {
  struct Case {
    const char* label;
    const char* answer;
    std::string table;  // also what plain prints
    std::string json;
  };
  const Case cases[] = {
      {"output text: trailing newlines dropped, one added", R"({"output":"done\n\n","n":1})",
       "done\n", "{\n  \"n\": 1,\n  \"output\": \"done\\n\\n\"\n}\n"},
      {"raw text when output is no text", R"({"output":5,"raw":"line"})", "line\n",
       "{\n  \"output\": 5,\n  \"raw\": \"line\"\n}\n"},
      {"output wins over raw", R"({"raw":"r","output":"o"})", "o\n",
       "{\n  \"output\": \"o\",\n  \"raw\": \"r\"\n}\n"},
      {"an empty text prints nothing", R"({"output":""})", "", "{\n  \"output\": \"\"\n}\n"},
      {"a list is JSON in every format", R"([1,"<a>"])", "[\n  1,\n  \"<a>\"\n]\n",
       "[\n  1,\n  \"<a>\"\n]\n"},
      {"an object without text is JSON in every format", R"({"id":2})", "{\n  \"id\": 2\n}\n",
       "{\n  \"id\": 2\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::string_view format : {output::kTable, output::kPlain, output::kJSON}) {
      SCOPED_TRACE(format);
      std::ostringstream out, err;
      app a(BuildInfo{}, out, err);
      a.printer.emplace();
      a.printer->W = &out;
      a.printer->Format = std::string(format);
      textResult(a, base::ParseJSON(c.answer));
      EXPECT_EQ(out.str(), format == output::kJSON ? c.json : c.table);
      EXPECT_EQ(err.str(), "");
    }
  }
}

}  // namespace
}  // namespace velx::cmd
