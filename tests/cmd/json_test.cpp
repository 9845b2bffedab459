/*
 * Checks that jsonMarshal writes compact text with sorted keys and HTML characters escaped, and
 * that base::ParseJSON reads such text back to an equal value.
 */
#include "cmd/json.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace velx::cmd {
namespace {

TEST(JsonMarshalTest, CompactSortedAndHTMLEscaped) {
  struct Case {
    const char* label;
    base::Json value;
    std::string want;
  };
  // The large id is 2^53 + 1, which a double can't hold: an integer that went through one would
  // come out as 9007199254740992. The double 3.0, in turn, has to lose its fraction and print as
  // 3.
  const Case cases[] = {
      {"sorted keys, whole double as digits, HTML escaped",
       {{"b", "<&>"}, {"a", 3.0}},
       R"({"a":3,"b":"\u003c\u0026\u003e"})"},
      {"nested values keep no blanks",
       {{"z", base::Json::array({1, 2.5, nullptr, true})}, {"m", base::Json::object()}},
       R"({"m":{},"z":[1,2.5,null,true]})"},
      {"ids above 2^53 stay exact", base::Json(std::int64_t{9007199254740993}), "9007199254740993"},
      {"a text alone", "x\"y\n", R"("x\"y\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(jsonMarshal(c.value), c.want);
  }
}

TEST(JsonMarshalTest, DecodesBackToTheSameValue) {
  // The customer commands encode a loose answer and decode it again into a record.
  const base::Json answer = base::ParseJSON(R"({"id":12,"name":"a<b","tags":["x"],"ratio":0.25})");
  EXPECT_EQ(base::ParseJSON(jsonMarshal(answer)), answer);
}

}  // namespace
}  // namespace velx::cmd
