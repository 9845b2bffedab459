/*
 * Pins the exact bytes the printers write in each output format, and the display texts that feed
 * them. Most tests describe one printer call with its expected table, JSON and plain output, then
 * run that call afresh against a string stream for each format. Expected strings are compared
 * whole, so a changed space or newline fails a test. The later tests cover quiet mode, rewriting
 * of message formats, failing streams, and the conversion of JSON values to display texts, byte
 * sizes and key lists.
 */
#include "output/output.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/quote.h"
#include "base/strings.h"
#include "support/deep_json.h"

namespace velx::output {
namespace {

using base::Json;

// What one call prints in the given format.
std::string printed(std::string_view format, const std::function<void(const Printer&)>& call,
                    bool quiet = false) {
  // A new stream and printer for each call keep one format's output out of the next. The empty
  // last member means that no rewriting of message formats takes place.
  std::ostringstream out;
  Printer p{&out, std::string(format), quiet, {}};
  call(p);
  return out.str();
}

TEST(ParseTest, NamesInAnyCase) {
  EXPECT_EQ(Parse("JSON"), "json");
  EXPECT_EQ(Parse("Plain"), "plain");
  EXPECT_EQ(Parse("table"), "table");
  EXPECT_EQ(Parse(""), "table");
  // Case is ignored but spaces are not trimmed, so "json " is refused. The message quotes the name
  // as it was typed: "YAML" is not lowered in it.
  for (std::string_view bad : {"yaml", "YAML", "json ", "tab\"le"}) {
    SCOPED_TRACE(bad);
    try {
      Parse(bad);
      // Reached only if Parse returns. ADD_FAILURE records the failure without throwing, so the
      // remaining names are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), "unknown output format " + base::Quote(bad) + " (table, json, plain)");
    }
  }
}

// One printer call and what it must write in the three formats. The call runs once for each
// format, so it must not change what it captures.
struct LayoutCase {
  const char* label;
  std::function<void(const Printer&)> call;
  std::string table, json, plain;
};

void checkLayouts(const std::vector<LayoutCase>& cases) {
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(printed("table", c.call), c.table);
    EXPECT_EQ(printed("json", c.call), c.json);
    EXPECT_EQ(printed("plain", c.call), c.plain);
  }
}

TEST(PrinterTest, TablesInEachFormat) {
  checkLayouts({
      {"heads without rows",
       [](const Printer& p) {
         // Without rows the table still shows its heads, JSON gives an empty array rather than
         // null, and plain, which never shows heads here, prints nothing.
         p.PrintTable({"name", "size"}, {});
       },
       "NAME  SIZE\n", "[]\n", ""},
      {"first column as wide as its widest cell and two spaces; the last never padded",
       [](const Printer& p) {
         // The widest cell has 10 characters, so the second column starts after 12: "NAME" gets 8
         // spaces and "a" gets 11.
         p.PrintTable({"name", "size"}, {{"a", "1"}, {"abcdefghij", "22"}});
       },
       "NAME        SIZE\n"
       "a           1\n"
       "abcdefghij  22\n",
       "[\n  {\n    \"name\": \"a\",\n    \"size\": \"1\"\n  },\n"
       "  {\n    \"name\": \"abcdefghij\",\n    \"size\": \"22\"\n  }\n]\n",
       "a\t1\nabcdefghij\t22\n"},
      {"widths in characters, not bytes",
       [](const Printer& p) {
         // "é" is two bytes but one character, so it gets three spaces where "ab" gets two. With
         // no heads there are no JSON keys, and each row becomes an empty object.
         p.PrintTable({}, {{"é", "x"}, {"ab", "y"}});
       },
       "é   x\nab  y\n", "[\n  {},\n  {}\n]\n", "é\tx\nab\ty\n"},
      {"keys sorted, extra cells dropped, missing cells left out",
       [](const Printer& p) {
         // The last cell of a line does not widen its column: NAME ends the head line, so "a" is
         // followed by only two spaces before "extra". The empty row is a blank line in the table
         // and an empty object in JSON, but plain leaves it out.
         p.PrintTable({"size", "name"}, {{"1", "a", "extra"}, {"2"}, {}});
       },
       "SIZE  NAME\n1     a  extra\n2\n\n",
       "[\n  {\n    \"name\": \"a\",\n    \"size\": \"1\"\n  },\n  {\n    \"size\": \"2\"\n  },\n"
       "  {}\n]\n",
       "1\ta\textra\n2\n"},
      {"a line without a cell in a column ends that column's run",
       [](const Printer& p) {
         // The lone "wide-cell" is the last cell of its line, so it widens nothing and splits the
         // second column into two runs. That is why "b" is not padded to the width of "yyyyyy"
         // below it.
         p.PrintTable({}, {{"a", "b", "c"}, {"wide-cell"}, {"x", "yyyyyy", "z"}});
       },
       "a  b  c\nwide-cell\nx  yyyyyy  z\n", "[\n  {},\n  {},\n  {}\n]\n",
       "a\tb\tc\nwide-cell\nx\tyyyyyy\tz\n"},
      {"the raw answer in place of the rows in JSON only",
       [](const Printer& p) {
         // The raw answer is written with sorted keys, 3.0 as 3, and "<&>" unescaped, unlike the
         // object texts that Str makes.
         p.PrintTable({"name"}, {{"a"}}, Json{{"b", "<&>"}, {"a", 3.0}, {"c", 1.5e-7}});
       },
       "NAME\na\n", "{\n  \"a\": 3,\n  \"b\": \"<&>\",\n  \"c\": 1.5e-7\n}\n", "a\n"},
  });
}

// Texts from outside reach a terminal with their control characters and direction overrides
// escaped and whole past a NUL, in every layout but JSON, which keeps them as they are.
TEST(PrinterTest, OutsideTextsAreShownEscapedAndWhole) {
  // The length is given because a plain literal would end at the NUL. It counts UTF-8 bytes:
  // U+202E takes three and U+009B two, which makes 21 in all.
  const std::string name = std::string("a\x1b]0;owned\x07\rb\0c\u202ed\u009b", 21);
  const std::string shown = R"(a\x1b]0;owned\a\rb\x00c\u202ed\u009b)";
  // The JSON writer escapes C0 controls only, as Go's does; the rest stays raw.
  const std::string inJSON = "\"a\\u001b]0;owned\\u0007\\rb\\u0000c\u202ed\u009b\"";
  // The escaped name is plain ASCII, so its size is also its width. The first column is that size
  // plus two; "NAME" and the escaped "t\tu" are both 4 wide, which leaves size minus 2 spaces
  // after each. Tabs are escaped in cells and values, where they would read as separators, but
  // kept in texts and in a notice's format. The substr(1) drops the opening quote so that the name
  // can continue a longer JSON string.
  checkLayouts({
      {"a table cell, and a tab inside a cell that would split it",
       [&](const Printer& p) { p.PrintTable({"name", "x"}, {{name, "1"}, {"t\tu", "2"}}); },
       "NAME" + std::string(shown.size() - 2, ' ') + "X\n" + shown + "  1\n" + "t\\tu" +
           std::string(shown.size() - 2, ' ') + "2\n",
       "[\n  {\n    \"name\": " + inJSON + ",\n    \"x\": \"1\"\n  },\n  {\n    \"name\": "
       "\"t\\tu\",\n    \"x\": \"2\"\n  }\n]\n",
       shown + "\t1\nt\\tu\t2\n"},
      {"a key and a value; a value's line feeds continue it",
       [&](const Printer& p) { p.PrintKV({{"k\n", name}, {"v", "1\n  2\t3"}}); },
       "k\\n: " + shown + "\nv:   1\n  2\\t3\n",
       "{\n  \"k\\n\": " + inJSON + ",\n  \"v\": \"1\\n  2\\t3\"\n}\n",
       "k\\n\t" + shown + "\nv\t1\n  2\\t3\n"},
      {"a text keeps its lines and tabs",
       [&](const Printer& p) { p.PrintText("one\tx\n" + name); },
       "one\tx\n" + shown + "\n", "{\n  \"output\": \"one\\tx\\n" + inJSON.substr(1) + "\n}\n",
       "one\tx\n" + shown + "\n"},
      {"a notice's arguments, not its format",
       [&](const Printer& p) { p.Notice("deleted\t%s (%d)", name, 5); },
       "deleted\t" + shown + " (5)\n", "", "deleted\t" + shown + " (5)\n"},
  });
}

// Columns are as wide as a terminal shows their cells: wide characters take two columns.
TEST(PrinterTest, TableWidthsCountTerminalColumns) {
  // Three wide characters take 6 columns, so the second column starts after 8: "NAME" gets 4
  // spaces and "abc" gets 5. Counting characters would give a width of 3 and misalign the rows.
  EXPECT_EQ(printed("table",
                    [](const Printer& p) {
                      p.PrintTable({"name", "size"}, {{"\u30c7\u30fc\u30bf", "1"}, {"abc", "2"}});
                    }),
            "NAME    SIZE\n\u30c7\u30fc\u30bf  1\nabc     2\n");
  // The two wide characters and the colon take 5 columns, so "id:" needs three spaces to put its
  // value in the same place.
  EXPECT_EQ(printed("table", [](const Printer& p) { p.PrintKV({{"\u540d\u524d", "1"}, {"id", "2"}}); }),
            "\u540d\u524d: 1\nid:   2\n");
}

// The printers and Str walk a value as deep as the reader takes.
TEST(PrinterTest, TheDeepestAnswerPrintsInEachFormat) {
  const Json deep = base::ParseJSON(testing::DeepJSON());
  for (std::string_view format : {"table", "json", "plain"}) {
    SCOPED_TRACE(format);
    // The deep value goes in both as a display text and as the raw answer, so each format has to
    // walk it, whichever of the two it prints.
    const std::string out = printed(format, [&](const Printer& p) {
      p.PrintTable({"a"}, {{Str(deep)}}, deep);
      p.PrintKV({{"a", Str(deep)}}, deep);
      p.PrintJSON(deep);
    });
    EXPECT_NE(out.find("\"a\""), std::string::npos);
  }
  // Str of a list goes through its elements, of an object through the writer.
  EXPECT_EQ(Str(deep.at("a")), base::WriteJSON(deep.at("a").at(0), {.escapeHTML = true}));
}

TEST(PrinterTest, KeyValueListsInEachFormat) {
  checkLayouts({
      {"values one space after the longest key and its colon",
       [](const Printer& p) {
         // "name:" and one space make 6 columns, so "id:" is followed by three spaces. Plain does
         // no padding and puts a tab between key and value.
         p.PrintKV({{"id", "7"}, {"name", "alpha"}});
       },
       "id:   7\nname: alpha\n", "{\n  \"id\": \"7\",\n  \"name\": \"alpha\"\n}\n",
       "id\t7\nname\talpha\n"},
      {"a repeated key keeps its last value in JSON",
       [](const Printer& p) {
         // The lines of table and plain keep the order given and the repeated key; a JSON object
         // can hold "b" only once and is written with sorted keys.
         p.PrintKV({{"b", "1"}, {"a", "2"}, {"b", "3"}});
       },
       "b: 1\na: 2\nb: 3\n", "{\n  \"a\": \"2\",\n  \"b\": \"3\"\n}\n", "b\t1\na\t2\nb\t3\n"},
      {"keys counted in characters",
       [](const Printer& p) {
         // "größe" has 5 characters in 7 bytes; counting bytes would put two spaces too many after
         // "id:".
         p.PrintKV({{"größe", "1"}, {"id", "2"}});
       },
       "größe: 1\nid:    2\n", "{\n  \"größe\": \"1\",\n  \"id\": \"2\"\n}\n", "größe\t1\nid\t2\n"},
      {"raw answer",
       [](const Printer& p) {
         // With a raw answer JSON keeps the type, the number 7, where the pairs alone would give
         // the string "7".
         p.PrintKV({{"id", "7"}}, Json{{"id", 7}});
       },
       "id: 7\n", "{\n  \"id\": 7\n}\n", "id\t7\n"},
  });
}

TEST(PrinterTest, TextInEachFormat) {
  // Trimming concerns table and plain only: JSON carries the text with all its newlines. A text
  // that is empty once trimmed prints no line at all, not a blank one.
  checkLayouts({
      {"trailing newlines become one",
       [](const Printer& p) { p.PrintText("line one\nline two\n\n"); }, "line one\nline two\n",
       "{\n  \"output\": \"line one\\nline two\\n\\n\"\n}\n", "line one\nline two\n"},
      {"only newlines print nothing", [](const Printer& p) { p.PrintText("\n\n"); }, "",
       "{\n  \"output\": \"\\n\\n\"\n}\n", ""},
      {"raw answer", [](const Printer& p) { p.PrintText("x", Json::array({1})); }, "x\n",
       "[\n  1\n]\n", "x\n"},
  });
}

TEST(PrinterTest, NoticesAndDoneMessages) {
  struct Case {
    const char* label;
    std::string_view format;
    bool quiet;
    std::function<void(const Printer&)> call;
    std::string want;
  };
  // %q puts the argument in double quotes, so a name with a space in it stays recognisable as one
  // name.
  auto notice = [](const Printer& p) { p.Notice("deleted volume %q (%d GB)", "a b", 5); };
  auto done = [](const Printer& p) { p.Done(nullptr, "deleted %s", "x"); };
  auto doneRaw = [](const Printer& p) { p.Done(Json{{"id", 3}}, "deleted %s", "x"); };
  // Quiet silences messages meant for people, not JSON. A notice never appears in JSON, where it
  // would break the document, while Done always writes one there: the answer if it has one, else
  // {"ok": true}. Outside JSON the answer is ignored and the message printed.
  const Case cases[] = {
      {"notice", "table", false, notice, "deleted volume \"a b\" (5 GB)\n"},
      {"notice plain", "plain", false, notice, "deleted volume \"a b\" (5 GB)\n"},
      {"notice quiet", "table", true, notice, ""},
      {"notice in JSON", "json", false, notice, ""},
      {"done", "table", false, done, "deleted x\n"},
      {"done quiet", "table", true, done, ""},
      {"done in JSON", "json", false, done, "{\n  \"ok\": true\n}\n"},
      {"done in quiet JSON", "json", true, done, "{\n  \"ok\": true\n}\n"},
      {"done in quiet JSON with an answer", "json", true, doneRaw, "{\n  \"id\": 3\n}\n"},
      {"done in table with an answer", "table", false, doneRaw, "deleted x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(printed(c.format, c.call, c.quiet), c.want);
  }
}

TEST(PrinterTest, TextRewritesTheFormatNotTheArguments) {
  std::ostringstream out;
  // Rewriting has to come before the arguments are filled in. Done the other way round, the
  // argument "tool" would turn into "TOOL" as well.
  Printer p{&out, "table", false,
            [](std::string_view f) { return base::ReplaceAll(f, "tool", "TOOL"); }};
  p.Notice("run tool %s", "tool");
  p.Done(nullptr, "tool done: %s", "tool");
  EXPECT_EQ(out.str(), "run TOOL tool\nTOOL done: tool\n");
}

// A writer that refuses everything.
struct FailingWriter : std::ostream {
  // A stream without a buffer starts with its bad bit set, so every write fails. It does so
  // silently, since streams throw only when asked to; the errors expected below must therefore
  // come from the printer checking the stream.
  FailingWriter() : std::ostream(nullptr) {}
};

TEST(PrinterTest, WriteErrorsOfTablesAndJSONAreReportedOthersIgnored) {
  FailingWriter w;
  Printer table{&w, "table", false, {}};
  Printer json{&w, "json", false, {}};
  Printer plain{&w, "plain", false, {}};
  // Tables, key-value lists and JSON must not be lost unnoticed, so a failed write throws. Plain
  // rows, texts and messages drop the error. Done follows its format: it throws in JSON and is
  // silent in a table.
  EXPECT_THROW(table.PrintTable({"a"}, {{"1"}}), base::Error);
  EXPECT_THROW(table.PrintKV({{"a", "1"}}), base::Error);
  EXPECT_THROW(json.PrintTable({"a"}, {{"1"}}), base::Error);
  EXPECT_THROW(json.PrintJSON(Json::object()), base::Error);
  EXPECT_THROW(json.Done(nullptr, "x"), base::Error);
  EXPECT_NO_THROW(plain.PrintTable({"a"}, {{"1"}}));
  EXPECT_NO_THROW(plain.PrintKV({{"a", "1"}}));
  EXPECT_NO_THROW(table.PrintText("x"));
  EXPECT_NO_THROW(table.Notice("x"));
  EXPECT_NO_THROW(table.Done(nullptr, "x"));
}

TEST(StrTest, DisplayTexts) {
  struct Case {
    Json value;
    std::string want;
  };
  // A whole double that fits a signed 64-bit integer prints as one: -2^63 fits and keeps all its
  // digits, while 2^63 is one too large and takes the exponent form. The largest unsigned value
  // stays exact because it is stored as an integer. Fractions use the shortest digits, so
  // 1234567.5 becomes 1.2345675e+06. Lists join their elements with commas and null is empty, so
  // [null,[1,2]] gives ",1,2". Objects become JSON with <, > and & escaped.
  const Case cases[] = {
      {nullptr, ""},
      {true, "yes"},
      {false, "no"},
      {2.0, "2"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {3, "3"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {1e15, "1000000000000000"},
      {1e20, "1e+20"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {"text <&>", "text <&>"},
      {Json::array({1, "a", true}), "1,a,yes"},
      {Json::array({nullptr, Json::array({1, 2})}), ",1,2"},
      {Json::array(), ""},
      {Json{{"b", "<x&y>"}, {"a", Json::array({1, 2.5})}},
       "{\"a\":[1,2.5],\"b\":\"\\u003cx\\u0026y\\u003e\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Str(c.value), c.want);
  }
}

TEST(BytesTest, PowersOfAThousand) {
  struct Case {
    Json value;
    std::string want;
  };
  // Below 1000 the fraction is cut off, not rounded: 999.9 gives 999 B. The unit is chosen before
  // rounding, so 999999 is 999.999 kB and shows as 1000.0 kB rather than 1.0 MB. PB is the last
  // unit, hence 1000.0 PB for 1e18. A value that is not a number keeps its display text.
  const Case cases[] = {
      {0, "0 B"},          {999, "999 B"},        {999.9, "999 B"}, {1000, "1.0 kB"},
      {1500, "1.5 kB"},    {1250, "1.2 kB"},  // an exact half goes to the even digit
      {1350, "1.4 kB"},                       // 1.35 is a little above the half as a double
      {1234567, "1.2 MB"}, {999999, "1000.0 kB"}, {5e9, "5.0 GB"},  {2.5e12, "2.5 TB"},
      {1e18, "1000.0 PB"}, {"n/a", "n/a"},        {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Bytes(c.value), c.want);
  }
}

TEST(KeysTest, AscendingByteOrder) {
  // Upper case sorts first because "B" is byte 0x42 and "a" is 0x61.
  EXPECT_EQ(Keys(Json{{"b", 1}, {"a", 2}, {"B", 3}}), (std::vector<std::string>{"B", "a", "b"}));
  // A value that is not an object has no keys; it gives an empty list instead of an error.
  EXPECT_TRUE(Keys(Json::array({1})).empty());
  EXPECT_TRUE(Keys(nullptr).empty());
}

}  // namespace
}  // namespace velx::output
