/*
 * Opens, verifies and reads export parts that the tests write as folders or zip files, whole at
 * first and then damaged in one chosen way. OpenBundle reads manifests and indexes, so faults in
 * those stop it at once. Damaged blocks or checksum lists still open and show up later, in Verify
 * or in ReadBlock, which takes a decoder from NewDecoder. Most expectations are complete error
 * texts, so a change of wording in the code under test has to be made here too.
 */
#include "exports/bundle.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "exports/helpers.h"
#include "support/temp_dir.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::OpenDescriptors;
using testing::SetZipEntrySize;
using testing::StoredBlock;
using testing::TestManifest;
using testing::WriteTestPart;
using velx::testing::TempDir;

// Shared by the tests as a three-part export with blocks of 4096 bytes. Some tests replace exact
// manifest text such as "block_bytes": 4096, so a changed value here would leave those
// replacements without effect.
const Manifest kManifest = TestManifest("0123456789abcdef", 4096, 40960, 3);

// Part n of kManifest holds blocks 3(n-1) .. 3(n-1)+1, block 42 in part 1.
std::vector<StoredBlock> blocksOf(int n) {
  // Parts count from 1: part 2 gets blocks 3 and 4, part 3 blocks 6 and 7. Numbers 2 and 5 belong
  // to no part, so the combined list has gaps.
  const auto first = static_cast<std::uint32_t>(3 * (n - 1));
  std::vector<StoredBlock> out{{first, "block " + std::to_string(first), ""},
                               {first + 1, "block " + std::to_string(first + 1), ""}};
  if (n == 1) out.push_back({42, "the answer", ""});
  return out;
}

std::string writePart(const fs::path& dir, int n, bool zip, const Manifest& m = kManifest) {
  // The ".zip" ending is what asks WriteTestPart for a zip instead of a folder. Parts is indexed
  // from 0 while n starts at 1.
  const std::string path = (dir / (m.Parts[n - 1].Dir + (zip ? ".zip" : ""))).string();
  WriteTestPart(path, m, n, blocksOf(n));
  return path;
}

TEST(BundleTest, OpensPartsInAnyOrderAndMix) {
  TempDir tmp;
  const std::string p1 = writePart(tmp / "a", 1, false);
  const std::string p2 = writePart(tmp / "a", 2, true);
  const std::string p3 = writePart(tmp / "a", 3, false);
  struct Case {
    std::vector<fs::path> paths;
    std::int64_t manifestPart;
  };
  // The bundle's own manifest is that of the first path given: part 3 when p3 leads. A folder that
  // holds parts can be given instead of the parts, and then part 1 comes first.
  for (const Case& c : std::vector<Case>{{{p1, p2, p3}, 1}, {{p3, p2, p1}, 3}, {{tmp / "a"}, 1}}) {
    SCOPED_TRACE(c.paths.front().string());
    Bundle b = OpenBundle(c.paths);
    EXPECT_EQ(b.Manifest.Part, c.manifestPart);
    EXPECT_EQ(b.Manifest.ExportID, kManifest.ExportID);
    EXPECT_EQ(b.Parts.size(), 3u);
    // Parts are found by part number and not by the order of the paths, so 2 names the zip in all
    // three cases.
    EXPECT_EQ(b.Parts.at(2).Dir, p2);
    EXPECT_TRUE(b.Missing.empty());
    // Block numbers come out ascending across the parts: 42 is last although it lies in part 1.
    EXPECT_EQ(b.Blocks(), (std::vector<std::uint32_t>{0, 1, 3, 4, 6, 7, 42}));
  }
}

TEST(BundleTest, RefusesBadPartsAndLeavesNothingOpen) {
  TempDir tmp;
  const std::string dir1 = writePart(tmp / "x", 1, false);
  const std::string zip1 = writePart(tmp / "x", 1, true);
  // Same volume and layout but another export ID, so the ID alone makes it foreign.
  const std::string other =
      writePart(tmp / "y", 2, false, TestManifest("fedcba9876543210", 4096, 40960, 3));
  // A copy of part 1 whose index or manifest is then changed.
  auto changed = [&](const std::string& name, std::string_view file, std::string_view from,
                     std::string_view to) {
    // Works on a copy, so dir1 stays intact for the other cases. The searched text must occur in
    // the file, or the copy would remain a valid part.
    fs::path copy = tmp / name;
    fs::copy(dir1, copy, fs::copy_options::recursive);
    base::WriteFile(copy / file, base::ReplaceAll(base::ReadFile(copy / file), from, to));
    return copy.string();
  };
  // Block 42 is 2a in hexadecimal (2 * 16 + 10). The upper-case key names the same number and is
  // still refused, since the key must match in spelling; 2b would be 43.
  const std::string upper = changed("upper", kIndexFile, "\"0000002a\"", "\"0000002A\"");
  const std::string otherBlock = changed("other", kIndexFile, "\"0000002a\"", "\"0000002b\"");
  const std::string format2 = changed("format2", kManifestFile, "\"velx_export\": 1", "\"velx_export\": 2");
  // 64 MiB is 67108864 bytes, so this is one byte more than the limit.
  const std::string huge = changed("huge", kManifestFile, "\"block_bytes\": 4096", "\"block_bytes\": 67108865");
  fs::create_directories(tmp / "empty");

  struct Case {
    std::vector<fs::path> paths;
    std::string error;
  };
  const std::vector<Case> cases{
      {{dir1, zip1}, "part 1 given twice: " + dir1 + " and " + zip1},
      {{dir1, other},
       other + " belongs to a different export (fedcba9876543210 of volume vol1) than " + dir1 +
           " (0123456789abcdef of vol1)"},
      {{upper}, upper + ": index.jsonl line 3: key \"0000002A\" and block 42 disagree"},
      {{otherBlock}, otherBlock + ": index.jsonl line 3: key \"0000002b\" and block 42 disagree"},
      {{format2},
       format2 + " was written as export format 2; this velx reads format 1 -- run `velx update`"},
      {{huge}, huge + ": velx-export.json names blocks of 67108865 bytes; velx reads blocks of at "
                      "most 64 MiB"},
      {{tmp / "empty"}, (tmp / "empty") + " is not an export part and holds none (no "
                                                   "velx-export.json)"},
      {{}, "no export directory or zip file given"},
  };
  for (const Case& c : cases) {
    // A refusal may come after earlier parts were opened, as with a duplicate or a foreign second
    // part, so the count of open descriptors must return to what it was.
    const int before = OpenDescriptors();
    EXPECT_EQ(ErrorOf([&] { OpenBundle(c.paths); }), c.error);
    EXPECT_EQ(OpenDescriptors(), before) << c.error;
  }
}

TEST(BundleTest, VerifiesEveryFileAndReportsMissingParts) {
  TempDir tmp;
  const std::string p1 = writePart(tmp.path(), 1, false);
  const std::string p3 = writePart(tmp.path(), 3, true);
  {
    Bundle b = OpenBundle({p1, p3});
    EXPECT_EQ(b.Missing, std::vector<std::int64_t>{2});
    std::vector<std::int64_t> progress;
    VerifyReport r = b.Verify([&](std::int64_t files, std::int64_t) { progress.push_back(files); });
    // The 9 files are part 1's three blocks, manifest and index, and the same for part 3 with two
    // blocks: 5 + 4. The byte total is taken from the report, so this line checks its place in the
    // JSON and not its value.
    EXPECT_EQ(r.ToJson().dump(), R"({"parts":2,"missing_parts":[2],"files":9,"bytes":)" +
                                     std::to_string(r.bytes) + "}");
    EXPECT_EQ(progress.size(), 9u);
  }
  // A flipped byte, and a sums list that leaves one block out and changes another's digest
  // (starred paths name the same files).
  std::string block = base::ReadFile(fs::path(p1) / "blocks/0000002a");
  // Flips one bit and keeps the length, so the digest is what reveals the change.
  block[0] ^= 1;
  base::WriteFile(fs::path(p1) / "blocks/0000002a", block);
  std::string sums = base::ReadFile(fs::path(p1) / kSumsFile);
  const std::string zeroLine = sums.substr(0, sums.find('\n') + 1);  // blocks/00000000
  sums = base::ReplaceAll(sums, zeroLine, "");
  sums = base::ReplaceAll(sums, "  blocks/00000001", "  *blocks/00000001");
  // The character before the two spaces is the last of the digest. Changing it makes the list
  // disagree with both the index and the untouched file, which is why block 1 is reported twice
  // below.
  sums[sums.find("  *blocks/00000001") - 1] ^= 1;
  base::WriteFile(fs::path(p1) / kSumsFile, sums);
  {
    Bundle b = OpenBundle({p1});
    VerifyReport r = b.Verify();
    // Five files were listed and one line was taken out. The unlisted block is reported as bad but
    // not counted.
    EXPECT_EQ(r.files, 4);
    EXPECT_EQ(r.bad, (std::vector<std::string>{
                         "part 1: blocks/00000000 is not in SHA256SUMS",
                         "part 1: blocks/00000001: index and SHA256SUMS disagree",
                         "part 1: blocks/00000001: checksum mismatch (damaged or altered)",
                         "part 1: blocks/0000002a: checksum mismatch (damaged or altered)",
                     }));
  }
  // The blank first line is skipped. The second has one space between digest and name instead of
  // two, and such a line makes Verify throw instead of adding to the list of bad files.
  base::WriteFile(fs::path(p1) / kSumsFile, "\n" + std::string(64, 'a') + " index.jsonl\n");
  Bundle b = OpenBundle({p1});
  EXPECT_EQ(ErrorOf([&] { b.Verify(); }),
            "part 1: SHA256SUMS: malformed line \"" + std::string(64, 'a') + " index.jsonl\"");
}

TEST(BundleTest, ReadsBlocksWholeAndChecked) {
  TempDir tmp;
  Manifest m = kManifest;
  WriteTestPart(tmp / "p1", m, 1,
                {{0, "abc", ""}, {1, "short", ""}, {2, "flipped", ""}, {3, std::string(9000, 'x'), ""}});
  // One byte shorter than the five of "short", so the size check catches it before the digest is
  // looked at.
  std::string shortBlock = "shor";
  base::WriteFile(tmp / "p1/blocks/00000001", shortBlock);
  // Same length as "flipped", so this one passes the size check and fails on its digest.
  base::WriteFile(tmp / "p1/blocks/00000002", "flipPed");
  Bundle b = OpenBundle({tmp / "p1"});
  const Decoder d = b.NewDecoder(std::nullopt);

  BlockRead r = b.ReadBlock(0, d);
  EXPECT_TRUE(r.found);
  // A block shorter than 4096 bytes is filled up with zeros: 3 bytes of text and 4093 of padding.
  EXPECT_EQ(r.bytes, "abc" + std::string(4093, '\0'));
  r = b.ReadBlock(9, d);
  // A block that the index does not name is no error: found is false and the bytes are empty.
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.bytes, "");
  EXPECT_EQ(ErrorOf([&] { b.ReadBlock(1, d); }), "block 00000001: 4 bytes on media, index says 5");
  EXPECT_EQ(ErrorOf([&] { b.ReadBlock(2, d); }),
            "block 00000002: checksum mismatch (damaged or altered)");
  // Larger than the block: the decoder's bound holds.
  EXPECT_NE(ErrorOf([&] { b.ReadBlock(3, d); }), "no error");
}

// A part folder holds whatever was put on the media: links out of it, FIFOs and files of any
// size. Only its own regular files are read, and a block no longer than its index says.
TEST(BundleTest, TakesOnlyRegularFilesOfAPartFolderWithinLimits) {
  TempDir tmp;
  const std::string part = writePart(tmp / "x", 1, false);
  fs::create_directories(tmp / "elsewhere");
  // Holds the same bytes as the real block 0, so a reader that followed the link would find size
  // and digest correct. Only the check on the path can refuse it.
  base::WriteFile(tmp / "elsewhere/00000000", "block 0");
  // Sets a length without writing data, so the huge files of the cases take next to no disk space.
  const auto sparse = [](const fs::path& file, std::int64_t size) {
    fs::remove(file);
    base::WriteFile(file, "");
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
  };
  using edit = std::function<void(const fs::path&)>;
  // Opening a FIFO for reading waits for a writer, so a reader that did not check the type first
  // would hang the test. The lambda keeps a view of the name, which must refer to text that lives
  // on, as a literal does.
  const auto fifoAt = [](std::string_view name) -> edit {
    return [name](const fs::path& p) {
      fs::remove(p / name);
      ASSERT_EQ(::mkfifo((p / name).c_str(), 0644), 0);
    };
  };
  // /dev/zero has no end, so a reader that followed the link and read to the end would not finish.
  const auto zeroAt = [](std::string_view name) -> edit {
    return [name](const fs::path& p) {
      fs::remove(p / name);
      fs::create_symlink("/dev/zero", p / name);
    };
  };
  // The three texts follow the order of use: open, then verify, then block0. When open is an error
  // the other two are not looked at.
  struct Case {
    const char* label;
    edit change;
    std::string open;     // what opening says
    std::string verify;   // what Verify throws or first reports; "" for no Verify
    std::string block0;   // what reading block 0 says
  };
  const std::string ok = "no error";
  const Case cases[] = {
      {"a manifest linked to /dev/zero",
       zeroAt(kManifestFile),
       "open {p}/velx-export.json: not a regular file", "", ""},
      {"a FIFO as the manifest",
       fifoAt(kManifestFile),
       "open {p}/velx-export.json: not a regular file", "", ""},
      {"a manifest larger than a manifest may be",
       [&](const fs::path& p) { sparse(p / kManifestFile, (16 << 20) + 1); },
       "{p}/velx-export.json: 16777217 bytes, more than the 16777216 it may hold", "", ""},
      {"a FIFO as the index",
       fifoAt(kIndexFile),
       "open {p}/index.jsonl: not a regular file", "", ""},
      {"a FIFO as SHA256SUMS",
       fifoAt(kSumsFile),
       ok, "part 1: open {p}/SHA256SUMS: not a regular file", ok},
      {"a 20 GB sparse block",
       [&](const fs::path& p) { sparse(p / "blocks/00000000", 20'000'000'000); },
       ok, "", "block 00000000: 20000000000 bytes on media, index says 7"},
      {"a block linked to /dev/zero",
       zeroAt("blocks/00000000"),
       ok, "part 1: blocks/00000000: open {p}/blocks/00000000: not a regular file",
       "open {p}/blocks/00000000: not a regular file"},
      {"the blocks folder linked elsewhere",
       [&](const fs::path& p) {
         // Here the block file itself is regular and the link is the folder above it, so checking
         // the last part of the path would not be enough.
         fs::remove_all(p / "blocks");
         fs::create_directory_symlink(tmp / "elsewhere", p / "blocks");
       },
       ok, "part 1: blocks/00000000: open {p}/blocks/00000000: not a regular file",
       "open {p}/blocks/00000000: not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = tmp / ("case" + std::to_string(n++));
    // Every case changes a copy of its own, so one case's damage cannot reach the next.
    fs::copy(part, p, fs::copy_options::recursive);
    c.change(p);
    // The expected texts carry {p} where the copy's folder belongs, because that path is known
    // only here.
    const auto at = [&p](const std::string& text) { return base::ReplaceAll(text, "{p}", p.string()); };
    if (c.open != ok) {
      EXPECT_EQ(ErrorOf([&] { OpenBundle({p}); }), at(c.open));
      continue;
    }
    Bundle b = OpenBundle({p});
    if (!c.verify.empty()) {
      std::string verify;
      // A problem can come out in two ways, as an entry in the report or as an exception; both are
      // brought into one text to compare.
      try {
        const VerifyReport r = b.Verify();
        verify = r.bad.empty() ? ok : r.bad.front();
      } catch (const std::exception& e) {
        verify = e.what();
      }
      EXPECT_EQ(verify, at(c.verify));
    }
    // The case with a FIFO as SHA256SUMS still reads block 0, because ReadBlock checks against the
    // index and does not need the list.
    EXPECT_EQ(ErrorOf([&] { b.ReadBlock(0, b.NewDecoder(std::nullopt)); }), at(c.block0));
  }
}

// A zip's central directory may claim anything: a block is compared with its index, and a
// manifest with its limit, before anything is allocated for it. The child may grow by 256 MiB:
// four reads of a 2 GiB entry at once would need 8 GiB.
TEST(BundleTest, ZipEntriesAreComparedBeforeTheyAreRead) {
  TempDir tmp;
  const std::string zip = writePart(tmp.path(), 1, true);
  const std::string claims = tmp / "claims.zip";
  fs::copy_file(zip, claims);
  // 0x80000000 is 2147483648 bytes, 2 GiB, while the index says 7 for both blocks. The copy is
  // changed and the intact zip is kept for the manifest case below.
  SetZipEntrySize(claims, "blocks/00000000", 0x80000000u);
  SetZipEntrySize(claims, "blocks/00000001", 0x80000000u);
  std::string claimed;
  const std::string inside = "velx-export.json in " + claims;
  EXPECT_EQ(testing::ErrorInBoundedChild(
                [&] {
                  Bundle b = OpenBundle({claims});
                  const Decoder d = b.NewDecoder(std::nullopt);
                  for (std::uint32_t n : {0u, 1u}) {
                    claimed += ErrorOf([&] { b.ReadBlock(n, d); }) + "\n";
                  }
                  // The child hands back the error it ends with, so both messages are collected
                  // and thrown as one.
                  throw base::Error(claimed);
                },
                256 << 20),
            "block 00000000: 2147483648 bytes on media, index says 7\n"
            "block 00000001: 2147483648 bytes on media, index says 7\n");

  // An index that agrees with such a claim still names more than a block is stored in.
  const std::string agreed = tmp / "agreed";
  WriteTestPart(agreed, kManifest, 1, {{0, "block 0", ""}});
  // "block 0" has 7 bytes, so this edits its index entry and leaves the file alone. The limit
  // derived from the block size is checked first: the error speaks of the index and not of 7 bytes
  // on the medium.
  base::WriteFile(fs::path(agreed) / kIndexFile,
                  base::ReplaceAll(base::ReadFile(fs::path(agreed) / kIndexFile), "\"size\":7",
                                   "\"size\":2147483648"));
  {
    Bundle b = OpenBundle({agreed});
    EXPECT_EQ(ErrorOf([&] { b.ReadBlock(0, b.NewDecoder(std::nullopt)); }),
              "block 00000000: the index says 2147483648 bytes; a block of 4096 bytes is stored "
              "in at most 69696");
  }

  // A manifest entry of 2 GiB (deflated, it would cost little on the medium) is refused by its
  // size, naming the zip it is in.
  const std::string manifest = tmp / "manifest.zip";
  fs::copy_file(zip, manifest);
  SetZipEntrySize(manifest, std::string(kManifestFile), 0x80000000u);
  // The manifest is read while opening, so OpenBundle itself must refuse, within the same 256 MiB.
  EXPECT_EQ(testing::ErrorInBoundedChild([&] { OpenBundle({manifest}); }, 256 << 20),
            "velx-export.json in " + manifest + ": 2147483648 bytes, more than the 16777216 it may hold");
}

// Lines too long name the part and the file they are in.
TEST(BundleTest, LinesTooLongNameTheirPartAndFile) {
  TempDir tmp;
  const std::string p = writePart(tmp.path(), 1, false);
  const std::string index = base::ReadFile(fs::path(p) / kIndexFile);
  // The index has one line for each of the three blocks, so the added line is the fourth. At
  // 1048577 spaces it is one byte over the limit, and its length is refused although the line is
  // blank.
  base::WriteFile(fs::path(p) / kIndexFile, index + std::string((1 << 20) + 1, ' ') + "\n");
  EXPECT_EQ(ErrorOf([&] { OpenBundle({p}); }),
            p + ": index.jsonl line 4: longer than 1048576 bytes");
  // Puts the good index back, or opening would fail again before the checksum list is reached.
  base::WriteFile(fs::path(p) / kIndexFile, index);
  base::WriteFile(fs::path(p) / kSumsFile,
                  base::ReadFile(fs::path(p) / kSumsFile) + std::string(70000, 'a') + "\n");
  Bundle b = OpenBundle({p});
  // The list has five lines, for three blocks, manifest and index, so the added one is the sixth;
  // its 70000 characters exceed 65536. Opening does not notice it, Verify does.
  EXPECT_EQ(ErrorOf([&] { b.Verify(); }), "part 1: SHA256SUMS line 6: longer than 65536 bytes");
}

}  // namespace
}  // namespace velx::exports
