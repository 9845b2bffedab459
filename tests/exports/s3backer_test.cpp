/*
 * Checks the decoding of exported volume blocks: key derivation, the layers named in a content
 * encoding, signatures, the decoder for each encryption scheme, key checks and the decompressors'
 * size limits. Blockgen supplies most inputs; volumeBlocks turns its answer into stored bytes,
 * encoding and signature, which go to DecodeBlock directly, or through entryOf to a Decoder built
 * from a manifest. Generation and decoding must agree on key file, bucket, salt prefix and block
 * number, or the signature check fails first. Failures are compared by full message text, so a
 * change of wording in the decoder needs a change here.
 */
#include "exports/s3backer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "edition/edition.h"
#include "exports/fixtures.h"
#include "exports/helpers.h"
#include "support/run_program.h"

namespace velx::exports {
namespace {

using testing::Blockgen;
using testing::ErrorOf;
using testing::ToHex;
using testing::Unhex;

// The limit for a decoded block, not a required size: shorter blocks decode too. The expected
// message with 4097 and 4096 in BlockMessages spells this value out and must change with it.
constexpr std::int64_t kBlockSize = 4096;
// The final newline belongs to the file but not to the password, which PasswordFromKeyFile ends at
// the first newline.
const std::string kKeyFile = "correct horse battery\n";

// A plain block that compresses, of n bytes.
std::string plainBlock(std::size_t n) {
  std::string out;
  // The numbers run 0;31;62; and so on, and repeat after 977 terms because 977 is prime. The
  // output depends on n alone, so tests call this again for the expected bytes instead of keeping
  // a copy. The loop may overshoot n in the middle of a number, and the resize cuts it to exactly
  // n bytes.
  for (std::size_t i = 0; out.size() < n; ++i) out += std::to_string(i * 31 % 977) + ";";
  out.resize(n);
  return out;
}

// One block in the form DecodeBlock takes it: stored holds raw bytes already converted from hex,
// while the signature stays the text the generator returned.
struct Generated {
  std::string stored;
  std::string contentEncoding;
  std::string hmac;
};

// Blocks stored by blockgen under kKeyFile, bucket "bucket" and salt prefix "vol/".
std::vector<Generated> volumeBlocks(const base::Json& blocks, std::string saltPrefix = "vol/") {
  // The outer braces make an array of one job, so the answer is r[0]. The key file crosses JSON as
  // hex, which keeps its newline and any other byte intact.
  base::Json r = Blockgen({{{"kind", "volume"},
                            {"key_file", ToHex(kKeyFile)},
                            {"bucket", "bucket"},
                            {"salt_prefix", saltPrefix},
                            {"blocks", blocks}}});
  std::vector<Generated> out;
  // An empty answer becomes an empty vector, so callers assert the size before they index into the
  // result.
  if (r.empty()) return out;
  // Callers match results to jobs by position, so the order of this list must be kept.
  for (const base::Json& b : r[0]["blocks"]) {
    out.push_back({Unhex(b["stored"]), b["content_encoding"], b["hmac"]});
  }
  return out;
}

// With the default empty KeyCheck, a decoder is built without comparing the key to anything, and a
// wrong key shows only when a block's signature is checked. KeyChecks passes a real check to have
// the key refused at construction.
Manifest volumeManifest(std::string keyCheck = "") {
  Manifest m;
  m.Volume.Name = "vol1";
  m.Volume.Bucket = "bucket";
  m.Volume.Prefix = "vol/";
  m.Blocks.BlockBytes = kBlockSize;
  m.Encryption.Scheme = "volume-key";
  m.Encryption.Cipher = "AES-128-CBC";
  m.Encryption.KeyCheck = std::move(keyCheck);
  return m;
}

// Copies the index side of a block only; the stored bytes are handed to Decode separately.
// InnerEncoding stays empty because it describes sealed blocks, not volume-key ones.
IndexEntry entryOf(std::uint32_t block, const Generated& g) {
  IndexEntry e;
  e.Key = BlockName(block);
  e.Block = block;
  e.ContentEncoding = g.contentEncoding;
  e.HMAC = g.hmac;
  return e;
}

TEST(S3Backer, FixedVectors) {
  // Made with: openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:secret
  //   -kdfopt salt:bucket/vol/ -kdfopt iter:5000 PBKDF2 (then hexpass/hexsalt of that key),
  // openssl enc -aes-128-cbc -nopad -K ivKey[0:16] -iv ivKey[0:16] over "0000002a" and 8 NULs,
  // openssl mac -digest SHA1 -macopt hexkey:key HMAC over "0000002aAES-128-CBCdata".
  const Keys k = DeriveKeys("secret", "bucket", "vol/");
  // The key is raw bytes with no terminator, so the view is given its length of 32 explicitly.
  EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<const char*>(k.key.data()), 32)),
            "8bcc9b780aba9840d9d9475a3e3e6a0cb159384adf5dd63378a15a75afb61934");
  EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<const char*>(k.ivKey.data()), 32)),
            "62d619ecf62d4a85b44997dce96cfcd3b826a982789bc389db128039d9120515");
  // The IV input is the block's name, 8 hex digits, plus 8 NULs: exactly one 16-byte cipher block,
  // which is why no padding is involved. Each block number thus leads to its own IV under the same
  // key.
  const auto iv = k.blockIV(0x2a);
  EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<const char*>(iv.data()), 16)),
            "12c0aabe4c4d3bed74eedccc894920b1");
  // The signed text starts with the block name and the cipher name, so the same ciphertext
  // presented under another block number does not verify.
  EXPECT_EQ(k.Signature(0x2a, "data"), "d62e8e1fb5e020870470bb4708b0bd54d1244271");
}

TEST(S3Backer, GeneratedLayerListsDecode) {
  // Names stand in the order the layers were applied, so "deflate,encrypt-AES-128-CBC" is
  // decrypted first and inflated second. The last entries vary letter case, spaces and empty
  // items, none of which may change the result.
  const std::vector<std::string> lists = {"",
                                          "deflate",
                                          "zstd",
                                          "encrypt-AES-128-CBC",
                                          "deflate,encrypt-AES-128-CBC",
                                          "zstd, encrypt-aes-128-cbc",
                                          " ZSTD ",
                                          "deflate, ,zstd,"};
  // Exactly the block size, a short block, and one of a single byte.
  const std::vector<std::string> plains = {plainBlock(kBlockSize), plainBlock(1000), "z"};
  // Jobs run list by list with three plain blocks each, 24 in all. Result i therefore belongs to
  // lists[i / 3] and plains[i % 3]; adding a plain block means changing each literal 3 below.
  base::Json jobs = base::Json::array();
  for (const std::string& l : lists) {
    for (const std::string& p : plains) {
      jobs.push_back({{"block", 42}, {"plain", ToHex(p)}, {"layers", l}});
    }
  }
  const std::vector<Generated> got = volumeBlocks(jobs);
  ASSERT_EQ(got.size(), jobs.size());
  // Bucket and prefix must equal those in volumeBlocks, since both go into the salt.
  const Keys keys = DeriveKeys(PasswordFromKeyFile(kKeyFile), "bucket", "vol/");
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].contentEncoding + " of " + std::to_string(plains[i % 3].size()));
    EXPECT_EQ(
        DecodeBlock(&keys, 42, got[i].stored, got[i].contentEncoding, got[i].hmac, kBlockSize),
        plains[i % 3]);
  }
  // The signature covers the ciphertext as stored, checked before anything is decrypted.
  const Generated& signedDeflate = got[4 * 3];
  std::string altered = signedDeflate.stored;
  // One flipped bit in the last cipher block would also upset padding or inflation if decryption
  // came first. Getting the signature message instead proves the order of the checks.
  altered.back() ^= 1;
  EXPECT_EQ(ErrorOf([&] {
              DecodeBlock(&keys, 42, altered, signedDeflate.contentEncoding, signedDeflate.hmac,
                          kBlockSize);
            }),
            "block 0000002a: incorrect block signature: this is not the key the volume was "
            "written with");
}

TEST(S3Backer, SealedInnerEncodingsDecode) {
  // None of these lists encrypts: the sealing below adds the encryption, and these layers lie
  // inside it.
  const std::vector<std::string> lists = {"", "deflate", "zstd", " Deflate , ZSTD"};
  base::Json jobs = base::Json::array();
  for (const std::string& l : lists) {
    jobs.push_back({{"block", 7}, {"plain", ToHex(plainBlock(3000))}, {"layers", l}});
  }
  const std::vector<Generated> stored = volumeBlocks(jobs);
  ASSERT_EQ(stored.size(), lists.size());
  base::Json key = Blockgen({{{"kind", "keypair"}}})[0];
  base::Json toSeal = base::Json::array();
  // The already compressed bytes are sealed as they are, so Decode has to open the seal before it
  // undoes the inner layers. Block number 7 is kept the same from generation through sealing to
  // the index entry.
  for (const Generated& g : stored) toSeal.push_back({{"block", 7}, {"stored", ToHex(g.stored)}});
  base::Json sealed =
      Blockgen({{{"kind", "seal"}, {"public", key["public"]}, {"blocks", toSeal}}})[0];

  // The wrapped key and salt come from the same seal answer as the blocks and fit only those
  // blocks.
  Manifest m;
  m.Volume.Name = "vol1";
  m.Blocks.BlockBytes = kBlockSize;
  m.Encryption.Scheme = "recipient";
  m.Encryption.Recipient = key["public"];
  m.Encryption.WrappedKey = sealed["wrapped_key"];
  m.Encryption.Salt = sealed["salt"];
  const std::string keyFile = key["key_file"];
  Decoder d = NewDecoder(m, keyFile);
  // This manifest has no KeyCheck, and the decoder reports no fingerprint.
  EXPECT_EQ(d.Fingerprint, "");
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(lists[i]);
    // ContentEncoding and HMAC stay unset: for a sealed block the layers are read from
    // InnerEncoding.
    IndexEntry e;
    e.Key = "00000007";
    e.Block = 7;
    e.InnerEncoding = lists[i];
    EXPECT_EQ(d.Decode(Unhex(sealed["sealed"][i]), e), plainBlock(3000));
  }
  // The first call checks the kind of error, which callers can test with base::Is, and the second
  // its text. Without ADD_FAILURE, a NewDecoder that returned normally would let the test pass.
  try {
    NewDecoder(m, std::nullopt);
    ADD_FAILURE() << "no key file accepted";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, errMissingKey));
  }
  EXPECT_EQ(ErrorOf([&] { NewDecoder(m, std::nullopt); }),
            "this export needs a key file: the export key made by `velx export keygen` whose "
            "public key is " +
                std::string(key["public"]));
}

TEST(S3Backer, BlockMessages) {
  const std::string kSecret = "secret data, more than one cipher block";
  // With pad false the plain bytes reach the cipher unchanged, so their last byte is read as the
  // padding count. Each of the three 16-byte blocks breaks one rule: a count of 0, a count of 17
  // (0x11) in a 16-byte block, and a count of 2 whose two final bytes are 3 and 2. The cases below
  // pick these jobs by position, g[0] to g[7], so new jobs belong at the end.
  base::Json jobs = {
      {{"block", 42}, {"plain", ToHex(kSecret)}, {"layers", "encrypt-AES-128-CBC"}},
      {{"block", 42}, {"plain", ""}, {"layers", "encrypt-AES-128-CBC"}, {"pad", false}},
      {{"block", 42},
       {"plain", ToHex(std::string(15, 'a') + '\0')},
       {"layers", "encrypt-AES-128-CBC"},
       {"pad", false}},
      {{"block", 42},
       {"plain", ToHex(std::string(15, 'a') + '\x11')},
       {"layers", "encrypt-AES-128-CBC"},
       {"pad", false}},
      {{"block", 42},
       {"plain", ToHex(std::string(14, 'a') + "\x03\x02")},
       {"layers", "encrypt-AES-128-CBC"},
       {"pad", false}},
      {{"block", 42}, {"plain", ToHex(plainBlock(kBlockSize + 1))}, {"layers", "zstd"}},
      {{"block", 42}, {"plain", ToHex(plainBlock(kBlockSize + 1))}, {"layers", "deflate"}},
      {{"block", 42}, {"plain", ToHex(plainBlock(3000))}, {"layers", "zstd"}},
  };
  const std::vector<Generated> g = volumeBlocks(jobs);
  ASSERT_EQ(g.size(), jobs.size());
  const Keys keys = DeriveKeys(PasswordFromKeyFile(kKeyFile), "bucket", "vol/");
  // Same bucket and prefix as the right keys, so only the password differs.
  const Keys wrongKeys = DeriveKeys("another key", "bucket", "vol/");
  // One whole cipher block and one byte more. The 39-byte secret pads to 48, so there is enough to
  // cut from. Its case signs the cut bytes anew; with the old signature the length check would
  // never be reached.
  const std::string cut17 = g[0].stored.substr(0, 17);

  // A null keys pointer means that no key was given, which plain blocks accept.
  struct Case {
    const char* label;
    const Keys* keys;
    std::string stored;
    std::string encoding;
    std::string signature;
    std::string want;  // the plain bytes, or the message
    bool fails;
  };
  // Several cases fix which check comes first. The other cipher is named in the error although its
  // signature would not match either, and badly sized or padded ciphertexts carry valid signatures
  // to get past that check. Signatures are compared without regard to outer spaces, quotes or
  // letter case, and one that is only quotes counts as missing. The size limit is inclusive: 4096
  // bytes pass and 4097 fail, with or without compression.
  const Case cases[] = {
      {"another cipher", &keys, g[0].stored, "encrypt-AES-256-CBC", g[0].hmac,
       "block 0000002a was encrypted with \"AES-256-CBC\"; only AES-128-CBC is supported", true},
      {"an unknown word", &keys, "x", "gzip", "",
       "block 0000002a: unknown content encoding \"gzip\"", true},
      {"no key", nullptr, g[0].stored, "encrypt-AES-128-CBC", g[0].hmac,
       "block 0000002a is encrypted but no key was given", true},
      {"no signature", &keys, g[0].stored, "encrypt-AES-128-CBC", " \"\" ",
       "block 0000002a is encrypted but carries no signature", true},
      {"a quoted upper-case signature", &keys, g[0].stored, "encrypt-AES-128-CBC",
       " \"" + base::ToUpper(g[0].hmac) + "\"\n", kSecret, false},
      {"a signature one digit short", &keys, g[0].stored, "encrypt-AES-128-CBC",
       g[0].hmac.substr(1),
       "block 0000002a: incorrect block signature: this is not the key the volume was written "
       "with",
       true},
      {"a wrong key", &wrongKeys, g[0].stored, "encrypt-AES-128-CBC", g[0].hmac,
       "block 0000002a: incorrect block signature: this is not the key the volume was written "
       "with",
       true},
      {"a ciphertext of 0 bytes", &keys, g[1].stored, "encrypt-AES-128-CBC", g[1].hmac,
       "block 0000002a: ciphertext length 0 is not a whole number of cipher blocks", true},
      {"a ciphertext of 17 bytes", &keys, cut17, "encrypt-AES-128-CBC", keys.Signature(42, cut17),
       "block 0000002a: ciphertext length 17 is not a whole number of cipher blocks", true},
      {"a padding byte of 0", &keys, g[2].stored, "encrypt-AES-128-CBC", g[2].hmac,
       "block 0000002a: bad padding after decryption", true},
      {"a padding byte of 17", &keys, g[3].stored, "encrypt-AES-128-CBC", g[3].hmac,
       "block 0000002a: bad padding after decryption", true},
      {"padding bytes that differ", &keys, g[4].stored, "encrypt-AES-128-CBC", g[4].hmac,
       "block 0000002a: bad padding after decryption", true},
      {"exactly the block size", nullptr, plainBlock(kBlockSize), "", "", plainBlock(kBlockSize),
       false},
      {"one byte more", nullptr, plainBlock(kBlockSize + 1), " ", "",
       "block 0000002a: decoded to 4097 bytes, more than the block size 4096", true},
      {"a short block", nullptr, "abc", "", "", "abc", false},
      {"zstd past the block size", nullptr, g[5].stored, "zstd", "",
       "block 0000002a: zstd: decompressed block is oversize", true},
      {"deflate past the block size", nullptr, g[6].stored, "deflate", "",
       "block 0000002a: deflate: decompressed block is oversize", true},
      {"not a zlib stream", nullptr, "plain text", "deflate", "",
       "block 0000002a: deflate: incorrect header check", true},
      {"a cut zlib stream", nullptr, g[6].stored.substr(0, 20), "deflate", "",
       "block 0000002a: deflate: unexpected EOF", true},
      {"a cut zstd frame", nullptr, g[7].stored.substr(0, g[7].stored.size() - 3), "zstd", "",
       "block 0000002a: zstd: unexpected end of zstd data", true},
      {"not a zstd frame", nullptr, "plain text", "zstd", "",
       "block 0000002a: zstd: Unknown frame descriptor", true},
      {"a signature on a plain block is ignored", nullptr, "abc", "", "bogus", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.fails) {
      EXPECT_EQ(DecodeBlock(c.keys, 42, c.stored, c.encoding, c.signature, kBlockSize), c.want);
      continue;
    }
    EXPECT_EQ(
        ErrorOf([&] { DecodeBlock(c.keys, 42, c.stored, c.encoding, c.signature, kBlockSize); }),
        c.want);
  }
  // The table compares text only; this also fixes the error's kind, which callers can tell apart
  // from damage.
  try {
    DecodeBlock(&wrongKeys, 42, g[0].stored, g[0].contentEncoding, g[0].hmac, kBlockSize);
    ADD_FAILURE() << "decoded with a wrong key";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, errWrongKey));
  }
}

TEST(S3Backer, DecoderSchemes) {
  base::Json jobs = {
      {{"block", 3}, {"plain", ToHex("volume data")}, {"layers", "zstd,encrypt-AES-128-CBC"}},
      {{"block", 3}, {"plain", ToHex("plain data")}, {"layers", "zstd"}},
  };
  const std::vector<Generated> g = volumeBlocks(jobs);
  // The same jobs and key file under another salt prefix give blocks that need different keys.
  const std::vector<Generated> other = volumeBlocks(jobs, "other/");
  ASSERT_EQ(g.size(), 2u);
  ASSERT_EQ(other.size(), 2u);

  Manifest none = volumeManifest();
  // Clears the cipher name along with the scheme, so nothing of the volume-key setup remains in
  // this manifest.
  none.Encryption = EncryptionInfo();
  none.Encryption.Scheme = "none";
  Decoder plain = NewDecoder(none, kKeyFile);  // a key file is not used
  EXPECT_EQ(plain.Decode(g[1].stored, entryOf(3, g[1])), "plain data");
  EXPECT_EQ(ErrorOf([&] { plain.Decode(g[0].stored, entryOf(3, g[0])); }),
            "block 00000003 is encrypted but no key was given");

  Decoder vk = NewDecoder(volumeManifest(), kKeyFile);
  EXPECT_EQ(vk.Decode(g[0].stored, entryOf(3, g[0])), "volume data");
  // The index's encoding is not authenticated: a plain block in an encrypted export is refused.
  EXPECT_EQ(ErrorOf([&] { vk.Decode(g[1].stored, entryOf(3, g[1])); }),
            "block 00000003 is not encrypted, but this export's volume is (damaged or altered)");

  // The salt prefix is encrypt_salt_prefix when set, not the listing prefix.
  Manifest salted = volumeManifest();
  // Volume.Prefix stays "vol/", so the two prefixes disagree and the test can tell which one the
  // decoder uses.
  salted.Volume.EncryptSaltPrefix = "other/";
  EXPECT_EQ(NewDecoder(salted, kKeyFile).Decode(other[0].stored, entryOf(3, other[0])),
            "volume data");
  // The reverse case: a block salted with "vol/" must now fail. Building the decoder succeeds, as
  // there is no key check, and the mismatch appears in Decode.
  EXPECT_EQ(ErrorOf([&] { NewDecoder(salted, kKeyFile).Decode(g[0].stored, entryOf(3, g[0])); }),
            "block 00000003: incorrect block signature: this is not the key the volume was "
            "written with");

  Manifest unknown = volumeManifest();
  unknown.Encryption.Scheme = "Volume-Key";
  // An absent key file (nullopt) and an empty one ("") are different inputs with different
  // messages.
  struct Case {
    const char* label;
    Manifest manifest;
    std::optional<std::string_view> keyFile;
    std::string want;
  };
  // A first line that is empty counts as an empty key file even when text follows, because the
  // password is only what precedes the first newline. Scheme names, unlike layer names, are
  // matched with their letter case.
  const Case cases[] = {
      {"volume key without a key file", volumeManifest(), std::nullopt,
       "this export needs a key file: the volume's key file (the one its appliance ran with, "
       "usually ~/.velx/velx-vol1.key, or under ~/.velx-selfhosted for a self-hosted Velx)"},
      {"an empty key file", volumeManifest(), "", "the key file is empty"},
      {"a key file whose first line is empty", volumeManifest(), "\nkey\n",
       "the key file is empty"},
      {"a scheme in other letters", unknown, kKeyFile,
       "unknown encryption scheme \"Volume-Key\" -- run `velx update`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ErrorOf([&] { NewDecoder(c.manifest, c.keyFile); }), c.want);
  }
}

TEST(S3Backer, KeyChecks) {
  const std::string label(edition::kKeyCheckLabel);
  // The generator is given the edition's own label, so its verifiers match what this build
  // computes.
  auto keyCheck = [&](std::string_view key) {
    return Blockgen(
        {{{"kind", "keycheck"}, {"key", ToHex(key)}, {"salt", "00c0ffee"}, {"label", label}}})[0];
  };
  // All three checks share one salt, so they differ only through the key bytes: a bare key, a
  // two-line file, and that file's first line alone.
  const base::Json bare = keyCheck("key");
  const base::Json crlf = keyCheck("key\r\nsecond line\r\n");
  const base::Json firstLineOnly = keyCheck("key\r\n");
  EXPECT_EQ(ToHex(keycheckVerifier("key", Unhex(base::Json("00c0ffee")))),
            std::string(bare["verifier"]));
  EXPECT_EQ(KeyFingerprint(std::string(bare["verifier"])), std::string(bare["fingerprint"]));

  // Left open at the end so that cases can append the fingerprint and the closing bracket. The
  // loop also uses it as a prefix to decide which failures must be errWrongKey.
  const std::string wrongKey =
      "this is not the key volume vol1 was written with (the volume's "
      "key has fingerprint ";
  // The check field is the JSON text placed in the manifest's KeyCheck.
  struct Case {
    const char* label;
    std::string keyFile;
    std::string check;
    std::string want;  // the decoder's fingerprint, or the message
    bool fails;
  };
  const std::string verifier = bare["verifier"];
  const std::string upper = base::ToUpper(verifier);
  // Final newlines do not matter: "key", "key\n" and "key\n\n" all satisfy the check made from
  // "key". Later lines do count, although the password uses only the first. A stored verifier that
  // is not hex is reported as a wrong key with an empty fingerprint, so the message ends in
  // "fingerprint )". An upper-case verifier is refused too, as the comparison is exact. A bad
  // salt, a missing verifier or unreadable JSON gives a message of its own.
  const Case cases[] = {
      {"the key as made", "key", bare["json"], bare["fingerprint"], false},
      {"with a final newline", "key\n", bare["json"], bare["fingerprint"], false},
      {"with two final newlines", "key\n\n", bare["json"], bare["fingerprint"], false},
      {"CR LF lines, checked over the whole file", "key\r\nsecond line\r\n", crlf["json"],
       crlf["fingerprint"], false},
      {"CR LF lines against the first line only", "key\r\nsecond line\r\n", firstLineOnly["json"],
       wrongKey + std::string(firstLineOnly["fingerprint"]) + ")", true},
      {"another key", "yek\n", bare["json"], wrongKey + std::string(bare["fingerprint"]) + ")",
       true},
      {"a stored verifier that is not hex", "key",
       R"({"v":1,"salt":"00c0ffee","verifier":"not-hex"})", wrongKey + ")", true},
      {"an upper-case stored verifier", "key",
       R"({"v":1,"salt":"00c0ffee","verifier":")" + upper + "\"}",
       wrongKey + std::string(bare["fingerprint"]) + ")", true},
      {"a salt that is not hex", "key", R"({"v":1,"salt":"0g","verifier":")" + verifier + "\"}",
       "key check is malformed", true},
      {"no verifier", "key", R"({"v":1,"salt":"00"})", "key check is malformed", true},
      {"a verifier that is no text", "key", R"({"v":1,"salt":"00","verifier":7})",
       "key check is not readable: verifier is not a text", true},
      {"not JSON", "key", "{", "key check is not readable: unexpected end of JSON input", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Manifest m = volumeManifest(c.check);
    if (!c.fails) {
      EXPECT_EQ(NewDecoder(m, c.keyFile).Fingerprint, c.want);
      continue;
    }
    try {
      NewDecoder(m, c.keyFile);
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      // Works in both directions: a malformed or unreadable check must not be reported as a wrong
      // key.
      EXPECT_EQ(base::Is(e, errWrongKey), base::HasPrefix(c.want, wrongKey));
    }
  }
  // Fingerprints ignore the verifier's letter case, and text that is no usable verifier yields an
  // empty one.
  EXPECT_EQ(KeyFingerprint(upper), std::string(bare["fingerprint"]));
  EXPECT_EQ(KeyFingerprint("abc"), "");
}

TEST(S3Backer, DecompressorBounds) {
  // A frame that asks for a 128 MiB window: piped input leaves the window as asked.
  velx::testing::ProgramResult z = velx::testing::RunProgram(
      "/bin/sh", {"-c", "head -c 300000 /dev/urandom | zstd -q --long=27 -c"});
  ASSERT_EQ(z.exitCode, 0) << z;
  // The content is only 300,000 bytes and no block size is given, so the refusal comes from the
  // window the frame asks for.
  EXPECT_EQ(ErrorOf([&] { zstdDecode(z.out, 0); }), "Frame requires too much memory for decoding");

  // A frame that declares 1 GiB of content behind a 1 KiB window and one RLE block.
  const std::string declared = Unhex(base::Json("28b52ffd80000000004003200078"));
  EXPECT_EQ(ErrorOf([&] { zstdDecode(declared, kBlockSize); }), "decompressed block is oversize");
  // A limit of 0 means that the block size is unknown, not that output is unbounded: this frame is
  // still refused, while the 1 MiB zlib stream below passes with 0.
  EXPECT_EQ(ErrorOf([&] { zstdDecode(declared, 0); }), "decompressed block is oversize");

  // One MiB of zeros against a 4,096-byte block, and the same with no block size known.
  const std::vector<Generated> zeros =
      volumeBlocks({{{"block", 0}, {"zeros", 1 << 20}, {"layers", "deflate"}},
                    {{"block", 0}, {"zeros", 1 << 20}, {"layers", "zstd"}}});
  ASSERT_EQ(zeros.size(), 2u);
  EXPECT_EQ(ErrorOf([&] { zlibDecode(zeros[0].stored, kBlockSize); }),
            "decompressed block is oversize");
  EXPECT_EQ(ErrorOf([&] { zstdDecode(zeros[1].stored, kBlockSize); }),
            "decompressed block is oversize");
  EXPECT_EQ(zlibDecode(zeros[0].stored, 0), std::string(1 << 20, '\0'));
  // A limit equal to the decoded size is accepted, so the bound is inclusive here as well.
  EXPECT_EQ(zstdDecode(zeros[1].stored, 1 << 20), std::string(1 << 20, '\0'));
}

TEST(S3Backer, LayersAndQuotes) {
  // Items are trimmed and empty ones dropped, while order and letter case are kept.
  EXPECT_EQ(layers(" zstd , ,encrypt-AES-128-CBC,"),
            (std::vector<std::string>{"zstd", "encrypt-AES-128-CBC"}));
  EXPECT_EQ(layers(""), std::vector<std::string>{});
  // Outer whitespace goes first, then the quotes at either end, even when their numbers differ; a
  // quote inside the text stays.
  EXPECT_EQ(StripQuotes(" \"\"abc\"\n"), "abc");
  EXPECT_EQ(StripQuotes("a\"b"), "a\"b");
  // Only the newline ends the password. The carriage return and leading spaces are part of it, and
  // trimming them would derive a different key.
  EXPECT_EQ(PasswordFromKeyFile("pass\r\nsecond\r\n"), "pass\r");
  EXPECT_EQ(PasswordFromKeyFile("  pass"), "  pass");
}

}  // namespace
}  // namespace velx::exports
