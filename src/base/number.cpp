/*
 * Turns doubles into text and text into whole numbers, without locale or stream state. For the
 * exponent forms, 'g' and shortest 'f', a double's absolute value goes through std::to_chars in
 * scientific form, is split into digits and a decimal point position, and is laid out again by
 * formatE or formatF. FormatFloat puts the sign in front beforehand, so the helpers see only
 * non-negative finite values. The JSON and plain number printers choose a layout by magnitude and
 * then rely on FormatFloat.
 */
#include "base/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "base/errors.h"

namespace velx::base {
namespace {

// A positive decimal 0.d1d2...dn * 10^dp without trailing zeros; zero has no digits.
struct Decimal {
  std::string digits;
  int dp = 0;
};

// Parses the output of to_chars in scientific form, "d.ddde+XX".
Decimal fromScientific(std::string_view text) {
  Decimal d;
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::string_view exp = text.substr(e + 1);
  // from_chars takes a leading '-' but not a '+', so "+21" would otherwise leave the exponent at
  // 0.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  for (char c : mantissa) {
    if (c != '.') d.digits += c;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  std::size_t lead = d.digits.find_first_not_of('0');
  if (lead == std::string::npos) return {};  // zero
  // The point moves from after the first digit to before it: "1.5e+03" gives digits "15" and dp 4,
  // that is 0.15 * 10^4.
  d.dp = exponent + 1;
  return d;
}

// The shortest digits of a positive finite value, or exactly digits significant digits.
Decimal digitsOf(double f, int digits) {
  // "d.", the digits, and "e+308": a large precision needs room for all its digits.
  std::string buf(static_cast<std::size_t>(std::max(digits, 17)) + 16, '\0');
  char* first = buf.data();
  // to_chars counts only digits after the point, hence digits - 1; without a precision it gives
  // the shortest text that reads back as the same double.
  std::to_chars_result r =
      digits < 0
          ? std::to_chars(first, first + buf.size(), f, std::chars_format::scientific)
          : std::to_chars(first, first + buf.size(), f, std::chars_format::scientific, digits - 1);
  return fromScientific(std::string_view(first, static_cast<std::size_t>(r.ptr - first)));
}

// %e: one digit, prec digits after the point, the exponent with at least two digits.
void formatE(std::string& out, const Decimal& d, int prec, char e) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      out += static_cast<std::size_t>(i) < d.digits.size() ? d.digits[static_cast<std::size_t>(i)]
                                                           : '0';
    }
  }
  out += e;
  // dp is one more than the scientific exponent; zero has no digits and prints exponent 0.
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %f: the whole part, then prec digits after the point.
void formatF(std::string& out, const Decimal& d, int prec) {
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) {
      out += static_cast<std::size_t>(i) < d.digits.size() ? d.digits[static_cast<std::size_t>(i)]
                                                           : '0';
    }
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the i-th decimal; negative means a zero between the point and the first digit.
      // For 0.05 (digits "5", dp -1), i = 1 gives -1 and prints '0', i = 2 gives 0 and prints '5'.
      int j = d.dp + i - 1;
      out += j >= 0 && static_cast<std::size_t>(j) < d.digits.size()
                 ? d.digits[static_cast<std::size_t>(j)]
                 : '0';
    }
  }
}

}  // namespace

// A negative prec asks for the shortest digits that read back the same. Negative zero keeps its
// sign.
std::string FormatFloat(double f, char fmt, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(f)) out += '-';
  double a = std::fabs(f);
  bool shortest = prec < 0;
  switch (fmt) {
    case 'f': {
      if (!shortest) {
        // The largest double has 309 whole digits.
        std::string buf(static_cast<std::size_t>(prec) + 320, '\0');
        std::to_chars_result r =
            std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
        out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
        return out;
      }
      Decimal d = digitsOf(a, -1);
      // Just enough decimals for the digits left of dp: 1.25 (dp 1) gets two, 1500 (digits "15",
      // dp 4) none.
      formatF(out, d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
      return out;
    }
    case 'e':
    case 'E': {
      Decimal d = digitsOf(a, shortest ? -1 : std::min(prec, 760) + 1);
      formatE(out, d, shortest ? std::max(static_cast<int>(d.digits.size()) - 1, 0) : prec, fmt);
      return out;
    }
    case 'g':
    case 'G': {
      if (prec == 0) prec = 1;
      Decimal d = digitsOf(a, shortest ? -1 : std::min(prec, 767));
      int nd = static_cast<int>(d.digits.size());
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form switches to an exponent from 1e6 up, however many digits it has: 123456
      // stays as it is, 1234567 becomes 1.234567e+06.
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        formatE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Drops padding zeros: 0.25 at precision 5 prints 0.25, not 0.25000.
      if (prec > d.dp) prec = nd;
      formatF(out, d, std::max(prec - d.dp, 0));
      return out;
    }
    default:
      return "%" + std::string(1, fmt);
  }
}

std::string FormatFloat(double f) { return FormatFloat(f, 'g', -1); }

std::string FormatJSONNumber(double f) {
  if (!std::isfinite(f)) throw Error("json: unsupported value: " + FormatFloat(f));
  double a = std::fabs(f);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return FormatFloat(f, 'f', -1);
  std::string out = FormatFloat(f, 'e', -1);
  std::size_t n = out.size();
  // Cuts the padding zero of a one-digit negative exponent: "1e-07" becomes "1e-7", while "1e-10"
  // stays.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

bool IsWhole(double f) { return std::isfinite(f) && std::trunc(f) == f; }

std::optional<std::int64_t> WholeInt64(double f) {
  // -2^63 is a double; 2^63 is the first double past the range.
  if (!IsWhole(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) return std::nullopt;
  // The range check must come first, since converting a double outside int64 is undefined
  // behaviour.
  return static_cast<std::int64_t>(f);
}

std::string FormatNumber(double f) {
  // Whole values within int64 print all their digits, so 1e6 gives "1000000" where FormatFloat
  // alone would give "1e+06".
  if (std::optional<std::int64_t> whole = WholeInt64(f)) {
    if (*whole == 0 && std::signbit(f)) return "0";
    return std::to_string(*whole);
  }
  return FormatFloat(f);
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // With the plus removed, "+-5" would otherwise parse as -5.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // Overflow, blanks and trailing characters such as "12a" give no value rather than a partial
  // one.
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace velx::base
