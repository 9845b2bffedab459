/*
 * Checks the string helpers on literal inputs: trimming, splitting, searching, ASCII case,
 * terminal width and UTF-8 decoding. Where characters matter, the helpers work on code points
 * rather than bytes, and an invalid byte counts as one character of its own instead of failing the
 * call.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace velx::base {
namespace {

using Parts = std::vector<std::string>;

TEST(Strings, TrimSpaceUsesOneWhiteSpaceSet) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y \u00a0\u0085\u2003\u3000"), "x y");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // a zero-width space is not white space
  EXPECT_EQ(TrimSpace("\xff "), "\xff");       // nor is an invalid byte
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
  EXPECT_EQ(TrimRightSpace("  a "), "  a");
  EXPECT_TRUE(IsSpace(0x1680));
  EXPECT_FALSE(IsSpace(0x200B));
  // The second argument is a set of characters, not a suffix: ",", "." and ")" come off the end in
  // turn, while "(" is not in the set and stays.
  EXPECT_EQ(Trim("(ab:cd).,", ").,"), "(ab:cd");
  EXPECT_EQ(Trim("\"smbd.exe\"", "\""), "smbd.exe");
  EXPECT_EQ(Trim("...", "."), "");
  EXPECT_EQ(Trim("", "."), "");
}

TEST(Strings, SplitLikeGo) {
  struct Case {
    std::string text, sep;
    int n;
    Parts want;
  };
  for (const Case& c :
       {Case{"a,b,,c", ",", -1, {"a", "b", "", "c"}}, Case{"", ",", -1, {""}},
        Case{"abc", "", -1, {"a", "b", "c"}}, Case{"h\u00e9", "", -1, {"h", "\u00e9"}},
        Case{"a,b,c", ",", 2, {"a", "b,c"}}, Case{"a,b,c", ",", 0, {}},
        Case{"a--b--", "--", -1, {"a", "b", ""}}, Case{"abc", "", 2, {"a", "bc"}}}) {
    SCOPED_TRACE(c.text + " / " + c.sep);
    EXPECT_EQ(SplitN(c.text, c.sep, c.n), c.want);
    if (c.n < 0) {
      EXPECT_EQ(Split(c.text, c.sep), c.want);
    }
  }
  EXPECT_EQ(Fields("  a \t b\u00a0c\n"), (Parts{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \n "), Parts{});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(Parts{}, ","), "");
}

TEST(Strings, CaseAndSearch) {
  EXPECT_EQ(ToLower("HeLLo \u00c0"), "hello \u00c0");  // ASCII only
  EXPECT_EQ(ToUpper("velx-1"), "VELX-1");
  EXPECT_TRUE(EqualFold("Velx", "vELX"));
  EXPECT_FALSE(EqualFold("velx", "velx "));
  EXPECT_TRUE(HasPrefix("velx-photos", "velx-"));
  EXPECT_TRUE(HasSuffix("a.json", ".json"));
  EXPECT_FALSE(HasSuffix("n", ".json"));
  EXPECT_EQ(TrimPrefix("velx-photos", "velx-"), "photos");
  EXPECT_EQ(TrimSuffix("a.json", ".txt"), "a.json");
  EXPECT_TRUE(Contains("abc", "bc"));
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // An empty search text matches before each character and once at the end.
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
}

TEST(Strings, DisplayWidthCountsTerminalColumns) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  // The nine wide characters of the third row make 18 columns.
  for (const Case& c : {
           Case{"", 0}, Case{"caf\u00e9", 4},
           // Katakana, the full-width hyphen-minus, Hangul, an emoji: two columns each.
           Case{"\u30c7\u30fc\u30bf\uff0d\u30dc\u30ea\u30e5\u30fc\u30e0", 18},
           Case{"\ud55c\U0001F600", 4},
           // A combining accent, a zero-width space and a variation selector take none.
           Case{"e\u0301\u200b\ufe0f", 1},
           // Each invalid byte takes one, as the replacement character would.
           Case{"a\xff\xfe", 3},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

TEST(Strings, Utf8) {
  EXPECT_EQ(RuneCount("h\u00e9llo \u65e5\u672c"), 8u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  EXPECT_TRUE(ValidUTF8("h\u00e9 \U0001F600"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
  DecodedRune d = DecodeRune("\u00e9x");
  EXPECT_EQ(d.rune, 0xE9u);
  EXPECT_EQ(d.size, 2u);
  d = DecodeLastRune("x\u20ac");
  EXPECT_EQ(d.rune, 0x20ACu);
  EXPECT_EQ(d.size, 3u);
  // The last two bytes are a cut-off three-byte sequence. Only the final byte is taken, with size
  // 1, so a backward walk still moves on.
  d = DecodeLastRune("x\xe2\x82");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 1u);
  EXPECT_EQ(EncodeRune(0x1F600), "\U0001F600");
  // A surrogate has no valid UTF-8 form, so the replacement character is encoded instead.
  EXPECT_EQ(EncodeRune(0xD800), "\uFFFD");
}

}  // namespace
}  // namespace velx::base
