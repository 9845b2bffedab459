// The background task in-process, with ticks of milliseconds: the start task's order, the
// renewal, the pages' events and the ticks' catching up.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "agent/core/agent.h"
#include "rig/agent_home.h"
#include "base/time.h"
#include "rig/fake_engine_services.h"
#include "rig/fake_volumes_services.h"
#include "rig/serving_agent.h"
#include "support/fake_control_plane.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using steady = std::chrono::steady_clock;
using velx::testing::FakeControlPlane;
using velx::testing::JsonReply;
using velx::testing::RecordedRequest;

const Json kVolumes = Json::array({{{"id", 7}, {"name", "db"}, {"size_gb", 100}}});
const Json kMounts = Json::array({{{"fstype", "smb"}, {"mountpoint", "V:"}, {"name", "db"}}});

class BackgroundTest : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    cp.emplace();
    cp->Route("GET", "/v1/volumes", JsonReply(200, kVolumes));
    fresh();
    settings.backgroundTick = 60ms;
    settings.networkTick = 20ms;
    settings.renewalTick = 200ms;
  }

  void TearDown() override { halt(); }

  // Stops the background task and drops the agent; new fakes for the next one.
  void halt() {
    stop();
    if (runner.joinable()) runner.join();
    agent.reset();
    fresh();
  }

  void fresh() {
    engine = std::make_shared<testing::FakeEngineServices>();
    volumes = std::make_shared<testing::FakeVolumesServices>();
    volumes->log = engine->log;
    volumes->mounts = kMounts;
  }

  // Makes the agent; a subscriber of its events when asked, signed in when expires is given
  // ("" for a token that does not expire).
  void makeAgent(bool subscribed, std::optional<std::string> expires) {
    Environment e;
    e.settings = settings;
    e.clock = &clock;
    e.engine = engine;
    e.volumes = volumes;
    Options opts;
    opts.APIBase = cp->Base();
    agent = New(std::make_shared<testing::memoryStore>(), lines.logger(), opts, e);
    if (subscribed) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      agent->subscribe(std::make_shared<subscriber>(platform::Fd(sv[0]), 5s));
      peer.reset(sv[1]);
    }
    if (expires) {
      agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp->Base(), *expires,
                         ""});
    }
  }

  void run() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    runner = std::thread([this, ctx = ctx] { agent->background->Background(ctx); });
  }

  // The next event line, decoded; null when none comes within wait.
  Json nextEvent(std::chrono::milliseconds wait = testing::kPatience) {
    return testing::nextLineJson(peer.get(), wait);
  }

  std::optional<FakeControlPlane> cp;
  base::FakeClock clock;
  Settings settings;
  std::shared_ptr<testing::FakeEngineServices> engine;
  std::shared_ptr<testing::FakeVolumesServices> volumes;
  testing::logLines lines;
  std::unique_ptr<Agent> agent;
  platform::Fd peer;
  base::Canceller stop;
  std::thread runner;
};

TEST_F(BackgroundTest, ASubscriberOfASignedInAgentGetsTheStateOnEveryMainTick) {
  struct Case {
    const char* label;
    std::optional<base::OrderedJson> status;
  };
  const base::OrderedJson running = {{"exists", true}, {"status", "Running"}};
  for (const Case& c : {Case{"the engine answers", running},
                        Case{"the engine's status fails", std::nullopt}}) {
    SCOPED_TRACE(c.label);
    halt();
    engine->status = c.status;
    makeAgent(true, "");
    run();
    std::vector<Json> want = {{{"jsonrpc", "2.0"}, {"result", kVolumes}, {"event", "volumes.changed"}}};
    if (c.status) {
      want.push_back({{"jsonrpc", "2.0"}, {"result", {{"exists", true}, {"status", "Running"}}},
                      {"event", "vm.changed"}});
    }
    want.push_back({{"jsonrpc", "2.0"}, {"result", kMounts}, {"event", "mount.changed"}});
    // Every tick, although nothing changed.
    for (int tick = 0; tick < 2; ++tick) {
      SCOPED_TRACE(tick);
      for (const Json& event : want) EXPECT_EQ(nextEvent(), event);
    }
  }
}

TEST_F(BackgroundTest, NothingIsAskedWithoutASubscriberOrASignIn) {
  struct Case {
    const char* label;
    bool subscribed;
    std::optional<std::string> expires;
  };
  for (const Case& c : {Case{"signed out", true, std::nullopt},
                        Case{"no subscriber", false, ""}}) {
    SCOPED_TRACE(c.label);
    halt();
    engine->status = base::OrderedJson{{"exists", false}, {"status", ""}};
    makeAgent(c.subscribed, c.expires);
    run();
    ASSERT_TRUE(engine->log->waitFor("idleWatch", 3)) << "three main ticks";
    EXPECT_TRUE(cp->Requests().empty());
    EXPECT_EQ(engine->log->names({"vmStatus"}), std::vector<std::string>{});
    if (c.subscribed) {
      EXPECT_EQ(nextEvent(0ms), Json());
    }
  }
}

TEST_F(BackgroundTest, WithTheControlPlaneStoppedVolumesChangedCarriesTheKeptAnswer) {
  makeAgent(true, "");
  run();
  EXPECT_EQ(nextEvent()["result"], kVolumes);
  EXPECT_EQ(nextEvent()["event"], "mount.changed");
  cp.reset();
  // Three more ticks; a tick whose request met the control plane going away may skip its event.
  std::vector<Json> kept;
  for (int mounts = 0; mounts < 3;) {
    Json e = nextEvent();
    ASSERT_TRUE(e.is_object());
    if (e["event"] == "mount.changed") ++mounts;
    if (e["event"] == "volumes.changed") kept.push_back(e["result"]);
  }
  EXPECT_FALSE(kept.empty());
  for (const Json& answer : kept) EXPECT_EQ(answer, kVolumes);
}

TEST_F(BackgroundTest, RenewsBeforeTheStartTaskWhichCallsItsStepsInOrder) {
  // Each renewal's token is due again, so the renewal tick renews too.
  cp->Route("POST", "/v1/auth/tokens", [this](const RecordedRequest&) {
    engine->log->add("renewal");
    return JsonReply(200, {{"token", "velx_dtok2"},
                           {"id", 77},
                           {"expires_at", base::FormatRFC3339(clock.Now())}});
  });
  cp->Route("DELETE", "/v1/auth/tokens/*", velx::testing::Reply{204, "", {}, {}});
  makeAgent(false, base::FormatRFC3339(clock.Now()));
  run();
  ASSERT_TRUE(engine->log->waitFor("appliancesCheckAtStart", 1));
  ASSERT_TRUE(engine->log->waitFor("renewal", 2)) << "again on the renewal tick";
  const std::vector<std::string> once = {"renewal", "forgetDeadDrives", "autoStartEngine",
                                         "remountLater", "appliancesCheckAtStart"};
  std::vector<std::string> got = engine->log->names(once);
  got.resize(once.size());
  EXPECT_EQ(got, once);
}

TEST_F(BackgroundTest, AStopDuringTheEngineStartEndsItAtOnce) {
  // Ticks far apart: only the stop can end the waits.
  settings.backgroundTick = settings.networkTick = settings.renewalTick = 1h;
  engine->log->during = [](std::string_view name, const base::Context& ctx) {
    if (name == "autoStartEngine") base::SleepFor(ctx, 1h);
  };
  makeAgent(true, "");
  run();
  ASSERT_TRUE(engine->log->waitFor("autoStartEngine", 1));
  const auto stopped = steady::now();
  stop();
  runner.join();
  EXPECT_LT(steady::now() - stopped, 500ms);
  EXPECT_EQ(engine->log->names({"remountLater", "appliancesCheckAtStart"}),
            std::vector<std::string>{})
      << "the rest of the start task is left undone";
}

TEST_F(BackgroundTest, AMainStepThatBlocksForThreeTicksIsFollowedByOneCatchUpTick) {
  // Ticks wide enough that a loaded machine's lag cannot pass for a wrong schedule.
  settings.backgroundTick = 200ms;
  // Shared with the background task, which may call once more before the fixture stops it.
  struct block {
    bool done = false;
    steady::time_point end;
  };
  auto first = std::make_shared<block>();
  engine->log->during = [first, wait = 3 * settings.backgroundTick + 100ms](
                            std::string_view name, const base::Context&) {
    if (name != "ForwardPorts" || first->done) return;
    first->done = true;
    // Past three ticks, and well before the fourth falls due.
    std::this_thread::sleep_for(wait);
    first->end = steady::now();
  };
  makeAgent(false, std::nullopt);
  run();
  ASSERT_TRUE(engine->log->waitFor("ForwardPorts", 3));
  std::vector<steady::time_point> at;
  for (const auto& e : engine->log->entries()) {
    if (e.name == "ForwardPorts") at.push_back(e.at);
  }
  // One tick right after the blocked step; the next on the schedule, not at once.
  EXPECT_LT(at[1] - first->end, 60ms);
  EXPECT_GE(at[2] - at[1], 50ms);
}

TEST_F(BackgroundTest, TheWatchdogChecksOnNetworkTicksTheNetworkWatchStartedNothingOn) {
  for (bool watchStarts : {true, false}) {
    SCOPED_TRACE(watchStarts);
    halt();
    // Due from the second look on, and then not again.
    engine->reachDues = {false, true};
    engine->netWatchStarts = watchStarts;
    makeAgent(false, "");
    run();
    ASSERT_TRUE(engine->log->waitFor("netWatchTick", 6));
    if (watchStarts) {
      EXPECT_EQ(engine->log->names({"reachDue", "reachCheck"}), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(engine->log->waitFor("reachCheck", 1));
    ASSERT_TRUE(engine->log->waitFor("netWatchTick", 12));
    EXPECT_EQ(engine->log->names({"reachCheck"}), std::vector<std::string>{"reachCheck"});
  }
}

}  // namespace
}  // namespace velx::agent
