#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velx::base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velx-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  fs::path dir;
  mode_t oldMask = 0;
};

TEST_F(Files, MkdirAllSetsModeOnEveryNewFolder) {
  fs::create_directory(dir / "old");
  fs::permissions(dir / "old", fs::perms(0755));
  MkdirAll(dir / "old/a/b/", 0700);
  EXPECT_EQ(modeOf(dir / "old"), 0755u);
  EXPECT_EQ(modeOf(dir / "old/a"), 0700u);
  EXPECT_EQ(modeOf(dir / "old/a/b"), 0700u);
  MkdirAll(dir / "old/a/b");  // exists: nothing happens
  MkdirAll(dir / "g", 0770);
  EXPECT_EQ(modeOf(dir / "g"), 0770u);

  WriteFile(dir / "file", "x");
  try {
    MkdirAll(dir / "file/sub");
    FAIL() << "made a folder under a file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.what(), "mkdir " + (dir / "file").string() + ": not a directory");
    EXPECT_EQ(e.code(), ENOTDIR);
  }
}

TEST_F(Files, WriteFileAtomicLeavesModeAndNoTemporary) {
  fs::path target = dir / "settings.json";
  WriteFileAtomic(target, "first");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(ReadFile(target), "first");

  fs::permissions(target, fs::perms(0644));
  WriteFileAtomic(target, "second", 0640);
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(ReadFile(target), "second");
  WriteFileAtomic(target, "");
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, WriteFileAtomicFailureLeavesTargetIntact) {
  // A folder where the file should go: the rename fails, whoever runs the test.
  fs::path target = dir / "record";
  fs::create_directory(target);
  fs::path inside = target / "keep";
  WriteFile(inside, "kept");
  try {
    WriteFileAtomic(target, "new");
    FAIL() << "replaced a folder";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("write " + target.string() + ": ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(ReadFile(inside), "kept");
  EXPECT_EQ(entries(), 1u);  // no temporary left behind

  // A missing folder: nothing is created.
  EXPECT_THROW(WriteFileAtomic(dir / "none/file", "x"), FileError);
  EXPECT_EQ(entries(), 1u);
}

// The fixed temporary name: one left behind, even a link to another file, is replaced and never
// written through.
TEST_F(Files, WriteFileThroughTmpReplacesALeftTemporary) {
  const fs::path target = dir / "records.json";
  WriteFile(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "records.json.tmp");
  WriteFileThroughTmp(target, "new", 0600);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::exists(dir / "records.json.tmp"));

  // A folder in the way: the rename fails and leaves no temporary.
  fs::create_directory(dir / "taken");
  EXPECT_THROW(WriteFileThroughTmp(dir / "taken", "x"), FileError);
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
}

TEST_F(Files, WriteFileRewritesInPlace) {
  fs::path target = dir / "marker";
  WriteFile(target, "long content");
  EXPECT_EQ(modeOf(target), 0600u);
  fs::permissions(target, fs::perms(0640));
  WriteFile(target, "short");
  EXPECT_EQ(ReadFile(target), "short");
  EXPECT_EQ(modeOf(target), 0640u);  // an existing file keeps its mode
  EXPECT_THROW(WriteFile(dir, "x"), FileError);
}

TEST_F(Files, Reading) {
  fs::path target = dir / "data";
  EXPECT_EQ(ReadFileIfExists(target), std::nullopt);
  try {
    ReadFile(target);
    FAIL() << "read a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.what(), "open " + target.string() + ": no such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
  }
  WriteFile(target, std::string(100000, 'x'));
  EXPECT_EQ(ReadFileIfExists(target)->size(), 100000u);
  EXPECT_EQ(ReadFileLimit(target, 100000).size(), 100000u);
  try {
    ReadFileLimit(target, 99999);
    FAIL() << "read past the limit";
  } catch (const FileError& e) {
    EXPECT_EQ(e.what(), "read " + target.string() + ": larger than 99999 bytes");
  }
  // Failures other than a missing file throw.
  EXPECT_THROW(ReadFileIfExists(dir), FileError);                      // a folder
  EXPECT_THROW(ReadFileIfExists(target / "under-a-file"), FileError);  // not a directory
}

TEST_F(Files, ReadingAKeptFileTakesOnlyARegularFileAtOnce) {
  fs::path target = dir / "record";
  EXPECT_EQ(ReadKeptFileIfExists(target, 10), std::nullopt);
  WriteFileAtomic(target, "12345");
  EXPECT_EQ(ReadKeptFile(target, 5), "12345");
  try {
    ReadKeptFile(target, 4);
    FAIL() << "read past the limit";
  } catch (const FileError& e) {
    EXPECT_EQ(e.what(), "read " + target.string() + ": larger than 4 bytes");
  }

  // A link (even to a good file), a FIFO with no writer, a device and a folder are refused at
  // once, without following or waiting.
  fs::path link = dir / "link", fifo = dir / "fifo";
  fs::create_symlink(target, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path devLink = dir / "zero";
  fs::create_symlink("/dev/zero", devLink);
  for (const fs::path& p : {link, fifo, devLink, fs::path("/dev/zero"), dir}) {
    SCOPED_TRACE(p);
    try {
      ReadKeptFileIfExists(p, 1 << 20);
      FAIL() << "read something that is not a regular file";
    } catch (const FileError& e) {
      EXPECT_EQ(e.what(), "read " + p.string() + ": not a regular file");
    }
  }
}

}  // namespace
}  // namespace velx::base
