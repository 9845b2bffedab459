// Numbers as text, locale-independent, in Go's strconv forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velx::base {

// The display form (Go's strconv.FormatFloat(f, 'g', -1, 64), also %v and %g): the shortest
// digits that read back as the same double, in exponent form ("1e+06", "1.5e-05", at least two
// exponent digits) when the decimal exponent is below -4 or 6 and above; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double f);

// Go's strconv.FormatFloat(f, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g' and 'G'; prec < 0 means
// the shortest digits that read back as the same double.
std::string FormatFloat(double f, char fmt, int prec);

// The JSON form (Go's encoding/json): shortest digits, plain decimal unless the magnitude is below
// 1e-6 or from 1e21 up, then an exponent without leading zeros ("1e-7", "1e+21"). NaN and the
// infinities have no JSON form: they throw Error "json: unsupported value: NaN".
std::string FormatJSONNumber(double f);

// A finite double without a fraction.
bool IsWhole(double f);
// f as an integer when it is whole and within the signed 64-bit range.
std::optional<std::int64_t> WholeInt64(double f);
// Plain digits when f is whole and within the signed 64-bit range (3 for 3.0, 1000000 for 1e6),
// else FormatFloat(f).
std::string FormatNumber(double f);

// A decimal integer as Go's strconv.Atoi reads it: an optional "+" or "-", then digits, nothing
// else, within the signed 64-bit range; nullopt for any other text.
std::optional<std::int64_t> ParseInt(std::string_view text);

}  // namespace velx::base
