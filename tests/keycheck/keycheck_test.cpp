/*
 * Checks the key verifier against an independent implementation, the openssl command line, and
 * then checks which spellings of a key file are accepted for a stored verifier. The first test
 * derives each verifier twice, in process and through openssl, and compares the two texts. The
 * second takes its expected verifiers from the same function, so it covers only how a key, a hex
 * salt and a verifier are matched up.
 */
#include "keycheck/keycheck.h"

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/run_program.h"

namespace velx::keycheck {
namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  // Iterating as unsigned char matters: a signed 0xfe would widen to a negative int and print as
  // fffffffe instead of fe.
  for (unsigned char c : bytes) out += base::Sprintf("%02x", static_cast<int>(c));
  return out;
}

// What the openssl command derives for the key and salt, colons removed, in lower case.
std::string opensslHKDF(std::string_view key, std::string_view salt) {
  // Key and salt go over as hex, so a newline, a NUL or a byte above 0x7f reaches openssl
  // unchanged.
  velx::testing::ProgramResult r = velx::testing::RunProgram(
      "openssl", {"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                  "hexkey:" + hex(key), "-kdfopt", "hexsalt:" + hex(salt), "-kdfopt",
                  "info:velx-keycheck-v1", "HKDF"});
  EXPECT_EQ(r.exitCode, 0) << r;
  std::string out;
  for (char c : r.out) {
    if (c == ':' || c == '\n') continue;
    out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return out;
}

TEST(Verifier, IsWhatOpenSSLDerives) {
  struct Case {
    std::string key, salt;
  };
  const Case cases[] = {
      {"k3y-of-the-volume", std::string("\x01\x02\xfe\xff", 4)},
      {"k3y-of-the-volume\n", "salt"},
      {"another key", ""},
      {std::string(4096, 'x'), std::string(32, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.salt));
    const std::string v = Verifier(c.key, c.salt);
    // 32 derived bytes give 64 hex digits.
    EXPECT_EQ(v.size(), 64u);
    EXPECT_EQ(v, opensslHKDF(c.key, c.salt));
  }
}

TEST(Matches, TriesTheKeyAsWrittenTrimmedAndWithOneNewline) {
  const std::string salt = "\x10\x20\x30";
  const std::string bare = Verifier("k3y", salt);
  const std::string withNewline = Verifier("k3y\n", salt);
  std::string upper = bare;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* label;
    std::string file, saltHex, expected;
    bool want;
  };
  // The CR LF row fails because only newlines are trimmed: "k3y\r" stays, and neither it nor
  // "k3y\r\n" is the bare key.
  const Case cases[] = {
      {"as written", "k3y", "102030", bare, true},
      {"one newline, verifier over the bare key", "k3y\n", "102030", bare, true},
      {"three newlines, verifier over key and one newline", "k3y\n\n\n", "102030", withNewline,
       true},
      {"bare key, verifier over key and one newline", "k3y", "102030", withNewline, true},
      {"upper-case salt hex", "k3y", "10203A", Verifier("k3y", "\x10\x20\x3a"), true},
      {"empty salt", "k3y", "", Verifier("k3y", ""), true},
      {"a final CR LF", "k3y\r\n", "102030", bare, false},
      {"another key", "k3z", "102030", bare, false},
      {"salt not hex", "k3y", "10203g", bare, false},
      {"salt of odd length", "k3y", "10203", bare, false},
      {"empty verifier", "k3y", "102030", "", false},
      {"upper-case verifier", "k3y", "102030", upper, false},
      {"verifier one digit short", "k3y", "102030", bare.substr(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Matches(c.file, c.saltHex, c.expected), c.want);
  }
}

}  // namespace
}  // namespace velx::keycheck
