#include "base/quote.h"

#include <gtest/gtest.h>

namespace velx::base {
namespace {

TEST(Quote, GoRules) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : {
           Case{"a\"b\n\x01\u00e9", R"("a\"b\n\x01é")"}, Case{"", R"("")"},
           Case{"\a\b\f\r\t\v\\", R"("\a\b\f\r\t\v\\")"}, Case{std::string("\0", 1), R"("\x00")"},
           Case{"\x7f", R"("\x7f")"}, Case{"\xff\xfe", R"("\xff\xfe")"},
           Case{"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
           Case{"caf\xc3", R"("caf\xc3")"}, Case{"'single'", R"("'single'")"},
           Case{"\u65e5\u672c \U0001F600", "\"\u65e5\u672c \U0001F600\""},
           Case{"\u00a0", R"("\u00a0")"}, Case{"\u0085", R"("\u0085")"},
           Case{"\u00ad", R"("\u00ad")"},
           Case{"\u200b\u2028\u202e\ufeff", R"("\u200b\u2028\u202e\ufeff")"},
           Case{"\ue000", R"("\ue000")"}, Case{"\U0010fffd", R"("\U0010fffd")"},
           Case{"\uffff", R"("\uffff")"},
           Case{"\ufffd", "\"\ufffd\""},  // the replacement character itself is printable
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

TEST(Quote, EscapeControlsLeavesEverythingElse) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : {
           Case{"plain \"name\" \\ caf\u00e9 \u65e5", "plain \"name\" \\ caf\u00e9 \u65e5"},
           Case{"a\tb\nc\x1b[31m", R"(a\tb\nc\x1b[31m)"}, Case{std::string("\0x", 2), R"(\x00x)"},
           Case{"\x7f", R"(\x7f)"}, Case{"\u009b2J\u0085", R"(\u009b2J\u0085)"},
           // Lone bytes: the C1 range is escaped, the rest (Latin-1 names) stays.
           Case{"\x9b\xe9\xff", "\\x9b\xe9\xff"},
           // The embeddings, overrides and isolates that reorder what a terminal shows are
           // escaped at both ends of their ranges; a no-break space, a direction mark and the
           // characters next to the ranges stay.
           Case{"\u202a\u202e\u2066\u2069", R"(\u202a\u202e\u2066\u2069)"},
           Case{"\u00a0\u200f\u2029\u202f\u2065\u206a", "\u00a0\u200f\u2029\u202f\u2065\u206a"},
           // The whole text is kept past a NUL.
           Case{std::string("refused\0 because", 16), R"(refused\x00 because)"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeControls(c.text), c.want);
  }
  // Kept characters pass; the others are still escaped.
  EXPECT_EQ(EscapeControls("a\tb\nc\rd\x1b", "\n\t"), "a\tb\nc\\rd\\x1b");
}

TEST(Quote, Runes) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x2028), R"('\u2028')");
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0x3000));
}

}  // namespace
}  // namespace velx::base
