/*
 * Converts between time points and RFC 3339 text, and supplies the system clock. Formatting splits
 * a time point into whole seconds and nanoseconds, then turns the days into a calendar date.
 * Parsing goes the other way: a Parser consumes the text from left to right, the fields are
 * checked against the calendar, and the result is counted in seconds from 1970 in UTC. Both
 * directions round days and seconds down, so times before 1970 work as well.
 */
#include "base/time.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/errors.h"
#include "base/quote.h"

namespace velx::base {
namespace {

using std::int64_t;

// Howard Hinnant's algorithms (http://howardhinnant.github.io/date_algorithms.html): days since
// 1970-01-01 for a proleptic Gregorian date, and back.
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Division truncates toward zero, so negative years are
  // shifted first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Counts from March as month 0; the formula yields the days before a month: for May, (153 * 2 +
  // 2) / 5 = 61, which is March and April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and
  // doe is 0, so the result is 5 * 146097 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that follows their March-based one.
  return {y + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);
static_assert(civilFromDays(11017).year == 2000 && civilFromDays(11017).month == 3);

// The month must be from 1 to 12, as it indexes the table.
constexpr unsigned daysIn(int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Seconds since the epoch (floored) and the nanoseconds within that second.
std::pair<int64_t, int64_t> split(TimePoint t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 are moved down a second: -1 ns becomes
  // second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return {secs, frac};
}

std::string formatSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  // The same rounding down for days: second -1 is 23:59:59 on day -1, 1969-12-31.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  Civil c = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

// The seconds shifted by the zone's offset (east of UTC, in seconds), Go's RFC3339Nano fraction
// (trailing zeros trimmed, none when zero), then "Z" for a zero offset or "+hh:mm".
std::string formatNano(int64_t secs, int64_t frac, int64_t offset) {
  std::string out = formatSeconds(secs + offset);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    // The fraction is not zero here, so trimming stops at a digit before it reaches the point:
    // .120000000 becomes .12.
    std::string_view digits(buf);
    while (digits.back() == '0') digits.remove_suffix(1);
    out += digits;
  }
  if (offset == 0) return out + "Z";
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return out + zone;
}

// Named in the error texts only; the order of the fields is fixed by the calls in ParseRFC3339.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text), m_rest(text) {}

  // Shows the text from the failing element on, so the methods below remove an element only after
  // its form has been checked.
  [[noreturn]] void cannotParse(std::string_view element) const {
    throw Error("parsing time " + QuoteTimeValue(m_text) + " as " + QuoteTimeValue(kLayout) +
                ": cannot parse " + QuoteTimeValue(m_rest) + " as " + QuoteTimeValue(element));
  }
  [[noreturn]] void outOfRange(std::string_view what) const {
    throw Error("parsing time " + QuoteTimeValue(m_text) + ": " + std::string(what) +
                " out of range");
  }

  int64_t number(std::size_t digits, std::string_view element) {
    if (m_rest.size() < digits) cannotParse(element);
    int64_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = m_rest[i];
      if (c < '0' || c > '9') cannotParse(element);
      v = v * 10 + (c - '0');
    }
    m_rest.remove_prefix(digits);
    return v;
  }

  void literal(char c) {
    if (m_rest.empty() || m_rest[0] != c) cannotParse(std::string_view(&c, 1));
    m_rest.remove_prefix(1);
  }

  // A fraction after the seconds: "." or "," and at least one digit; nanoseconds.
  int64_t fraction() {
    // A point without a digit after it is left in place, and zone then rejects it.
    if (m_rest.size() < 2 || (m_rest[0] != '.' && m_rest[0] != ',') || !isDigit(m_rest[1])) {
      return 0;
    }
    m_rest.remove_prefix(1);
    int64_t ns = 0;
    int digits = 0;
    while (!m_rest.empty() && isDigit(m_rest[0])) {
      // Digits after the ninth are consumed but dropped, so the value is cut off, not rounded.
      if (digits < 9) {
        ns = ns * 10 + (m_rest[0] - '0');
        ++digits;
      }
      m_rest.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5, then 500000000.
    for (; digits < 9; ++digits) ns *= 10;
    return ns;
  }

  // The zone's offset east of UTC in seconds.
  int64_t zone() {
    constexpr std::string_view element = "Z07:00";
    if (!m_rest.empty() && m_rest[0] == 'Z') {
      m_rest.remove_prefix(1);
      return 0;
    }
    // The length test comes first, as it guards the indexed reads that follow.
    if (m_rest.size() < 6 || (m_rest[0] != '+' && m_rest[0] != '-') || m_rest[3] != ':' ||
        !isDigit(m_rest[1]) || !isDigit(m_rest[2]) || !isDigit(m_rest[4]) || !isDigit(m_rest[5])) {
      cannotParse(element);
    }
    int64_t sign = m_rest[0] == '-' ? -1 : 1;
    int64_t hh = (m_rest[1] - '0') * 10 + (m_rest[2] - '0');
    int64_t mm = (m_rest[4] - '0') * 10 + (m_rest[5] - '0');
    m_rest.remove_prefix(6);
    if (hh > 23) outOfRange("time zone offset hour");
    if (mm > 59) outOfRange("time zone offset minute");
    return sign * (hh * 3600 + mm * 60);
  }

  void end() const {
    if (!m_rest.empty())
      throw Error("parsing time " + QuoteTimeValue(m_text) +
                  ": extra text: " + QuoteTimeValue(m_rest));
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // The whole text, kept for the error messages; m_rest is the part not yet consumed.
  std::string_view m_text;
  std::string_view m_rest;
};

}  // namespace

std::string FormatRFC3339(TimePoint t) { return formatSeconds(split(t).first) + "Z"; }

std::string FormatRFC3339Nano(TimePoint t) {
  auto [secs, frac] = split(t);
  return formatNano(secs, frac, 0);
}

std::string FormatRFC3339NanoLocal(TimePoint t) {
  auto [secs, frac] = split(t);
  const auto clock = static_cast<std::time_t>(secs);
  std::tm tm{};
  // When the local time cannot be determined, the offset is 0 and the time is written in UTC with
  // "Z".
  const int64_t offset = ::localtime_r(&clock, &tm) != nullptr ? tm.tm_gmtoff : 0;
  return formatNano(secs, frac, offset);
}

TimePoint ParseRFC3339(std::string_view text) {
  Parser p(text);
  int64_t year = p.number(4, "2006");
  p.literal('-');
  int64_t month = p.number(2, "01");
  p.literal('-');
  int64_t day = p.number(2, "02");
  p.literal('T');
  int64_t hour = p.number(2, "15");
  p.literal(':');
  int64_t minute = p.number(2, "04");
  p.literal(':');
  int64_t second = p.number(2, "05");
  int64_t nanos = p.fraction();
  int64_t offset = p.zone();
  // The whole form is checked before the ranges below, so a malformed text is reported as such
  // even when its month is out of range too. Only the zone's ranges are checked earlier, in zone.
  p.end();

  // Must come before the day check, which looks up the length of this month.
  if (month < 1 || month > 12) p.outOfRange("month");
  if (day < 1 || day > daysIn(year, static_cast<unsigned>(month))) p.outOfRange("day");
  if (hour > 23) p.outOfRange("hour");
  if (minute > 59) p.outOfRange("minute");
  if (second > 59) p.outOfRange("second");

  // Subtracting the offset gives UTC: 12:00 at +02:00 is 10:00Z.
  int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: years 1678 to 2262.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  // The limit is a second short of the full range, so adding the fraction cannot overflow.
  // Checking whole seconds first also keeps the conversion to nanoseconds in range.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) p.outOfRange("year");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

Clock::~Clock() = default;

std::chrono::steady_clock::time_point Clock::Steady() const {
  // The steady clock does not jump when the system time is set, so it suits measuring intervals;
  // its values cannot be compared with those of Now.
  return std::chrono::steady_clock::now();
}

namespace {
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  // Created on the first call, once even when several threads call together, and shared by all
  // callers.
  static const RealClock clock;
  return clock;
}

}  // namespace velx::base
