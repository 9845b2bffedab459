/*
 * Checks where the agent's socket lies. VELX_AGENT_SOCKET wins if it is not empty; otherwise
 * agent.sock goes into the edition's root folder under the local folder, the data folder or the
 * home folder, in that order.
 */
#include "agentsock/socket_path.h"

#include <gtest/gtest.h>

#include "edition/edition.h"
#include "support/temp_dir.h"

namespace velx::agentsock {
namespace {

using velx::testing::ScopedEnv;

TEST(SocketPathTest, FollowsTheEnvironment) {
  // Both folder names depend on the edition, so the expected paths are put together from them.
  const std::string root = edition::SelfHosted() ? "Velx-SelfHosted" : "Velx";
  const std::string data = edition::SelfHosted() ? "vellumix-selfhosted" : "vellumix";
  struct Case {
    const char* name;
    const char* socket;   // VELX_AGENT_SOCKET; nullptr: unset
    const char* local;    // LOCALAPPDATA
    const char* dataDir;  // VELLUMIX_DATA_DIR
    std::string want;
  };
  const Case cases[] = {
      {"the variable wins", "/run/a.sock", "/l", "/d", "/run/a.sock"},
      {"an empty variable is unset", "", "/l", "/d", "/l/" + root + "/agent.sock"},
      {"the local folder", nullptr, "/l", "/d", "/l/" + root + "/agent.sock"},
      {"the data folder without it", nullptr, "", "/d", "/d/" + root + "/agent.sock"},
      {"the home folder last", nullptr, nullptr, nullptr,
       "/h/.local/share/" + data + "/" + root + "/agent.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Fixed for each case, so that the home folder's path does not depend on the machine running
    // the test.
    env.Set("HOME", "/h").Unset("XDG_DATA_HOME");
    // Unset and empty are kept apart here, because the cases need both.
    auto set = [&](const char* name, const char* value) {
      if (value) {
        env.Set(name, value);
      } else {
        env.Unset(name);
      }
    };
    set("VELX_AGENT_SOCKET", c.socket);
    set("LOCALAPPDATA", c.local);
    set("VELLUMIX_DATA_DIR", c.dataDir);
    EXPECT_EQ(SocketPath().string(), c.want);
  }
}

TEST(SocketPathTest, DefaultIgnoresTheVariable) {
  ScopedEnv env;
  env.Set("VELX_AGENT_SOCKET", "/run/a.sock").Set("LOCALAPPDATA", "/l");
  // The variable is set above, so equality with the folder's path shows that it was not consulted.
  EXPECT_EQ(defaultSocketPath(), windowsRoot() / "agent.sock");
  EXPECT_EQ(windowsRoot().string(), std::string("/l/") + std::string(edition::WindowsRootName()));
}

}  // namespace
}  // namespace velx::agentsock
