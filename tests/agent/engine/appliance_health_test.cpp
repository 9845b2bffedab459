#include "agent/engine/appliance_health.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/engine.h"
#include "agent/engine/retired.h"
#include "base/context.h"
#include "base/strings.h"
#include "rig/engine_agent.h"
#include "support/fake_engine.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::ApplianceContainer;
using velx::testing::FakeContainer;
using Lines = std::vector<std::string>;

TEST(ContainerState, ReadsFourPiecesOfTheLastLine) {
  struct Case {
    const char* output;
    applianceState want;
    bool failing;
  };
  const Case cases[] = {
      {"running|false|3|0\n", {"running", false, 3, 0, true}, false},
      {"WARNING: something\nrestarting|true|2|1", {"restarting", true, 2, 1, true}, true},
      {"exited|false|x|137", {"exited", false, 0, 137, true}, true},
      {"exited|false|0|0", {"exited", false, 0, 0, true}, false},
      {"dead|false|0|0", {"dead", false, 0, 0, true}, true},
      {"created|TRUE|0|0", {"created", false, 0, 0, true}, false},
      {"running|false|3", {}, false},
      {"|false|3|0", {}, false},
      {"running|false|3|0|x", {}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const applianceState got = readContainerState(c.output);
    EXPECT_EQ(got.Status, c.want.Status);
    EXPECT_EQ(got.Restarting, c.want.Restarting);
    EXPECT_EQ(got.RestartCount, c.want.RestartCount);
    EXPECT_EQ(got.ExitCode, c.want.ExitCode);
    EXPECT_EQ(got.Readable, c.want.Readable);
    EXPECT_EQ(got.failingOutright(), c.failing);
  }
}

TEST(ApplianceLog, FailAfterReadyAndTheReasonLine) {
  struct Case {
    const char* label;
    const char* log;
    bool failAfterReady;
    const char* reason;
  };
  const Case cases[] = {
      {"fail, then ready", "[velx] FAIL mount refused\nappliance ready\n", false,
       "FAIL mount refused"},
      {"ready, then fail", "appliance ready\n[velx] FAIL mount refused\nretrying\n", true,
       "FAIL mount refused"},
      {"fail without ready", "starting\n[velx] FAIL no key\n", true, "FAIL no key"},
      {"a FAIL before a later error-ish line", "[velx] FAIL one\nmount: permission denied\n", true,
       "FAIL one"},
      {"an error-ish line", "starting\nmount: Permission Denied\nwaiting\n\n", false,
       "mount: Permission Denied"},
      {"the last non-empty line", "starting\nwaiting  \n  \n", false, "waiting"},
      {"a bare prefix", "  [velx]   waiting for the vault  ", false, "waiting for the vault"},
      {"empty", " \n\n", false, "its log is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failAfterReady(c.log), c.failAfterReady);
    EXPECT_EQ(applianceLogReason(c.log), c.reason);
  }
}

TEST(ApplianceLog, CountPhrasesAndProcessorNames) {
  EXPECT_EQ(restartsText(-1), "0 times");
  EXPECT_EQ(restartsText(0), "0 times");
  EXPECT_EQ(restartsText(1), "once");
  EXPECT_EQ(restartsText(5), "5 times");
  struct Case {
    const char* arch;
    const char* shown;
  };
  for (const Case& c : {Case{"amd64", "Intel/AMD (x86-64)"}, Case{"X86_64", "Intel/AMD (x86-64)"},
                        Case{"arm64", "ARM (arm64)"}, Case{"AArch64", "ARM (arm64)"},
                        Case{"riscv64", "riscv64"}}) {
    SCOPED_TRACE(c.arch);
    EXPECT_EQ(processorName(c.arch), c.shown);
  }
}

TEST(ErrorLine, PicksTheTellingLineOfAFailedCommand) {
  struct Case {
    const char* label;
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"an error-ish line before a See line",
       "Unable to find image locally\ndocker: Error response from daemon: pull access denied.\n"
       "See 'docker run --help'.\n",
       "docker: Error response from daemon: pull access denied."},
      {"error-ish Run and See lines are passed over",
       "Conflict. The container name is in use\nRun 'docker rm' to fail less\nSee 'no such help'\n",
       "Conflict. The container name is in use"},
      {"no error-ish line: the last line but a See one", "pulling\nRun 'x'\n  \nSee 'y'\n",
       "Run 'x'"},
      {"only See lines", "See 'a'\nSee 'b'", "See 'b'"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(errorLine(c.output), c.want);
  }
  EXPECT_TRUE(errorish("No Such file"));
  EXPECT_TRUE(errorish("the name is NOT FOUND"));
  EXPECT_FALSE(errorish("appliance ready"));
}

// The real engine's health reads on the fake engine's containers.
class Health : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    settings.applianceWatch = 10s;
    settings.appliancePoll = 10ms;
    makeAgent();
  }

  // The container velx-a of the account bkt-1 in that state with those log lines.
  void put(std::string state, int restarts, int exitCode, Lines log, bool restarting = false) {
    FakeContainer c = ApplianceContainer("velx-a", "", "bkt-1");
    c.state = std::move(state);
    c.restartCount = restarts;
    c.exitCode = exitCode;
    c.restarting = restarting;
    c.stdoutLines = std::move(log);
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.containers = {c};
  }

  std::string failure() {
    std::optional<localError> e = engine->applianceFailure(base::Context::Background(), "velx-a");
    return e ? e->what() : "";
  }
};

TEST_F(Health, FailingOutrightOrInALoop) {
  const Lines failed = {"starting", "[velx] FAIL mount refused"};
  const std::string stops = "The appliance velx-a stops as soon as it starts (it has been restarted ";
  struct Case {
    const char* label;
    const char* state;
    int restarts;
    int exitCode;
    bool restarting;
    Lines log;
    std::string want;
  };
  const Case cases[] = {
      {"running and ready", "running", 0, 0, false, {"appliance ready"}, ""},
      {"restart count 0 is judged by state alone", "running", 0, 0, false, failed, ""},
      {"restarted, FAIL without ready", "running", 5, 0, false, failed,
       "The appliance velx-a keeps stopping and starting again (it has been restarted 5 times); "
       "the last time it stopped: FAIL mount refused"},
      {"restarted, FAIL before ready", "running", 2, 0, false,
       {"[velx] FAIL mount refused", "appliance ready"}, ""},
      {"exited 137", "exited", 1, 137, false, failed, stops + "once): FAIL mount refused"},
      {"exited 0", "exited", 0, 0, false, {"done"}, ""},
      {"dead", "dead", 0, 0, false, {}, stops + "0 times): its log is empty"},
      {"restarting", "running", 3, 1, true, {"waiting", "mount: access denied"},
       stops + "3 times): mount: access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    put(c.state, c.restarts, c.exitCode, c.log, c.restarting);
    EXPECT_EQ(failure(), c.want);
  }
}

TEST_F(Health, NothingThatCannotBeReadFails) {
  EXPECT_EQ(failure(), "");  // no such container
  put("exited", 1, 137, {});
  fakeEngine.failing = {"inspect"};
  EXPECT_EQ(failure(), "");
  EXPECT_FALSE(engine->containerState(base::Context::Background(), "velx-a").Readable);
}

TEST_F(Health, AnImageForAnotherProcessorNamesBoth) {
  put("exited", 1, 1, {"exec /usr/local/bin/start: exec format error"});
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.images = {{"sha256:1111", "arm64", {"vellumix/appliance:latest"}}};
  }
  const base::Context ctx;
  EXPECT_TRUE(engine->applianceWrongArch(ctx, "velx-a"));
  EXPECT_EQ(failure(),
            "The appliance velx-a cannot run on this computer: its image is built for ARM (arm64) "
            "processors and this computer's engine is Intel/AMD (x86-64). The Velx server has to "
            "offer an appliance image for Intel/AMD (x86-64) (servers from 1.0.87 on carry both "
            "kinds); remove the appliance here (Remove) and deploy it again once the server is "
            "updated.");

  // The image cannot be asked: the sentence without the names.
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.images.clear();
  }
  EXPECT_EQ(failure(),
            "The appliance velx-a cannot run on this computer: its image is built for another kind "
            "of processor than this computer's engine. The Velx server has to offer an appliance "
            "image for this kind of computer (servers from 1.0.87 on carry both kinds).");

  put("running", 0, 0, {"appliance ready"});
  EXPECT_FALSE(engine->applianceWrongArch(ctx, "velx-a"));
}

TEST_F(Health, TheWatchEndsOnReadinessAtTheDeadlineOrOnARestart) {
  const base::Context ctx;
  put("running", 0, 0, {"starting", "appliance ready"});
  EXPECT_EQ(engine->watchAppliance(ctx, "velx-a"), std::nullopt);

  EXPECT_EQ(engine->watchAppliance(ctx, "velx-b"), std::nullopt);  // cannot be read

  // Exited with 0: no failure, only the deadline ends the watch.
  settings.applianceWatch = 150ms;
  makeAgent();
  put("exited", 0, 0, {"done"});
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->watchAppliance(ctx, "velx-a"), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);

  // A restart during the watch fails it at once, though the state looks fine.
  settings.applianceWatch = 20s;
  makeAgent();
  put("running", 1, 0, {"starting"});
  std::optional<localError> got;
  began = std::chrono::steady_clock::now();
  // Once the watch has read the state twice, its starting count is 1.
  const std::size_t before = inEngine().size();
  std::thread watch([&] { got = engine->watchAppliance(ctx, "velx-a"); });
  EXPECT_TRUE(testing::eventually([&] { return inEngine().size() >= before + 2; }))
      << "the watch read the state less than twice";
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.find("velx-a")->restartCount = 2;
  }
  watch.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->what()),
            "The appliance velx-a keeps stopping and starting again (it has been restarted 2 "
            "times); the last time it stopped: starting");
}

TEST_F(Health, TheWatchEndsWithItsContext) {
  settings.applianceWatch = 20s;
  makeAgent();
  put("exited", 0, 0, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stop([this, cancel = cancel] {
    EXPECT_TRUE(testing::eventually([this] { return inEngine().size() >= 2; }))
        << "the watch read the state less than twice";
    cancel();
  });
  EXPECT_THROW(engine->watchAppliance(ctx, "velx-a"), base::Cancelled);
  stop.join();
}

TEST_F(Health, ARebuildClearsOnlyAContainerThatDoesNotServe) {
  const base::Context ctx;
  cp.Route("GET", "/v1/account", velx::testing::JsonReply(200, {{"bucket", "bkt-1"}}));
  signIn();

  // Running and healthy: left alone.
  put("running", 0, 0, {"appliance ready"});
  engine->clearForRebuild(ctx, 7, "velx-a");
  EXPECT_EQ(fakeEngine.removed, Lines{});

  // Another account's: refused, left alone.
  put("exited", 1, 137, {});
  fakeEngine.find("velx-a")->labels["io.vellumix.bucket"] = "bkt-2";
  try {
    engine->clearForRebuild(ctx, 7, "velx-a");
    ADD_FAILURE() << "no refusal";
  } catch (const localError& e) {
    EXPECT_EQ(std::string(e.what()),
              "an appliance named velx-a that belongs to another account is on this computer; it "
              "must be removed by that account before this volume can run here");
  }
  EXPECT_EQ(fakeEngine.removed, Lines{});

  // Ours and failing: announced, its retired entry forgotten, removed.
  put("exited", 1, 137, {});
  rememberRetired("velx-a", {"2026-01-01T00:00:00Z", 7, "photos", "2026-01-02T00:00:00Z"});
  rememberRetired("velx-b", {"2026-01-01T00:00:00Z", 8, "music", "2026-01-02T00:00:00Z"});
  (void)events();
  engine->clearForRebuild(ctx, 7, "velx-a");
  EXPECT_EQ(fakeEngine.removed, Lines{"velx-a"});
  EXPECT_EQ(retiredRecorded("velx-a"), std::nullopt);
  EXPECT_NE(retiredRecorded("velx-b"), std::nullopt);
  const std::vector<Json> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "appliance.progress");
  EXPECT_EQ(sent[0]["result"],
            (Json{{"volume_id", 7},
                  {"message", "removing the appliance velx-a that is not serving here (its state "
                              "is kept)"}}));
  EXPECT_EQ(inEngine().back(), "docker rm -f velx-a");
}

TEST_F(Health, ARebuildThatCannotRemoveSaysWhy) {
  put("exited", 0, 0, {});  // stopped: in the way; signed out, so nobody's bucket is asked
  fakeEngine.failing = {"rm"};
  try {
    engine->clearForRebuild(base::Context::Background(), 7, "velx-a");
    ADD_FAILURE() << "no failure";
  } catch (const localError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the appliance velx-a on this computer could not be removed for the rebuild: "
              "limactl shell --workdir / velx docker rm -f velx-a: Error response from daemon: the "
              "fake daemon fails rm");
  }

  // Missing here, or a listing that fails: nothing to clear.
  fakeEngine.failing = {"ps"};
  engine->clearForRebuild(base::Context::Background(), 7, "velx-a");
  fakeEngine.failing.clear();
  engine->clearForRebuild(base::Context::Background(), 7, "velx-z");
  EXPECT_EQ(fakeEngine.removed, Lines{});
}

TEST_F(Health, NamesThatAreNotAppliancesReachNoDockerCommand) {
  put("exited", 1, 137, {});
  const base::Context ctx;
  for (const char* name : {"", "velx-", "other", "velx-a$", "velx-a;rm -rf /", "velx-a b",
                           "-velx-a", "velx-a\n"}) {
    SCOPED_TRACE(name);
    engine->clearForRebuild(ctx, 7, name);
    EXPECT_FALSE(engine->containerState(ctx, name).Readable);
    EXPECT_EQ(engine->watchAppliance(ctx, name), std::nullopt);
    EXPECT_FALSE(engine->applianceWrongArch(ctx, name));
    EXPECT_FALSE(engine->applianceFailure(ctx, name));
  }
  EXPECT_EQ(runner.Lines("limactl"), Lines{});
  EXPECT_TRUE(isApplianceName("velx-My_vol.2-x"));
}

}  // namespace
}  // namespace velx::agent
