/*
 * Checks which running programs an update ends, first through the two path tests on plain strings
 * and then with real processes. Each process is a copy of one harmless program started under a
 * telling name and folder, so name and place alone decide its fate. One SystemProgramEnder ends
 * the agent and app first and the engine programs in a second call; after each call the tests look
 * at who is still alive.
 */
#include "agent/update/end_programs.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "support/running_copy.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using velx::testing::RunningCopy;

TEST(EndPrograms, FolderTests) {
  struct Case {
    const char* folder;
    const char* path;
    bool in, under;
  };
  // Letter case and trailing slashes do not count, but the folder name must end at a "/":
  // "/opt/Vx2/vellumix" is outside "/opt/Vx", and a backslash is no separator. A file in a
  // subfolder is under the folder but not in it. An empty folder and "/" have nothing under them.
  const Case cases[] = {
      {"/opt/Vx", "/opt/Vx/vellumix", true, true},
      {"/opt/Vx", "/OPT/vx/vellumix", true, true},
      {"/opt/Vx/", "/opt/Vx/vellumix", true, true},
      {"/opt/Vx//", "/opt/vx/qemu/qemu-system-x86_64", false, true},
      {"/opt/Vx", "/opt/Vx/qemu/bin/qemu-system-x86_64", false, true},
      {"/opt/Vx", "/opt/Vx2/vellumix", false, false},
      {"/opt/Vx", "/opt/vellumix", false, false},
      {"/opt/Vx", "/opt/Vx/a", true, true},
      {"/opt/Vx", "/opt/Vx\\qemu-system-x86_64", false, false},
      {"", "/vellumix", true, false},
      {"/", "/vellumix", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.path);
    EXPECT_EQ(inInstallFolder(c.folder, c.path), c.in);
    EXPECT_EQ(underInstallFolder(c.folder, c.path), c.under);
  }
}

// Copies of sleep in and around an installation folder whose name has upper-case letters.
class EndProgramsTest : public ::testing::Test {
 protected:
  fs::path install() const { return fs::path(tmp.path()) / "Install"; }
  std::unique_ptr<RunningCopy> start(const fs::path& file) {
    return std::make_unique<RunningCopy>(file, std::vector<std::string>{"60"});
  }

  velx::testing::TempDir tmp;
};

TEST_F(EndProgramsTest, EndsExactlyThisInstallationsPrograms) {
  const fs::path other = fs::path(tmp.path()) / "other";
  auto agent = start(install() / "velx-agent");
  auto app = start(install() / "vellumix");
  auto otherApp = start(other / "vellumix");
  auto subAgent = start(install() / "sub" / "velx-agent");
  auto qemu = start(install() / "qemu" / "qemu-system-x86_64");
  auto otherQemu = start(other / "qemu-system-x86_64");
  auto limactl = start(install() / "lima" / "bin" / "limactl");
  auto stranger = start(install() / "sleep");
  // The installer has replaced this one's program file already.
  fs::remove(app->file());

  // The folder in another case and with a trailing "/" names the same installation.
  std::string folder = install().string();
  // "Install" is the last 7 characters of the path, so this swaps exactly the folder's own name.
  folder.replace(folder.size() - 7, 7, "INSTALL/");
  SystemProgramEnder ender(folder, std::chrono::seconds(10));
  const base::Context ctx;
  // The two are velx-agent and vellumix directly in the folder; the app counts although its file
  // is gone from the disk.
  EXPECT_EQ(ender.EndPrograms(ctx), 2);
  EXPECT_TRUE(agent->ended());
  EXPECT_TRUE(app->ended());
  for (RunningCopy* alive : {otherApp.get(), subAgent.get(), qemu.get(), limactl.get()}) {
    EXPECT_FALSE(alive->ended()) << alive->file();
  }

  // Engine programs are found in subfolders too. The stranger lies in the folder itself but has
  // another name, so it stays.
  EXPECT_EQ(ender.EndEnginePrograms(ctx), 2);
  EXPECT_TRUE(qemu->ended());
  EXPECT_TRUE(limactl->ended());
  for (RunningCopy* alive : {otherApp.get(), subAgent.get(), otherQemu.get(), stranger.get()}) {
    EXPECT_FALSE(alive->ended()) << alive->file();
  }
}

TEST_F(EndProgramsTest, NoInstallationFolderEndsNothing) {
  auto app = start(install() / "vellumix");
  SystemProgramEnder ender("", std::chrono::seconds(10));
  EXPECT_EQ(ender.EndPrograms(base::Context()), 0);
  EXPECT_EQ(ender.EndEnginePrograms(base::Context()), 0);
  EXPECT_FALSE(app->ended());
}

}  // namespace
}  // namespace velx::agent
