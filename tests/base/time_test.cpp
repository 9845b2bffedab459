/*
 * Checks RFC 3339 formatting and parsing against known instants, then the real and fake clocks.
 * Formatted text with its full fraction is parsed back and must give the same instant, so a change
 * to either direction shows up here. Parse failures are compared by their complete message.
 */
#include "base/time.h"

#include <ctime>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "support/temp_dir.h"

namespace velx::base {
namespace {

using namespace std::chrono_literals;

// The nanoseconds are added to the seconds even before 1970, so At(-1, 250000000) is 0.75 s before
// the epoch and reads 23:59:59.25. The explicit cast is needed where the clock's tick is coarser
// than a nanosecond.
TimePoint At(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(Time, Format) {
  struct Case {
    TimePoint t;
    const char* plain;
    const char* nano;
  };
  // The plain form cuts the fraction off without rounding. The nano form drops trailing zeros, so
  // 500000000 ns is ".5" and 1000 ns is ".000001", and it omits the point when the fraction is
  // zero.
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(1136214245), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {At(1136214245, 500000000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
      {At(1136214245, 123456789), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {At(1136214245, 1000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000001Z"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {At(-1, 250000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.25Z"},
      {At(1798761599), "2026-12-31T23:59:59Z", "2026-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    // Only the nano text is parsed back, since the plain text has lost the fraction.
    EXPECT_EQ(ParseRFC3339(c.nano), c.t);
  }
}

TEST(Time, FormatLocalCarriesTheZoneOffset) {
  struct Case {
    const char* zone;
    TimePoint t;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich as positive, so "CET-1" is +01:00 and "9:30"
  // is -09:30. The January and July rows of the same zone show that the offset is chosen for the
  // instant being formatted: +01:00 in winter, +02:00 in summer.
  const Case cases[] = {
      {"UTC0", At(1136214245, 500000000), "2006-01-02T15:04:05.5Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1136214245, 500000000), "2006-01-02T16:04:05.5+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1151852645), "2006-07-02T17:04:05+02:00"},
      {"<-0930>9:30", At(1136214245, 1000), "2006-01-02T05:34:05.000001-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    velx::testing::ScopedEnv env;
    // The C library keeps its own copy of the zone, so tzset has to follow each change of TZ. It
    // runs once more after the loop, when the last ScopedEnv is gone.
    env.Set("TZ", c.zone);
    ::tzset();
    EXPECT_EQ(FormatRFC3339NanoLocal(c.t), c.want);
    EXPECT_EQ(ParseRFC3339(c.want), c.t);
  }
  ::tzset();
}

TEST(Time, ParseOffsetsAndFractions) {
  struct Case {
    const char* in;
    TimePoint want;
  };
  const TimePoint base = At(1136214245);  // 2006-01-02T15:04:05Z
  // The offset is subtracted to reach UTC: 00:04:05+09:00 on the 3rd is 15:04:05Z on the 2nd. A
  // comma may start the fraction, and digits after the ninth are dropped.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", base},
      {"2006-01-02T17:04:05+02:00", base},
      {"2006-01-02T08:04:05-07:00", base},
      {"2006-01-02T20:34:05+05:30", base},
      {"2006-01-03T00:04:05+09:00", base},
      {"2006-01-02T15:04:05.25Z", base + 250ms},
      {"2006-01-02T15:04:05,5Z", base + 500ms},
      {"2006-01-02T15:04:05.1234567891234Z", base + 123456789ns},
      {"2006-01-02T15:04:05.000000001-00:00", base + 1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseRFC3339(c.in), c.want);
  }
}

TEST(Time, ParseErrors) {
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    const char* in;
    std::string want;
  };
  // A layout mismatch quotes the text left at that point and the layout element expected there;
  // range errors and extra text leave the layout out. A point without digits is no fraction, so
  // ".Z" fails at the zone. 2006 is not a leap year, so 29 February is out of range, and second 60
  // is refused.
  const Case cases[] = {
      {"", R"(parsing time "")" + layout + R"(cannot parse "" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02")" + layout + R"(cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + layout + R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + layout +
                                  R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z")" + layout + R"(cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0200", R"(parsing time "2006-01-02T15:04:05+0200")" + layout +
                                       R"(cannot parse "+0200" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      // Bytes from 0x80 up are escaped, DEL is not, as in the duration texts.
      {"2006-01-02T15:04:05Z\x7f\xc3\xa9",
       "parsing time \"2006-01-02T15:04:05Z\x7f\\xc3\\xa9\": extra text: \"\x7f\\xc3\\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      ParseRFC3339(c.in);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

TEST(Time, Clocks) {
  auto before = std::chrono::system_clock::now();
  auto now = SystemClock().Now();
  // The readings may fall on the same tick, hence "less or equal".
  EXPECT_LE(before, now);
  auto steadyNow = SystemClock().Steady();
  EXPECT_LE(steadyNow, std::chrono::steady_clock::now());

  FakeClock fake;
  EXPECT_EQ(FormatRFC3339(fake.Now()), "2024-01-02T03:04:05Z");
  auto steady = fake.Steady();
  // Advance moves wall and steady time together: 03:04:05 plus 90 s is 03:05:35.
  fake.Advance(90s);
  EXPECT_EQ(FormatRFC3339(fake.Now()), "2024-01-02T03:05:35Z");
  EXPECT_EQ(fake.Steady() - steady, 90s);
  fake.Set(ParseRFC3339("2030-05-06T07:08:09Z"));
  EXPECT_EQ(FormatRFC3339(fake.Now()), "2030-05-06T07:08:09Z");
  const Clock& clock = fake;
  EXPECT_EQ(FormatRFC3339(clock.Now()), "2030-05-06T07:08:09Z");
}

}  // namespace
}  // namespace velx::base
