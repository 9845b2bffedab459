/*
 * Checks how the engine gets its copy of a certificate file, how a container's broken mount of
 * that file is noticed, and when storage counts as registered. The fixture writes a padded
 * certificate file and builds the agent with it; the tests then call the engine's methods and read
 * back two things, the commands that reached the fake limactl and the fake engine's file table.
 * That table and the container list are shared state, changed here under fakeEngine.mu. A test
 * that needs other options or a session rebuilds the agent or signs in first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/engine.h"
#include "base/context.h"
#include "rig/engine_agent.h"
#include "support/fake_engine.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velx::agent {
namespace {

using base::Json;
using velx::testing::FakeContainer;
using velx::testing::FakeMount;
using velx::testing::JsonReply;
using Lines = std::vector<std::string>;

constexpr const char* kPath = "/etc/velx/ca-acme.pem";

class EngineCA : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    caFile = tmp / "ca.pem";
    // The two leading spaces and the three closing line feeds give the trimming something to
    // remove at both ends.
    velx::testing::WriteFile(caFile, "  -----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n\n\n");
    makeAgent(withCA(caFile));
  }

  static Options withCA(const std::string& file) {
    Options o;
    o.CACert = file;
    return o;
  }

  // The container velx-a, mounting the engine's kPath at the appliance's CA path.
  void putMounting() {
    FakeContainer c = velx::testing::ApplianceContainer("velx-a", "");
    c.mounts.push_back(FakeMount{"bind", kPath, "/etc/velx/ca.pem"});
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.containers = {c};
  }

  std::string content(const std::string& path) {
    std::lock_guard lock(fakeEngine.mu);
    auto it = fakeEngine.engineFiles.find(path);
    return it == fakeEngine.engineFiles.end() || it->second.folder ? "<none>"
                                                                     : it->second.content;
  }

  std::string caFile;
};

TEST_F(EngineCA, WritesTheTrimmedFileWithOneLineFeed) {
  engine->engineCAEnsure(base::Context::Background(), nullptr, kPath);
  EXPECT_EQ(content(kPath), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const Lines ran = inEngine();
  ASSERT_EQ(ran.size(), 1u);
  // Each && stops the line at the first failure. The braces keep the || with the folder test
  // alone; without them a failed install would go on to rmdir. Base64 carries the certificate's
  // line breaks through the shell without quoting.
  EXPECT_EQ(ran[0],
            "sudo sh -c install -d -m 755 /etc/velx && { [ ! -d /etc/velx/ca-acme.pem ] || rmdir "
            "/etc/velx/ca-acme.pem; } && echo "
            "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCkFBQUEKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo= | "
            "base64 -d > /etc/velx/ca-acme.pem");
}

TEST_F(EngineCA, NothingRunsWithoutACAFileOrForAnotherPath) {
  // This agent replaces the one from SetUp and has no CA file option, so neither the null session
  // nor the signed-in one leads to a command.
  makeAgent();
  engine->engineCAEnsure(base::Context::Background(), nullptr, kPath);
  signIn();
  engine->engineCAEnsure(base::Context::Background(), agent->current().get(), kPath);
  EXPECT_EQ(runner.Lines("limactl"), Lines{});

  makeAgent(withCA(caFile));
  // The path stands unquoted in a shell line, so the whole text has to fit the expected form. Each
  // entry departs from it in one way, such as a space, a quote, a second slash, nothing after
  // "ca-", or a line feed at the end.
  for (const char* path : {"/etc/velx/ca-a b.pem", "/etc/velx/ca-a'b.pem", "/etc/velx/ca-a/b.pem",
                           "/etc/velx/ca-.pem", "/etc/velx/ca-a.pem;reboot", "/tmp/ca-a.pem",
                           "/etc/velx/ca-a.pem\n", "x/etc/velx/ca-a.pem", ""}) {
    SCOPED_TRACE(path);
    engine->engineCAEnsure(base::Context::Background(), nullptr, path);
  }
  EXPECT_EQ(runner.Lines("limactl"), Lines{});
}

TEST_F(EngineCA, TheSessionsFileComesFirstAndAReadFailureIsThrown) {
  const velx::testing::TestCA& ca = velx::testing::TestCA::Shared();
  signIn(ca.caFile());
  engine->engineCAEnsure(base::Context::Background(), agent->current().get(), kPath);
  // SetUp gave the agent caFile, yet the content written is that of the session's file.
  EXPECT_EQ(content(kPath), std::string(base::TrimSpace(ca.caPem())) + "\n");

  makeAgent(withCA(tmp / "missing.pem"));
  EXPECT_ANY_THROW(engine->engineCAEnsure(base::Context::Background(), nullptr, kPath));
  // The one run is the write above: the missing file throws before a command is sent.
  EXPECT_EQ(runner.Lines("limactl").size(), 1u);
}

TEST_F(EngineCA, AnEmptyFolderAtThePathIsReplacedAndTheMountHealed) {
  putMounting();
  {
    std::lock_guard lock(fakeEngine.mu);
    // The first flag marks a folder, the second an empty one. Only an empty folder can be taken
    // away by rmdir.
    fakeEngine.engineFiles[kPath] = {true, true, ""};
  }
  const base::Context ctx;
  EXPECT_EQ(engine->caMountSource(ctx, "velx-a"), kPath);
  EXPECT_TRUE(engine->caMountBroken(ctx, "velx-a"));
  engine->engineCAEnsure(ctx, nullptr, kPath);
  EXPECT_EQ(content(kPath), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(engine->caMountBroken(ctx, "velx-a"));

  // A folder with something in it stops the line before the write.
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.engineFiles[kPath] = {true, false, ""};
  }
  try {
    engine->engineCAEnsure(ctx, nullptr, kPath);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::HasSuffix(
        e.what(), "rmdir: failed to remove '/etc/velx/ca-acme.pem': Directory not empty"))
        << e.what();
  }
  // The folder is still there after the failed line, so the mount still counts as broken.
  EXPECT_TRUE(engine->caMountBroken(ctx, "velx-a"));
}

TEST_F(EngineCA, AContainerWithoutTheMount) {
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.containers = {velx::testing::ApplianceContainer("velx-a", "")};
    // The folder at kPath would make a mount broken, but this container does not mount it, so it
    // must not count.
    fakeEngine.engineFiles[kPath] = {true, true, ""};
  }
  const base::Context ctx;
  EXPECT_EQ(engine->caMountSource(ctx, "velx-a"), "");
  EXPECT_FALSE(engine->caMountBroken(ctx, "velx-a"));
  EXPECT_EQ(engine->caMountSource(ctx, "velx-b"), "");  // no such container
  EXPECT_FALSE(engine->caMountBroken(ctx, "velx-a b"));
  // Three commands for four calls: the name with a space is turned down before docker is asked.
  EXPECT_EQ(inEngine(),
            (Lines{"docker inspect -f {{range .Mounts}}{{.Source}}={{.Destination}} {{end}} velx-a",
                   "docker inspect -f {{range .Mounts}}{{.Source}}={{.Destination}} {{end}} velx-a",
                   "docker inspect -f {{range .Mounts}}{{.Source}}={{.Destination}} {{end}} velx-b"}));
}

TEST_F(EngineCA, StorageIsRegisteredOnlyForTheValueTrue) {
  const base::Context ctx;
  EXPECT_FALSE(engine->storageRegistered(ctx));  // signed out: nothing is asked
  EXPECT_TRUE(cp.Requests().empty());
  makeAgent();
  signIn();
  struct Case {
    const char* label;
    int status;
    Json body;
    bool want;
  };
  // Only a JSON true in a good reply counts. The text "true", a missing key and a 500 all give
  // false, and the refusal does not throw.
  const Case cases[] = {
      {"true", 200, {{"storage_registered", true}}, true},
      {"false", 200, {{"storage_registered", false}}, false},
      {"the text true", 200, {{"storage_registered", "true"}}, false},
      {"absent", 200, {{"bucket", "b"}}, false},
      {"a refusal", 500, {{"detail", "down"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cp.Route("GET", "/v1/account", JsonReply(c.status, c.body));
    EXPECT_EQ(engine->storageRegistered(ctx), c.want);
  }
}

}  // namespace
}  // namespace velx::agent
