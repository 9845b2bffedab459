/*
 * Converts durations, held as signed 64-bit nanosecond counts, to and from text such as
 * "1h30m0.5s", and rounds or truncates them to a multiple of a unit. Formatting fills a local
 * buffer from its right end, so the unit goes in first, then the fraction, then the whole digits,
 * each step passing on the new start. Parsing goes left to right, adding up number and unit pairs
 * as an unsigned magnitude and applying the sign at the end.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/errors.h"
#include "base/quote.h"

namespace velx::base {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative count, one more than the largest positive one, so parsing
// accepts exactly this total only after a minus sign.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Digits of v written backwards into buf ending at w; returns the new start.
int putInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The prec lowest digits of v as a fraction without trailing zeros (nothing when all are zero);
// v loses those digits.
int putFraction(char* buf, int w, std::uint64_t& v, int prec) {
  // Turns true at the first nonzero digit from the right. With v = 1500000 and prec 6, five zeros
  // are skipped, ".5" is written and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::optional<std::uint64_t> unitOf(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // Micro sign and Greek mu look alike but are different code points; both are read, while
  // formatting writes the micro sign.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  std::int64_t count = d.count();
  bool negative = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  // Negated as unsigned, because the minimum count has no positive signed counterpart.
  if (negative) u = ~u + 1;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      // The lead byte of the UTF-8 pair goes in last, as the buffer fills backwards.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    // Smaller units stay once a larger one is present: 3600 seconds gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Halves go away from zero: -1.5s to a unit of 1s gives -2s. A result beyond the range becomes the
// minimum or maximum.
Duration Round(Duration d, Duration unit) {
  std::int64_t n = d.count(), m = unit.count();
  if (m <= 0) return d;
  std::int64_t r = n % m;
  auto lessThanHalf = [](std::int64_t x, std::int64_t y) {
    // Doubled as unsigned, since twice a large remainder can overflow the signed type.
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
           static_cast<std::uint64_t>(y);
  };
  if (n < 0) {
    r = -r;
    if (lessThanHalf(r, m)) return Duration(n + r);
    if (n >= std::numeric_limits<std::int64_t>::min() + (m - r)) return Duration(n - m + r);
    return Duration::min();
  }
  if (lessThanHalf(r, m)) return Duration(n - r);
  if (n <= std::numeric_limits<std::int64_t>::max() - (m - r)) return Duration(n + m - r);
  return Duration::max();
}

Duration Truncate(Duration d, Duration unit) {
  if (unit.count() <= 0) return d;
  // The remainder takes the sign of d, so this moves towards zero: -1.5s becomes -1s.
  return d - d % unit;
}

Duration ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + QuoteTimeValue(orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero may stand without a unit, also after a sign; "00" may not.
  if (text == "0") return Duration(0);
  if (text.empty()) throw invalid();
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) throw invalid();
    // The whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      // Tested before multiplying, so the next step cannot wrap.
      if (v > kLimit / 10) throw invalid();
      v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (v > kLimit) throw invalid();
    }
    bool pre = i > 0;
    text.remove_prefix(i);
    // The fraction: digits beyond what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < text.size() && isDigit(text[i]); ++i) {
        // Surplus digits are still consumed, but leave f and scale alone so that their ratio
        // holds.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      text.remove_prefix(i);
    }
    if (!pre && !post) throw invalid();
    // The unit: everything up to the next number.
    for (i = 0; i < text.size() && text[i] != '.' && !isDigit(text[i]); ++i) {
    }
    if (i == 0) throw Error("time: missing unit in duration " + QuoteTimeValue(orig));
    std::string_view unitText = text.substr(0, i);
    text.remove_prefix(i);
    std::optional<std::uint64_t> unit = unitOf(unitText);
    if (!unit) {
      throw Error("time: unknown unit " + QuoteTimeValue(unitText) + " in duration " +
                  QuoteTimeValue(orig));
    }
    if (v > kLimit / *unit) throw invalid();
    v *= *unit;
    // For "1.5h", f is 5 and scale 10, which adds 5 * 3.6e11 = 1.8e12 ns.
    if (f > 0) {
      // A double is exact enough: the fraction of the largest unit is at most 3.6e12 ns.
      v +=
          static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) throw invalid();
    }
    total += v;
    if (total > kLimit) throw invalid();
  }
  // Negating as unsigned lets a total of 2^63 become the minimum count.
  if (negative) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kLimit - 1) throw invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace velx::base
