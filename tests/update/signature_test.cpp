// Release signatures made by the minisign program with throwaway keys.
#include "update/signature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "edition/edition.h"
#include "support/release_feed.h"

namespace velx::update {
namespace {

using testing::SigningKey;

std::string failure(const PublicKey& key, const std::string& data, const std::string& sig) {
  try {
    key.Verify(data, sig);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The signature file with its trusted comment replaced.
std::string withComment(const std::string& sig, const std::string& comment) {
  std::string out;
  for (const std::string& line : base::Split(sig, "\n")) {
    if (line.empty()) continue;
    // HasPrefix looks at the start of the line, so "untrusted comment:" stays as it is. The global
    // signature line is kept too and no longer covers the new comment.
    out += base::HasPrefix(line, "trusted comment:") ? "trusted comment: " + comment : line;
    out += "\n";
  }
  return out;
}

// The text with its line number index (from 0) replaced.
std::string withLine(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines = base::Split(text, "\n");
  lines.at(index) = line;
  return base::Join(lines, "\n");
}

// In a minisign key or signature line, the second base64 character alone carries the low
// half of the tag's second byte: 'W' is "Ed" (plain), 'U' "ED" (prehashed), 'X' "Et" (none).
std::string withTag(std::string line, char second) {
  // The character's six bits are the last two of 'E' and the upper four of the next byte. 'W' is
  // 010110, 'U' 010100 and 'X' 010111, which over the unchanged lower half 0100 give 0x64 'd',
  // 0x44 'D' and 0x74 't'.
  line.at(1) = second;
  return line;
}

TEST(SignatureTest, MinisignSignaturesVerifyAndAlteredOnesFail) {
  SigningKey key, other;
  const PublicKey pub = ParsePublicKey(key.PublicKeyText());
  const std::string data = "0123abcd  velx-9.9.9-linux-amd64.tar.gz\n";
  const std::string prehashed = key.Sign(data, SigningKey::Mode::kPrehashed, "release 9.9.9");
  const std::string plain = key.Sign(data, SigningKey::Mode::kPlain);
  // A signature file has four lines: untrusted comment, signature, trusted comment, global
  // signature. Index 1 is the signature and index 3, used below, the global one.
  const std::string sigLine = base::Split(prehashed, "\n")[1];

  struct Case {
    const char* label;
    std::string data, sig, want;
  };
  // An edited trusted comment leaves the data's signature valid; the global signature, made over
  // signature and comment, shows the change. AAAA is sound base64 but decodes to three bytes where
  // a signature has 64, so the cut line is refused.
  const Case cases[] = {
      {"prehashed", data, prehashed, ""},
      {"plain", data, plain, ""},
      {"CR LF line ends", data, base::ReplaceAll(plain, "\n", "\r\n"), ""},
      {"a byte changed", "1" + data.substr(1), prehashed,
       "minisign: signature does not match (the file is not what was released)"},
      {"plain, a byte changed", data + " ", plain,
       "minisign: signature does not match (the file is not what was released)"},
      {"trusted comment edited", data, withComment(prehashed, "release 9.9.10"),
       "minisign: trusted comment was altered"},
      {"another key", data, other.Sign(data), "minisign: signature was made with a different key"},
      {"signature line only", data, sigLine + "\n", "minisign: signature file is incomplete"},
      {"empty", data, "", "minisign: signature file is incomplete"},
      {"signature not base64", data, "untrusted comment: x\n!!!!\nAAAA\n",
       "minisign: malformed signature"},
      {"global signature cut", data, withLine(prehashed, 3, "AAAA"),
       "minisign: malformed global signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure(pub, c.data, c.sig), c.want);
  }
}

TEST(SignatureTest, TheKeyIsComparedBeforeTheAlgorithm) {
  SigningKey key, other;
  // Another key's signature with an unknown algorithm tag still names the other key.
  std::string sig = other.Sign("data");
  // Makes sure that the character about to be replaced is the tag's, and that Sign prehashes
  // unless told otherwise.
  ASSERT_TRUE(base::HasPrefix(base::Split(sig, "\n")[1], "RU"));  // "ED": prehashed
  sig = withLine(sig, 1, withTag(base::Split(sig, "\n")[1], 'X'));
  EXPECT_EQ(failure(ParsePublicKey(key.PublicKeyText()), "data", sig),
            "minisign: signature was made with a different key");
  // With the matching key the same text gets past the key comparison and fails on the tag.
  EXPECT_EQ(failure(ParsePublicKey(other.PublicKeyText()), "data", sig),
            "minisign: unknown signature algorithm");
}

TEST(SignatureTest, PublicKeyTexts) {
  SigningKey key;
  const std::string text = key.PublicKeyText();
  const std::string keyLine = base::Split(text, "\n")[1];
  const PublicKey want = ParsePublicKey(text);
  // Line ends, the comment line and surrounding blanks carry no meaning: each variant has to give
  // the same key.
  for (const std::string& variant :
       {base::ReplaceAll(text, "\n", "\r\n"), keyLine, "  " + keyLine + "  \n\n"}) {
    SCOPED_TRACE(variant);
    PublicKey got = ParsePublicKey(variant);
    EXPECT_EQ(got.KeyID, want.KeyID);
    EXPECT_EQ(got.Key, want.Key);
  }

  // The prehashed tag in place of the plain one: the same 42 bytes are no Ed25519 key.
  const std::string prehashedTag = withTag(keyLine, 'U');
  struct Case {
    std::string text, want;
  };
  // RWQ= decodes to the two bytes "Ed" alone: the tag is right, but the key ID and the key are
  // absent. In the base64 sentence, byte 3 counts from 0 and is the space after "not".
  const Case refused[] = {
      {prehashedTag, "minisign public key: not an Ed25519 minisign key"},
      {"untrusted comment: minisign public key\nRWQ=",
       "minisign public key: not an Ed25519 minisign key"},
      {"not base64!", "minisign public key: illegal base64 data at input byte 3"},
      {"", "minisign public key: not an Ed25519 minisign key"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      ParsePublicKey(c.text);
      // Without this a text that parses would pass its case in silence.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(SignatureTest, TheBuiltInKeyIsAKeyFileThatRefusesOtherKeys) {
  const std::string text(edition::ReleasePublicKey());
  EXPECT_TRUE(base::HasPrefix(text, "untrusted comment: minisign public key ")) << text;
  SigningKey key;
  // The refusal shows that the built-in text parsed and that its key ID was compared with that of
  // a fresh key.
  EXPECT_EQ(failure(ParsePublicKey(text), "data", key.Sign("data")),
            "minisign: signature was made with a different key");
}

TEST(SignatureTest, LastNonComment) {
  // The middle line is found between comments and blank lines and comes back without its spaces.
  EXPECT_EQ(lastNonComment("untrusted comment: a\n RWQx \n\n untrusted comment: b\n"), "RWQx");
  EXPECT_EQ(lastNonComment("untrusted comment: only\n\n"), "");
}

}  // namespace
}  // namespace velx::update
