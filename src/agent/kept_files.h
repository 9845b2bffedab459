// The agent's own records in its state folder (JSON lists and settings, one-line markers):
// read and written through one pair, so every record is taken only as a regular file of the
// user's (a link, a FIFO or another user's file at its name is no record), bounded in size, and
// replaced whole through a temporary file and a rename (never written in place, never through a
// link at its name).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velx::agent {

// The record's text; nullopt when nothing is at the name or it cannot be read as a record.
std::optional<std::string> readKeptText(const std::filesystem::path& path, std::size_t limit);

// The record's JSON; nullopt when readKeptText has nothing or the text is not JSON.
std::optional<base::Json> readKeptJSON(const std::filesystem::path& path, std::size_t limit);

// Replaces the record with text (a 0600 file; its folder checked and made 0700 when missing).
// Failures are thrown: the old record is then whole and unchanged.
void writeKept(const std::filesystem::path& path, std::string_view text);

// The same; a failure leaves the old record and is reported by the result only, for records
// whose loss costs only a repeated step.
bool writeKeptQuietly(const std::filesystem::path& path, std::string_view text);

// Removes the record and any temporary files of its interrupted writers; a missing record is
// no failure. Other failures are thrown.
void removeKept(const std::filesystem::path& path);

}  // namespace velx::agent
