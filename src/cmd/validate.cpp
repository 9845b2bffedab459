/*
 * Checks and normalises what the user typed before a command acts on it. Most checks match the
 * value against one table of precompiled patterns and otherwise throw through a single refusal
 * helper, so a normal return means the value was accepted. The void checks leave the caller's text
 * as it is, blanks included. The functions that return a string give the form to use from then on,
 * and a caller that drops that result keeps the raw text.
 */
#include "cmd/validate.h"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/constants.h"

namespace velx::cmd {

// Bases are initialised before members, so base::Error takes its copy of the text before msg moves
// it away.
exitError::exitError(int code_, std::string msg_)
    : base::Error(msg_), code(code_), msg(std::move(msg_)) {}

namespace {

// Character classes match bytes as written, so the patterns run in Latin-1 mode: a byte that
// is not valid UTF-8 is still one character for a negated class, and the ASCII ranges are
// unaffected. "^" and "$" are the start and end of the whole value.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Where the first character has a class of its own, the repeat count is one less than the longest
// length: promoteName allows 1 + 30 = 31 characters, bucket 3 to 63. Dropping an anchor would
// accept any text that merely contains a match.
struct Patterns {
  RE2 name{"^[a-zA-Z0-9_-]{1,64}$", byteOptions()};
  RE2 promoteName{"^[a-zA-Z0-9][a-zA-Z0-9_-]{0,30}$", byteOptions()};
  RE2 volumeName{"^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$", byteOptions()};
  // Eighteen digits at most keep each id below the limit of a signed 64-bit integer, about
  // 9.22e18. Zero and leading zeros do not match.
  RE2 id{"^[1-9][0-9]{0,17}$", byteOptions()};
  RE2 timestamp{
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z$|^[0-9]+[smhd]$",
      byteOptions()};
  // The second alternative has no end anchor on purpose of its use as a prefix test:
  // 2026-09-20T08:00 matches here but not in timestamp.
  RE2 since{"^[0-9]+[smhd]$|^[0-9]{4}-[0-9]{2}-[0-9]{2}T", byteOptions()};
  RE2 label{"^[a-zA-Z0-9_. -]{0,128}$", byteOptions()};
  // Five numbers each followed by a comma, then a sixth without one: in 30,36,14,8,12,3 the group
  // takes "30," to "12,". Decimals such as 1.5 match; blanks and signs do not.
  RE2 policy{"^([0-9]+(\\.[0-9]+)?,){5}[0-9]+(\\.[0-9]+)?$", byteOptions()};
  RE2 email{"^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$", byteOptions()};
  RE2 hostAddress{"^[A-Za-z0-9][A-Za-z0-9.:-]{0,252}$", byteOptions()};
  RE2 storeName{"^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$", byteOptions()};
  RE2 bucket{"^[a-z0-9][a-z0-9.-]{2,62}$", byteOptions()};
  RE2 region{"^[A-Za-z0-9._-]{1,128}$", byteOptions()};
  // The letters I, L, O and U and the digits 0 and 1 are absent, so a key holding one is refused
  // and not mapped to a similar character.
  RE2 recoveryKey{"^[ABCDEFGHJKMNPQRSTVWXYZ23456789]{25}$", byteOptions()};
  // " 1.5 GiB " gives the groups 1.5 and GiB. The unit must be there for a match, and its letter
  // case does not count, so callers have to fold it themselves.
  RE2 size{"(?i)^\\s*(\\d+(?:\\.\\d+)?)\\s*([kmgtp]i?b?|b)\\s*$", byteOptions()};
  RE2 userName{"^[a-z0-9._-]{3,64}$", byteOptions()};
  RE2 mediumKey{"^[a-z0-9-]{1,16}$", byteOptions()};
};

// Compiled at the first call, which C++ makes thread-safe, and kept until the program ends. The
// pattern accessors at the end of the file rely on that to hand out references.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The anchors are part of each pattern, so a partial match is a whole-text match where the
// pattern says so (and only a prefix match where it does not, as for --since).
bool matches(const RE2& re, std::string_view value) { return RE2::PartialMatch(value, re); }

// Being noreturn, it lets functions with a result end in a refusal without a return after it.
[[noreturn]] void refuse(std::string msg) { throw exitError(2, std::move(msg)); }

// Refuses value with format (holding one verb for the value) unless it matches re.
void require(const RE2& re, std::string_view value, std::string_view format) {
  if (!matches(re, value)) refuse(base::Sprintf(format, value));
}

// The refusal in checkProvider picks these by index, and the one in checkPresentation spells its
// list out, so a new entry in either array needs its message changed too.
constexpr std::array<std::string_view, 3> kProviders{"aws", "minio", "other"};
constexpr std::array<std::string_view, 5> kPresentations{"nfs", "smb", "iscsi", "none", "nfs+smb"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

void checkName(std::string_view what, std::string_view value) {
  if (matches(patterns().name, value)) return;
  refuse(base::Sprintf("%s %q: letters, digits, - and _ only, 1 to 64 characters", what, value));
}

void checkPromoteName(std::string_view value) {
  require(patterns().promoteName, value,
          "--name %q: a letter or digit, then letters, digits, - and _, up to 31 characters");
}

void checkCleanupNames(std::string_view value) {
  // "a, b,," passes: the pieces are "a", " b" and empty ones, and only the first two are matched
  // after trimming. A blank value passes as well, so a caller that needs a name must test for it.
  for (std::string_view piece : base::Split(value, ",")) {
    std::string_view name = base::TrimSpace(piece);
    if (name.empty() || matches(patterns().volumeName, name)) continue;
    refuse(base::Sprintf(
        "--names: %q is not a volume name (a letter or digit, then letters, digits, - and _)",
        name));
  }
}

void checkID(std::string_view what, std::string_view value) {
  if (matches(patterns().id, value)) return;
  refuse(base::Sprintf("%s wants a numeric id, not %q (list them first)", what, value));
}

void checkTimestamp(std::string_view value) {
  require(patterns().timestamp, value,
          "cannot read time %q: use an ISO-8601 UTC timestamp like 2026-09-20T08:00:00Z, or an "
          "offset back from now like 90s, 45m, 6h, 2d");
}

void checkSince(std::string_view value) {
  require(patterns().since, value,
          "--since %q: use an offset like 90m, 24h, 7d, or an ISO-8601 UTC timestamp");
}

void checkLabel(std::string_view value) {
  require(patterns().label, value,
          "--label %q: letters, digits, space, . _ and - only, up to 128 characters");
}

void checkRetentionDays(std::int64_t days) {
  // Both ends are included: 7 and 60 pass, 6 and 61 do not.
  if (days >= 7 && days <= 60) return;
  refuse(base::Sprintf("retention days %d: a number from 7 to 60", days));
}

void checkPolicy(std::string_view value) {
  require(patterns().policy, value,
          "policy %q: six comma-separated numbers, e.g. 30,36,14,8,12,3 (see `velx history set "
          "--help`)");
}

void checkEmail(std::string_view value) {
  require(patterns().email, value, "%q does not look like an email address");
}

void checkHostAddress(std::string_view value) {
  // The pattern's class allows dots anywhere after the first character, so two in a row need this
  // separate test.
  if (matches(patterns().hostAddress, value) && value.find("..") == std::string_view::npos) {
    return;
  }
  refuse(base::Sprintf("--address %q: a hostname or IP address", value));
}

void checkProvider(std::string_view value) {
  for (std::string_view p : kProviders) {
    if (value == p) return;
  }
  refuse(base::Sprintf("--provider %q: use %s", value,
                       base::Join({kProviders[0], kProviders[1], kProviders[2]}, ", ")));
}

void checkStore(std::string_view name, std::string_view provider, std::string_view endpoint,
                std::string_view bucket, bool nameRequired, std::string_view region) {
  // When no name is required it is not looked at, so even a malformed one passes.
  if (nameRequired) {
    require(patterns().storeName, name,
            "--name %q: a letter or digit, then letters, digits, - and _, up to 64 characters");
  }
  checkProvider(provider);
  if (endpoint.empty()) refuse("--endpoint is required (the S3 endpoint URL)");
  // Used only as a check: the standard form it returns is dropped, and the endpoint stays as typed
  // for the caller.
  checkURL("--endpoint", endpoint);
  // An empty bucket would fail the pattern too; testing it first gives a message that says what is
  // missing. An empty region has no such test and is refused by its pattern.
  if (bucket.empty()) refuse("--bucket is required");
  require(patterns().bucket, bucket,
          "--bucket %q: lower-case letters, digits, . and -, 3 to 63 characters");
  require(patterns().region, region, "--region %q looks wrong");
}

std::string parseEncryption(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  // Absent and switched off are the same to callers: both give the empty string.
  if (v.empty() || v == "no" || v == "off" || v == "none" || v == "plain") return "";
  if (v == "customer" || v == "customerkey" || v == "customer-key" || v == "customer_key") {
    return "customer";
  }
  refuse(base::Sprintf("--encryption %q: use customer (a key only you hold) or none", value));
}

std::string hostOS(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  // This computer is the system the program runs on (Go's name of it: "darwin" is a Mac).
  if (v.empty()) v = platform::PlatformOS();
  // The platform's own word takes the same path as a typed one, so darwin becomes macos either
  // way.
  if (v == "win" || v == "windows") return "windows";
  if (v == "mac" || v == "osx" || v == "macos" || v == "darwin") return "macos";
  if (v == "linux") return "linux";
  refuse(base::Sprintf("--os %q: use linux, macos or windows", value));
}

std::string checkPresentation(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  for (std::string_view p : kPresentations) {
    // Returns the trimmed lower-case form, so " NFS " gives "nfs". The order in the pair counts:
    // "smb+nfs" is refused.
    if (v == p) return v;
  }
  refuse(base::Sprintf("--type %q: use nfs, smb, iscsi, none or nfs+smb", value));
}

std::string checkURL(std::string_view name, std::string_view value) {
  if (std::optional<std::string> address = base::ServiceAddress(value)) return *address;
  refuse(base::NotAServiceAddress(name, value));
}

std::string normaliseRecoveryKey(std::string_view value) {
  std::string key;
  // Hyphens and blanks are dropped wherever they stand, so abcde-fghjk and ABCDE FGHJK give the
  // same ten characters. Only ASCII letters are raised, whatever the locale; other bytes stay and
  // fail the pattern.
  for (char c : base::TrimSpace(value)) {
    if (c == '-' || isBlank(c)) continue;
    key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (matches(patterns().recoveryKey, key)) return key;
  // Unlike the other refusals, this one does not repeat what was typed, which keeps a mistyped key
  // out of the error text.
  refuse(
      "--key must be the recovery key shown when the account was closed: 25 letters and digits, "
      "usually written XXXXX-XXXXX-XXXXX-XXXXX-XXXXX");
}

// Go's path-segment escaping keeps exactly the letters, digits and - _ . ~ $ & + : = @.
std::string seg(std::string_view text) { return base::PathEscape(text); }

// These references stay valid for the rest of the run, so callers may keep them.
const RE2& sizePattern() { return patterns().size; }
const RE2& userNamePattern() { return patterns().userName; }
const RE2& mediumKeyPattern() { return patterns().mediumKey; }
const RE2& emailPattern() { return patterns().email; }

}  // namespace velx::cmd
