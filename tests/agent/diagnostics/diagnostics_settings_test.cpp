/*
 * Checks how the automatic diagnostics switch is stored as a small JSON file in the state folder.
 * Loading never reports a problem in these cases: whatever can't be read as a clear "off" counts
 * as on. Saving is strict instead, creating the folder when needed and throwing when it can't
 * write.
 */
#include "agent/diagnostics/diagnostics_settings.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rig/agent_home.h"
#include "base/files.h"

namespace velx::agent {
namespace {

// Without the state folder that the fixture makes.
class DiagSettingsTest : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    // Must follow the base set-up, which creates the folder; saving then has to make it again.
    std::filesystem::remove_all(stateDir());
  }
};

TEST_F(DiagSettingsTest, AnythingButABooleanReadsAsOn) {
  EXPECT_EQ(diagSettingsPath(), stateDir() / "diagnostics.json");
  EXPECT_TRUE(loadDiagSettings());  // missing

  struct Case {
    std::string content;
    bool want;
  };
  // The cases write the file directly, so the folder has to exist first.
  base::MkdirAll(stateDir());
  // Only the JSON boolean false under "auto" turns the setting off. The string "false", 0 and null
  // don't count.
  for (const Case& c : std::vector<Case>{
           {R"({"auto":false})", false},
           {R"({"auto":true})", true},
           {R"({"auto":"false"})", true},
           {R"({"auto":0})", true},
           {R"({"auto":null})", true},
           {R"({})", true},
           {R"([false])", true},
           {R"({"auto":fal)", true},  // half written
           {"not json", true},
           {"", true},
       }) {
    SCOPED_TRACE(c.content);
    base::WriteFile(diagSettingsPath(), c.content);
    EXPECT_EQ(loadDiagSettings(), c.want);
  }

  // Unreadable: a folder where the file should be.
  std::filesystem::remove(diagSettingsPath());
  // The file had to be removed first, since a folder can't be created over it.
  std::filesystem::create_directory(diagSettingsPath());
  EXPECT_TRUE(loadDiagSettings());
}

TEST_F(DiagSettingsTest, SaveMakesTheFolderAndWritesCompactBytes) {
  saveDiagSettings(false);
  // Compares exact bytes, so added spaces or a final newline would fail.
  EXPECT_EQ(base::ReadFile(diagSettingsPath()), R"({"auto":false})");
  EXPECT_FALSE(loadDiagSettings());
  struct stat st {};
  ASSERT_EQ(::stat(diagSettingsPath().c_str(), &st), 0);
  // The mask strips the file type bits. Both the file and its folder must be open to their owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  saveDiagSettings(true);
  // The new text is one byte shorter than the old, so a leftover from the first save would show.
  EXPECT_EQ(base::ReadFile(diagSettingsPath()), R"({"auto":true})");
}

TEST_F(DiagSettingsTest, SaveFailureIsThrown) {
  base::WriteFile(tmp / "state", "x");  // the state folder is a file
  EXPECT_THROW(saveDiagSettings(true), base::Error);
}

}  // namespace
}  // namespace velx::agent
