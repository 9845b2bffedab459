// The README and the opening steps, in the edition this binary is linked with, against the
// golden files in testdata/<edition>/. VELX_WRITE_GOLDEN=1 rewrites them from the code: read
// the difference before committing it.
#include "exports/readme.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "exports/format.h"

namespace velx::exports {
namespace {

const std::string kGolden = std::string(EXPORTS_TESTDATA) + "/" + VELX_TEST_EDITION + "/";

Manifest baseManifest(std::string scheme, int parts, bool zip) {
  Manifest m;
  m.ExportID = "0123456789abcdef";
  m.CreatedAt = "2026-12-24T10:00:00Z";
  m.Tool = "velx 1.2.3";
  m.Volume.Name = "data";
  m.Volume.Bucket = "bucket";
  m.Volume.Prefix = "data/";
  m.Blocks = {1048576, 10737418240, 10240, 1234, 987654321};
  m.Encryption.Scheme = std::move(scheme);
  for (int n = 1; n <= parts; ++n) {
    PartInfo p;
    p.N = n;
    p.Dir = PartDirName("data", m.ExportID, n, parts);
    if (zip) {
      p.Container = "zip";
      p.File = p.Dir + ".zip";
    }
    p.Blocks = 100 + n;
    p.Bytes = 1000000LL * n + 7;
    p.FirstBlock = static_cast<std::uint32_t>(1000 * (n - 1) + 3);
    p.LastBlock = static_cast<std::uint32_t>(1000 * n - 1);
    m.Parts.push_back(p);
  }
  m.Part = 1;
  return m;
}

struct Case {
  std::string golden;
  Manifest manifest;
};

std::vector<Case> cases() {
  Case recipient{"recipient-media.txt", baseManifest("recipient", 1, false)};
  recipient.manifest.Label = "ticket 4711";
  recipient.manifest.Volume.PresentationType = "smb";
  recipient.manifest.Encryption.Recipient = "velx-export-pub:AbCdEf0123456789";
  recipient.manifest.Encryption.WrappedKey = "d3JhcHBlZA";
  recipient.manifest.Encryption.Salt = "c2FsdA";

  // Ten zip parts, and a part number that names none of them: part 1 is shown.
  Case keyZip{"volume-key-zip-parts.txt", baseManifest("volume-key", 10, true)};
  keyZip.manifest.Part = 0;
  keyZip.manifest.Volume.PresentationType = "nfs";
  keyZip.manifest.Encryption.Cipher = "AES-128-CBC";
  keyZip.manifest.Encryption.KeyCheck = R"({"v":1,"salt":"00","verifier":"ab"})";
  keyZip.manifest.Encryption.KeyFingerprint = "1a2b3c4d";

  // Part 2 of two on media, of an iSCSI volume, without a key check.
  Case keyISCSI{"volume-key-iscsi-media.txt", baseManifest("volume-key", 2, false)};
  keyISCSI.manifest.Part = 2;
  keyISCSI.manifest.Volume.PresentationType = "iscsi";
  keyISCSI.manifest.Encryption.Cipher = "AES-128-CBC";

  Case none{"none-zip.txt", baseManifest("none", 1, true)};
  return {recipient, keyZip, keyISCSI, none};
}

TEST(Readme, GoldenTexts) {
  bool write = std::getenv("VELX_WRITE_GOLDEN") != nullptr;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.golden);
    std::string text = Readme(c.manifest);
    if (write) base::WriteFile(kGolden + c.golden, text, 0644);
    EXPECT_EQ(text, base::ReadFile(kGolden + c.golden));
  }
  std::string mount = MountInstructions("disk", false) + "---\n" + MountInstructions("x.img", true);
  if (write) base::WriteFile(kGolden + "mount.txt", mount, 0644);
  EXPECT_EQ(mount, base::ReadFile(kGolden + "mount.txt"));
}

TEST(Readme, ShapeOfTheText) {
  std::string text = Readme(cases()[1].manifest);
  EXPECT_NE(text.find("part 1 of 10"), std::string::npos);
  EXPECT_NE(text.find("\n   7  VELX-EXPORT-data-01234567-part07of10.zip  (107 blocks, 7,000,007 bytes)\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  10  VELX-EXPORT-data-01234567-part10of10.zip  "), std::string::npos);
  EXPECT_NE(text.find("\n00000003 to 000003e7. Parts:\n"), std::string::npos);

  // One part: no part list.
  EXPECT_EQ(Readme(cases()[0].manifest).find("The export is in"), std::string::npos);
  // Without a fingerprint, no fingerprint line; "none" has no key argument.
  EXPECT_EQ(Readme(cases()[2].manifest).find("fingerprint"), std::string::npos);
  EXPECT_EQ(Readme(cases()[3].manifest).find("--key"), std::string::npos);
  EXPECT_NE(MountInstructions("disk", false).find("--out disk.vhd --vhd"), std::string::npos);
  EXPECT_NE(MountInstructions("a.img", false).find("--out a.vhd --vhd"), std::string::npos);
  // Seven lines, the Windows lead taking one more when it says how to add the footer.
  EXPECT_EQ(base::Split(MountInstructions("a.img", true), "\n").size(), 8u);
  EXPECT_EQ(base::Split(MountInstructions("a.img", false), "\n").size(), 9u);
}

TEST(Readme, Commas) {
  struct Row {
    std::int64_t n;
    std::string text;
  };
  for (const Row& r : {Row{0, "0"}, Row{999, "999"}, Row{1000, "1,000"}, Row{100000, "100,000"},
                       Row{1000000, "1,000,000"}, Row{1073741824, "1,073,741,824"},
                       Row{-1234567, "-1,234,567"}}) {
    EXPECT_EQ(commas(r.n), r.text);
  }
}

}  // namespace
}  // namespace velx::exports
