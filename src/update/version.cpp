/*
 * Reads version texts into three numbers and a pre-release text, and orders them to tell whether
 * an update is newer. Parsing strips the decorations first, then splits off the pre-release text,
 * then demands exactly three decimal numbers. The final yes-or-no check turns parse failures into
 * answers instead of passing them on.
 */
#include "update/version.h"

#include <charconv>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::update {
namespace {

bool decimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (!decimal(text)) return false;
  // For text of digits only, this fails just when the value exceeds 2^64 - 1; ParseVersion relies
  // on that to tell too large from malformed.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int order(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string versionCore(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  v = base::TrimPrefix(v, "cli-");
  v = base::TrimPrefix(v, "v");
  // Cutting here, before any dash is looked for, keeps "1.2.3+a-b" a release: its dash belongs to
  // the build information.
  return std::string(v.substr(0, v.find('+')));
}

Version ParseVersion(std::string_view text) {
  std::string full = versionCore(text);
  std::string_view core = full;
  Version v;
  // Cutting at the dash before splitting keeps dots of the pre-release text out of the count:
  // "1.2.3-rc.1" gives Pre "rc.1" and core "1.2.3".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.Pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  std::vector<std::string> parts = base::Split(core, ".");
  if (parts.size() == 3 && parseNumber(parts[0], v.Major) && parseNumber(parts[1], v.Minor) &&
      parseNumber(parts[2], v.Patch)) {
    return v;
  }
  if (parts.size() == 3 && decimal(parts[0]) && decimal(parts[1]) && decimal(parts[2])) {
    // Leading zeros are allowed, so the largest is not the longest.
    for (const std::string& part : parts) {
      std::uint64_t ignored = 0;
      if (!parseNumber(part, ignored)) {
        throw VersionTooLarge(base::Sprintf("version %q: %s is too large a number", full, part));
      }
    }
  }
  throw base::Error(base::Sprintf("not a version: %q", core));
}

int Version::Compare(const Version& other) const {
  if (int c = order(Major, other.Major)) return c;
  if (int c = order(Minor, other.Minor)) return c;
  if (int c = order(Patch, other.Patch)) return c;
  if (Pre == other.Pre) return 0;
  if (Pre.empty()) return 1;
  if (other.Pre.empty()) return -1;
  return Pre < other.Pre ? -1 : 1;
}

bool Newer(std::string_view current, std::string_view candidate) {
  Version next;
  try {
    next = ParseVersion(candidate);
  } catch (const base::Error&) {
    return false;
  }
  // A separate try, because a failure here means the opposite answer: with current "dev",
  // candidate "1.0.0" counts as newer.
  try {
    return next.Compare(ParseVersion(current)) > 0;
  } catch (const base::Error&) {
    return true;
  }
}

}  // namespace velx::update
