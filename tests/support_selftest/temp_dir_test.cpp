/*
 * Checks that temporary folders and environment changes last no longer than the object that made
 * them. The tests open an inner scope, leave it by a normal exit or a throw, in one case after a
 * move, and then look at the file system or the environment from outside.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velx::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsPrivateAndRemovedWithItsContent) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits; what is left must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(dir / "a/b");
    WriteFile(dir / "a/b/file", "x");
    TempDir other;
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, IsRemovedWhenTheTestThrows) {
  std::string path;
  try {
    TempDir dir;
    path = dir.path();
    WriteFile(dir / "f", "x");
    throw std::runtime_error("failing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, MovedFolderIsRemovedOnce) {
  std::string path;
  {
    TempDir a;
    path = a.path();
    TempDir b = std::move(a);
    EXPECT_EQ(b.path(), path);
    // An emptied path marks the moved-from object, which then has nothing to remove.
    EXPECT_TRUE(a.path().empty());
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ScopedEnv, RestoresValuesAndAbsence) {
  ::setenv("VELX_SUPPORT_SET", "before", 1);
  ::setenv("VELX_SUPPORT_UNSET", "there", 1);
  ::unsetenv("VELX_SUPPORT_NEW");
  {
    ScopedEnv env;
    env.Set("VELX_SUPPORT_SET", "during").Unset("VELX_SUPPORT_UNSET").Set("VELX_SUPPORT_NEW", "1");
    // A second Set must not overwrite the saved value: the end of the scope brings back "before",
    // not "during".
    env.Set("VELX_SUPPORT_SET", "twice");
    EXPECT_STREQ(std::getenv("VELX_SUPPORT_SET"), "twice");
    EXPECT_EQ(std::getenv("VELX_SUPPORT_UNSET"), nullptr);
    EXPECT_STREQ(std::getenv("VELX_SUPPORT_NEW"), "1");
  }
  EXPECT_STREQ(std::getenv("VELX_SUPPORT_SET"), "before");
  EXPECT_STREQ(std::getenv("VELX_SUPPORT_UNSET"), "there");
  EXPECT_EQ(std::getenv("VELX_SUPPORT_NEW"), nullptr);
  ::unsetenv("VELX_SUPPORT_SET");
  ::unsetenv("VELX_SUPPORT_UNSET");
}

}  // namespace
}  // namespace velx::testing
