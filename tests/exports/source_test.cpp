/*
 * Checks writing and reading the files of one export part, kept either as a folder or as a single
 * zip. Files go in through the two writers, which are then closed, aborted or dropped, and come
 * back through dirSource and openZipSource, whole with ReadFile or as a stream with Open. The last
 * tests work on unusual zips: a huge sparse one, one whose size fields are changed, and copies cut
 * short or with a byte flipped. Every test has its own TempDir, so no state passes between them.
 */
#include "exports/source.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "exports/helpers.h"
#include "support/temp_dir.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::PartFiles;
using testing::WriteZip;
using velx::testing::ReadFile;
using velx::testing::TempDir;

TEST(Containers, FolderAndZipHoldTheSameFiles) {
  TempDir tmp;
  const Files files = PartFiles();
  auto dir = newDirPartWriter(tmp / "part");
  auto zip = newZipPartWriter(tmp / "zips/part.zip");  // parents are made
  for (const auto& [name, bytes] : files) {
    // The digest is computed here from the bytes, so both writers must return the hex SHA-256 of
    // the content, whatever the container.
    std::string digest = SHA256Hex(bytes);
    EXPECT_EQ(dir->WriteFile(name, bytes), digest);
    EXPECT_EQ(zip->WriteFile(name, bytes), digest);
  }
  // Closing comes before reading back: a zip is found through the records at its end, which can
  // only be written once all its entries are known.
  dir->Close();
  zip->Close();

  struct stat st;
  ASSERT_EQ(::stat((tmp / "zips/part.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(tmp / "part/blocks/0000002a"), files[1].second);

  dirSource folder(tmp / "part");
  auto zipped = openZipSource(tmp / "zips/part.zip");
  // From here both containers are used through the shared base type, so one loop holds them to the
  // same behaviour.
  const std::vector<const partSource*> sources = {&folder, zipped.get()};
  for (const partSource* src : sources) {
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(src->ReadFile(name), bytes);
      EXPECT_EQ(testing::ReadAll(*src->Open(name)), bytes);
    }
    EXPECT_TRUE(holdsManifest(*src));
    for (std::string missing : {"blocks/00000001", "nope"}) {
      SCOPED_TRACE(missing);
      // A missing file must fail in ReadFile and already in Open, not at the first read of the
      // stream. The error has to be a base::FileError with ENOENT; another exception type would
      // leave this catch and fail the test.
      for (const std::function<void()>& f : std::vector<std::function<void()>>{
               [&] { src->ReadFile(missing); }, [&] { src->Open(missing); }}) {
        try {
          f();
          ADD_FAILURE() << "no error";
        } catch (const base::FileError& e) {
          EXPECT_EQ(e.code(), ENOENT) << e.what();
        }
      }
    }
  }
  // The zip's message names both the entry and the zip, since the entry name alone would not tell
  // which part was short of it.
  EXPECT_EQ(testing::ErrorOf([&] { zipped->ReadFile("nope"); }),
            "open nope in " + tmp / "zips/part.zip" + ": no such file or directory");
  zipped->Close();
  // This folder exists but holds only the zip, so the answer is a plain false and not an error.
  EXPECT_FALSE(holdsManifest(dirSource(tmp / "zips")));
}

TEST(Containers, FolderSourceKeepsPathsInsideThePart) {
  TempDir tmp;
  // A real file just outside the part: if the path check were lost, the read would return "x"
  // instead of failing as not found.
  velx::testing::WriteFile(tmp / "secret", "x");
  fs::create_directories(tmp / "part/blocks");
  dirSource src(tmp / "part");
  // The spelling of the path decides, not where it would lead. "blocks//x" would stay inside the
  // part, yet its empty component is refused with the same text as the paths that climb out, the
  // absolute one and the empty one.
  for (std::string path : {"../secret", "blocks/../../secret", "/etc/hostname", "", "blocks//x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(testing::ErrorOf([&] { src.ReadFile(path); }), "open " + path + ": path leaves the part");
    EXPECT_EQ(testing::ErrorOf([&] { src.Open(path); }), "open " + path + ": path leaves the part");
  }
  auto w = newDirPartWriter(tmp / "other");
  EXPECT_EQ(testing::ErrorOf([&] { w->WriteFile("../secret", "y"); }), "open ../secret: path leaves the part");
  // The refused write must not have touched the neighbour file before it failed.
  EXPECT_EQ(ReadFile(tmp / "secret"), "x");
}

TEST(Containers, WhereWritersRefuseOrKeep) {
  TempDir tmp;
  // An empty folder is written into.
  fs::create_directories(tmp / "empty");
  auto w = newDirPartWriter(tmp / "empty");
  w->WriteFile("blocks/00000001", "b");
  w->Close();
  EXPECT_EQ(ReadFile(tmp / "empty/blocks/00000001"), "b");

  // A folder holding one file is refused.
  fs::create_directories(tmp / "full");
  velx::testing::WriteFile(tmp / "full/x", "keep");
  EXPECT_EQ(testing::ErrorOf([&] { newDirPartWriter(tmp / "full"); }), tmp / "full" + " exists and is not empty");
  // Here the path is a file, so making the folder fails. Only the start of the message is compared
  // (find gives 0), as the rest comes from the system.
  EXPECT_EQ(testing::ErrorOf([&] { newDirPartWriter(tmp / "full/x"); }).find("mkdir"), 0u);

  // Anything at a zip part's path is refused and left as it was.
  velx::testing::WriteFile(tmp / "file.zip", "keep");
  fs::create_directories(tmp / "dir.zip");
  ::symlink("nowhere", (tmp / "link.zip").c_str());
  // The link points at nothing. A check that follows links would report the path as free, so the
  // writer has to look at the link itself.
  for (std::string name : {"file.zip", "dir.zip", "link.zip"}) {
    EXPECT_EQ(testing::ErrorOf([&] { newZipPartWriter(tmp / name); }), tmp / name + " exists");
  }
  EXPECT_EQ(ReadFile(tmp / "file.zip"), "keep");
  EXPECT_TRUE(fs::is_empty(tmp / "dir.zip"));

  // Aborted after two files: the zip is gone, the folder keeps them.
  auto zip = newZipPartWriter(tmp / "gone.zip");
  auto dir = newDirPartWriter(tmp / "kept");
  // Both writers get the same calls through partWriter, so the different outcomes below come from
  // Abort alone.
  for (partWriter* pw : {zip.get(), dir.get()}) {
    pw->WriteFile("blocks/00000001", "one");
    pw->WriteFile("blocks/00000002", "two");
    pw->Abort();
  }
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "gone.zip")));
  EXPECT_EQ(ReadFile(tmp / "kept/blocks/00000002"), "two");

  // A writer dropped unfinished (a failure on the way) leaves no zip either.
  newZipPartWriter(tmp / "dropped.zip")->WriteFile("a", "b");
  // The writer above was a temporary, destroyed at the end of its statement without Close or
  // Abort, so its destructor has to remove the file.
  EXPECT_FALSE(fs::exists(tmp / "dropped.zip"));
}

// The name must end in .zip in either case and the path itself must be a regular file. The content
// plays no part, since PART.ZIP is empty and still counts. A link does not count even when it
// leads to that very file, and a missing path gives false without throwing.
TEST(Containers, IsZipPart) {
  TempDir tmp;
  velx::testing::WriteFile(tmp / "PART.ZIP", "");
  velx::testing::WriteFile(tmp / "part.zipx", "");
  fs::create_directories(tmp / "folder.zip");
  ::symlink((tmp / "PART.ZIP").c_str(), (tmp / "link.zip").c_str());
  ::mkfifo((tmp / "pipe.zip").c_str(), 0600);
  struct Case {
    std::string name;
    bool zip;
  };
  for (const Case& c : {Case{"PART.ZIP", true}, Case{"part.zipx", false}, Case{"folder.zip", false},
                        Case{"link.zip", false}, Case{"pipe.zip", false}, Case{"missing.zip", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsZipPart(tmp / c.name), c.zip);
  }
}

TEST(Containers, ZipSourceServesSeveralTasks) {
  TempDir tmp;
  Files files;
  // Lengths run from 5000 to 5063, so no two entries are equal even where the letters repeat after
  // 26. A read that mixed up entries between threads would therefore show.
  for (int i = 0; i < 64; ++i) files.emplace_back(BlockName(i), std::string(5000 + i, char('a' + i % 26)));
  WriteZip(tmp / "p.zip", files);
  auto src = openZipSource(tmp / "p.zip");
  std::vector<std::thread> tasks;
  // Threads only count mismatches, and the one expectation runs after the join. The lambdas hold
  // src, files and this counter by reference, so the joins must come before any of them goes away.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [name, bytes] : files) {
          if (src->ReadFile(name) != bytes || testing::ReadAll(*src->Open(name)) != bytes) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
  src->Close();
}

// A zip whose one stored entry "big" claims size bytes, over a sparse file: the local header,
// a hole of size bytes, then the central directory and the end records.
void writeSparseZip(const std::string& path, std::uint64_t size) {
  // Appends v as n bytes, lowest first: 0x04034b50 in 4 bytes becomes 50 4b 03 04. From the ninth
  // byte on it adds zeros, because shifting a 64-bit value by 64 or more is undefined.
  auto le = [](std::string& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(i < 8 ? static_cast<char>(v >> (8 * i)) : 0);
  };
  // Local header of a stored entry: signature, version, flags, method, time and date, checksum,
  // the two sizes, then the name and extra lengths. That is 30 bytes, 33 with the name.
  std::string local;
  le(local, 0x04034b50, 4);
  le(local, 20, 2);
  le(local, 0, 2);
  le(local, 0, 2);
  le(local, 0, 4);
  le(local, 0, 4);
  le(local, size, 4);
  le(local, size, 4);
  le(local, 3, 2);
  le(local, 0, 2);
  local += "big";
  // The directory starts where the claimed data ends, at 33 + size. Sizes near 2 GiB still fit the
  // 4-byte offset field.
  std::uint64_t cdAt = local.size() + size;
  std::string cd;
  le(cd, 0x02014b50, 4);
  le(cd, 20, 2);
  le(cd, 20, 2);
  le(cd, 0, 2);
  le(cd, 0, 2);
  le(cd, 0, 4);
  le(cd, 0, 4);
  le(cd, size, 4);
  le(cd, size, 4);
  le(cd, 3, 2);
  le(cd, 0, 16);  // extra and comment lengths, disk, attributes, local header offset 0
  cd += "big";
  std::string end;
  // The end record gives one entry, the directory's length (46 + 3 = 49 bytes) and its offset,
  // with no comment after it.
  le(end, 0x06054b50, 4);
  le(end, 0, 4);
  le(end, 1, 2);
  le(end, 1, 2);
  le(end, cd.size(), 4);
  le(end, cdAt, 4);
  le(end, 0, 2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, local.data(), local.size(), 0), static_cast<ssize_t>(local.size()));
  std::string tail = cd + end;
  // Writing at cdAt leaves the range after the local header unwritten, and it reads back as zeros.
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(cdAt)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

TEST(Containers, ReadFileTakesTwoGiBAndNoMore) {
  TempDir tmp;
  writeSparseZip(tmp / "over.zip", kMaxReadFile + 1);
  auto over = openZipSource(tmp / "over.zip");
  // The limit is 2^31 bytes, so 2147483649 is the first size refused.
  EXPECT_EQ(testing::ErrorOf([&] { over->ReadFile("big"); }),
            "big in " + tmp / "over.zip" + ": 2147483649 bytes is too large for one file of an export");
  char first;
  EXPECT_EQ(over->Open("big")->Read(&first, 1), 1u);  // streaming is not limited

  writeSparseZip(tmp / "exact.zip", kMaxReadFile);
  auto exact = openZipSource(tmp / "exact.zip");
  // This really fills a 2 GiB string, so the test needs that much memory.
  std::string bytes = exact->ReadFile("big");
  EXPECT_EQ(bytes.size(), kMaxReadFile);
  EXPECT_EQ(bytes.front(), '\0');
  EXPECT_EQ(bytes.back(), '\0');
}

TEST(Containers, ShortZipReadsItsMissingTailAsZeros) {
  TempDir tmp;
  WriteZip(tmp / "p.zip", {{"a", "0123456789"}});
  std::string zip = ReadFile(tmp / "p.zip");
  // The central directory claims more than the file holds after the data start.
  std::string damaged = zip;
  std::size_t cd = damaged.rfind(std::string("\x50\x4b\x01\x02", 4));
  // The offsets below are only valid if the directory entry was found.
  ASSERT_NE(cd, std::string::npos);
  std::uint32_t huge = static_cast<std::uint32_t>(zip.size());
  // Offsets 20 and 24 of a central directory entry are its compressed and uncompressed sizes. Both
  // get the length of the whole zip, which is 40 bytes more than what follows the data start.
  for (std::size_t at : {cd + 20, cd + 24}) std::memcpy(&damaged[at], &huge, 4);
  velx::testing::WriteFile(tmp / "short.zip", damaged);
  auto src = openZipSource(tmp / "short.zip");
  std::string bytes = src->ReadFile("a");
  // Has to hold before the substr calls below, which throw when they start past the end.
  ASSERT_EQ(bytes.size(), huge);
  // The data starts behind the local header, the name "a" and the 9-byte timestamp extra.
  std::size_t available = zip.size() - 40;
  EXPECT_EQ(bytes.substr(0, 10), "0123456789");
  // ReadFile returns the claimed length: the 10 data bytes, then whatever the file holds after
  // them, then exactly 40 zeros.
  EXPECT_EQ(bytes.substr(available), std::string(huge - available, '\0'));
  // The stream, in contrast, stops where the file ends and adds no zeros.
  EXPECT_EQ(testing::ReadAll(*src->Open("a")), bytes.substr(0, available));
}

TEST(Containers, DamagedZipsAreRefusedOrReadNeverOutOfRange) {
  TempDir tmp;
  WriteZip(tmp / "p.zip", {{"index.jsonl", "line\n"}, {"blocks/0000002a", "block bytes"},
                           {"velx-export.json", "{}\n"}});
  const std::string zip = ReadFile(tmp / "p.zip");
  const std::string path = tmp / "d.zip";
  int refused = 0;
  // Opens and reads one damaged copy. A refusal at open must start with the path and the fixed
  // text; a base::Error while reading is accepted without a look at its text. Any other exception
  // or a crash fails the test.
  auto tryRead = [&](const std::string& bytes) {
    velx::testing::WriteFile(path, bytes);
    std::unique_ptr<partSource> src;
    try {
      src = openZipSource(path);
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).find(path + " is not a readable zip file: "), 0u) << e.what();
      ++refused;
      return;
    }
    for (std::string name : {"index.jsonl", "blocks/0000002a", "velx-export.json"}) {
      try {
        src->ReadFile(name);
        testing::ReadAll(*src->Open(name));
      } catch (const base::Error&) {
      }
    }
  };
  for (std::size_t len = 0; len < zip.size(); ++len) tryRead(zip.substr(0, len));
  EXPECT_EQ(refused, static_cast<int>(zip.size()));  // a cut always takes the end record's tail
  for (std::size_t at = 0; at < zip.size(); ++at) {
    // One byte changes at a time: its lowest bit, its highest bit, then all eight. Many such zips
    // still open, so no number of refusals is expected here.
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string bytes = zip;
      bytes[at] = static_cast<char>(bytes[at] ^ flip);
      tryRead(bytes);
    }
  }
}

}  // namespace
}  // namespace velx::exports
