/*
 * Pins what Sprintf, Errorf and ToText produce for texts, numbers, durations, errors, lists and
 * JSON values. The same verbs serve the different argument types, and a verb that does not fit its
 * argument puts a marker into the output instead of throwing. Errorf builds its message the same
 * way but also keeps the argument of %w as the cause, which As and cause() then reach. The tables
 * hold results already formatted, so a mismatch shows the text itself.
 */
#include "base/format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velx::base {
namespace {

using namespace std::chrono_literals;

class TypedError : public Error {
 public:
  TypedError() : Error("typed failure") {}
};

TEST(Sprintf, TextsAndWidths) {
  EXPECT_EQ(Sprintf("%-28s|", "name"), "name                        |");
  EXPECT_EQ(Sprintf("%6s|%-4s|", "ab", std::string("c")), "    ab|c   |");
  EXPECT_EQ(Sprintf("%4s|", "\u00e9"), "   \u00e9|");  // widths count characters
  EXPECT_EQ(Sprintf("%.3s", "abcdef"), "abc");
  // %q escapes the quote, the newline and the control byte, but leaves the printable é as it is.
  EXPECT_EQ(Sprintf("%q", "a\"b\n\x01\u00e9"), R"("a\"b\n\x01é")");
  // The width includes the quotes: "x" takes 3 of the 8 columns, so 5 spaces come first.
  EXPECT_EQ(Sprintf("%8q|", "x"), R"(     "x"|)");
  // On text, %x and %X print two hex digits for each byte, whether or not the bytes are valid
  // UTF-8.
  EXPECT_EQ(Sprintf("%x %X", "hi", std::string_view("\xff")), "6869 FF");
  EXPECT_EQ(Sprintf("%s and %v", 'c', std::filesystem::path("/tmp/a b")), "c and /tmp/a b");
  EXPECT_EQ(Sprintf("100%% of %s", "it"), "100% of it");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
  const char* none = nullptr;
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
}

TEST(Sprintf, Integers) {
  struct Case {
    std::string got, want;
  };
  // The sign counts toward the width, so %02d leaves -5 alone while %03d puts a zero between sign
  // and digit. A star takes its width from the argument before the value. Adding 0 to 'x' makes it
  // an int, so this case tests %q on a number.
  for (const Case& c : {
           Case{Sprintf("%d", 42), "42"},
           Case{Sprintf("%02d", 5), "05"},
           Case{Sprintf("%02d", -5), "-5"},
           Case{Sprintf("%03d", -5), "-05"},
           Case{Sprintf("%-5d|", 42), "42   |"},
           Case{Sprintf("%5d|", -42), "  -42|"},
           Case{Sprintf("%+d % d", 5, 5), "+5  5"},
           Case{Sprintf("%.3d", 7), "007"},
           Case{Sprintf("%v", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
           Case{Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
           Case{Sprintf("%d", static_cast<unsigned char>(200)), "200"},
           Case{Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
           Case{Sprintf("%o %b", 8, 5), "10 101"},
           Case{Sprintf("%c%c", 65, 0x00e9), "A\u00e9"},
           Case{Sprintf("%q", 'x' + 0), "'x'"},
           Case{Sprintf("%U", 0x1F600), "U+1F600"},
           Case{Sprintf("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |"},
           Case{Sprintf("%v %5t", true, false), "true false"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sprintf, Floats) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string got, want;
  };
  // Rounding works on the exact binary value: 0.05 is stored slightly high and gives 0.1, and
  // 1.005 slightly low and gives 1.00. True ties go to the even digit, so 0.25 gives 0.2 and 2.5
  // gives 2. An infinity is padded with spaces even when the zero flag is given.
  for (const Case& c : {
           Case{Sprintf("%v", 1e6), "1e+06"},
           Case{Sprintf("%v", 123456789.0), "1.23456789e+08"},
           Case{Sprintf("%v", 100000.0), "100000"},
           Case{Sprintf("%v", 0.0001), "0.0001"},
           Case{Sprintf("%v", 0.00001), "1e-05"},
           Case{Sprintf("%v %g", 3.0, 1.5), "3 1.5"},
           Case{Sprintf("%g", 1e21), "1e+21"},
           Case{Sprintf("%v", 2.5f), "2.5"},
           Case{Sprintf("%6.0f|", 2.5), "     2|"},
           Case{Sprintf("%6.0f|", 1234567.0), "1234567|"},
           Case{Sprintf("%.1f", 0.05), "0.1"},
           Case{Sprintf("%.1f", 0.25), "0.2"},
           Case{Sprintf("%.2f", 1.005), "1.00"},
           Case{Sprintf("%.2f", 2.0), "2.00"},
           Case{Sprintf("%5.1f|", 3.14159), "  3.1|"},
           Case{Sprintf("%f", 1.5), "1.500000"},
           Case{Sprintf("%08.3f", -3.14159), "-003.142"},
           Case{Sprintf("%+.1f", 2.0), "+2.0"},
           Case{Sprintf("%e", 1234.5678), "1.234568e+03"},
           Case{Sprintf("%.0f TiB", 1536.0 / 1024), "2 TiB"},
           Case{Sprintf("%v %v", inf, -inf), "+Inf -Inf"},
           Case{Sprintf("%05.1f|", inf), " +Inf|"},
           Case{Sprintf("%f", std::nan("")), "NaN"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sprintf, DurationsErrorsAndLists) {
  EXPECT_EQ(Sprintf("waited %v, then %s", 45s, 3720s), "waited 45s, then 1h2m0s");
  EXPECT_EQ(Sprintf("%v", 1500ms), "1.5s");
  // %d bypasses the text form of a duration and prints its count of nanoseconds.
  EXPECT_EQ(Sprintf("%d", 2us), "2000");
  EXPECT_EQ(Sprintf("%q", 5min), R"("5m0s")");

  Error err("disk full");
  std::exception_ptr ptr = std::make_exception_ptr(std::runtime_error("boom"));
  // An empty exception pointer has a plain form under %v, but counts as a wrong argument for %s.
  std::exception_ptr none;
  EXPECT_EQ(Sprintf("a: %v; b: %s; c: %w", err, ptr, err), "a: disk full; b: boom; c: disk full");
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  EXPECT_EQ(Sprintf("%s", none), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("%q", err), R"("disk full")");

  std::vector<std::string> busy{"vm.start", "volume.mount"};
  EXPECT_EQ(Sprintf("while %v runs", busy), "while [vm.start volume.mount] runs");
  EXPECT_EQ(Sprintf("%q", busy), R"(["vm.start" "volume.mount"])");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  // The verb with its flags and width applies to the elements one by one, not to the list as a
  // whole.
  EXPECT_EQ(Sprintf("%03d", std::vector<int>{1, 22}), "[001 022]");
}

TEST(Sprintf, MistakesPrintLikeGo) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", true), "%!s(bool=true)");
  EXPECT_EQ(Sprintf("%z", 3), "%!z(int=3)");
  EXPECT_EQ(Sprintf("%s and %d", "a"), "a and %!d(MISSING)");
  // Arguments without a verb are listed after the text with their type and value, so none is
  // dropped silently.
  EXPECT_EQ(Sprintf("%d", 1, "two", 3.5), "1%!(EXTRA string=two, float64=3.5)");
  EXPECT_EQ(Sprintf("50%"), "50%!(NOVERB)");
  EXPECT_EQ(Sprintf("%w", "text"), "%!w(string=text)");
  // The unusable width is consumed and reported, and the value after it is then printed without a
  // width.
  EXPECT_EQ(Sprintf("%*d", "x", 1), "%!(BADWIDTH)1");
}

TEST(Sprintf, Json) {
  const nlohmann::json j = nlohmann::json::parse(
      R"({"b":[1,"x y",null,2.5],"a":true,"c":{"z":1000000,"k":0.00001},"d":"text"})");
  // Keys come out sorted at both levels. Numbers take the form of a double, so 1000000 prints as
  // 1e+06 here, while %d further down prints its digits in full.
  EXPECT_EQ(Sprintf("%v", j), "map[a:true b:[1 x y <nil> 2.5] c:map[k:1e-05 z:1e+06] d:text]");
  EXPECT_EQ(Sprintf("%s|%q", j["d"], j["d"]), R"(text|"text")");
  EXPECT_EQ(Sprintf("%d %v", j["c"]["z"], j["a"]), "1000000 true");
  EXPECT_EQ(Sprintf("%.1f", j["b"][3]), "2.5");
  EXPECT_EQ(Sprintf("%v", nlohmann::json()), "<nil>");
  // This type keeps insertion order, z before a, yet the text form still has to sort the keys.
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = "x";
  EXPECT_EQ(Sprintf("%v|%d", ordered, ordered["z"]), "map[a:x z:1]|1");
}

TEST(ToText, DefaultTextForm) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  // Strings stand without quotes, inside lists too, so the text is for reading and cannot be
  // turned back into the value: "3" and 3 look the same. Plain digits last from 0.0001 up to below
  // a million; 0.00005 already becomes 5e-05.
  for (const Case& c : {
           Case{nullptr, "<nil>"},
           Case{true, "true"},
           Case{"as is", "as is"},
           Case{3, "3"},
           Case{-7, "-7"},
           Case{3.0, "3"},
           Case{1.5, "1.5"},
           Case{1000000, "1e+06"},  // a JSON number is a double: exponent from a million up
           Case{123456.0, "123456"},
           Case{0.0001, "0.0001"},
           Case{0.00005, "5e-05"},
           Case{nlohmann::json::array({1, "a", nullptr}), "[1 a <nil>]"},
           Case{nlohmann::json::array(), "[]"},
           Case{nlohmann::json::object({{"b", 2}, {"a", nlohmann::json::array({true})}}),
                "map[a:[true] b:2]"},
           Case{nlohmann::json::object(), "map[]"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToText(c.value), c.want);
  }
}

TEST(Errorf, KeepsTheWrappedCause) {
  std::exception_ptr inner = std::make_exception_ptr(TypedError());
  Error e = Errorf("saving the CLI profile: %w", inner);
  EXPECT_STREQ(e.what(), "saving the CLI profile: typed failure");
  // Exception pointers compare equal only when they refer to the same object, so this proves that
  // the cause is the original and not a copy.
  EXPECT_EQ(e.cause(), inner);
  EXPECT_NE(As<TypedError>(e), nullptr);

  try {
    throw TypedError();
  } catch (const std::exception& caught) {
    // The argument is seen only as std::exception, and a copy made through that type would lose
    // TypedError.
    Error wrapped = Errorf("keeping the token: %w", caught);
    EXPECT_STREQ(wrapped.what(), "keeping the token: typed failure");
    EXPECT_NE(As<TypedError>(wrapped), nullptr);  // the handled exception, by identity
  }

  // The inner error is a temporary that is gone after this statement, so the cause has to hold an
  // error that outlives it.
  Error copied = Errorf("outer: %w", Error("inner"));
  ASSERT_NE(copied.cause(), nullptr);
  EXPECT_EQ(Message(copied.cause()), "inner");

  // %v prints the same text as %w would, but records no cause; a caller who needs As or Is further
  // up has to use %w.
  Error plain = Errorf("cannot reach %s: %v", "https://h", inner);
  EXPECT_STREQ(plain.what(), "cannot reach https://h: typed failure");
  EXPECT_EQ(plain.cause(), nullptr);

  // Wrapping an empty pointer is allowed and leaves the error without a cause.
  EXPECT_EQ(Errorf("no cause: %w", std::exception_ptr()).cause(), nullptr);
  EXPECT_STREQ(Errorf("line %d: %v", 3, "bad").what(), "line 3: bad");
}

}  // namespace
}  // namespace velx::base
