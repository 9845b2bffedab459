/*
 * Reads and writes the help setting in ui.json through uiSettingsMethod, with an environment
 * variable naming the state folder. The tests compare the answer with what is on disk: exact
 * bytes, file modes, or no folder at all. Only a boolean help writes; other calls just read.
 */
#include "agent/core/ui.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace velx::agent {
namespace {

using base::Json;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// The state folder is a folder inside a fresh temporary one, so the tests also see it made.
class UISettings : public ::testing::Test {
 protected:
  // tmp, stateDir and file are built in that order before this body runs, each from the one before
  // it.
  UISettings() { env.Set("VELLUMIX_CONFIG_DIR", stateDir); }

  unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits and drops the file type that st_mode also holds.
    return st.st_mode & 07777;
  }

  TempDir tmp;
  std::string stateDir = tmp / "state";
  std::string file = stateDir + "/ui.json";
  ScopedEnv env;
};

TEST_F(UISettings, NoFileReadsFalse) {
  EXPECT_EQ(uiSettingsMethod(Json::object()), Json({{"help", false}, {"path", file}}));
  EXPECT_FALSE(std::filesystem::exists(stateDir));
}

TEST_F(UISettings, BooleanHelpIsWrittenCompactAndPrivate) {
  EXPECT_EQ(uiSettingsMethod({{"help", true}}), Json({{"help", true}, {"path", file}}));
  EXPECT_EQ(ReadFile(file), R"({"help":true})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(stateDir), 0700u);

  // Read back by a later call, as a restarted agent would.
  EXPECT_TRUE(loadUISettings());
  EXPECT_EQ(uiSettingsMethod(Json::object())["help"], true);

  EXPECT_EQ(uiSettingsMethod({{"help", false}})["help"], false);
  EXPECT_EQ(ReadFile(file), R"({"help":false})");
}

TEST_F(UISettings, OtherHelpValuesOnlyRead) {
  // The save makes the state folder, so the file written by hand next has a place to go. Its theme
  // key would be lost in a rewrite from the help value alone.
  saveUISettings(false);
  WriteFile(file, R"({"help":false,"theme":"dark"})");
  for (const Json& help : {Json("true"), Json(1), Json(nullptr), Json::array({true})}) {
    SCOPED_TRACE(help.dump());
    EXPECT_EQ(uiSettingsMethod({{"help", help}})["help"], false);
    EXPECT_EQ(ReadFile(file), R"({"help":false,"theme":"dark"})");
  }
}

TEST_F(UISettings, DamagedFileReadsFalseAndIsOverwritten) {
  std::filesystem::create_directories(stateDir);
  // Cut-off text, an empty file, a wrong outer type, a help that is a string, and null: a load
  // turns each into false and does not throw.
  for (const char* text : {"{\"help\":tru", "", "[true]", R"({"help":"true"})", "null"}) {
    SCOPED_TRACE(text);
    WriteFile(file, text);
    EXPECT_FALSE(loadUISettings());
  }
  EXPECT_EQ(uiSettingsMethod({{"help", true}})["help"], true);
  EXPECT_EQ(ReadFile(file), R"({"help":true})");
}

TEST_F(UISettings, WriteFailureIsTheAnswer) {
  // A file where the state folder should be: root cannot write past it either.
  WriteFile(stateDir, "not a folder");
  EXPECT_THROW(uiSettingsMethod({{"help", true}}), std::exception);
  // Reading still answers false while a plain file stands in the folder's place.
  EXPECT_EQ(uiSettingsMethod(Json::object())["help"], false);
}

}  // namespace
}  // namespace velx::agent
