// Our zips read by Debian's zip tools, and zips of those tools read by us.
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "exports/source.h"
#include "exports/helpers.h"
#include "support/temp_dir.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using testing::ExpectPeersAccept;
using testing::Files;
using testing::PartFiles;
using testing::Peer;
using testing::WriteZip;
using velx::testing::ReadFile;
using velx::testing::TempDir;

TEST(ZipPeers, AcceptOurZip) {
  TempDir tmp;
  const Files files = PartFiles();
  WriteZip(tmp / "p.zip", files);
  ExpectPeersAccept(tmp / "p.zip");

  // zipinfo: every entry stored, all with one modification time, no folder entries.
  velx::testing::ProgramResult r = Peer("zipinfo", {tmp / "p.zip"});
  ASSERT_EQ(r.exitCode, 0) << r;
  std::set<std::string> times;
  std::vector<std::string> names;
  for (const std::string& line : base::Split(r.out, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    // Only the lines of plain files start with "-" and have nine fields, so the listing's header
    // and totals are skipped. A name with a space would give a tenth field, drop out here and fail
    // the name check below.
    if (f.size() != 9 || !line.starts_with("-")) continue;
    EXPECT_EQ(f[0], "-rw-r--r--") << line;
    EXPECT_EQ(f[5], "stor") << line;
    times.insert(f[6] + " " + f[7]);
    names.push_back(f[8]);
  }
  EXPECT_EQ(times.size(), 1u) << r.out;
  std::vector<std::string> want;
  for (const auto& [name, bytes] : files) want.push_back(name);
  EXPECT_EQ(names, want) << r.out;

  // unzip extracts the very bytes.
  r = Peer("unzip", {"-qq", tmp / "p.zip", "-d", tmp / "out"});
  ASSERT_EQ(r.exitCode, 0) << r;
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(tmp / "out/" + name), bytes) << name;
}

TEST(ZipPeers, AcceptManyEntriesWithZip64Records) {
  TempDir tmp;
  Files files;
  // The plain end record counts entries in 16 bits, with 65535 as the mark for ZIP64, so 65536
  // entries force the ZIP64 records. The last i is 65535, which gives the name blocks/0000ffff
  // read at the end.
  for (int i = 0; i < 65536; ++i) files.emplace_back(base::Sprintf("blocks/%08x", i), "x");
  WriteZip(tmp / "many.zip", files);
  ExpectPeersAccept(tmp / "many.zip");

  std::string zip = ReadFile(tmp / "many.zip");
  // The archive closes with 56 bytes of ZIP64 end record, 20 of locator and 22 of end record, 98
  // in all, hence the offsets 0, 56 and 76 below. This holds only while the archive has no
  // comment.
  std::string tail = zip.substr(zip.size() - 22 - 20 - 56);
  EXPECT_EQ(tail.substr(0, 4), std::string("PK\x06\x06", 4));  // the ZIP64 end record
  EXPECT_EQ(tail.substr(56, 4), std::string("PK\x06\x07", 4));  // its locator
  EXPECT_EQ(tail.substr(76, 4), std::string("PK\x05\x06", 4));  // the end record

  auto src = openZipSource(tmp / "many.zip");
  EXPECT_EQ(src->ReadFile("blocks/0000ffff"), "x");
  src->Close();
}

// The offset of the central directory header of name.
std::size_t centralHeader(const std::string& zip, const std::string& name) {
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 1)) {
    // The name follows the 46 fixed bytes of the header. Only name.size() bytes are compared, so a
    // longer name with the same start would match too, and the first match wins.
    if (zip.compare(at + 46, name.size(), name) == 0) return at;
  }
  ADD_FAILURE() << name << " has no central directory header";
  return 0;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// With -c, argv[1] is the tree and argv[2] the folder for the zips. force_zip64 puts ZIP64 fields
// on entries far too small to need them, and the "./" prefix makes names that must still be found
// without it.
constexpr const char* kPythonZips = R"(
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
names = sorted(os.path.relpath(os.path.join(d, f), src)
               for d, _, fs in os.walk(src) for f in fs)
def write(zname, method, prefix="", force64=False):
    with zipfile.ZipFile(os.path.join(out, zname), "w", method) as z:
        for n in names:
            data = open(os.path.join(src, n), "rb").read()
            info = zipfile.ZipInfo(prefix + n)
            info.compress_type = method
            with z.open(info, "w", force_zip64=force64) as w:
                w.write(data)
write("py-stored.zip", zipfile.ZIP_STORED)
write("py-deflated.zip", zipfile.ZIP_DEFLATED)
write("py-zip64.zip", zipfile.ZIP_STORED, force64=True)
write("py-dotslash.zip", zipfile.ZIP_DEFLATED, prefix="./")
)";

TEST(ZipPeers, TheirZipsReadByUs) {
  TempDir tmp;
  const Files files = PartFiles();
  for (const auto& [name, bytes] : files) {
    fs::create_directories(fs::path(tmp / "tree/" + name).parent_path());
    velx::testing::WriteFile(tmp / "tree/" + name, bytes);
  }
  fs::create_directories(tmp / "zips");
  velx::testing::ProgramOptions inTree;
  // Run inside the tree on ".", zip records names relative to it, such as blocks/00000000, which
  // is how the entries are looked up below.
  inTree.workDir = tmp / "tree";
  velx::testing::ProgramResult r =
      velx::testing::RunProgram("/usr/bin/zip", {"-0", "-qr", tmp / "zips/zip-stored.zip", "."}, inTree);
  ASSERT_EQ(r.exitCode, 0) << r;
  r = velx::testing::RunProgram("/usr/bin/zip", {"-qr", tmp / "zips/zip-deflated.zip", "."}, inTree);
  ASSERT_EQ(r.exitCode, 0) << r;
  r = Peer("python3", {"-c", kPythonZips, tmp / "tree", tmp / "zips"});
  ASSERT_EQ(r.exitCode, 0) << r;

  for (std::string zip : {"zip-stored.zip", "zip-deflated.zip", "py-stored.zip", "py-deflated.zip",
                          "py-zip64.zip", "py-dotslash.zip"}) {
    SCOPED_TRACE(zip);
    auto src = openZipSource(tmp / "zips/" + zip);
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(src->ReadFile(name), bytes);
      EXPECT_EQ(testing::ReadAll(*src->Open(name)), bytes);
    }
    EXPECT_TRUE(holdsManifest(*src));
    src->Close();
  }

  // A deflated entry whose bytes or CRC-32 were changed is refused when read.
  const std::string zip = ReadFile(tmp / "zips/zip-deflated.zip");
  const std::string name = "blocks/00000000";
  std::size_t cd = centralHeader(zip, name);
  ASSERT_EQ(zip[cd + 10], 8) << "the test expects zip to deflate " << name;
  std::size_t local = le32(zip, cd + 42);
  // The data follows 30 fixed bytes, the name and the extra field. Only the low byte of each
  // length is read, so both must be under 256. The name here has 15 bytes; with an extra field of
  // 28 the data would start at local + 73.
  std::size_t data = local + 30 + static_cast<unsigned char>(zip[local + 26]) +
                     static_cast<unsigned char>(zip[local + 28]);
  struct Case {
    std::size_t at;
    std::string error;  // "" for any refusal
  };
  // The first case changes the CRC-32 in the central directory and leaves the data whole, so the
  // message is known exactly. The second changes the compressed bytes, where either inflating or
  // the checksum may fail first, so only the prefix with entry and archive is compared.
  for (const Case& c : {Case{cd + 16, "checksum error"}, Case{data + 100, ""}}) {
    SCOPED_TRACE(c.at);
    std::string damaged = zip;
    // Flipping a bit always changes the byte, while a fixed value might equal what is already
    // there.
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x10);
    velx::testing::WriteFile(tmp / "damaged.zip", damaged);
    auto src = openZipSource(tmp / "damaged.zip");
    for (int way = 0; way < 2; ++way) {
      try {
        if (way == 0) {
          src->ReadFile(name);
        } else {
          testing::ReadAll(*src->Open(name));
        }
        ADD_FAILURE() << "read without error";
      } catch (const base::Error& e) {
        std::string prefix = name + " in " + tmp / "damaged.zip" + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
        if (!c.error.empty()) {
          EXPECT_EQ(e.what(), prefix + c.error);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velx::exports
