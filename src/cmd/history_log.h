// The command history log: history.log in the command line's folder keeps the last 200
// command lines that velx was started with, one per line, with every secret value masked, so
// that a support report can show what the user did.
//
// A line is the start time in UTC (2026-09-20T08:00:00Z), " velx " (the same word in both
// editions) and the masked arguments joined by single blanks, each argument written as one
// line of UTF-8 text: a backslash as "\\", line breaks, carriage returns and tabs as "\n",
// "\r", "\t", other control bytes and bytes that are not UTF-8 as "\xHH", C1 controls as
// "\u00HH". The file always ends with a newline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velx::cmd {

inline constexpr std::size_t kHistoryLines = 200;
// The log's file name in the command line's folder (config::Dir()).
inline constexpr std::string_view kHistoryFile = "history.log";

// Appends the line for the arguments after the program path and keeps the last kHistoryLines:
// the line is added at the end of the file, and the file is written whole (through a temporary
// file and a rename) only when it is new, full, or not as this function writes it.
// Nothing is recorded without arguments or for a completion script or request ("completion",
// "__complete"). Never fails: a missing or unwritable folder, an unreadable file or a failed
// write leaves the old file as it was and the command to run.
void recordHistory(const std::vector<std::string>& args);

// The arguments with every secret replaced by "***": the values of the masked flags (written
// alone before their value, or joined to it by "="), the value of `config set token`, enrol
// links (kept as their scheme and "://***") and enrolment codes (kept as their "velx-" prefix).
// In every other argument each address's password, or its user part when that stands alone,
// becomes "xxxxx"; the rest of the argument is kept byte for byte.
std::vector<std::string> maskArgs(const std::vector<std::string>& args);

}  // namespace velx::cmd
