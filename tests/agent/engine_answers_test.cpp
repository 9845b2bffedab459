// What the engine tool prints is outside data: names that are no appliance's, a tool that does
// not answer, and answers too long to hold.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine_rig.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::kMyURL;
using testing::Lines;
using velx::testing::ApplianceContainer;

const Lines kHostile = {"velx-a;touch /x", "velx-$(id)", "velx-x y", "velx-|reboot",
                        "velx-\nreboot"};

class EngineAnswers : public testing::EngineRig {
 protected:
  // The engine tool's runs that carry one of the hostile names.
  Lines runsWithHostileNames() {
    Lines out;
    for (const velx::testing::RunCall& call : runner.Calls("limactl")) {
      for (const std::string& name : kHostile) {
        for (const std::string& arg : call.args) {
          if (base::Contains(arg, name)) out.push_back(call.line());
        }
      }
    }
    return out;
  }
};

TEST_F(EngineAnswers, NamesThatAreNoAppliancesReachNoDockerCommandAndCountForNoEdition) {
  serve();
  fakeEngine.instance.status = "Running";
  fakeEngine.containers = {ApplianceContainer("velx-photos", kMyURL)};
  for (const std::string& name : kHostile) {
    fakeEngine.containers.push_back(ApplianceContainer(name, kMyURL));
  }

  const Json status = call("vm.status");
  EXPECT_EQ(status["result"]["mine"], 1) << status;
  EXPECT_FALSE(status["result"].contains("others"));

  // The safe stop stops only the appliance; the engine then goes down.
  const Json stopped = call("engine.stop_safely", {{"remember", false}});
  EXPECT_EQ(stopped["result"]["status"], "Stopped") << stopped;
  EXPECT_EQ(fakeEngine.stopped, Lines{"velx-photos"});

  // The start starts only the appliance among the stopped containers.
  for (auto& c : fakeEngine.containers) c.state = "exited";
  const Json started = call("vm.start");
  EXPECT_EQ(started["result"]["status"], "Running") << started;
  EXPECT_EQ(fakeEngine.started, Lines{"velx-photos"});

  call("appliance.list");
  EXPECT_EQ(runsWithHostileNames(), Lines{});
}

TEST_F(EngineAnswers, AHangingToolGivesEachLookItsLimitsErrorAndEndsEveryRun) {
  environment.settings.engineLookLimit = 50ms;
  std::atomic<int> hanging{0};
  runner.Handle("limactl", [&hanging](const base::Context& ctx, const velx::testing::RunCall&) {
    ++hanging;
    velx::testing::FakeRunner::Wait(ctx);
    --hanging;
    return velx::testing::FakeRunner::Killed();
  });
  serve();

  const Json logs = call("appliance.logs", {{"container", "velx-photos"}});
  EXPECT_EQ(logs["error"]["message"],
            "limactl shell --workdir / velx docker logs --tail 60 velx-photos: no answer within "
            "50ms")
      << logs;
  const Json list = call("appliance.list");
  EXPECT_EQ(list["result"], Json::array()) << list;
  const Json status = call("vm.status");
  EXPECT_EQ(status["result"]["exists"], false) << status;
  EXPECT_EQ(hanging, 0);
}

TEST_F(EngineAnswers, AnAnswerTooLongIsAFailureAndIsNotKept) {
  environment.settings.engineAnswerLimit = 4096;
  fakeEngine.instance.status = "Running";
  fakeEngine.containers = {ApplianceContainer("velx-photos", kMyURL)};
  fakeEngine.containers[0].stdoutLines.assign(1000, std::string(100, 'x'));
  serve();
  const Json logs = call("appliance.logs", {{"container", "velx-photos"}});
  EXPECT_EQ(logs["error"]["message"],
            "limactl shell --workdir / velx docker logs --tail 60 velx-photos: the engine's "
            "answer is too long (more than 4096 bytes)")
      << logs.dump().substr(0, 300);

  // A listing too long is one that cannot be read: no appliance is listed.
  fakeEngine.containers.resize(200, ApplianceContainer("velx-photos", kMyURL));
  for (std::size_t i = 0; i < fakeEngine.containers.size(); ++i) {
    fakeEngine.containers[i].name = "velx-photos-" + std::to_string(i);
  }
  EXPECT_EQ(call("appliance.list")["result"], Json::array());
}

}  // namespace
}  // namespace velx::agent
