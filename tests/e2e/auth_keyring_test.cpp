// A sign-in and a sign-out with the Secret Service as the credential store: runs inside a private
// D-Bus session with gnome-keyring unlocked (run_with_keyring.sh), which the program is handed.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_control_plane.h"
#include "support/keyring_session.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx {
namespace {

using testing::JsonReply;
using testing::ProgramResult;

using AuthKeyring = testing::KeyringSessionTest;

TEST_F(AuthKeyring, LoginKeepsTheTokenInTheSecretServiceAndLogoutTakesItAway) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");

  testing::FakeControlPlane server;
  server.Route("GET", "/v1/version", JsonReply(200, {{"edition", "hosted"}}));
  server.Route("POST", "/v1/auth/whoami", JsonReply(200, {{"email", "a@example.test"}}));
  testing::TempDir home;
  testing::ProgramOptions options;
  options.home = home.path();
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  const std::string velx = testing::ProgramPath(testing::Edition::kHosted, "velx");

  ProgramResult r = testing::RunProgram(
      velx, {"auth", "login", "--token", "velx_kr", "--api", server.Base()}, options);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(testing::SecretToolLookup("io.vellumix.Profile", "default"), "velx_kr");

  r = testing::RunProgram(velx, {"auth", "logout"}, options);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(testing::SecretToolLookup("io.vellumix.Profile", "default"), "");
}

}  // namespace
}  // namespace velx
