// The program's file: replacing it through the new and old names, the writability probe and
// the other copies on PATH.
#include "update/install.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/errors.h"
#include "support/temp_dir.h"

namespace velx::update {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(exe, "old program", 0755); }
  TempDir dir;
  const std::string exe = dir / "velx";
};

TEST_F(ReplaceTest, PutsTheNewProgramInPlaceAndKeepsTheOldOne) {
  WriteFile(dir / ".velx.new", "left by an interrupted update");
  WriteFile(exe + ".old", "from the update before");
  ::umask(077);
  Replace(exe, "new program");
  ::umask(022);
  EXPECT_EQ(ReadFile(exe), "new program");
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_EQ(ReadFile(exe + ".old"), "old program");
  EXPECT_FALSE(fs::exists(dir / ".velx.new"));
}

TEST_F(ReplaceTest, AFailedRenameLeavesTheOldProgramInPlace) {
  struct Case {
    const char* label;
    int failing;  // the rename call that fails, from 1
    bool newLeft;
  };
  for (const Case& c : {Case{"moving the old program aside", 1, false},
                        Case{"moving the new program in", 2, true}}) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    Renamer rename = [&](const fs::path& from, const fs::path& to) {
      if (++calls == c.failing) throw base::Error("rename refused");
      osRename(from, to);
    };
    EXPECT_EQ(failure([&] { Replace(exe, "new program", rename); }), "rename refused");
    EXPECT_EQ(ReadFile(exe), "old program");
    EXPECT_EQ(fs::exists(dir / ".velx.new"), c.newLeft);
    fs::remove(dir / ".velx.new");
  }
}

TEST_F(ReplaceTest, AFolderInTheWayOfTheNewFileFailsBeforeAnythingMoves) {
  fs::create_directories(dir / ".velx.new/x");
  EXPECT_EQ(failure([&] { Replace(exe, "new program"); }),
            "cannot write into " + dir.path() +
                " (try with sudo, or see `velx update --help` for the package-manager path): "
                "remove " +
                dir.path() + "/.velx.new: is a directory");
  EXPECT_EQ(ReadFile(exe), "old program");
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(ReplaceTest, CheckWritable) {
  EXPECT_EQ(failure([&] { CheckWritable(exe); }), "");
  EXPECT_FALSE(fs::exists(dir / ".velx.probe"));
  WriteFile(dir / ".velx.probe", "");
  EXPECT_EQ(failure([&] { CheckWritable(exe); }),
            "cannot replace " + exe + ": open " + dir.path() + "/.velx.probe: file exists");
}

TEST(OthersOnPathTest, ListsOtherCopiesOnceInPathOrder) {
  TempDir tmp;
  for (const char* d : {"self", "a", "b", "link", "folder", "none"}) fs::create_directory(tmp / d);
  for (const char* d : {"self", "a", "b"}) WriteFile(tmp / d + "/velx", "", 0755);
  fs::create_symlink(tmp / "a/velx", tmp / "link/velx");
  fs::create_directory(tmp / "folder/velx");
  testing::ScopedEnv env;
  env.Set("PATH", tmp / "none:" + tmp / "b::" + tmp / "self:" + tmp / "folder:" + tmp / "a:" +
                      tmp / "link:" + tmp / "b");
  EXPECT_EQ(OthersOnPath(tmp / "self/velx"),
            (std::vector<std::string>{tmp / "b/velx", tmp / "a/velx"}));
}

}  // namespace
}  // namespace velx::update
