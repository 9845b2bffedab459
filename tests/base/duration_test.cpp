/*
 * Pins the formatting, rounding, truncating and parsing of durations to fixed results, mostly
 * through tables of an input and the wanted outcome. The unit table compares rounded values
 * through FormatDuration, so a formatting fault shows up there as well. Good texts are compared by
 * value and refused ones by their exact message. The tests share no state and need no order.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace velx::base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The size picks the form: below one second a single unit with a fraction (1100ns gives 1.1µs),
  // from one second up hours, minutes and seconds, where 2h still shows 0m0s. Duration::min() has
  // no positive counterpart in 64 bits, so it catches a formatter that simply negates its input.
  for (const Case& c : {Case{0s, "0s"}, Case{45s, "45s"}, Case{1500ms, "1.5s"},
                        Case{250ms, "250ms"}, Case{1us, "1\u00b5s"}, Case{1100ns, "1.1\u00b5s"},
                        Case{1ns, "1ns"}, Case{5min, "5m0s"}, Case{3720s, "1h2m0s"},
                        Case{2h, "2h0m0s"}, Case{-90s, "-1m30s"}, Case{1h + 500ms, "1h0m0.5s"},
                        Case{-1ms, "-1ms"}, Case{Duration::max(), "2562047h47m16.854775807s"},
                        Case{Duration::min(), "-2562047h47m16.854775808s"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Duration, RoundsHalvesAwayFromZero) {
  const Duration d = 1h + 15min + 30s + 918273645ns;
  struct Case {
    Duration unit;
    std::string want;
  };
  // The part left over decides: for 1h it is 15m30.9s, under half, so the result goes down; for
  // 1min it is 30.9s, over half, so it goes up to 1h16m0s. A unit of zero returns the duration
  // unchanged.
  for (const Case& c :
       {Case{1ns, "1h15m30.918273645s"}, Case{1us, "1h15m30.918274s"}, Case{1ms, "1h15m30.918s"},
        Case{1s, "1h15m31s"}, Case{2s, "1h15m30s"}, Case{1min, "1h16m0s"}, Case{15min, "1h15m0s"},
        Case{1h, "1h0m0s"}, Case{0s, "1h15m30.918273645s"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(Round(d, c.unit)), c.want);
  }
  EXPECT_EQ(Round(1500ms, 1s), 2s);
  EXPECT_EQ(Round(2500ms, 1s), 3s);
  EXPECT_EQ(Round(-1500ms, 1s), -2s);
  EXPECT_EQ(Round(-1499ms, 1s), -1s);
  // The maximum ends in 47m16.8s, which would round up to an hour beyond the range; the result
  // stays at the maximum instead of wrapping to a negative value.
  EXPECT_EQ(Round(Duration::max(), 1h), Duration::max());
  // Truncating goes toward zero for both signs, so -1999ms gives -1s and not -2s.
  EXPECT_EQ(Truncate(1999ms, 1s), 1s);
  EXPECT_EQ(Truncate(-1999ms, 1s), -1s);
}

TEST(Duration, ParsesLikeGo) {
  struct Case {
    std::string text;
    Duration want;
  };
  // The exact product of the long fraction and one hour falls just short of 20min, so cutting it
  // to whole nanoseconds would lose one. The smallest value has digits one above the maximum, so
  // the range check has to take the sign into account.
  for (const Case& c : {Case{"45s", 45s},
                        Case{"2m", 2min},
                        Case{"1h30m", 90min},
                        Case{"1.5h", 90min},
                        Case{"300ms", 300ms},
                        Case{"0", 0s},
                        Case{"-0", 0s},
                        Case{"+5s", 5s},
                        Case{"-1.5h", -90min},
                        Case{"2h45m", 9900s},
                        Case{"1\u00b5s", 1us},
                        Case{"1\u03bcs", 1us},
                        Case{"7us", 7us},
                        Case{"10ns", 10ns},
                        Case{".5s", 500ms},
                        Case{"1.s", 1s},
                        Case{"100.00100s", 100s + 1ms},
                        Case{"0.3333333333333333333h", 20min},
                        Case{"9223372036854775807ns", Duration::max()},
                        Case{"-9223372036854775808ns", Duration::min()}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.want);
  }
}

TEST(Duration, RefusesLikeGo) {
  struct Case {
    std::string text, want;
  };
  // The raw strings hold backslashes literally: the two UTF-8 bytes of the unit µ are expected in
  // the message as the escapes \xc2\xb5. The last two cases overflow: 3000000h is 1.08e19ns, while
  // the limit is about 9.22e18ns.
  for (const Case& c :
       {Case{"", R"(time: invalid duration "")"}, Case{"x", R"(time: invalid duration "x")"},
        Case{"-", R"(time: invalid duration "-")"}, Case{".s", R"(time: invalid duration ".s")"},
        Case{"5", R"(time: missing unit in duration "5")"},
        Case{"1.5", R"(time: missing unit in duration "1.5")"},
        Case{"5x", R"(time: unknown unit "x" in duration "5x")"},
        Case{"1hm", R"(time: unknown unit "hm" in duration "1hm")"},
        Case{"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
        Case{"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        Case{"3000000h", R"(time: invalid duration "3000000h")"}}) {
    SCOPED_TRACE(c.text);
    try {
      ParseDuration(c.text);
      // Recorded without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

}  // namespace
}  // namespace velx::base
