// The idle stop over 20 s looks of a fake clock, and the idle clock itself.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "rig/engine_rig.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Lines;
using velx::testing::ApplianceContainer;
using velx::testing::FakeContainer;

constexpr auto kTick = 20s;
const std::string kIdleMessage =
    "stop: no appliance on this computer for 15m0s: stopping the engine";

class IdleStop : public testing::EngineRig {
 protected:
  // A running container that moved to another computer.
  static FakeContainer moved(const std::string& name, const std::string& url) {
    FakeContainer c = ApplianceContainer(name, url);
    c.appliance.files["/var/lib/velx/retired"] = "2026-01-02T00:00:00Z\n";
    return c;
  }

  // Looks once per tick, up to looks times, until the engine has stopped; answers the number of
  // looks taken (0 when it never stopped). The first look is at the current time.
  int looksUntilStopped(int looks) {
    for (int i = 1; i <= looks; ++i) {
      engine->idleWatch(base::Context::Background());
      if (fakeEngine.instance.status != "Running") return i;
      clock.Advance(kTick);
    }
    return 0;
  }

  // The looks whose stop was refused: the lines the idle stop logged.
  std::size_t refusals() { return logged("idle stop: the engine also runs").size(); }
};

TEST_F(IdleStop, OnlyMovedAppliancesStopTheEngineFifteenMinutesAfterTheFirstLook) {
  serve();
  fakeEngine.instance.status = "Running";
  fakeEngine.containers = {moved("velx-gone", testing::kMyURL)};
  // Looks at 0 s, 20 s, ... 900 s: the last one finds 15 minutes passed.
  EXPECT_EQ(looksUntilStopped(100), 46);
  EXPECT_EQ(base::ReadFile(state("appliances-here.json")), "[]\n");
  EXPECT_EQ(progress(), (Lines{kIdleMessage, "stop: stopping the Velx VM", "vm.changed"}));
  EXPECT_FALSE(fs::exists(state("engine-off")));
  // A stopped engine clears the clock.
  engine->idleWatch(base::Context::Background());
  EXPECT_FALSE(engine->idle.read().has_value());
}

TEST_F(IdleStop, AnotherEditionsApplianceKeepsTheEngineRunning) {
  serve();
  fakeEngine.instance.status = "Running";
  fakeEngine.containers = {ApplianceContainer("velx-theirs", testing::kOtherURL)};
  fakeEngine.containers[0].state = "exited";
  EXPECT_EQ(looksUntilStopped(60), 0);
  EXPECT_EQ(base::ReadFile(state("appliances-here.json")), "[\"velx-theirs\"]\n");
  EXPECT_FALSE(engine->idle.read().has_value());
  EXPECT_EQ(progress(), Lines{});
}

TEST_F(IdleStop, AnApplianceOrAnEngineThatCannotBeAskedClearsTheClock) {
  serve();
  fakeEngine.instance.status = "Running";
  fakeEngine.containers = {moved("velx-gone", testing::kMyURL)};
  EXPECT_EQ(looksUntilStopped(40), 0);  // 13 minutes
  fakeEngine.failing = {"ps"};
  EXPECT_EQ(looksUntilStopped(1), 0);
  EXPECT_FALSE(engine->idle.read().has_value());
  fakeEngine.failing.clear();
  // The clock starts again: 15 minutes from here.
  EXPECT_EQ(looksUntilStopped(100), 46);
}

TEST_F(IdleStop, ARefusedStopArmsTheClockAgainAtTheNextLook) {
  serve();
  fakeEngine.instance.status = "Running";
  // The other edition's container has moved away but still runs: nothing is here, and a plain
  // stop is refused for it.
  fakeEngine.containers = {moved("velx-theirs", testing::kOtherURL)};
  EXPECT_EQ(looksUntilStopped(46), 0);
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(progress(), Lines{kIdleMessage});
  EXPECT_FALSE(engine->idle.read().has_value());
  engine->idleWatch(base::Context::Background());
  EXPECT_EQ(engine->idle.read(), std::chrono::steady_clock::duration::zero());
  clock.Advance(kTick);
  EXPECT_EQ(looksUntilStopped(44), 0);
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(looksUntilStopped(1), 0);
  EXPECT_EQ(refusals(), 2u);
}

TEST(IdleClock, ArmKeepsTheFirstMoment) {
  base::FakeClock clock;
  IdleClock idle(clock);
  EXPECT_FALSE(idle.read().has_value());
  idle.arm();
  clock.Advance(5min);
  idle.arm();
  EXPECT_EQ(idle.read(), std::chrono::steady_clock::duration(5min));
  idle.clear();
  EXPECT_FALSE(idle.read().has_value());
}

}  // namespace
}  // namespace velx::agent
