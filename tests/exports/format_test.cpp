/*
 * Pins the texts of an export byte for byte: names of parts and blocks, checksum lines, the
 * manifest and the index records. Manifests and index records are written, compared with a literal
 * and parsed back, so a change made to writer and reader alike still shows. Tables of cases pair
 * odd input with the result or the exact error text expected. The line splitter runs on an
 * in-memory reader that hands out chunks of a chosen size. Tests share no state; those that need a
 * filled manifest get a fresh one from fullManifest.
 */
#include "exports/format.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/json.h"
#include "exports/helpers.h"

namespace velx::exports {
namespace {

TEST(Naming, PartNamesAndTheZipPartTest) {
  // The name takes the first eight of the sixteen digits. Part numbers are padded to at least two
  // digits whatever the total, so 1 of 3 gives part01of03, and 100 of 100 simply grows to three.
  const std::string id = "0123456789abcdef";
  EXPECT_EQ(PartDirName("vol", id, 3, 12), "VELX-EXPORT-vol-01234567-part03of12");
  EXPECT_EQ(PartDirName("vol", id, 100, 100), "VELX-EXPORT-vol-01234567-part100of100");
  EXPECT_EQ(PartDirName("vol", id, 1, 3), "VELX-EXPORT-vol-01234567-part01of03");

  struct Case {
    std::string name;
    bool zip;
  };
  // The whole name must match, case included. Dots and underscores are fine in the volume name, as
  // in my_vol.2, but a blank there, a one-digit part number, a leading directory or a trailing
  // .tmp makes it no zip part.
  const Case cases[] = {
      {PartDirName("vol", id, 3, 12) + ".zip", true},
      {PartDirName("vol", id, 100, 100) + ".zip", true},
      {"VELX-EXPORT-my_vol.2-01234567-part01of01.zip", true},
      {PartDirName("vol", id, 3, 12), false},     // a folder part's name
      {"VELX-EXPORT-vol-01234567-part1of2.zip", false},
      {"VELX-EXPORT-vol-01234567-part01of02.ZIP", false},
      {"velx-export-vol-01234567-part01of02.zip", false},
      {"VELX-EXPORT-v ol-01234567-part01of02.zip", false},
      {"x/VELX-EXPORT-vol-01234567-part01of02.zip", false},
      {"VELX-EXPORT-vol-01234567-part01of02.zip.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsZipPartName(c.name), c.zip);
  }
}

TEST(Naming, BlockNames) {
  // 42 is 2a in hex, padded to eight lower-case digits. The fixed width makes the byte order of
  // names the same as the order of block numbers.
  EXPECT_EQ(BlockName(42), "0000002a");
  EXPECT_EQ(BlockName(0), "00000000");
  EXPECT_EQ(BlockName(0xFFFFFFFF), "ffffffff");
  struct Case {
    std::string name;
    std::optional<std::uint32_t> block;
  };
  // Parsing takes just the form BlockName writes. 0000002A would be a second spelling of block 42,
  // so it is refused, as are seven or nine digits, a g and a leading blank, which is not trimmed.
  const Case cases[] = {
      {"0000002a", 42},           {"ffffffff", 0xFFFFFFFF}, {"00000000", 0},
      {"0000002A", std::nullopt}, {"000002a", std::nullopt}, {"00000002a", std::nullopt},
      {"", std::nullopt},         {"0000002g", std::nullopt}, {" 000002a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseBlockName(c.name), c.block);
  }
}

TEST(Naming, ExportIDIsSixteenLowerHexDigits) {
  std::string a = NewExportID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, NewExportID());
}

TEST(Sums, WrittenInByteOrderOfPaths) {
  // The digests run from a to e in the expected order, so a misplaced line is easy to spot.
  // README.txt comes first because upper-case R (0x52) sorts before lower-case b (0x62) in byte
  // order.
  std::map<std::string, std::string> sums = {
      {"velx-export.json", std::string(64, 'e')}, {"index.jsonl", std::string(64, 'd')},
      {"control/manifest.json", std::string(64, 'c')}, {"blocks/0000002a", std::string(64, 'b')},
      {"README.txt", std::string(64, 'a')},
  };
  EXPECT_EQ(WriteSums(sums), std::string(64, 'a') + "  README.txt\n" + std::string(64, 'b') +
                                 "  blocks/0000002a\n" + std::string(64, 'c') +
                                 "  control/manifest.json\n" + std::string(64, 'd') +
                                 "  index.jsonl\n" + std::string(64, 'e') + "  velx-export.json\n");
}

TEST(Sums, LinesAsTheReaderTakesThem) {
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // Accepted lines must yield the lower-case digest, so this copy shows that ParseSumsLine folds
  // case and that callers can compare digests as plain strings.
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string label;
    std::string line;
    std::optional<std::string> path;  // nullopt: malformed
  };
  // After 64 digits and two blanks, one star at most is dropped and the rest is the path as it
  // stands, so "  **x" gives *x. In the last case a split at the first double blank finds the
  // digest "ab", which is too short.
  const Case cases[] = {
      {"plain", hex + "  index.jsonl", "index.jsonl"},
      {"binary marker", hex + "  *index.jsonl", "index.jsonl"},
      {"only one marker goes", hex + "  **x", "*x"},
      {"blanks inside the path", hex + "  a  b", "a  b"},
      {"upper-case digest", upper + "  README.txt", "README.txt"},
      {"one blank", hex + " index.jsonl", std::nullopt},
      {"short digest", hex.substr(1) + "  index.jsonl", std::nullopt},
      {"blanks earlier", "ab  " + hex + "  x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<SumsLine> got = ParseSumsLine(c.line);
    // This has to stop the test on a mismatch: if a malformed line were accepted, the code below
    // would dereference an empty c.path.
    ASSERT_EQ(got.has_value(), c.path.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Path, *c.path);
    EXPECT_EQ(got->Digest, hex);
  }
}

// Sets the members that WriteManifest omits when empty, so that the full layout appears. The
// manifest is returned by value, and tests may change their copy.
Manifest fullManifest() {
  Manifest m;
  m.ExportID = "0123456789abcdef";
  m.CreatedAt = "2026-12-24T10:00:00Z";
  m.Tool = "velx 1.2.3";
  m.Label = "ticket <42> & co";
  m.Volume = {"vol", "bucket-1", "vol/", "salt-prefix", "iscsi", 1073741824, 1073741824,
              R"({"velx_volume_manifest":1,"size_bytes":1073741824,"ratio":1.50,)"
              R"("name":"v\u00e9","tags":[],"o":{},"block_bytes":4096})"};
  // The numbers agree with each other: 1073741824 / 4096 = 262144 blocks, and the two parts below
  // add up to 2 + 1 = 3 exported blocks and 8000 + 4345 = 12345 bytes.
  m.Blocks = {4096, 1073741824, 262144, 3, 12345};
  m.Encryption.Scheme = "volume-key";
  m.Encryption.Cipher = "AES-128-CBC";
  m.Encryption.KeyCheck = R"( {"v": 1, "salt": "00ff", "verifier": "abcd"} )";
  m.Encryption.KeyFingerprint = "1234abcd";
  // First and last block are the ends of a range, not a count: part 1 holds 2 blocks between 0 and
  // 7. Part 2 holds just the highest number that fits 32 bits, which must not turn negative.
  m.Parts = {{1, "VELX-EXPORT-vol-01234567-part01of02", "zip",
              "VELX-EXPORT-vol-01234567-part01of02.zip", 2, 8000, 0, 7},
             {2, "VELX-EXPORT-vol-01234567-part02of02", "zip",
              "VELX-EXPORT-vol-01234567-part02of02.zip", 1, 4345, 4294967295u, 4294967295u}};
  m.Part = 2;
  m.SkippedObjects = 1;
  return m;
}

TEST(Manifest, WrittenWithEmbeddedValuesAndReadBack) {
  const Manifest m = fullManifest();
  const std::string written = WriteManifest(m);
  EXPECT_EQ(written, R"({
  "velx_export": 1,
  "export_id": "0123456789abcdef",
  "created_at": "2026-12-24T10:00:00Z",
  "tool": "velx 1.2.3",
  "label": "ticket <42> & co",
  "volume": {
    "name": "vol",
    "bucket": "bucket-1",
    "prefix": "vol/",
    "encrypt_salt_prefix": "salt-prefix",
    "presentation_type": "iscsi",
    "size_bytes": 1073741824,
    "device_size_bytes": 1073741824,
    "volume_manifest": {"velx_volume_manifest":1,"size_bytes":1073741824,"ratio":1.50,"name":"vé","tags":[],"o":{},"block_bytes":4096}
  },
  "blocks": {
    "block_bytes": 4096,
    "size_bytes": 1073741824,
    "num_blocks": 262144,
    "exported": 3,
    "bytes": 12345
  },
  "encryption": {
    "scheme": "volume-key",
    "cipher": "AES-128-CBC",
    "keycheck": {"v":1,"salt":"00ff","verifier":"abcd"},
    "key_fingerprint": "1234abcd"
  },
  "parts": [
    {
      "n": 1,
      "dir": "VELX-EXPORT-vol-01234567-part01of02",
      "container": "zip",
      "file": "VELX-EXPORT-vol-01234567-part01of02.zip",
      "blocks": 2,
      "bytes": 8000,
      "first_block": 0,
      "last_block": 7
    },
    {
      "n": 2,
      "dir": "VELX-EXPORT-vol-01234567-part02of02",
      "container": "zip",
      "file": "VELX-EXPORT-vol-01234567-part02of02.zip",
      "blocks": 1,
      "bytes": 4345,
      "first_block": 4294967295,
      "last_block": 4294967295
    }
  ],
  "part": 2,
  "skipped_objects": 1
}
)");

  Manifest back = ParseManifest(written);
  // The embedded values come back as the file holds them: the same JSON, compact.
  EXPECT_EQ(base::ParseJSON(back.Volume.VolumeManifest), base::ParseJSON(m.Volume.VolumeManifest));
  EXPECT_EQ(base::ParseJSON(back.Encryption.KeyCheck), base::ParseJSON(m.Encryption.KeyCheck));
  // Writing what was read gives the same bytes, so compacting a value that is already compact
  // changes nothing.
  EXPECT_EQ(WriteManifest(back), written);
  // The texts read back differ from the originals in blanks and escapes, though not in meaning.
  // They are put back so that the comparison can cover the remaining members.
  back.Volume.VolumeManifest = m.Volume.VolumeManifest;
  back.Encryption.KeyCheck = m.Encryption.KeyCheck;
  EXPECT_EQ(back, m);
  EXPECT_TRUE(m.Packed());
  EXPECT_EQ(m.Parts[0].Where(), "VELX-EXPORT-vol-01234567-part01of02.zip");
}

// The volume's control files are the tenant's data: a deeply nested one is embedded compact,
// never multiplied by its depth, and manifests that embedded it indented read as before.
TEST(Manifest, EmbedsControlFilesCompactly) {
  constexpr int kDepth = 200;
  std::string nested = std::string(kDepth, '[');
  // Gives 20,001 numbers at depth 200, used in both control files; the last 0 is added apart
  // because JSON allows no trailing comma.
  for (int i = 0; i < 20000; ++i) nested += "0,";
  nested += "0" + std::string(kDepth, ']');
  Manifest m = fullManifest();
  m.Volume.VolumeManifest = R"({"velx_volume_manifest": 1, "deep": )" + nested + "}";
  m.Encryption.KeyCheck = R"({"v": 1, "salt": "00ff", "verifier": "abcd", "pad": )" + nested + "}";
  // Each control file is about 40,400 bytes, so the limit below comes to about 166,000. Indented
  // output would need over 16 million bytes, 40,000 lines times 400 blanks.
  const std::string written = WriteManifest(m);
  // Indented, each of the 40,000 numbers would stand on a line of its own 400 blanks deep.
  EXPECT_LT(written.size(), 2 * (m.Volume.VolumeManifest.size() + m.Encryption.KeyCheck.size()) + 4096);
  EXPECT_NE(written.find(R"(    "volume_manifest": {"velx_volume_manifest":1,"deep":[[[)"), std::string::npos);
  const Manifest back = ParseManifest(written);
  EXPECT_EQ(base::ParseJSON(back.Volume.VolumeManifest), base::ParseJSON(m.Volume.VolumeManifest));
  EXPECT_EQ(base::ParseJSON(back.Encryption.KeyCheck), base::ParseJSON(m.Encryption.KeyCheck));

  // This text also has no blocks, no parts and no salt in its key check, and still reads: absent
  // members are not an error.
  const std::string indentedBefore = R"({
  "velx_export": 1,
  "export_id": "0123456789abcdef",
  "volume": {
    "name": "vol",
    "volume_manifest": {
      "velx_volume_manifest": 1,
      "tags": [
        "a"
      ]
    }
  },
  "encryption": {
    "scheme": "volume-key",
    "keycheck": {
      "v": 1,
      "verifier": "abcd"
    }
  }
}
)";
  const Manifest old = ParseManifest(indentedBefore);
  EXPECT_EQ(base::ParseJSON(old.Volume.VolumeManifest),
            base::ParseJSON(R"({"velx_volume_manifest":1,"tags":["a"]})"));
  EXPECT_EQ(ParseKeyCheck(old.Encryption.KeyCheck).Verifier, "abcd");
  EXPECT_NE(WriteManifest(old).find(R"("volume_manifest": {"velx_volume_manifest":1,"tags":["a"]})"),
            std::string::npos);
}

TEST(Manifest, LeavesOutWhatIsEmpty) {
  Manifest m;
  m.ExportID = "0123456789abcdef";
  m.CreatedAt = "2026-12-24T10:00:00Z";
  m.Tool = "velx-sh 1.2.3";
  // Empty texts and zero volume sizes are left out, with one exception: prefix is written even
  // when empty. The counts under blocks and parts stay even at zero.
  m.Volume = {"vol", "b", "", "", "", 0, 0, ""};
  m.Blocks = {4096, 8192, 2, 0, 0};
  m.Encryption.Scheme = "none";
  m.Parts = {{1, "VELX-EXPORT-vol-01234567-part01of01", "", "", 0, 0, 0, 0}};
  m.Part = 1;
  const std::string written = WriteManifest(m);
  EXPECT_EQ(written, R"({
  "velx_export": 1,
  "export_id": "0123456789abcdef",
  "created_at": "2026-12-24T10:00:00Z",
  "tool": "velx-sh 1.2.3",
  "volume": {
    "name": "vol",
    "bucket": "b",
    "prefix": ""
  },
  "blocks": {
    "block_bytes": 4096,
    "size_bytes": 8192,
    "num_blocks": 2,
    "exported": 0,
    "bytes": 0
  },
  "encryption": {
    "scheme": "none"
  },
  "parts": [
    {
      "n": 1,
      "dir": "VELX-EXPORT-vol-01234567-part01of01",
      "blocks": 0,
      "bytes": 0,
      "first_block": 0,
      "last_block": 0
    }
  ],
  "part": 1,
  "skipped_objects": 0
}
)");
  // Holds only if a member left out reads back as the same empty text or zero.
  EXPECT_EQ(ParseManifest(written), m);
  // With no container the part is a plain folder, and Where falls back from the file to the
  // directory.
  EXPECT_FALSE(m.Packed());
  EXPECT_EQ(m.Parts[0].Where(), m.Parts[0].Dir);
}

TEST(Manifest, ValuesOfTheWrongTypeAreRefused) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Messages give the path of the member, with an index inside arrays. 9223372036854775808 is one
  // more than a signed 64-bit number holds and is refused, not wrapped. A fraction gets a
  // different message from a whole number out of range.
  const Case cases[] = {
      {R"({"velx_export":"1"})", "velx_export is not a whole number"},
      {R"({"velx_export":1.5})", "velx_export is not a whole number"},
      {R"({"blocks":{"size_bytes":18446744073709551615}})",
       "blocks.size_bytes is out of range (18446744073709551615, where -9223372036854775808 to 9223372036854775807 fit)"},
      {R"({"blocks":{"block_bytes":9223372036854775808}})",
       "blocks.block_bytes is out of range (9223372036854775808, where -9223372036854775808 to 9223372036854775807 fit)"},
      {R"({"volume":[]})", "volume is not an object"},
      {R"({"parts":[{"first_block":-1}]})",
       "parts[0].first_block is out of range (-1, where 0 to 4294967295 fit)"},
      {R"({"parts":[{"first_block":0.5}]})",
       "parts[0].first_block is not a whole number from 0 to 4294967295"},
      {R"({"parts":[7]})", "parts[0] is not an object"},
      {R"([1])", "the manifest is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(testing::ErrorOf([&] { ParseManifest(c.text); }), c.error);
  }
  // Null and unknown members read as absent.
  Manifest m = ParseManifest(R"({"velx_export":2,"label":null,"later":{"x":1}})");
  // Version 2 parses without an error, so a caller that knows just version 1 has to compare the
  // number itself.
  EXPECT_EQ(m.VelxExport, 2);
  EXPECT_EQ(m.Label, "");
}

TEST(Index, RecordsWrittenCompactAndReadBack) {
  IndexEntry stored{"0000002a", 42, 4123, "zstd,aes-128-cbc", "ab12", "etag-1",
                    std::string(64, 'f'), "", 1073741824, 4096};
  // The two records complement each other: the members empty or zero here are set in the one
  // above, and inner_encoding the other way round. Between them each optional member is seen both
  // written and left out.
  IndexEntry sealed{"ffffffff", 0xFFFFFFFF, 16, "", "", "", std::string(64, '0'), "deflate", 0, 0};
  EXPECT_EQ(WriteIndexEntry(stored),
            R"({"key":"0000002a","block":42,"size":4123,"content_encoding":"zstd,aes-128-cbc",)"
            R"("hmac":"ab12","etag":"etag-1","sha256":")" +
                std::string(64, 'f') +
                R"(","s3backer_filesize":1073741824,"s3backer_blocksize":4096})"
                "\n");
  EXPECT_EQ(WriteIndexEntry(sealed), R"({"key":"ffffffff","block":4294967295,"size":16,"sha256":")" +
                                         std::string(64, '0') +
                                         R"(","inner_encoding":"deflate"})"
                                         "\n");
  for (const IndexEntry& e : {stored, sealed}) {
    // The record still carries its closing line feed here, so ParseIndexEntry has to accept one.
    EXPECT_EQ(ParseIndexEntry(WriteIndexEntry(e)), e);
    EXPECT_TRUE(KeyAgrees(e));
  }

  struct Case {
    std::string line;
    std::string error;  // "" when it reads
    bool agrees;
  };
  // A key that disagrees with its block still parses; KeyAgrees is the separate check and wants
  // the exact name, so 2a and 0000002A both fail for block 42. Block 4294967296 is refused, since
  // cut to 32 bits it would become 0.
  const Case cases[] = {
      {R"({"key":"0000002A","block":42})", "", false},
      {R"({"key":"0000002b","block":42})", "", false},
      {R"({"key":"2a","block":42})", "", false},
      {R"({"key":"0000002a","block":4294967296})",
       "block is out of range (4294967296, where 0 to 4294967295 fit)", false},
      {R"({"key":"0000002a","block":-1})", "block is out of range (-1, where 0 to 4294967295 fit)",
       false},
      {R"({"key":"0000002a","block":42,"size":"12"})", "size is not a whole number", false},
      {R"({"key":42})", "key is not a text", false},
      {R"("0000002a")", "the record is not a JSON object", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // For a record that fails to parse there is nothing to compare, and agrees is not looked at.
    if (!c.error.empty()) {
      EXPECT_EQ(testing::ErrorOf([&] { ParseIndexEntry(c.line); }), c.error);
      continue;
    }
    EXPECT_EQ(KeyAgrees(ParseIndexEntry(c.line)), c.agrees);
  }
}

// Serves a text in reads of at most m_step bytes, which lets a test put chunk borders in the
// middle of a line. The step must be above 0, or the first read would already look like the end.
class textReader : public Reader {
 public:
  textReader(std::string text, std::size_t step) : m_text(std::move(text)), m_step(step) {}
  std::size_t Read(char* buf, std::size_t n) override {
    // Taking the least of the three keeps the copy within the buffer and the text. Once the text
    // is used up this is 0, the sign of its end.
    std::size_t k = std::min({n, m_step, m_text.size() - m_at});
    std::memcpy(buf, m_text.data() + m_at, k);
    m_at += k;
    return k;
  }

 private:
  std::string m_text;
  std::size_t m_step;
  std::size_t m_at = 0;
};

TEST(Lines, SplitAtLineFeedsWithinTheLimit) {
  // At one byte per read, carriage return and line feed arrive apart; at three, the first read
  // ends right after "one"; the largest step gives the whole text at once. The lines must not
  // depend on this.
  for (std::size_t step : {1u, 3u, 1u << 20}) {
    SCOPED_TRACE(step);
    // The carriage return goes with the line feed, while empty and blank lines are kept and
    // counted. The last line is passed on without a line feed, and at 16 bytes it just meets the
    // limit.
    textReader in("one\r\n\n  \nlast without end", step);
    std::vector<std::string> got;
    ReadLines(in, 16, [&](std::size_t n, std::string_view l) {
      EXPECT_EQ(n, got.size() + 1);
      got.emplace_back(l);
    });
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "  ", "last without end"}));

    // Sixteen bytes are within the limit, and the line feed after them does not count.
    textReader exact(std::string(16, 'x') + "\n" + std::string(16, 'y'), step);
    std::size_t count = 0;
    ReadLines(exact, 16, [&](std::size_t, std::string_view) { ++count; });
    EXPECT_EQ(count, 2u);

    // One byte more fails with or without a line feed. The number in the message is that of the
    // long line, so the second text reports 2 after "ok" has passed.
    for (auto [text, n] : {std::pair{std::string(17, 'x') + "\n", 1}, {"ok\n" + std::string(17, 'x'), 2}}) {
      textReader longer(text, step);
      EXPECT_EQ(testing::ErrorOf([&] { ReadLines(longer, 16, [](std::size_t, std::string_view) {}); }),
                base::Sprintf("line %d: longer than 16 bytes", n));
    }
  }
}

TEST(Checksums, SHA256OfKnownTexts) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding "te" and "st" must give the digest of "test" as a whole, so the split of the input has
  // no effect on the result.
  SHA256Stream s;
  s.Update("te");
  s.Update("st");
  EXPECT_EQ(s.Hex(), "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

}  // namespace
}  // namespace velx::exports
