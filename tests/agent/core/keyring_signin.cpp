// The agent's sign-in kept in a real Secret Service: runs inside a private D-Bus session with
// gnome-keyring unlocked (tests/platform_credentials/run_with_keyring.sh).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent/core/agent.h"
#include "edition/edition.h"
#include "support/fake_control_plane.h"
#include "support/keyring_session.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

using velx::testing::JsonReply;

// Enrols against a fake control plane and checks with a separate program that both tokens reach
// the real keyring and leave it again at sign-out. SetUp moves the agent's state and data folders
// and the CLI's folder into a temporary directory. The test then enrols, reads both entries
// through lookup, signs out and reads them again; the second look proves a removal only because
// the first one found values.
class KeyringSignIn : public velx::testing::KeyringSessionTest {
 protected:
  void SetUp() override {
    KeyringSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    env.Set("VELLUMIX_CONFIG_DIR", tmp / "state")
        .Set("VELLUMIX_DATA_DIR", tmp / "data")
        .Set("VELX_CONFIG_DIR", tmp / "cli");
  }

  // What secret-tool, another client of the service, finds under the two attributes.
  static std::string lookup(std::string_view service, const std::string& account) {
    velx::testing::ProgramOptions o;
    o.home = std::getenv("HOME");
    // secret-tool reaches the service over the session bus, so it needs the address this process
    // uses.
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
             {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}};
    return velx::testing::RunProgram(
               "secret-tool", {"lookup", "service", std::string(service), "account", account}, o)
        .out;
  }

  velx::testing::TempDir tmp;
  velx::testing::ScopedEnv env;
};

TEST_F(KeyringSignIn, EnrolmentKeepsTheSignInThereAndSignOutTakesItAway) {
  velx::testing::FakeControlPlane cp;
  cp.Route("POST", "/v1/auth/enroll",
           JsonReply(200, {{"desktop", {{"token", "velx_dtok"}, {"id", 41}}},
                           {"cli", {{"token", "velx_ctok"}}},
                           {"email", "ann@example.com"},
                           {"tenant_name", "acme"}}));
  // The 42 differs from the desktop token's 41, so the saved record below shows that its id came
  // from the enrol reply.
  cp.Route("POST", "/v1/auth/whoami",
           JsonReply(200, {{"email", "ann@example.com"}, {"token_id", 42}}));
  cp.Route("DELETE", "/v1/auth/tokens/*", velx::testing::Reply{204, "", {}, {}});
  Options opts;
  opts.APIBase = cp.Base();
  auto a = New(NewKeyringStore(), Logger(), opts);

  a->enroll(base::Context::Background(), {{"code", "velx-ABCD-2345"}});
  // This entry is the whole encoded record; the CLI's entry below is the bare token.
  EXPECT_EQ(
      lookup(edition::KeyringService(), "desktop"),
      EncodeSavedToken({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""}));
  EXPECT_EQ(lookup(edition::ProfileKeyringService(), "default"), "velx_ctok");
  // With the keyring in use, no token file may be left in the state folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp / "state") / kTokenFileName));

  a->signout(base::Context::Background());
  EXPECT_EQ(lookup(edition::KeyringService(), "desktop"), "");
  EXPECT_EQ(lookup(edition::ProfileKeyringService(), "default"), "");
}

}  // namespace
}  // namespace velx::agent
