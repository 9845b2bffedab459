/*
 * Checks which environment variable decides each user folder, and what is used when it is unset or
 * empty. Each test sets its variables through ScopedEnv and compares the paths as text, so folders
 * such as /h need not exist.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace velx::platform {
namespace {

using velx::testing::ScopedEnv;
using O = std::optional<std::string>;

// Sets name to value, or unsets it for nullopt.
void put(ScopedEnv& env, const char* name, const O& value) {
  if (value) {
    env.Set(name, *value);
  } else {
    env.Unset(name);
  }
}

TEST(HomeDir, TakesHomeElseThePasswordEntry) {
  {
    ScopedEnv env;
    env.Set("HOME", "/home/someone");
    EXPECT_EQ(HomeDir(), "/home/someone");
  }
  // The expected value comes from the system's own entry for the user running the test, so no home
  // path is fixed here.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // HOME unset and HOME empty must both lead to the password entry.
  for (const O& home : {O(), O("")}) {
    ScopedEnv env;
    put(env, "HOME", home);
    EXPECT_EQ(HomeDir(), pw->pw_dir);
  }
}

TEST(UserFolders, FollowTheirVariablesAndFallbacks) {
  struct Case {
    const char* name;
    O appData, localAppData, dataDir, xdgData, xdgConfig;
    std::string wantRoaming, wantConfigHome, wantDataHome, wantAgentData, wantLocal;
  };
  // The roaming folder has no fallback and stays empty without APPDATA. VELLUMIX_DATA_DIR is taken
  // unchanged, while a data home gets the name appended: /xd becomes /xd/vellumix. For the local
  // folder LOCALAPPDATA comes first, so the last case gives /local although /ad is set too.
  const Case cases[] = {
      {"nothing set", O(), O(), O(), O(), O(), "", "/h/.config", "/h/.local/share",
       "/h/.local/share/vellumix", "/h/.local/share/vellumix"},
      {"empty counts as unset", "", "", "", "", "", "", "/h/.config", "/h/.local/share",
       "/h/.local/share/vellumix", "/h/.local/share/vellumix"},
      {"XDG folders", O(), O(), O(), "/xd", "/xc", "", "/xc", "/xd", "/xd/vellumix",
       "/xd/vellumix"},
      {"agent data folder used unchanged", O(), O(), "/ad", "/xd", O(), "", "/h/.config", "/xd",
       "/ad", "/ad"},
      {"Windows variables", "/roam", "/local", "/ad", O(), O(), "/roam", "/h/.config",
       "/h/.local/share", "/ad", "/local"},
  };
  // Lives outside the loop, so HOME stays /h for every case while the other variables are set
  // anew.
  ScopedEnv home;
  home.Set("HOME", "/h");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    put(env, "APPDATA", c.appData);
    put(env, "LOCALAPPDATA", c.localAppData);
    put(env, "VELLUMIX_DATA_DIR", c.dataDir);
    put(env, "XDG_DATA_HOME", c.xdgData);
    put(env, "XDG_CONFIG_HOME", c.xdgConfig);
    EXPECT_EQ(RoamingAppDataDir(), c.wantRoaming);
    EXPECT_EQ(ConfigHomeDir(), c.wantConfigHome);
    EXPECT_EQ(DataHomeDir(), c.wantDataHome);
    EXPECT_EQ(AgentDataDir("vellumix"), c.wantAgentData);
    EXPECT_EQ(LocalAppDataDir("vellumix"), c.wantLocal);
  }
}

TEST(UserFolders, CacheFolderTakesItsVariableElseTheHomeFolder) {
  struct Case {
    O xdgCache;
    std::string want;
  };
  for (const Case& c :
       {Case{"/xcache", "/xcache"}, Case{"", "/h/.cache"}, Case{O(), "/h/.cache"}}) {
    SCOPED_TRACE(c.want);
    ScopedEnv env;
    env.Set("HOME", "/h");
    put(env, "XDG_CACHE_HOME", c.xdgCache);
    EXPECT_EQ(UserCacheDir(), c.want);
  }
}

TEST(UserFolders, EditionNameIsTheCallers) {
  ScopedEnv env;
  // The three variables that could supply the folder are cleared, so the name passed in has to
  // show up in the home fallback.
  env.Set("HOME", "/h").Unset("LOCALAPPDATA").Unset("VELLUMIX_DATA_DIR").Unset("XDG_DATA_HOME");
  EXPECT_EQ(LocalAppDataDir("vellumix-selfhosted"), "/h/.local/share/vellumix-selfhosted");
}

}  // namespace
}  // namespace velx::platform
