/*
 * Points home, configuration and data into the test's temporary folder and clears inherited
 * settings before each test body runs.
 */
#include "support/profile_env.h"

namespace velx::testing {

void ProfileEnvTest::SetUp() {
  // Nothing here creates the no-bus socket, so the bus address leads nowhere.
  env.Set("HOME", tmp / "home")
      .Set("VELX_CONFIG_DIR", tmp / "cfg")
      .Set("VELLUMIX_DATA_DIR", tmp / "data")
      .Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus"))
      .Set("XDG_RUNTIME_DIR", tmp.path());
  for (const char* name :
       {"APPDATA", "DISPLAY", "VELX_PROFILE", "VELX_API_BASE", "VELX_TOKEN", "VELX_CA_CERT",
        "VELX_INSECURE", "VELX_DOWNLOAD_BASE", "VELX_API_TIMEOUT"}) {
    env.Unset(name);
  }
}

std::filesystem::path ProfileEnvTest::credentialDir() const {
  return std::filesystem::path(tmp / "data") / "credentials";
}

}  // namespace velx::testing
