// Release versions: major.minor.patch with an optional pre-release text, as the release feed
// and the build information write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace velx::update {

struct Version {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::string Pre;  // empty for a release

  // -1, 0 or 1. The numbers decide first; with equal numbers a release is newer than a
  // pre-release, and two pre-release texts compare byte by byte as plain text.
  int Compare(const Version& other) const;
};

// A version of three decimal numbers, one of which is too large to hold (above 2^64 - 1):
// "version %q: %s is too large a number" (the core, the number).
class VersionTooLarge : public base::Error {
 public:
  using base::Error::Error;
};

// Reads "1.2.3", "v1.2.3-rc.1+build.7" or "cli-1.0.89": blanks trimmed, "cli-" and then one
// "v" dropped, build information after "+" ignored, the pre-release text after the first "-".
// Numbers too large throw VersionTooLarge; anything else throws base::Error "not a version: %q"
// with the core.
Version ParseVersion(std::string_view text);

// The text that ParseVersion reads its numbers and pre-release text from: blanks trimmed,
// "cli-" and one "v" dropped, cut at the first "+".
std::string versionCore(std::string_view text);

// Whether candidate is a newer release than current: never for an unparsable candidate;
// always (for a parsable candidate) when current cannot be read.
bool Newer(std::string_view current, std::string_view candidate);

}  // namespace velx::update
