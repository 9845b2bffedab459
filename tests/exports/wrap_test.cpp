/*
 * Checks that key pairs, their text forms and the sealing of blocks fit together, both within our
 * code and against a second implementation reached through Blockgen. A public key goes to
 * NewSealer, which gives a wrapped key, a salt and sealed blocks. The key file and an
 * EncryptionInfo with those two values go to NewOpener, which opens blocks by number. The first
 * two tests cross our side with Blockgen's in both directions; the others pin down refusals and
 * the exact texts of key files, public keys and base64.
 */
#include "exports/wrap.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exports/fixtures.h"
#include "exports/helpers.h"

namespace velx::exports {
namespace {

using testing::Blockgen;
using testing::ErrorOf;
using testing::ToHex;
using testing::Unhex;

struct Stored {
  std::uint32_t block;
  std::string bytes;
};

// Contents picked for their edges: a NUL as the first byte (hence the explicit length 10, as the
// literal would otherwise end there), an empty object, a block number near the 32-bit limit, and
// 5000 bytes. The list is built once, and both tests match answers to it by position.
const std::vector<Stored>& storedBlocks() {
  static const std::vector<Stored> blocks = {
      {0, "stored object of block 0"},
      {42, std::string("\0\x01\xff binary", 10)},
      {0xfffffffe, ""},
      {7, std::string(5000, 'x')},
  };
  return blocks;
}

// Builds the section an export's manifest would carry. An empty recipient stands for an export
// that does not name its key.
EncryptionInfo sealedSection(std::string recipient, std::string wrapped, std::string salt) {
  EncryptionInfo e;
  e.Scheme = "recipient";
  e.Recipient = std::move(recipient);
  e.WrappedKey = std::move(wrapped);
  e.Salt = std::move(salt);
  return e;
}

std::string anotherKeyFile() { return GenerateKeypair().KeyFile; }

TEST(Wrap, PyNaClSealsAndWeOpen) {
  base::Json blocks = base::Json::array();
  for (const Stored& s : storedBlocks())
    blocks.push_back({{"block", s.block}, {"stored", ToHex(s.bytes)}});
  // Blockgen takes a list of requests and gives one answer for each, hence the [0] here and below.
  base::Json r = Blockgen({{{"kind", "keypair"}}});
  ASSERT_EQ(r.size(), 1u);
  const std::string publicText = r[0]["public"];
  const std::string keyFile = r[0]["key_file"];
  base::Json sealed = Blockgen({{{"kind", "seal"}, {"public", publicText}, {"blocks", blocks}}})[0];

  // The public key read from the other side's key file must match the text it gave out.
  EXPECT_EQ(PublicKeyText(ParsePrivate(keyFile).Public), publicText);
  EXPECT_EQ(ParsePublic(publicText), ParsePrivate(keyFile).Public);
  // Opening has to work with and without a named recipient, so the name cannot be what the data
  // key depends on.
  for (std::string recipient : {publicText, std::string()}) {
    SCOPED_TRACE(recipient);
    Opener o = NewOpener(keyFile, sealedSection(recipient, sealed["wrapped_key"], sealed["salt"]));
    for (std::size_t i = 0; i < storedBlocks().size(); ++i) {
      const Stored& s = storedBlocks()[i];
      const std::string bytes = Unhex(sealed["sealed"][i]);
      // Sealing adds 16 bytes to any content, so even the empty block is 16 bytes long when
      // sealed.
      EXPECT_EQ(bytes.size(), s.bytes.size() + 16);
      EXPECT_EQ(o.Open(s.block, bytes), s.bytes);
    }
    // The number is bound into the nonce and the associated data: a moved block opens nowhere.
    EXPECT_EQ(ErrorOf([&] { o.Open(43, Unhex(sealed["sealed"][1])); }),
              "block 0000002b: sealed data does not open (damaged, or not this export's key)");
    std::string flipped = Unhex(sealed["sealed"][0]);
    // A single changed bit must make the whole block fail, rather than return partly wrong bytes.
    flipped[3] ^= 1;
    EXPECT_EQ(ErrorOf([&] { o.Open(0, flipped); }),
              "block 00000000: sealed data does not open (damaged, or not this export's key)");
    // Shorter than the 16 bytes that sealing adds: this must give the ordinary error and not a
    // negative length.
    EXPECT_EQ(ErrorOf([&] { o.Open(0, "short"); }),
              "block 00000000: sealed data does not open (damaged, or not this export's key)");
  }
}

TEST(Wrap, WeSealAndPyNaClOpens) {
  GeneratedKey key = GenerateKeypair();
  Sealer s = NewSealer(ParsePublic(key.PublicText));
  EXPECT_EQ(s.Recipient(), key.PublicText);
  // In base64 without padding, 107 characters are 80 bytes and 22 characters are 16 bytes.
  EXPECT_EQ(s.WrappedKey().size(), 107u);
  EXPECT_EQ(s.SaltText().size(), 22u);

  base::Json blocks = base::Json::array();
  for (const Stored& b : storedBlocks()) {
    // Hex, because JSON strings cannot carry arbitrary bytes.
    blocks.push_back({{"block", b.block}, {"sealed", ToHex(s.Seal(b.block, b.bytes))}});
  }
  base::Json r = Blockgen({{{"kind", "open"},
                            {"key_file", key.KeyFile},
                            {"wrapped_key", s.WrappedKey()},
                            {"salt", s.SaltText()},
                            {"blocks", blocks}}})[0];
  for (std::size_t i = 0; i < storedBlocks().size(); ++i) {
    EXPECT_EQ(Unhex(r["stored"][i]), storedBlocks()[i].bytes);
  }
  // Our own opener agrees, and two sealers never share a data key or salt.
  Opener o = NewOpener(key.KeyFile, sealedSection(s.Recipient(), s.WrappedKey(), s.SaltText()));
  EXPECT_EQ(o.Open(42, s.Seal(42, "x")), "x");
  // The recipient is the same as before, so any difference comes from fresh random values in the
  // sealer.
  Sealer again = NewSealer(ParsePublic(key.PublicText));
  EXPECT_NE(again.WrappedKey(), s.WrappedKey());
  EXPECT_NE(again.SaltText(), s.SaltText());
}

TEST(Wrap, OpenerRefusals) {
  GeneratedKey key = GenerateKeypair();
  Sealer s = NewSealer(ParsePublic(key.PublicText));
  // A good salt, so that each case below breaks one thing only.
  const std::string salt = s.SaltText();
  const std::string wrong =
      "this export key does not open this export (it was sealed to a "
      "different public key)";
  struct Case {
    const char* label;
    std::string keyFile;
    EncryptionInfo section;
    std::string want;
    // Whether the error must match errWrongExportKey, by which callers can tell a wrong key from a
    // malformed export.
    bool wrongKey;
  };
  // The wrapped key cut to 100 characters is still valid base64, for 75 bytes, so it counts as a
  // key that does not open. An added "=" cannot be decoded at all and counts as malformed. The
  // salt must be exactly 16 bytes, so 15, 17 and none are refused.
  const Case cases[] = {
      {"another recipient's key, recipient named", anotherKeyFile(),
       sealedSection(s.Recipient(), s.WrappedKey(), salt), wrong, true},
      {"another recipient's key, no recipient", anotherKeyFile(),
       sealedSection("", s.WrappedKey(), salt), wrong, true},
      {"wrapped key of another export", key.KeyFile,
       sealedSection(s.Recipient(),
                     NewSealer(ParsePublic(GenerateKeypair().PublicText)).WrappedKey(), salt),
       wrong, true},
      {"wrapped key cut short", key.KeyFile, sealedSection("", s.WrappedKey().substr(0, 100), salt),
       wrong, true},
      {"wrapped key not encoded", key.KeyFile, sealedSection("", s.WrappedKey() + "=", salt),
       "the export's wrapped key is malformed", false},
      {"salt of 15 bytes", key.KeyFile,
       sealedSection("", s.WrappedKey(), EncodeBase64(std::string(15, 's'))),
       "the export's salt is malformed", false},
      {"salt of 17 bytes", key.KeyFile,
       sealedSection("", s.WrappedKey(), EncodeBase64(std::string(17, 's'))),
       "the export's salt is malformed", false},
      {"no salt", key.KeyFile, sealedSection("", s.WrappedKey(), ""),
       "the export's salt is malformed", false},
      {"not a key file", "velx-export-pub-v1.abc\n", sealedSection("", s.WrappedKey(), salt),
       "not an export key file (expected a \"velx-export-key-v1\" line)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // The refusal comes when the opener is made, before any block is touched.
      NewOpener(c.keyFile, c.section);
      ADD_FAILURE() << "opened";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(base::Is(e, errWrongExportKey), c.wrongKey);
    }
  }
}

TEST(Wrap, KeyFiles) {
  GeneratedKey key = GenerateKeypair();
  const KeyPair pair = ParsePrivate(key.KeyFile);
  const std::string line = key.KeyFile.substr(0, key.KeyFile.find('\n'));
  const std::string encoded = line.substr(line.find(' ') + 1);
  // 43 characters are 32 bytes in base64 without padding.
  ASSERT_EQ(encoded.size(), 43u);
  EXPECT_EQ(key.KeyFile,
            "velx-export-key-v1 " + encoded +
                "\n# public key (send this with an export request): " + key.PublicText +
                "\n# keep this file: an export sealed to the public key opens only "
                "with it\n");
  const std::string expected = "not an export key file (expected a \"velx-export-key-v1\" line)";
  struct Case {
    const char* label;
    std::string file;
    std::string want;  // "" when it reads as key's pair
  };
  // Layout around the key line is free: blank lines, comments, indentation and CR LF are skipped.
  // The line itself must be exactly two fields, so a comment after the key is refused like any
  // third field. Its key must decode to 32 bytes, not 31 or 33. The 70,000-character line is
  // refused although it is only a comment and a good key line follows.
  const Case cases[] = {
      {"as written", key.KeyFile, ""},
      {"blank lines, comments and indentation first",
       "\n   \n# a comment\n  #another\n\t  " + line + "  \n", ""},
      {"CR LF lines and no final newline", "# c\r\n" + line + "\r\n# x", ""},
      {"key line only, no newline", line, ""},
      {"a third field", line + " extra\n", expected},
      {"the word in capitals", "VELX-EXPORT-KEY-V1 " + encoded + "\n", expected},
      {"one field", "velx-export-key-v1\n", expected},
      {"a comment after the key", line + " # mine\n", expected},
      {"31 bytes", "velx-export-key-v1 " + EncodeBase64(std::string(31, 'k')) + "\n",
       "not an export key file (bad encoding)"},
      {"33 bytes", "velx-export-key-v1 " + EncodeBase64(std::string(33, 'k')) + "\n",
       "not an export key file (bad encoding)"},
      {"padding", line + "=\n", "not an export key file (bad encoding)"},
      {"standard alphabet", "velx-export-key-v1 " + encoded.substr(0, 42) + "+\n",
       "not an export key file (bad encoding)"},
      {"only comments", "# public key\n\n# keep this file\n",
       "not an export key file (no key line)"},
      {"empty", "", "not an export key file (no key line)"},
      {"a line over 64 KiB", std::string(70000, '#') + "\n" + line + "\n",
       "not an export key file (a line is longer than 64 KiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.want.empty()) {
      // Comparing the public half is enough to show that the right key was read.
      EXPECT_EQ(ParsePrivate(c.file).Public, pair.Public);
    } else {
      EXPECT_EQ(ErrorOf([&] { ParsePrivate(c.file); }), c.want);
    }
  }
  // No error text carries the key line's secret.
  EXPECT_EQ(ErrorOf([&] { ParsePrivate(line + " extra"); }).find(encoded), std::string::npos);
}

TEST(Wrap, PublicKeyTexts) {
  bool urlSafeSeen = false;
  // 64 keys give over 2700 characters, each with about 2 chances in 64 of being "-" or "_". Not
  // seeing either is practically impossible, so the check after the loop does not depend on luck.
  for (int i = 0; i < 64; ++i) {
    const std::string text = GenerateKeypair().PublicText;
    ASSERT_EQ(text.substr(0, 19), "velx-export-pub-v1.");
    // The prefix is 19 characters long, and what follows is the 32-byte key.
    const std::string body = text.substr(19);
    ASSERT_EQ(body.size(), 43u);
    ASSERT_EQ(
        body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << text;
    urlSafeSeen = urlSafeSeen || body.find_first_of("-_") != std::string::npos;
    // White space around the text is dropped, and the key gives back exactly the same text.
    EXPECT_EQ(PublicKeyText(ParsePublic(" \t" + text + "\n")), text);
  }
  EXPECT_TRUE(urlSafeSeen);

  const std::string text = GenerateKeypair().PublicText;
  struct Case {
    std::string text;
    std::string want;
  };
  // One character less leaves 31 bytes, and "AA" makes 45 characters, a length no base64 text has.
  // The last case is a well-formed key whose first character, "-", is replaced by "+", which has
  // the same value in the standard alphabet, so only the alphabet is wrong.
  const Case cases[] = {
      {text.substr(19), "not an export public key (expected it to start with velx-export-pub-v1.)"},
      {"VELX-EXPORT-PUB-V1." + text.substr(19),
       "not an export public key (expected it to start with velx-export-pub-v1.)"},
      {text + "=", "not an export public key (bad encoding)"},
      {text.substr(0, text.size() - 1), "not an export public key (bad encoding)"},
      {text + "AA", "not an export public key (bad encoding)"},
      {"velx-export-pub-v1." + EncodeBase64(std::string(32, '\xfb')).replace(0, 1, "+"),
       "not an export public key (bad encoding)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf([&] { ParsePublic(c.text); }), c.want);
  }
}

TEST(Wrap, Base64IsStrict) {
  // The bits of fb ff in groups of six are 62, 63 and, filled up with two zeros, 60: "-", "_" and
  // "8".
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "-_8");
  EXPECT_EQ(DecodeBase64("-_8"), std::string("\xfb\xff"));
  // Empty text is valid and gives an empty string, so nullopt always means a refusal.
  EXPECT_EQ(DecodeBase64(""), std::string());
  // "-_9" differs from "-_8" only in the two fill bits, which must be zero; otherwise several
  // texts would stand for the same bytes. "A" carries six bits, too few for a byte. Padding, the
  // standard alphabet and white space are refused as well, so callers must trim first.
  for (const char* bad : {"-_8=", "+/8", "-_8 ", " -_8", "-_9", "A", "-_8\n", "ab!c"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeBase64(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace velx::exports
