/*
 * Tables of inputs fix which command-line values are accepted and the exact message a refused one
 * gives. Each table row wraps its call in a lambda; refusal() runs it and turns a thrown exitError
 * into text, so accepted and refused rows share one comparison. runChecks serves the checks that
 * return nothing, and runNormalisers also compares the normal form that a call returns. The last
 * two tests call seg and the RE2 patterns directly and do not go through refusal().
 */
#include "cmd/validate.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/quote.h"

namespace velx::cmd {
namespace {

// The refusal's message, or "" when the call accepted its value.
std::string refusal(const std::function<void()>& call) {
  // Only exitError is caught; another exception leaves the function and fails the whole test, with
  // the remaining rows not run. As "" stands for accepted, a refusal with an empty message would
  // look like acceptance.
  try {
    call();
    return "";
  } catch (const exitError& e) {
    // EXPECT does not end the function, so the message is still returned and compared when the
    // exit code is wrong.
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(std::string(e.what()), e.msg);
    return e.msg;
  }
}

// The lambdas capture the test's strings by reference, which works because the table is used up
// inside the runChecks call, while those strings are alive.
struct CheckCase {
  const char* label;
  std::function<void()> call;
  std::string refused;  // "" when accepted
};

void runChecks(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refusal(c.call), c.refused);
  }
}

// Starts with a colon because it follows the subject and the quoted value. The subject is
// checkName's first argument, so one tail serves flags and phrases such as "view name".
const std::string kNameRule = ": letters, digits, - and _ only, 1 to 64 characters";

TEST(ValidateTest, Names) {
  const std::string a64(64, 'a');
  const std::string a65(65, 'a');
  // One letter and 30 hyphens make 31 characters, the longest promote name; p32 adds an allowed
  // letter, so it is refused for length alone.
  const std::string p31 = "p" + std::string(30, '-');
  const std::string p32 = p31 + "x";
  const std::string promoteRule =
      ": a letter or digit, then letters, digits, - and _, up to 31 characters";
  const std::string cleanupRule =
      " is not a volume name (a letter or digit, then letters, digits, - and _)";
  // checkName takes a hyphen or underscore in first place; the promote and cleanup checks want a
  // letter or digit there. checkCleanupNames splits at commas, trims each piece and skips empty
  // ones, so " a , ,b,," comes down to a and b. It quotes the bad piece after trimming: "a,  b c
  // " complains about "b c". The newline row guards against an end anchor that lets a final line
  // break through.
  runChecks({
      {"lone hyphen", [] { checkName("--as", "-"); }, ""},
      {"leading underscore", [] { checkName("--as", "_x"); }, ""},
      {"64 characters", [&] { checkName("--name", a64); }, ""},
      {"65 characters", [&] { checkName("--name", a65); }, "--name \"" + a65 + "\"" + kNameRule},
      {"empty", [] { checkName("view name", ""); }, "view name \"\"" + kNameRule},
      {"blank", [] { checkName("volume name", "a b"); }, "volume name \"a b\"" + kNameRule},
      {"final newline", [] { checkName("--name", "ab\n"); }, "--name \"ab\\n\"" + kNameRule},
      {"non-ASCII", [] { checkName("--name", "é"); }, "--name \"é\"" + kNameRule},
      {"promote: letter first", [] { checkPromoteName("a-b_c"); }, ""},
      {"promote: 31", [&] { checkPromoteName(p31); }, ""},
      {"promote: 32", [&] { checkPromoteName(p32); }, "--name \"" + p32 + "\"" + promoteRule},
      {"promote: hyphen first", [] { checkPromoteName("-a"); }, "--name \"-a\"" + promoteRule},
      {"cleanup: empty pieces and blanks", [] { checkCleanupNames(" a , ,b,,"); }, ""},
      {"cleanup: empty", [] { checkCleanupNames(""); }, ""},
      {"cleanup: hyphen first", [] { checkCleanupNames("a,-b"); }, "--names: \"-b\"" + cleanupRule},
      {"cleanup: trimmed piece quoted", [] { checkCleanupNames("a,  b c  "); },
       "--names: \"b c\"" + cleanupRule},
  });
}

TEST(ValidateTest, IdsTimesLabelsAndPolicies) {
  const std::string idRule = " (list them first)";
  const std::string timeRule =
      ": use an ISO-8601 UTC timestamp like 2026-09-20T08:00:00Z, or an offset back from now "
      "like 90s, 45m, 6h, 2d";
  // checkSince is looser on dates than checkTimestamp: "2026-09-20Tnoon" passes because it begins
  // like a date. An offset must match to its end, so "7d ago" is refused.
  const std::string sinceRule = ": use an offset like 90m, 24h, 7d, or an ISO-8601 UTC timestamp";
  const std::string labelRule = ": letters, digits, space, . _ and - only, up to 128 characters";
  // The count is exact, so five and seven numbers are both refused. Decimals such as 0.25 pass,
  // but a blank after a comma is refused and not trimmed.
  const std::string policyRule =
      ": six comma-separated numbers, e.g. 30,36,14,8,12,3 (see `velx history set --help`)";
  const std::string nines(18, '9');
  // A 1 and 18 zeros make 19 digits. The value would still fit a signed 64-bit integer, so the
  // refusal comes from the limit of 18 digits and not from overflow.
  const std::string nineteen = "1" + std::string(18, '0');
  const std::string l128(128, 'x');
  const std::string l129(129, 'x');
  // checkTimestamp takes fractions of a second but refuses a zone offset, a bare date and the unit
  // w. An id may not start with 0, which rules out both 0 and 007. The retention limits are
  // inclusive: 7 and 60 pass, 6 and 61 do not.
  runChecks({
      {"id: eighteen nines", [&] { checkID("velx store show", nines); }, ""},
      {"id: 1", [] { checkID("export id", "1"); }, ""},
      {"id: 0", [] { checkID("velx store show", "0"); },
       "velx store show wants a numeric id, not \"0\"" + idRule},
      {"id: leading zero", [] { checkID("export id", "007"); },
       "export id wants a numeric id, not \"007\"" + idRule},
      {"id: negative", [] { checkID("export id", "-1"); },
       "export id wants a numeric id, not \"-1\"" + idRule},
      {"id: 19 digits", [&] { checkID("export id", nineteen); },
       "export id wants a numeric id, not \"" + nineteen + "\"" + idRule},
      {"time: fraction", [] { checkTimestamp("2026-09-20T08:00:00.123Z"); }, ""},
      {"time: offset", [] { checkTimestamp("90m"); }, ""},
      {"time: zone offset", [] { checkTimestamp("2026-09-20T08:00:00+02:00"); },
       "cannot read time \"2026-09-20T08:00:00+02:00\"" + timeRule},
      {"time: date only", [] { checkTimestamp("2026-09-20"); },
       "cannot read time \"2026-09-20\"" + timeRule},
      {"time: weeks", [] { checkTimestamp("1w"); }, "cannot read time \"1w\"" + timeRule},
      {"since: begins like a date", [] { checkSince("2026-09-20Tnoon"); }, ""},
      {"since: offset", [] { checkSince("7d"); }, ""},
      {"since: word", [] { checkSince("yesterday"); }, "--since \"yesterday\"" + sinceRule},
      {"since: offset with more after it", [] { checkSince("7d ago"); },
       "--since \"7d ago\"" + sinceRule},
      {"label: empty", [] { checkLabel(""); }, ""},
      {"label: allowed signs", [] { checkLabel("Before upgrade v2.1_a-b"); }, ""},
      {"label: 128", [&] { checkLabel(l128); }, ""},
      {"label: 129", [&] { checkLabel(l129); }, "--label \"" + l129 + "\"" + labelRule},
      {"label: comma", [] { checkLabel("a,b"); }, "--label \"a,b\"" + labelRule},
      {"days: 7", [] { checkRetentionDays(7); }, ""},
      {"days: 60", [] { checkRetentionDays(60); }, ""},
      {"days: 6", [] { checkRetentionDays(6); }, "retention days 6: a number from 7 to 60"},
      {"days: 61", [] { checkRetentionDays(61); }, "retention days 61: a number from 7 to 60"},
      {"policy: six", [] { checkPolicy("30,36,14,8,12,3"); }, ""},
      {"policy: decimals", [] { checkPolicy("1.5,36,14,8,12,0.25"); }, ""},
      {"policy: blank after comma", [] { checkPolicy("30, 36,14,8,12,3"); },
       "policy \"30, 36,14,8,12,3\"" + policyRule},
      {"policy: five", [] { checkPolicy("30,36,14,8,12"); },
       "policy \"30,36,14,8,12\"" + policyRule},
      {"policy: seven", [] { checkPolicy("30,36,14,8,12,3,1"); },
       "policy \"30,36,14,8,12,3,1\"" + policyRule},
  });
}

TEST(ValidateTest, AddressesProvidersAndStores) {
  const std::string emailRule = " does not look like an email address";
  const std::string addressRule = ": a hostname or IP address";
  // One h and 252 a's make 253 characters without a dot. That this passes shows the limit is on
  // the whole address, with no limit of 63 for each part between dots.
  const std::string h253 = "h" + std::string(252, 'a');
  const std::string h254 = h253 + "a";
  const std::string storeNameRule =
      ": a letter or digit, then letters, digits, - and _, up to 64 characters";
  // The checkStore rows fix the order of its checks: name, provider, endpoint, bucket, region. The
  // first fault ends the call, so "-x" with provider "bogus" reports the name. With the fifth
  // argument false the name is not checked, and the same values report the provider. "Bkt" and
  // "bkt" both have 3 characters, the allowed minimum, so the capital alone decides.
  runChecks({
      {"email", [] { checkEmail("ann@example.com"); }, ""},
      {"email: non-ASCII", [] { checkEmail("zoë@exämple.de"); }, ""},
      {"email: no dot after @", [] { checkEmail("ann@example"); }, "\"ann@example\"" + emailRule},
      {"email: blank", [] { checkEmail("ann lee@example.com"); },
       "\"ann lee@example.com\"" + emailRule},
      {"email: two @", [] { checkEmail("a@b@c.d"); }, "\"a@b@c.d\"" + emailRule},
      {"address: IPv4", [] { checkHostAddress("10.0.0.1"); }, ""},
      {"address: host and port", [] { checkHostAddress("hub-1.example:8080"); }, ""},
      {"address: IPv6", [] { checkHostAddress("fe80::1"); }, ""},
      {"address: 253", [&] { checkHostAddress(h253); }, ""},
      {"address: 254", [&] { checkHostAddress(h254); }, "--address \"" + h254 + "\"" + addressRule},
      {"address: two dots", [] { checkHostAddress("a..b"); }, "--address \"a..b\"" + addressRule},
      {"address: hyphen first", [] { checkHostAddress("-a"); }, "--address \"-a\"" + addressRule},
      {"address: slash", [] { checkHostAddress("a/b"); }, "--address \"a/b\"" + addressRule},
      {"provider", [] { checkProvider("minio"); }, ""},
      {"provider: capitals", [] { checkProvider("AWS"); },
       "--provider \"AWS\": use aws, minio, other"},
      {"store: all good",
       [] { checkStore("s3-main", "aws", "https://s3.example", "bkt.1", true, "eu-west-1"); }, ""},
      {"store: name checked first", [] { checkStore("-x", "bogus", "", "", true, ""); },
       "--name \"-x\"" + storeNameRule},
      {"store: name not required", [] { checkStore("-x", "bogus", "", "", false, ""); },
       "--provider \"bogus\": use aws, minio, other"},
      {"store: no endpoint", [] { checkStore("", "aws", "", "", false, ""); },
       "--endpoint is required (the S3 endpoint URL)"},
      {"store: endpoint not http", [] { checkStore("", "aws", "ftp://s3", "", false, ""); },
       "--endpoint \"ftp://s3\": must be a full http:// or https:// URL"},
      {"store: no bucket", [] { checkStore("", "aws", "http://s3", "", false, ""); },
       "--bucket is required"},
      {"store: bucket in capitals", [] { checkStore("", "aws", "http://s3", "Bkt", false, "r"); },
       "--bucket \"Bkt\": lower-case letters, digits, . and -, 3 to 63 characters"},
      {"store: empty region", [] { checkStore("", "aws", "http://s3", "bkt", false, ""); },
       "--region \"\" looks wrong"},
      {"store: region with a blank",
       [] { checkStore("", "aws", "http://s3", "bkt", false, "eu 1"); },
       "--region \"eu 1\" looks wrong"},
  });
}

// An accepted value can have "" as its normal form, as PLAIN does in parseEncryption, so it is
// refused, not want, that tells the two outcomes apart.
struct NormaliseCase {
  const char* label;
  std::function<std::string()> call;
  std::string want;     // the normal form, when accepted
  std::string refused;  // "" when accepted
};

void runNormalisers(const std::vector<NormaliseCase>& cases) {
  for (const NormaliseCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared outside the lambda because refusal() takes a call that returns nothing; it stays ""
    // when the call throws.
    std::string got;
    EXPECT_EQ(refusal([&] { got = c.call(); }), c.refused);
    // The expected outcome decides here, not the actual one, so a value wrongly refused can fail
    // on its message and again on its normal form.
    if (c.refused.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ValidateTest, Normalisers) {
  // This message leaves out the value, unlike the other refusals in the table, so a mistyped
  // recovery key is not repeated in it.
  const std::string keyRule =
      "--key must be the recovery key shown when the account was closed: 25 letters and digits, "
      "usually written XXXXX-XXXXX-XXXXX-XXXXX-XXXXX";
  // The encryption, os and type calls trim and lower-case before comparing, yet a refusal quotes
  // the value as typed, such as " AES ". The blank os rows stand for the computer running the
  // test, so they hold on Linux only. A recovery key loses blanks and hyphens and must then have
  // 25 characters. The keys with O and 0 do have 25, so that character itself is refused.
  runNormalisers({
      {"encryption: empty", [] { return parseEncryption(""); }, "", ""},
      {"encryption: PLAIN", [] { return parseEncryption(" PLAIN "); }, "", ""},
      {"encryption: customer key", [] { return parseEncryption(" Customer-Key "); }, "customer",
       ""},
      {"encryption: customer_key", [] { return parseEncryption("customer_key"); }, "customer", ""},
      {"encryption: other", [] { return parseEncryption(" AES "); }, "",
       "--encryption \" AES \": use customer (a key only you hold) or none"},
      {"os: this computer", [] { return hostOS(""); }, "linux", ""},
      {"os: blanks are this computer too", [] { return hostOS("  "); }, "linux", ""},
      {"os: win", [] { return hostOS("Win"); }, "windows", ""},
      {"os: darwin", [] { return hostOS(" Darwin "); }, "macos", ""},
      {"os: linux", [] { return hostOS("LINUX"); }, "linux", ""},
      {"os: other", [] { return hostOS("bsd"); }, "", "--os \"bsd\": use linux, macos or windows"},
      {"type: blanks and capitals", [] { return checkPresentation(" NFS+SMB "); }, "nfs+smb", ""},
      {"type: iscsi", [] { return checkPresentation("iscsi"); }, "iscsi", ""},
      {"type: other", [] { return checkPresentation("Cifs"); }, "",
       "--type \"Cifs\": use nfs, smb, iscsi, none or nfs+smb"},
      {"key: lower case with hyphens",
       [] { return normaliseRecoveryKey(" abcde-fghjk-mnpqr-stvwx-yz234 "); },
       "ABCDEFGHJKMNPQRSTVWXYZ234", ""},
      {"key: without hyphens", [] { return normaliseRecoveryKey("ABCDEFGHJKMNPQRSTVWXYZ234"); },
       "ABCDEFGHJKMNPQRSTVWXYZ234", ""},
      {"key: blanks inside", [] { return normaliseRecoveryKey("ABCDE FGHJK MNPQR STVWX YZ234"); },
       "ABCDEFGHJKMNPQRSTVWXYZ234", ""},
      {"key: letter O", [] { return normaliseRecoveryKey("OBCDE-FGHJK-MNPQR-STVWX-YZ234"); }, "",
       keyRule},
      {"key: digit 0", [] { return normaliseRecoveryKey("0BCDE-FGHJK-MNPQR-STVWX-YZ234"); }, "",
       keyRule},
      {"key: 24 characters", [] { return normaliseRecoveryKey("BCDE-FGHJK-MNPQR-STVWX-YZ234"); },
       "", keyRule},
  });
}

TEST(ValidateTest, URLs) {
  // value is the form the message should show, not always the one typed: a lone user part is
  // masked, while with a password the user stays and the password is masked.
  auto refused = [](std::string_view name, std::string_view value) {
    return std::string(name) + " " + base::Quote(value) +
           ": must be a full http:// or https:// URL";
  };
  runNormalisers({
      {"scheme in capitals, trailing slashes", [] { return checkURL("--api", "HTTPS://h//"); },
       "https://h", ""},
      {"blanks, port and path",
       [] { return checkURL("--api", " https://Velx.example:8443/api/ "); },
       "https://Velx.example:8443/api", ""},
      {"plain http", [] { return checkURL("--endpoint", "http://10.0.0.5:9000"); },
       "http://10.0.0.5:9000", ""},
      {"query kept", [] { return checkURL("link", "https://h/p?a=1"); }, "https://h/p?a=1", ""},
      {"one slash", [] { return checkURL("--api", "https:/h"); }, "", refused("--api", "https:/h")},
      {"no slash", [] { return checkURL("--api", "https:h"); }, "", refused("--api", "https:h")},
      {"user part", [] { return checkURL("--api", "https://ann@h"); }, "",
       refused("--api", "https://xxxxx@h")},
      {"user and password", [] { return checkURL("api_base", "https://ann:pw@h"); }, "",
       refused("api_base", "https://ann:xxxxx@h")},
      {"ftp", [] { return checkURL("download_base", "ftp://h"); }, "",
       refused("download_base", "ftp://h")},
      {"bare host", [] { return checkURL("control plane", "velx.example"); }, "",
       refused("control plane", "velx.example")},
      {"host and port without scheme", [] { return checkURL("--api", "velx.example:443"); }, "",
       refused("--api", "velx.example:443")},
      {"no host", [] { return checkURL("--api", "https://"); }, "", refused("--api", "https://")},
      {"port without host", [] { return checkURL("--api", "https://:8443"); }, "",
       refused("--api", "https://:8443")},
      {"empty", [] { return checkURL("--api", " "); }, "", refused("--api", " ")},
  });
}

TEST(ValidateTest, PathSegments) {
  // The slash has to be escaped, or one value would turn into two segments of the path.
  EXPECT_EQ(seg("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(seg("-_.~$&+:=@"), "-_.~$&+:=@");
  EXPECT_EQ(seg(";,?%#"), "%3B%2C%3F%25%23");
  // Escaping goes by UTF-8 byte, so this one letter gives two escapes.
  EXPECT_EQ(seg("é"), "%C3%A9");
  EXPECT_EQ(seg(".."), "..");
  EXPECT_EQ(seg(""), "");
}

TEST(ValidateTest, PatternsOfOtherFamilies) {
  std::string number, unit;
  // FullMatch covers the whole text, so the pattern itself must allow the outer blanks and keep
  // them out of its groups. RE2 fails a match that asks for more groups than the pattern has.
  EXPECT_TRUE(RE2::FullMatch(" 1.5 GiB ", sizePattern(), &number, &unit));
  EXPECT_EQ(number, "1.5");
  EXPECT_EQ(unit, "GiB");
  EXPECT_FALSE(RE2::FullMatch("10", sizePattern()));
  EXPECT_TRUE(RE2::FullMatch("ann.lee", userNamePattern()));
  EXPECT_FALSE(RE2::FullMatch("an", userNamePattern()));
  EXPECT_TRUE(RE2::FullMatch("usb-disk", mediumKeyPattern()));
  EXPECT_FALSE(RE2::FullMatch(std::string(17, 'a'), mediumKeyPattern()));
}

}  // namespace
}  // namespace velx::cmd
