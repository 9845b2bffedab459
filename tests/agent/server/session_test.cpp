/*
 * Checks how a client's address and CA file are chosen between arguments and options, and how a
 * CLI sign-in is merged into a profiles file that may already hold another one. The client test
 * talks over HTTPS to a fake control plane and inspects the recorded request. The profile tests
 * seed the file through config::Update, call writeCLIProfile, then reload with config::Load, so
 * they judge what reached the disk. They share the home folder set up by the AgentHome fixture.
 */
#include "agent/server/session.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "rig/agent_home.h"
#include "api/client.h"
#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "support/fake_control_plane.h"
#include "support/test_ca.h"

namespace velx::agent {
namespace {

using velx::testing::FakeControlPlane;
using velx::testing::JsonReply;
using velx::testing::TestCA;

using NewClientCATest = testing::AgentHome;

TEST_F(NewClientCATest, EmptyAddressAndCAFileTakeTheConfiguredOnes) {
  FakeControlPlane cp(FakeControlPlane::Scheme::kHttps);
  cp.Route("GET", "/v1/account", JsonReply(200, {{"email", "anna@example.com"}}));
  Options opts;
  // The extra slash must be trimmed from the configured address, since the client's Base is
  // compared with the address without it.
  opts.APIBase = cp.Base() + "/";
  opts.CACert = TestCA::Shared().caFile();
  opts.UserAgent = "velx-agent/1.2.3";

  auto client = newClientCA("", "velx_dtok", "", opts);
  EXPECT_EQ(client->Base, cp.Base());
  EXPECT_EQ(client->Get("/v1/account")["email"], "anna@example.com");
  // This has to be fatal, because the next lines index the first request. A count of one also
  // shows that building the client sends nothing by itself.
  ASSERT_EQ(cp.Requests().size(), 1u);
  EXPECT_EQ(cp.Requests()[0].Header("Authorization"), "Bearer velx_dtok");
  EXPECT_EQ(cp.Requests()[0].Header("User-Agent"), "velx-agent/1.2.3");

  // Given ones win; a CA file that cannot be read is the client's error.
  auto other = newClientCA("https://other.example", "", TestCA::Shared().caFile(), opts);
  EXPECT_EQ(other->Base, "https://other.example");
  EXPECT_EQ(other->Token, "");
  opts.CACert = tmp / "missing.pem";
  EXPECT_THROW(newClientCA("", "", "", opts), base::Error);
  // The options still name the missing file here. No error means that a given CA file is used
  // instead of the configured one, which is then not needed.
  EXPECT_NO_THROW(newClientCA("", "", TestCA::Shared().caFile(), opts));
}

class WriteCLIProfileTest : public testing::AgentHome {
 protected:
  void seed(const std::function<void(config::File&)>& change) { config::Update(change); }
};

TEST_F(WriteCLIProfileTest, ChoosesTheProfileByTheTopLevelToken) {
  struct Case {
    std::string topToken;  // the top-level profile's token before
    std::string want;      // the profile written
  };
  // With no top-level token, or with the very token being written, the top-level profile is free
  // to take. With "velx_cli_other" it belongs to another sign-in, so the new one goes to
  // "desktop".
  for (const Case& c :
       {Case{"", "default"}, Case{"velx_cli_new", "default"}, Case{"velx_cli_other", "desktop"}}) {
    SCOPED_TRACE(c.topToken);
    // Without a fresh folder, the profiles and the Current value of one round would leak into the
    // next.
    std::filesystem::remove_all(cliDir());
    seed([&](config::File& f) {
      f.APIBase = "https://old.example";
      f.Token = c.topToken;
      f.CACert = "/old/ca.pem";
      f.DownloadBase = "https://dl.old.example";
      f.Current = "work";
      f.Profiles["work"].APIBase = "https://work.example";
    });

    EXPECT_EQ(
        writeCLIProfile("https://velx.example", "velx_cli_new", "anna@example.com", false, ""),
        c.want);
    config::File f = config::Load();
    config::Profile p = *f.Get(c.want);
    EXPECT_EQ(p.APIBase, "https://velx.example");
    EXPECT_EQ(p.Token, "velx_cli_new");
    EXPECT_EQ(p.Email, "anna@example.com");
    EXPECT_EQ(p.Operator, std::optional<bool>(false));
    EXPECT_EQ(f.Profiles.at("work").APIBase, "https://work.example");
    if (c.want == "default") {
      // Writing the top-level profile leaves the user's selected profile alone, while a separate
      // "desktop" profile is also made the current one.
      EXPECT_EQ(f.Current, "work");
      EXPECT_EQ(p.CACert, "/old/ca.pem");  // no CA file given: the old one stays
      EXPECT_EQ(p.DownloadBase, "https://dl.old.example");
    } else {
      EXPECT_EQ(f.Current, "desktop");
      EXPECT_EQ(p.CACert, "");
      EXPECT_EQ(f.Token, c.topToken);
      EXPECT_EQ(f.APIBase, "https://old.example");
    }
  }
}

TEST_F(WriteCLIProfileTest, GivenCAFileReplacesTheOld) {
  // No token is seeded, so the top-level profile is chosen and its CA file can be checked directly
  // on the File.
  seed([](config::File& f) { f.CACert = "/old/ca.pem"; });
  EXPECT_EQ(writeCLIProfile("https://velx.example", "t", "e", true, "/new/ca.pem"), "default");
  config::File f = config::Load();
  EXPECT_EQ(f.CACert, "/new/ca.pem");
  EXPECT_EQ(f.Operator, std::optional<bool>(true));
}

TEST_F(WriteCLIProfileTest, LoadFailureUnchangedSaveFailureNamed) {
  // The profiles file is a folder: loading fails, and the error comes back as it was.
  std::filesystem::create_directories(cliDir() / "config");
  try {
    writeCLIProfile("https://velx.example", "t", "e", false, "");
    // ADD_FAILURE records the failure without throwing, so the handler below sees only errors from
    // writeCLIProfile.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_FALSE(std::string(e.what()).starts_with("saving the CLI profile: ")) << e.what();
  }

  // The credential store's folder is a file: the token cannot be stored, so saving fails.
  std::filesystem::remove_all(cliDir());
  // The blocking folder is gone by now, so loading succeeds and the error can only come from the
  // save step, which adds the prefix.
  base::MkdirAll(dataDir());
  base::WriteFile(dataDir() / "credentials", "x");
  try {
    writeCLIProfile("https://velx.example", "t", "e", false, "");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("saving the CLI profile: ")) << e.what();
  }
}

}  // namespace
}  // namespace velx::agent
