// A fixture whose user has a temporary home, state folder and data folder and no session bus,
// so the credential store is the file store under the data folder and no test touches the real
// user's files.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace velx::agent::testing {

// The permission bits of a file or folder (the test fails when it is not there).
inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class AgentHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", tmp / "home")
        .Set("VELLUMIX_CONFIG_DIR", stateDir())
        .Set("VELLUMIX_DATA_DIR", tmp / "data")
        .Set("VELX_CONFIG_DIR", cliDir())
        .Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus"))
        .Set("XDG_RUNTIME_DIR", tmp.path());
    for (const char* name :
         {"APPDATA", "DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "VELX_API_TIMEOUT"}) {
      env.Unset(name);
    }
    // Automatic reports are off, so a test of other behaviour never makes one; the tests of
    // reports turn them on.
    std::filesystem::create_directories(stateDir());
    std::filesystem::permissions(stateDir(), std::filesystem::perms::owner_all);
    velx::testing::WriteFile((stateDir() / "diagnostics.json").string(), R"({"auto":false})");
  }

  std::filesystem::path stateDir() const { return tmp / "state"; }
  std::filesystem::path dataDir() const { return tmp / "data"; }
  std::filesystem::path cliDir() const { return tmp / "cli"; }

  velx::testing::TempDir tmp;
  velx::testing::ScopedEnv env;
};

}  // namespace velx::agent::testing
