#include "cmd/helpers.h"

#include <gtest/gtest.h>

namespace velx::cmd {
namespace {

using Rows = std::vector<output::Pair>;

TEST(FlattenTest, Rows) {
  struct Case {
    const char* label;
    std::string prefix;
    const char* json;
    Rows want;
  };
  const Case cases[] = {
      {"object members in key order under the prefix",
       "limits",
       R"({"min":1,"max":2})",
       {{"limits.max", "2"}, {"limits.min", "1"}}},
      {"no prefix: the key alone", "", R"({"b":true,"a":{"c":null}})", {{"a.c", ""}, {"b", "yes"}}},
      {"list holding an object: element by element",
       "hubs",
       R"([{"id":7},"x",[1,2]])",
       {{"hubs.0.id", "7"}, {"hubs.1", "x"}, {"hubs.2", "1,2"}}},
      {"list without objects: one row", "tags", R"(["a",1.5,false])", {{"tags", "a,1.5,no"}}},
      {"empty list: one empty row", "tags", "[]", {{"tags", ""}}},
      {"empty object: nothing", "limits", "{}", {}},
      {"nested empty object: nothing", "", R"({"a":{},"b":1})", {{"b", "1"}}},
      {"plain value", "size", "1073741824", {{"size", "1073741824"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rows rows = {{"first", "kept"}};
    flatten(c.prefix, base::Json::parse(c.json), rows);
    Rows want = {{"first", "kept"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(rows, want);
  }
}

}  // namespace
}  // namespace velx::cmd
