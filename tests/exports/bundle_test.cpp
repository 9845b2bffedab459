#include "exports/bundle.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
using testing::StoredBlock;
using testing::TestManifest;
using testing::WriteTestPart;
using velx::testing::TempDir;

const Manifest kManifest = TestManifest("0123456789abcdef", 4096, 40960, 3);

// Part n of kManifest holds blocks 3(n-1) .. 3(n-1)+1, block 42 in part 1.
std::vector<StoredBlock> blocksOf(int n) {
  const auto first = static_cast<std::uint32_t>(3 * (n - 1));
  std::vector<StoredBlock> out{{first, "block " + std::to_string(first), ""},
                               {first + 1, "block " + std::to_string(first + 1), ""}};
  if (n == 1) out.push_back({42, "the answer", ""});
  return out;
}

std::string writePart(const fs::path& dir, int n, bool zip, const Manifest& m = kManifest) {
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
  for (const Case& c : std::vector<Case>{{{p1, p2, p3}, 1}, {{p3, p2, p1}, 3}, {{tmp / "a"}, 1}}) {
    SCOPED_TRACE(c.paths.front().string());
    Bundle b = OpenBundle(c.paths);
    EXPECT_EQ(b.Manifest.Part, c.manifestPart);
    EXPECT_EQ(b.Manifest.ExportID, kManifest.ExportID);
    EXPECT_EQ(b.Parts.size(), 3u);
    EXPECT_EQ(b.Parts.at(2).Dir, p2);
    EXPECT_TRUE(b.Missing.empty());
    EXPECT_EQ(b.Blocks(), (std::vector<std::uint32_t>{0, 1, 3, 4, 6, 7, 42}));
  }
}

TEST(BundleTest, RefusesBadPartsAndLeavesNothingOpen) {
  TempDir tmp;
  const std::string dir1 = writePart(tmp / "x", 1, false);
  const std::string zip1 = writePart(tmp / "x", 1, true);
  const std::string other =
      writePart(tmp / "y", 2, false, TestManifest("fedcba9876543210", 4096, 40960, 3));
  // A copy of part 1 whose index or manifest is then changed.
  auto changed = [&](const std::string& name, std::string_view file, std::string_view from,
                     std::string_view to) {
    fs::path copy = tmp / name;
    fs::copy(dir1, copy, fs::copy_options::recursive);
    base::WriteFile(copy / file, base::ReplaceAll(base::ReadFile(copy / file), from, to));
    return copy.string();
  };
  const std::string upper = changed("upper", kIndexFile, "\"0000002a\"", "\"0000002A\"");
  const std::string otherBlock = changed("other", kIndexFile, "\"0000002a\"", "\"0000002b\"");
  const std::string format2 = changed("format2", kManifestFile, "\"velx_export\": 1", "\"velx_export\": 2");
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
    EXPECT_EQ(r.ToJson().dump(), R"({"parts":2,"missing_parts":[2],"files":9,"bytes":)" +
                                     std::to_string(r.bytes) + "}");
    EXPECT_EQ(progress.size(), 9u);
  }
  // A flipped byte, and a sums list that leaves one block out and changes another's digest
  // (starred paths name the same files).
  std::string block = base::ReadFile(fs::path(p1) / "blocks/0000002a");
  block[0] ^= 1;
  base::WriteFile(fs::path(p1) / "blocks/0000002a", block);
  std::string sums = base::ReadFile(fs::path(p1) / kSumsFile);
  const std::string zeroLine = sums.substr(0, sums.find('\n') + 1);  // blocks/00000000
  sums = base::ReplaceAll(sums, zeroLine, "");
  sums = base::ReplaceAll(sums, "  blocks/00000001", "  *blocks/00000001");
  sums[sums.find("  *blocks/00000001") - 1] ^= 1;
  base::WriteFile(fs::path(p1) / kSumsFile, sums);
  {
    Bundle b = OpenBundle({p1});
    VerifyReport r = b.Verify();
    EXPECT_EQ(r.files, 4);
    EXPECT_EQ(r.bad, (std::vector<std::string>{
                         "part 1: blocks/00000000 is not in SHA256SUMS",
                         "part 1: blocks/00000001: index and SHA256SUMS disagree",
                         "part 1: blocks/00000001: checksum mismatch (damaged or altered)",
                         "part 1: blocks/0000002a: checksum mismatch (damaged or altered)",
                     }));
  }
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
  std::string shortBlock = "shor";
  base::WriteFile(tmp / "p1/blocks/00000001", shortBlock);
  base::WriteFile(tmp / "p1/blocks/00000002", "flipPed");
  Bundle b = OpenBundle({tmp / "p1"});
  const Decoder d = b.NewDecoder(std::nullopt);

  BlockRead r = b.ReadBlock(0, d);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.bytes, "abc" + std::string(4093, '\0'));
  r = b.ReadBlock(9, d);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.bytes, "");
  EXPECT_EQ(ErrorOf([&] { b.ReadBlock(1, d); }), "block 00000001: 4 bytes on media, index says 5");
  EXPECT_EQ(ErrorOf([&] { b.ReadBlock(2, d); }),
            "block 00000002: checksum mismatch (damaged or altered)");
  // Larger than the block: the decoder's bound holds.
  EXPECT_NE(ErrorOf([&] { b.ReadBlock(3, d); }), "no error");
}

}  // namespace
}  // namespace velx::exports
