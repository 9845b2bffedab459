// vm.set_size over the socket: the refusals, the record, and the safe restart of a running engine
// of another size.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "rig/engine_rig.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::Lines;
using velx::testing::ApplianceContainer;
using velx::testing::kGiB;

// The tests judge a request by three traces: the fake instance's figures, the size record on disk
// and the commands sent to the engine.
class EngineSize : public testing::EngineRig {
 protected:
  // A running engine of cores and GiB holding one appliance of this edition.
  void runningAt(int cores, std::int64_t gib) {
    fakeEngine.instance.status = "Running";
    fakeEngine.instance.cpus = cores;
    fakeEngine.instance.memory = gib * kGiB;
    fakeEngine.containers = {ApplianceContainer("velx-mine", testing::kMyURL)};
  }
  // Answers "none" for a missing file, so one string comparison covers both outcomes; a recorded
  // size reads like "4 8\n", cores before GiB.
  std::string record() {
    const fs::path f = state("engine-size");
    return fs::exists(f) ? base::ReadFile(f) : "none";
  }
  // One line per poweroff sent into the guest, so the count tells how many times the engine was
  // taken down.
  Lines poweroffs() { return runs("shell --workdir / velx sudo systemctl poweroff"); }
};

TEST_F(EngineSize, RefusalsRecordNothing) {
  serve();
  // The operating system's share of 2 cores and 8 GB leaves 6 cores and 8 GB here. The last case
  // therefore fails on its cores alone: 8 + 2 is more than 8, while 4 + 8 GB fits in 16.
  host = {8, 16 * kGiB, 0, 0};
  struct Case {
    Json params;
    int code;
    std::string message;
  };
  const std::string both = "cpus and mem_gib: both positive, or both 0 for the default";
  // Pairs that are not two positive numbers or two zeros get -32602, the string "8" among them.
  // Well-formed pairs that the engine or this host cannot take get -32002; 3.9 is not rounded up
  // to the minimum of 4.
  const Case cases[] = {
      {{{"cpus", 4}, {"mem_gib", 0}}, -32602, both},
      {{{"cpus", 0}, {"mem_gib", 8}}, -32602, both},
      {{{"cpus", -2}, {"mem_gib", -4}}, -32602, both},
      {{{"cpus", 4}, {"mem_gib", "8"}}, -32602, both},
      {{{"cpus", 1}, {"mem_gib", 8}}, -32002, "the engine is never smaller than 2 cores and 4 GB"},
      {{{"cpus", 4}, {"mem_gib", 3.9}}, -32002,
       "the engine is never smaller than 2 cores and 4 GB"},
      {{{"cpus", 8}, {"mem_gib", 4}}, -32002,
       "this computer (8 cores, 16 GB) cannot run an engine of 8 cores and 4 GB: the operating "
       "system keeps 2 cores and 8 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const Json reply = call("vm.set_size", c.params);
    EXPECT_EQ(reply["error"]["code"], c.code) << reply;
    EXPECT_EQ(reply["error"]["message"], c.message);
    EXPECT_EQ(record(), "none");
  }
  // Nothing reads the progress lines inside the loop, so this one check covers every case.
  EXPECT_EQ(progress(), Lines{});
}

TEST_F(EngineSize, TheDefaultRestartsARunningEngineOfAnotherSize) {
  serve();
  // A size set by hand matches the running engine first, so 0 and 0 have to drop the record and
  // also shrink the engine to the default 2 cores and 4 GB.
  paths::SetEngineSize(4, 8);
  runningAt(4, 8);
  const Json reply = call("vm.set_size", {{"cpus", 0}, {"mem_gib", 0}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(record(), "none");
  EXPECT_EQ(fakeEngine.instance.cpus, 2);
  EXPECT_EQ(fakeEngine.instance.memory, 4 * kGiB);
  EXPECT_EQ(fakeEngine.instance.status, "Running");
  EXPECT_EQ(reply["result"]["want_vm_cpus"], 2);
  EXPECT_EQ(reply["result"]["vm"]["mem_gib"], 4);
  EXPECT_EQ(reply["result"]["vm_resizes_at_restart"], false);
  EXPECT_EQ(reply["result"]["engine_size_by_hand"], false);
  const Lines sent = progress();
  // Guards the two indexed reads below; later lines are left open.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "resize: setting the engine to 2 cores and 4 GB: stopping it safely first");
  EXPECT_EQ(sent[1], "stop: stopping velx-mine (waiting for its uploads)");
  EXPECT_EQ(poweroffs().size(), 1u);
  // The appliance stopped for the restart is running again afterwards.
  EXPECT_EQ(fakeEngine.started, Lines{"velx-mine"});
  // Not remembered: the next agent start may start the engine.
  EXPECT_FALSE(fs::exists(state("engine-off")));
}

TEST_F(EngineSize, TheRunningSizeIsRecordedWithoutARestart) {
  serve();
  runningAt(4, 8);
  // The fraction is cut off: 4.7 is recorded as 4, which equals the running engine. Rounding to 5
  // would ask for a restart.
  const Json reply = call("vm.set_size", {{"cpus", 4.7}, {"mem_gib", 8}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(record(), "4 8\n");
  EXPECT_EQ(reply["result"]["engine_size_by_hand"], true);
  EXPECT_EQ(reply["result"]["vm_resizes_at_restart"], false);
  EXPECT_EQ(progress(), Lines{});
  EXPECT_EQ(poweroffs(), Lines{});
}

TEST_F(EngineSize, TheOtherEditionsAppliancesKeepTheEngineRunningWithTheRecord) {
  serve();
  runningAt(2, 4);
  fakeEngine.containers.push_back(ApplianceContainer("velx-theirs", testing::kOtherURL));
  const Json reply = call("vm.set_size", {{"cpus", 4}, {"mem_gib", 8}});
  // The request fails only in its restart. The record is written all the same, so a caller must
  // not read this error as "nothing changed".
  EXPECT_EQ(reply["error"]["code"], -32002);
  EXPECT_EQ(reply["error"]["message"],
            "the size is recorded and applies at the engine's next start: the engine also runs "
            "velx-theirs for " +
                std::string(edition::OtherProductName()) +
                " on this computer and was not restarted");
  EXPECT_EQ(record(), "4 8\n");
  EXPECT_EQ(poweroffs(), Lines{});
  EXPECT_EQ(fakeEngine.instance.cpus, 2);
}

TEST_F(EngineSize, ASizeAboveTheMemoryCeilingRestartsAndStaysCapped) {
  serve();
  velx::testing::WriteFile(state("engine-mem-ceiling-gib").string(), "12\n");
  // The engine already runs at the ceiling of 12 GiB. The wanted 16 still differs from it after a
  // restart, so the second, identical request restarts the engine again.
  runningAt(4, 12);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const Json reply = call("vm.set_size", {{"cpus", 4}, {"mem_gib", 16}});
    ASSERT_TRUE(reply.contains("result")) << reply;
    EXPECT_EQ(reply["result"]["vm"]["mem_gib"], 12);
    EXPECT_EQ(reply["result"]["want_vm_mem_gib"], 16);
    EXPECT_EQ(reply["result"]["vm_resizes_at_restart"], true);
    // The recorded commands add up over the rounds: one poweroff after the first, two after the
    // second.
    EXPECT_EQ(poweroffs().size(), static_cast<std::size_t>(i));
    EXPECT_EQ(fakeEngine.instance.status, "Running");
  }
  EXPECT_EQ(record(), "4 16\n");
}

}  // namespace
}  // namespace velx::agent
