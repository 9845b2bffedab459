#include "agent/diagnostics/redact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velx::agent {
namespace {

struct Case {
  std::string in;
  std::string want;
};

void expectAll(const std::vector<Case>& cases, const auto& fn) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fn(c.in), c.want);
  }
}

const std::string kHex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kBase64Key = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";  // 32 bytes
const std::string kCert =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----";
const std::string kKey =
    "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIOv\n-----END EC PRIVATE KEY-----";

TEST(Redact, FixedPatterns) {
  expectAll(
      {
          // Bearer tokens keep the header name.
          {"GET /v1/volumes\r\nAuthorization: Bearer velx_Ab3.x-y~z+/=\r\n",
           "GET /v1/volumes\r\nAuthorization: Bearer ***\r\n"},
          {"curl -H 'authorization: bearer abc'", "curl -H 'authorization: Bearer ***'"},
          // Secrets as name=value or name: value: the value up to the next blank goes.
          {"token=abc123 next", "token=*** next"},
          {"password: hunter2 more words", "password: *** more words"},
          {"TOKEN =  x", "TOKEN =  ***"},
          {"api-key:xyz access_key=1 private-key: 2 recovery_key=3 passwd=4 key=5",
           "api-key:*** access_key=*** private-key: *** recovery_key=*** passwd=*** key=***"},
          {"secret=a\"b\" c", "secret=*** c"},
          {"tokens=5 keys: 7", "tokens=5 keys: 7"},
          // PEM blocks; the private key goes first, so a certificate beside it stays apart.
          {kCert + "\n" + kKey, "[pem removed]\n[key removed]"},
          {"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", "[key removed]"},
          // Enrolment codes and long appliance names, from 12 bytes on.
          {"code velx-abcd1234 given", "code velx-*** given"},
          {"velx-abc1234", "velx-***"},
          {"velx-abc123 velx-photos", "velx-abc123 velx-photos"},
          {"container velx-photos-2024 up", "container velx-*** up"},
          {"vellumix://enroll?code=velx-AbCdEfGh12", "vellumix://enroll?code=velx-***"},
          // Keys, recovery keys, hex runs.
          {"pub " + kBase64Key + " end", "pub [key] end"},
          {kBase64Key, "[key]"},
          {"ABCDE-FGHJK-LMNPQ-RSTVW-XYZ23", "[recovery key]"},
          {"abcde-fghjk-lmnpq-rstvw-xyz23", "abcde-fghjk-lmnpq-rstvw-xyz23"},
          {"fingerprint " + kHex64, "fingerprint [hex]"},
          {"short 0123456789abcdef0123456789abcde", "short 0123456789abcdef0123456789abcde"},
          // E-mail addresses and home folders.
          {"signed in as anna.berg+x@example.co.uk now", "signed in as [email] now"},
          {"/home/anna/.velx/config and /Users/Anna B/x", "~/.velx/config and ~ B/x"},
          // CHAP lines of an appliance's log: the user stays, every form of the secret goes.
          {"CHAP user: velx\nCHAP pass: s3cr3t\nchap password:abc\nCHAP Secret: x y",
           "CHAP user: velx\nCHAP pass: ***\nchap password:***\nCHAP Secret: *** y"},
          // JSON-quoted names take the whole string value.
          {R"({"token":"abc def","email":"x","n":1})", R"({"token":"***","email":"x","n":1})"},
          {R"({"chap_password": "s3 \"cr\" 3t", "Api_Key": 12})",
           R"({"chap_password": "***", "Api_Key": "***"})"},
          {R"({"tokens":"many"})", R"({"tokens":"many"})"},
          // Names at the end of a longer identifier; not inside a word.
          {"VELX_STORE_SECRET_KEY=abc chap_password=def",
           "VELX_STORE_SECRET_KEY=*** chap_password=***"},
          {"monkey=banana password_hint=cat", "monkey=banana password_hint=cat"},
      },
      [](const std::string& s) { return redact(s); });
}

// Go's patterns see an invalid UTF-8 byte as one character; so must ours, or a secret or key
// block holding one would pass whole or in part.
TEST(Redact, InvalidUTF8CountsAsACharacter) {
  EXPECT_EQ(redact("token=ab\xff"
                   "cd rest"),
            "token=*** rest");
  EXPECT_EQ(redact("-----BEGIN RSA PRIVATE KEY-----\n\xfe\xff\n-----END RSA PRIVATE KEY-----"),
            "[key removed]");
}

TEST(NameRedactor, Names) {
  nameRedactor r = newNameRedactor(
      {"photos", " velx-photos ", "velx", "VELX", "a", "", "Ärzte", "photos-raw", "a.b"});
  expectAll(
      {
          {"Photos are in PHOTOS/photos2024 and photos.",
           "volume-1 are in volume-1/photos2024 and volume-1."},
          // The second of two names one comma apart is caught by the second pass.
          {"photos,photos", "volume-1,volume-1"},
          {"photos photos photos", "volume-1 volume-1 volume-1"},
          // The longer name wins over one that begins the same way.
          {"photos-raw", "volume-3"},
          // Letter case is ignored beyond ASCII too.
          {"ÄRZTE und ärzte", "volume-2 und volume-2"},
          // Names are literal texts, not patterns.
          {"a.b axb", "volume-4 axb"},
          {"velx a velx-photos", "velx a velx-volume-1"},
          {"_photos photos_ photos9", "_photos photos_ photos9"},
          // Invalid UTF-8 before a name does not hide it.
          {"\xffphotos", "\xef\xbf\xbdvolume-1"},
      },
      [&](const std::string& s) { return r.apply(s); });
}

TEST(NameRedactor, ExactNameBeforeOneEqualIgnoringCase) {
  nameRedactor r = newNameRedactor({"Photos", "photos"});
  EXPECT_EQ(r.apply("photos Photos"), "volume-2 volume-1");
}

TEST(NameRedactor, PathsWithAndWithoutNames) {
  const std::vector<Case> cases = {
      {"/srv/velx/exports/q3.xlsx", "/srv/velx/[path]"},
      {"open ~/Documents/taxes/2025.pdf: denied", "open ~/[dir]/[path]: denied"},
      {"'/mnt/velx/box/a b/c.txt', next", "'/mnt/velx/box/[path]', next"},
      {"/Volumes/box/x/y\n/srv/velxfoo/z", "/Volumes/box/[path]\n/srv/velxfoo/z"},
  };
  expectAll(cases, [](const std::string& s) { return nameRedactor().apply(s); });
  expectAll(cases, [](const std::string& s) { return newNameRedactor({"velx", "x"}).apply(s); });
  EXPECT_EQ(newNameRedactor({"box"}).apply("/mnt/velx/box/a"), "/mnt/velx/volume-1/[path]");
}

}  // namespace
}  // namespace velx::agent
