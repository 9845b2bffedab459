/*
 * Takes the engine through creation, start, stop and the start at login against a fake engine, and
 * judges each step by its reply, the limactl commands, the progress lines and the state files.
 * Tests of the engine call serve() first, then arrange fakeEngine and the state files, and then
 * send the request. Reading progress() empties it, while runs() and logged() keep adding up over a
 * test, so later checks compare totals or differences. Where a process must be killed or spared, a
 * real child process stands in for QEMU. The record of retired appliances is tested on its file
 * alone, without serve().
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "agent/engine/retired.h"
#include "base/files.h"
#include "rig/engine_rig.h"
#include "support/running_copy.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using velx::testing::ApplianceContainer;
using velx::testing::kGiB;
using testing::Lines;

// Decides whether a cold start is expected to run the bridge once or not at all.
const bool kSelfHosted = edition::SelfHosted();
using testing::kMyURL;
using testing::kOtherURL;
// The QEMU error that makes a start try again with less memory. Other QEMU errors end the start at
// once.
const std::string kNoMemory =
    "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot "
    "allocate memory";

class Lifecycle : public testing::EngineRig {
 protected:
  // A running engine whose guest ignores the poweroff, with qemu as its QEMU process.
  void runningEngineIgnoringThePoweroff(const velx::testing::RunningCopy& qemu) {
    // The agent learns from this file which process is the engine's QEMU, so the test's child
    // process has to be named in it.
    velx::testing::WriteFile((paths::InstanceDir() / "qemu.pid").string(),
                             std::to_string(qemu.pid()));
    fakeEngine.instance.status = "Running";
    // With -1 the fake never reaches the stopped state through a poweroff, which leaves force as
    // the only way to end it.
    fakeEngine.poweroffStopsAfter = -1;
  }
};

TEST_F(Lifecycle, AColdStartCreatesGivesUpMemoryAndStartsThisEditionsAppliances) {
  serve();
  paths::SetEngineSize(4, 16);
  // The mark of an earlier stop on purpose; a start by request has to remove it.
  velx::testing::WriteFile(state("engine-off").string(), "2026-01-01T00:00:00Z\n");
  fakeEngine.instance.exists = false;
  // Two failures take the memory from 16 to 12 and then to 8 GB, where the third try succeeds.
  fakeEngine.startFailures = {kNoMemory, kNoMemory};
  fakeEngine.containers = {
      ApplianceContainer("velx-b", kMyURL), ApplianceContainer("velx-a", kMyURL),
      ApplianceContainer("velx-other", kOtherURL), ApplianceContainer("velx-moved", kMyURL)};
  for (auto& c : fakeEngine.containers) c.state = "exited";
  // One appliance for each reason not to be started: velx-b runs already, velx-other belongs to
  // the other edition and velx-moved is recorded as retired. Only velx-a is left.
  fakeEngine.containers[0].state = "running";
  rememberRetired("velx-moved", {"2026-01-02T00:00:00Z", 5, "photos", "2026-01-02T00:01:00Z"});

  const Json reply = call("vm.prepare", {{"yaml", "/defs/velx.yaml"}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["status"], "Running");
  // The recorded size goes into the creation itself, before it is known that the memory is not to
  // be had.
  EXPECT_EQ(runs("create"),
            Lines{"create --name=velx --tty=false --cpus 4 --memory 16 /defs/velx.yaml"});
  EXPECT_EQ(progress(),
            (Lines{"create: downloading the Velx VM image from " +
                       std::string(edition::HostedDomain()) + " (about 600 MB)",
                   "start: starting the Velx VM",
                   "grow: Windows would not give the Velx VM 16 GB of memory; trying 12 GB",
                   "grow: Windows would not give the Velx VM 12 GB of memory; trying 8 GB",
                   "start: starting velx-a", "vm.changed"}));
  // The size that worked is kept as a ceiling, so that a later start does not ask for 16 GB again.
  EXPECT_EQ(base::ReadFile(state("engine-mem-ceiling-gib")), "8\n");
  EXPECT_EQ(testing::modeOf(state("engine-mem-ceiling-gib")), 0600u);
  EXPECT_FALSE(fs::exists(state("engine-off")));
  // This record lists the appliances of both editions, sorted and whatever their state, but not
  // the retired one.
  EXPECT_EQ(base::ReadFile(state("appliances-here.json")), R"(["velx-a","velx-b","velx-other"])"
                                                           "\n");
  EXPECT_EQ(testing::modeOf(state("appliances-here.json")), 0600u);
  EXPECT_EQ(fakeEngine.started, Lines{"velx-a"});
  EXPECT_EQ(fakeEngine.bridgeRuns, kSelfHosted ? 1 : 0);
  EXPECT_EQ(fakeEngine.instance.memory, 8 * kGiB);
}

TEST_F(Lifecycle, MemoryIsGivenUpFourGigabytesAtATimeDownToFour) {
  serve();
  paths::SetEngineSize(2, 16);
  // The instance already has the wanted size, so each edit seen below is a step down and not a
  // first adjustment.
  fakeEngine.instance.cpus = 2;
  fakeEngine.instance.memory = 16 * kGiB;
  fakeEngine.startAlwaysFails = kNoMemory;
  const Json reply = call("vm.start");
  EXPECT_EQ(reply["error"]["code"], kCodeLocal);
  EXPECT_EQ(reply["error"]["message"],
            "the Velx VM cannot get even 4 GB of memory from Windows: close other programs, or "
            "give the operating system a larger page file, then Start the engine");
  // The steps are 16, 12, 8 and 4. After a failure at 4 there is no further step, and the start
  // ends with the error above.
  EXPECT_EQ(runs("edit"),
            (Lines{"edit velx --tty=false --memory 12", "edit velx --tty=false --memory 8",
                   "edit velx --tty=false --memory 4"}));
  EXPECT_EQ(base::ReadFile(state("engine-mem-ceiling-gib")), "4\n");
  // The ceiling caps a later start's size.
  velx::testing::WriteFile(state("engine-mem-ceiling-gib").string(), "12\n");
  fakeEngine.startAlwaysFails.clear();
  // The wanted 16 GB is cut to the ceiling of 12, and the instance has 4, so this start has to
  // grow it.
  fakeEngine.instance.memory = 4 * kGiB;
  // Drops the lines of the failed start, so that at(0) below is the first line of the next one.
  progress();
  EXPECT_EQ(call("vm.start")["result"]["mem_bytes"], 12 * kGiB);
  EXPECT_EQ(progress().at(0), "grow: setting the Velx VM to 2 CPU cores and 12 GB of memory");
}

TEST_F(Lifecycle, OnlyTheLastQEMULineCounts) {
  serve();
  // An out-of-memory line from an earlier run is already in the log. Taken for the cause of the
  // new failure, it would make the start cut the memory, which the empty list of edits rules out.
  velx::testing::WriteFile(fakeEngine.hostAgentLog,
                           R"({"level":"info","msg":"qemu[stderr]: )" + kNoMemory + "\"}\n");
  fakeEngine.startFailures = {R"(qemu-system-x86_64: -accel whpx: C:\x: No accelerator found)"};
  const Json reply = call("vm.start");
  // limactl's own line gives only its exit status, so QEMU's last line is added in parentheses.
  EXPECT_EQ(reply["error"]["message"],
            "limactl start velx --tty=false: time=\"2026-01-01T00:00:00Z\" level=fatal "
            "msg=\"exiting, status={Running:false Degraded:false Exiting:true}\" "
            R"((qemu-system-x86_64: -accel whpx: C:\x: No accelerator found))");
  EXPECT_EQ(runs("edit"), Lines{});
  // The message is unescaped as JSON: four backslashes in the log line become two.
  EXPECT_EQ(qemuStderrLine(R"({"msg":"qemu[stderr]: a \\\\ b","time":"t"})"), R"(a \\ b)");
}

TEST_F(Lifecycle, WhatCreatesAndWhatDoesNot) {
  serve();
  struct Case {
    const char* label;
    bool exists;
    hw::Host host;
    Lines creates;
  };
  // The second host has 2 cores and 8 GiB, all of which the operating system keeps. No size can be
  // worked out, so --cpus and --memory are left off and the definition's own values hold.
  const Case cases[] = {
      {"a definition on an existing instance is passed over", true, {16, 64 * kGiB, 0, 0}, {}},
      {"a host too small leaves the size to the definition",
       false,
       {2, 8 * kGiB, 0, 0},
       {"create --name=velx --tty=false /y.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeEngine.instance.exists = c.exists;
    fakeEngine.instance.status = "Stopped";
    host = c.host;
    // The runner keeps the commands of all cases, so only those after this position belong to the
    // current one.
    const std::size_t before = runner.Lines("limactl").size();
    const Json reply = call("vm.prepare", {{"yaml", "/y.yaml"}});
    EXPECT_TRUE(reply.contains("result")) << reply;
    const Lines all = runner.Lines("limactl");
    Lines created;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (base::HasPrefix(all[i], "create")) created.push_back(all[i]);
    }
    EXPECT_EQ(created, c.creates);
  }
}

TEST_F(Lifecycle, LeftoversOfACrashedRunAreClearedAndOnlyThey) {
  serve();
  // Both are real processes and differ in the name of their program, which is what the agent has
  // to check before it kills a pid from the file.
  velx::testing::RunningCopy qemu(tmp / "bin/qemu-system-x86_64", {"60"});
  velx::testing::RunningCopy other(tmp / "bin/sleep", {"60"});
  const auto writePids = [&](int qemuPid) {
    velx::testing::WriteFile((paths::InstanceDir() / "qemu.pid").string(),
                             std::to_string(qemuPid) + "\n");
  };
  // A pid that names another program is left running; limactl stop -f runs all the same.
  fakeEngine.instance.status = "Broken";
  writePids(other.pid());
  EXPECT_TRUE(call("vm.start").contains("result"));
  EXPECT_EQ(runs("stop -f"), Lines{"stop -f velx"});
  // Gives a wrong kill time to show before the process is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(other.ended());
  EXPECT_EQ(logged("engine: the instance"),
            Lines{"engine: the instance is Broken; clearing what the last run left behind"});

  fakeEngine.instance.status = "Broken";
  writePids(qemu.pid());
  EXPECT_TRUE(call("vm.start").contains("result"));
  EXPECT_EQ(runs("stop -f").size(), 2u);
  // A killed process does not end at once, so this waits up to 2 s, in steps of 10 ms.
  for (int i = 0; i < 200 && !qemu.ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(qemu.ended());

  // Stopped: the port rules are rewritten, nothing is cleared; Running: neither.
  const fs::path yaml = paths::InstanceDir() / "lima.yaml";
  for (const char* status : {"Stopped", "Running"}) {
    SCOPED_TRACE(status);
    // Written afresh in each round, so the rules added for the stopped engine cannot pass for a
    // rewrite of the running one.
    velx::testing::WriteFile(yaml.string(), "vmType: qemu\n");
    fakeEngine.instance.status = status;
    EXPECT_TRUE(call("vm.start").contains("result"));
    EXPECT_EQ(base::Contains(base::ReadFile(yaml), "portForwards:"),
              std::string(status) == "Stopped");
    EXPECT_EQ(runs("stop -f").size(), 2u);
  }
}

TEST_F(Lifecycle, TheRetiredRecordKeepsItsLayoutAndReplacesWhatItCannotRead) {
  // velx-b is stored first to show that the file is ordered by name and not by time of entry.
  rememberRetired("velx-b", {"2026-03-01T10:00:00+01:00", 7, "docs", "2026-03-01T09:05:00Z"});
  rememberRetired("velx-a", {"2026-02-01T10:00:00Z", 5, "photos", "2026-02-01T10:01:00Z"});
  // The layout is fixed to the byte, with no newline at the end. Times are kept as given: the
  // offset +01:00 is not turned into UTC.
  const std::string both =
      "{\n"
      "  \"velx-a\": {\n"
      "    \"when\": \"2026-02-01T10:00:00Z\",\n"
      "    \"volume_id\": 5,\n"
      "    \"volume\": \"photos\",\n"
      "    \"stopped_at\": \"2026-02-01T10:01:00Z\"\n"
      "  },\n"
      "  \"velx-b\": {\n"
      "    \"when\": \"2026-03-01T10:00:00+01:00\",\n"
      "    \"volume_id\": 7,\n"
      "    \"volume\": \"docs\",\n"
      "    \"stopped_at\": \"2026-03-01T09:05:00Z\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(base::ReadFile(retiredPath()), both);
  EXPECT_EQ(testing::modeOf(retiredPath()), 0600u);
  EXPECT_EQ(testing::modeOf(retiredPath().parent_path()), 0700u);
  // No temporary file may stay behind beside the record.
  EXPECT_FALSE(fs::exists(retiredPath().string() + ".tmp"));
  EXPECT_EQ(retiredRecorded("velx-a")->Volume, "photos");
  forgetRetired("velx-c");  // none: nothing written
  EXPECT_EQ(base::ReadFile(retiredPath()), both);
  forgetRetired("velx-b");
  forgetRetired("velx-a");
  // Forgetting the last entry leaves an empty object, and the file itself stays.
  EXPECT_EQ(base::ReadFile(retiredPath()), "{}");
  EXPECT_EQ(retiredRecorded("velx-a"), std::nullopt);

  velx::testing::WriteFile(retiredPath().string(), "{not json");
  // A file that cannot be parsed reads as no record, without an error. The next write replaces it
  // whole, so whatever it held is gone.
  EXPECT_EQ(retiredRecorded("velx-a"), std::nullopt);
  rememberRetired("velx-c", {"t", 1, "v", "s"});
  EXPECT_EQ(base::ReadFile(retiredPath()),
            "{\n  \"velx-c\": {\n    \"when\": \"t\",\n    \"volume_id\": 1,\n    "
            "\"volume\": \"v\",\n    \"stopped_at\": \"s\"\n  }\n}");
}

TEST_F(Lifecycle, TheStartAtLogin) {
  serve();
  struct Case {
    const char* label;
    const char* offMarker;  // engine-off's text, or null for none
    const char* record;     // appliances-here.json's text, or null for none
    bool starts;
  };
  // Doubt leads to a start: a missing or cut-off record counts as "appliances may be here". Only
  // the mark of a stop on purpose or a readable, empty list keeps the engine off.
  const Case cases[] = {
      {"stopped on purpose", "2026-01-01T00:00:00Z\n", nullptr, false},
      {"no appliance here", nullptr, "[]\n", false},
      {"no record", nullptr, nullptr, true},
      {"a record that cannot be read", nullptr, "[\"velx-a\"", true},
      {"appliances here", nullptr, "[\"velx-a\"]\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeEngine.instance.status = "Stopped";
    // Both files are removed first, since a null in the table stands for a missing file and an
    // earlier case may have left one.
    fs::remove(state("engine-off"));
    fs::remove(state("appliances-here.json"));
    if (c.offMarker) velx::testing::WriteFile(state("engine-off").string(), c.offMarker);
    if (c.record) velx::testing::WriteFile(state("appliances-here.json").string(), c.record);
    const std::size_t before = runs("start").size();
    engine->autoStartEngine(base::Context::Background());
    EXPECT_EQ(runs("start").size() - before, c.starts ? 1u : 0u);
  }
  EXPECT_EQ(logged("engine: stopped on purpose earlier; not starting it at login").size(), 1u);
  EXPECT_EQ(logged("engine: no appliance on this computer; not starting it at login").size(), 1u);
  // Three of the five cases start the engine. The log adds up over the loop, so each message is
  // counted once at the end.
  EXPECT_EQ(logged("engine: present but stopped at agent start; starting it").size(), 3u);

  // Four failures, three waits between them, one report.
  fakeEngine.instance.status = "Stopped";
  // Without a record the start goes ahead, so the failures below come from the engine itself.
  fs::remove(state("appliances-here.json"));
  fakeEngine.startAlwaysFails = "qemu-system-x86_64: no";
  engine->autoStartEngine(base::Context::Background());
  EXPECT_EQ(logged("engine: start at login failed").size(), 4u);
  // 46 is the length of the expected text; the rest of the line, with the error, is left open.
  EXPECT_EQ(logged("engine: start at login failed").back().substr(0, 46),
            "engine: start at login failed (attempt 4 of 4)");
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(reporter->reports[0], "vm.start (at login): limactl start velx"));
}

TEST_F(Lifecycle, TheAgentStoppingEndsTheTriesAtLogin) {
  // A single full wait of 10 s would break the limit of 5 s below, so the test passes only if the
  // cancellation ends the wait.
  environment.settings.autoStartWait = 10s;
  serve();
  fakeEngine.startAlwaysFails = "qemu-system-x86_64: no";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture copies cancel, because a structured binding cannot be captured by its plain
  // name before C++20.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  engine->autoStartEngine(ctx);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(logged("engine: start at login failed").size(), 1u);
  // A start cut short by the agent's own end is no failure worth a report, unlike four failed
  // tries.
  EXPECT_TRUE(reporter->reports.empty());
}

TEST_F(Lifecycle, APlainStopRefusesWhileTheOtherEditionRunsAndASafeOneLeavesItRunning) {
  serve();
  fakeEngine.instance.status = "Running";
  fakeEngine.containers = {ApplianceContainer("velx-one", kMyURL),
                           ApplianceContainer("velx-theirs", kOtherURL),
                           ApplianceContainer("velx-two", kMyURL)};
  // The mount without a name has to be passed over; only photos and docs are unmounted below.
  volumes->mounts = Json::array({{{"name", "photos"}}, {{"name", ""}}, {{"name", "docs"}}});
  const std::string other(edition::OtherProductName());

  Json reply = call("vm.stop");
  EXPECT_EQ(reply["error"]["code"], kCodeLocal);
  EXPECT_EQ(reply["error"]["message"],
            "the engine also runs velx-theirs for " + other +
                " on this computer, so it was not stopped. Stop safely stops this app's volumes "
                "and leaves the engine running for the others.");
  EXPECT_EQ(fakeEngine.instance.status, "Running");
  // The wish to stop is remembered even though the stop was refused.
  EXPECT_TRUE(fs::exists(state("engine-off")));
  EXPECT_EQ(progress(), Lines{});

  // Removed so that the later check speaks of the safe stop alone, which is told not to remember.
  fs::remove(state("engine-off"));
  reply = call("engine.stop_safely", {{"remember", false}});
  const std::string note =
      "This app's volumes are stopped and their changes are in the vault. "
      "The engine keeps running for theirs of " +
      other + ". To restart the engine itself: Stop safely in " + other + ".";
  EXPECT_EQ(reply["result"]["note"], note);
  EXPECT_EQ(reply["result"]["status"], "Running");
  EXPECT_EQ(volumes->detached, (std::vector<Json>{{{"name", "photos"}}, {{"name", "docs"}}}));
  EXPECT_EQ(fakeEngine.stopped, (Lines{"velx-one", "velx-two"}));
  // Volumes are unmounted before the appliances stop, and the appliances are stopped one after
  // another. The other edition's is not touched, and the engine is not powered off.
  EXPECT_EQ(progress(), (Lines{"stop: unmounting photos", "stop: unmounting docs",
                               "stop: stopping velx-one (waiting for its uploads)",
                               "stop: stopping velx-two (waiting for its uploads)", "stop: " + note,
                               "vm.changed"}));
  EXPECT_EQ(runs("shell --workdir / velx sudo systemctl"), Lines{});
  EXPECT_FALSE(fs::exists(state("engine-off")));

  // Remembered unless remember is the boolean false.
  for (const Json& params : {Json::object(), Json{{"remember", "no"}}}) {
    // Neither a missing value nor the string "no" counts as false, so both leave the mark.
    SCOPED_TRACE(params.dump());
    fs::remove(state("engine-off"));
    call("engine.stop_safely", params);
    EXPECT_TRUE(fs::exists(state("engine-off")));
  }
}

TEST_F(Lifecycle, AStopOfAnEngineThatDoesNotRunAnswersAtOnce) {
  serve();
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists);
    fakeEngine.instance.exists = exists;
    fakeEngine.instance.status = "Stopped";
    const Json reply = call("vm.stop");
    EXPECT_EQ(reply["result"]["exists"], exists) << reply;
    EXPECT_EQ(progress(), Lines{});
  }
  // With nothing running, no command may be sent into the guest, whether the instance exists or
  // not.
  EXPECT_EQ(runs("shell"), Lines{});
  // The marker records the local time of the request.
  const std::string marker = base::ReadFile(state("engine-off"));
  EXPECT_EQ(marker.back(), '\n');
  EXPECT_NO_THROW(base::ParseRFC3339(base::TrimSpace(marker)));
  EXPECT_EQ(testing::modeOf(state("engine-off")), 0600u);
}

TEST_F(Lifecycle, AGuestThatIgnoresThePoweroffIsEndedAfterTheWait) {
  serve();
  velx::testing::RunningCopy qemu(tmp / "bin/qemu-system-x86_64", {"60"});
  runningEngineIgnoringThePoweroff(qemu);
  const Json reply = call("vm.stop");
  EXPECT_EQ(reply["result"]["status"], "Stopped") << reply;
  EXPECT_EQ(progress(), (Lines{"stop: stopping the Velx VM", "vm.changed"}));
  EXPECT_EQ(runs("shell --workdir / velx sudo systemctl"),
            Lines{"shell --workdir / velx sudo systemctl poweroff"});
  // The poweroff is tried first; the forced stop follows only because the guest is still running
  // after the wait.
  EXPECT_EQ(runs("stop -f"), Lines{"stop -f velx"});
  for (int i = 0; i < 200 && !qemu.ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(qemu.ended());
}

TEST_F(Lifecycle, AnAgentStoppingDuringTheHaltKillsNothing) {
  // Far longer than the 100 ms before the cancellation, so the cancellation falls within the wait
  // and not after it.
  environment.settings.haltWait = 20s;
  serve();
  velx::testing::RunningCopy qemu(tmp / "bin/qemu-system-x86_64", {"60"});
  runningEngineIgnoringThePoweroff(qemu);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // Called directly, so that the halt runs under the context this test cancels.
  engine->vmHalt(ctx);
  stopper.join();
  // An ended wait is not the same as a guest that ignored the poweroff: after a cancellation there
  // is no forced stop, and QEMU lives on.
  EXPECT_EQ(runs("stop -f"), Lines{});
  EXPECT_FALSE(qemu.ended());
}

}  // namespace
}  // namespace velx::agent
