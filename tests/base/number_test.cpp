#include "base/number.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace velx::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With no format given, the digits are the fewest that identify the double. Exponent form starts
// at a decimal exponent of 6 or below -4: 100000 and 0.0001 stay plain, while 1e6 and 0.00001 do
// not. Comparing text also catches the sign of -0.0, which compares equal to 0.0 as a number.
TEST(Number, DisplayForm) {
  struct Case {
    double f;
    std::string want;
  };
  for (const Case& c : {Case{1e6, "1e+06"},
                        Case{123456789.0, "1.23456789e+08"},
                        Case{1234567.5, "1.2345675e+06"},
                        Case{100000.0, "100000"},
                        Case{123456.0, "123456"},
                        Case{0.0001, "0.0001"},
                        Case{0.000123, "0.000123"},
                        Case{0.00001, "1e-05"},
                        Case{2.5e-5, "2.5e-05"},
                        Case{3.0, "3"},
                        Case{1.5, "1.5"},
                        Case{0.1, "0.1"},
                        Case{-2.75, "-2.75"},
                        Case{0.0, "0"},
                        Case{-0.0, "-0"},
                        Case{1e21, "1e+21"},
                        Case{1e100, "1e+100"},
                        Case{5e-324, "5e-324"},
                        Case{1.7976931348623157e308, "1.7976931348623157e+308"},
                        Case{kInf, "+Inf"},
                        Case{-kInf, "-Inf"},
                        Case{kNaN, "NaN"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.f), c.want);
  }
}

TEST(Number, FormatsWithPrecision) {
  struct Case {
    double f;
    char fmt;
    int prec;
    std::string want;
  };
  // Rounding works on the exact binary value: 1.005 is stored slightly below that, so two places
  // give "1.00". Exact ties go to the even digit, so 2.5 gives "2" and 3.5 gives "4". Precision -1
  // asks for the shortest digits. For 'g' the precision counts significant digits and also sets
  // the exponent threshold: 100.0 is "100" at 3 but "1e+02" at 2.
  for (const Case& c :
       {Case{1.005, 'f', 2, "1.00"}, Case{2.5, 'f', 0, "2"}, Case{3.5, 'f', 0, "4"},
        Case{0.125, 'f', 2, "0.12"}, Case{-0.0, 'f', 1, "-0.0"},
        Case{1e20, 'f', -1, "100000000000000000000"}, Case{1234.5678, 'e', 3, "1.235e+03"},
        Case{1234.5678, 'E', -1, "1.2345678E+03"}, Case{0.0, 'e', -1, "0e+00"},
        Case{1234.5678, 'g', 3, "1.23e+03"}, Case{0.0001234, 'g', 3, "0.000123"},
        Case{100.0, 'g', 3, "100"}, Case{100.0, 'g', 2, "1e+02"}, Case{1.0, 'g', 5, "1"},
        // Precisions beyond what a double's shortest form needs: every digit of the exact value.
        Case{0.1, 'g', 100, "0.1000000000000000055511151231257827021181583404541015625"},
        Case{1.0 / 3, 'e', 60,
             "3.333333333333333148296162562473909929394721984863281250000000e-01"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.want);
  }
}

TEST(Number, JsonForm) {
  struct Case {
    double f;
    std::string want;
  };
  // Plain digits run from 1e-6 up to below 1e21, and the exponent is not padded: "1e-7", where
  // FormatFloat would write two digits.
  for (const Case& c :
       {Case{3.0, "3"}, Case{1.5, "1.5"}, Case{1e6, "1000000"}, Case{123456789.0, "123456789"},
        Case{1e20, "100000000000000000000"}, Case{1e21, "1e+21"}, Case{1e-6, "0.000001"},
        Case{1e-7, "1e-7"}, Case{-1.5e-7, "-1.5e-7"}, Case{1e-10, "1e-10"}, Case{0.0, "0"},
        Case{-0.0, "-0"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJSONNumber(c.f), c.want);
  }
  try {
    FormatJSONNumber(kNaN);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "json: unsupported value: NaN");
  }
  EXPECT_THROW(FormatJSONNumber(-kInf), Error);
}

TEST(Number, WholeNumbers) {
  EXPECT_TRUE(IsWhole(3.0));
  EXPECT_TRUE(IsWhole(-1e300));
  EXPECT_FALSE(IsWhole(2.5));
  EXPECT_FALSE(IsWhole(kInf));
  EXPECT_FALSE(IsWhole(kNaN));
  // -2^63 is the smallest int64 and fits exactly. 2^63 is one past the largest, so it gives
  // nullopt; C++ leaves converting such a double to int64 undefined.
  EXPECT_EQ(WholeInt64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(WholeInt64(9223372036854775808.0), std::nullopt);
  struct Case {
    double f;
    std::string want;
  };
  // Whole values within int64 print as integers, so -0.0 loses its sign. Others, 2^63 included,
  // take the FormatFloat form.
  for (const Case& c :
       {Case{3.0, "3"}, Case{1e6, "1000000"}, Case{1e15, "1000000000000000"}, Case{-0.0, "0"},
        Case{1.5, "1.5"}, Case{-9223372036854775808.0, "-9223372036854775808"},
        Case{9223372036854775808.0, "9.223372036854776e+18"}, Case{0.00001, "1e-05"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.f), c.want);
  }
}

TEST(Number, ParseIntReadsWhatAtoiReads) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The whole text must be one decimal integer with at most one sign. Blanks, a lone sign or a
  // value past the int64 maximum give nullopt, and "007" is decimal 7.
  for (const Case& c : {Case{"0", 0}, Case{"137", 137}, Case{"-3", -3}, Case{"+5", 5},
                        Case{"007", 7}, Case{"9223372036854775807", 9223372036854775807},
                        Case{"9223372036854775808", std::nullopt}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"-", std::nullopt}, Case{"+-5", std::nullopt},
                        Case{" 5", std::nullopt}, Case{"5 ", std::nullopt},
                        Case{"1.0", std::nullopt}, Case{"0x1", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseInt(c.text), c.want);
  }
}

}  // namespace
}  // namespace velx::base
