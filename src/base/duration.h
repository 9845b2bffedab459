// Durations in Go's time.Duration forms: printing (1h2m0s), rounding and parsing (1h30m, 1.5s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velx::base {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String: "0s", "45s", "1.5s", "250ms", "1µs", "1ns", "5m0s", "1h2m0s", with a
// leading "-" when negative.
std::string FormatDuration(Duration d);

// d rounded to the nearest multiple of unit, halves away from zero; unit <= 0 leaves d as it is.
// A result beyond the range saturates (Go's Duration.Round).
Duration Round(Duration d, Duration unit);
// d rounded toward zero to a multiple of unit; unit <= 0 leaves d as it is.
Duration Truncate(Duration d, Duration unit);

// Go's time.ParseDuration: a sign, then one or more decimal numbers each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), such as "300ms", "-1.5h" or "2h45m"; "0" alone
// is accepted. Throws Error with Go's texts: `time: invalid duration "x"`,
// `time: missing unit in duration "5"`, `time: unknown unit "x" in duration "5x"`.
Duration ParseDuration(std::string_view text);

}  // namespace velx::base
