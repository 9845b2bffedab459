// The capacity figures of this computer and the engine, the hardware check before a token
// request, the block that starts an appliance, and the printers of mount commands and steps.
#include "cmd/hardware.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/volume_lookup.h"
#include "host_fixture.h"
#include "paths/paths.h"

namespace velx::cmd {
namespace {

using velx::testing::AgentAnswer;
using velx::testing::JsonReply;
using velx::testing::kGiB;
using velx::testing::W;
using Json = base::Json;

class HardwareTest : public velx::testing::HostTest {};

// Fills in the disk figures alone. Host and VM figures keep their defaults, so a test that runs
// the whole hardwareCheck has to set hostCPUs and hostMem as well.
hwFacts withDisk(std::int64_t free) {
  hwFacts f;
  f.diskKnown = true;
  f.diskPath = "D";
  f.diskFree = free;
  return f;
}

// The expected need is the cache size, counted up to 200 GiB, plus 4 GiB: 100 GiB gives 104, while
// 200 GiB and 1 TiB both give 204. A size of zero or less falls back to a flat 20 GiB.
TEST_F(HardwareTest, CheckDiskNeedsTheCacheAndHeadroomUpToTheCap) {
  struct Case {
    const char* label;
    std::int64_t size, need;
  };
  const Case cases[] = {
      {"no size", 0, 20 * kGiB},
      {"a negative size", -1, 20 * kGiB},
      {"100 GiB", 100 * kGiB, 104 * kGiB},
      {"200 GiB", 200 * kGiB, 204 * kGiB},
      {"1 TiB", 1024 * kGiB, 204 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both sides of the limit are probed: free space equal to the need passes, and one byte less
    // is refused.
    EXPECT_FALSE(withDisk(c.need).checkDisk(c.size));
    std::optional<hw::Refusal> r = withDisk(c.need - 1).checkDisk(c.size);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Level, "disk");
    EXPECT_EQ(r->DiskNeedBytes, c.need);
    EXPECT_EQ(r->DiskPath, "D");
  }
  // With diskKnown left false the check lets even 100 GiB through: a drive that could not be
  // measured is no ground for a refusal, and the note about it is empty.
  hwFacts unknown;
  EXPECT_FALSE(unknown.checkDisk(100 * kGiB));
  EXPECT_EQ(unknown.diskNote(), "");
}

// The figures round differently: host memory of 31.6 GiB shows as 32 GB, but VM memory of 7.9 GiB
// shows as 7 GB. Disk space is counted in decimal units, so 120'000'000'000 bytes are 120 GB,
// while memory is counted in GiB.
TEST_F(HardwareTest, BudgetLineShowsTheWantedSizeAndTheVMInItsNote) {
  hwFacts f;
  f.hostCPUs = 8;
  f.hostMem = static_cast<std::int64_t>(31.6 * static_cast<double>(kGiB));
  f.vmExists = true;
  f.vmCPUs = 2;
  f.vmMem = static_cast<std::int64_t>(7.9 * static_cast<double>(kGiB));
  f.running = 1;
  f.diskKnown = true;
  f.diskPath = "D";
  f.diskFree = 120'000'000'000;
  EXPECT_EQ(f.budgetLine(),
            "# This computer: 8 cores, 32 GB; the engine: 2 cores, 4 GB (the Velx VM: 2 cores, 7 "
            "GB, set to 2 and 4 at its next start); 1 running. Engine disk: 120 GB free at D.");

  // The wanted size now equals the VM's, so the note loses its "set to ... at its next start"
  // part. The setting stays in force below, which is why the last budget line names 4 cores and 8
  // GB where the first named 2 and 4.
  paths::SetEngineSize(4, 8);
  f.vmCPUs = 4;
  f.vmMem = 8 * kGiB;
  EXPECT_EQ(f.vmNote(), " (the Velx VM: 4 cores, 8 GB)");

  // Without a VM and without a measured disk, both parts drop out of the line, and the count of
  // running appliances is still printed as 0.
  hwFacts none;
  none.hostCPUs = 8;
  none.hostMem = 16 * kGiB;
  EXPECT_EQ(none.budgetLine(), "# This computer: 8 cores, 16 GB; the engine: 4 cores, 8 GB; 0 running.");
}

// An hw.status answer of the agent.
Json hwStatus(const Json& disk) {
  // The fractions matter to the test below: 31.9 GiB must be read as 31 GiB and 2.7 running as 2,
  // so both are cut off, not rounded.
  return {{"host", {{"cpus", 8}, {"mem_gib", 31.9}}},
          {"vm", {{"exists", true}, {"cpus", 2}, {"mem_gib", 4}}},
          {"disk", disk},
          {"running", 2.7}};
}

TEST_F(HardwareTest, FactsComeFromTheAgentWithoutCommitFigures) {
  struct Case {
    const char* label;
    Json disk;
    bool known;
  };
  const Case cases[] = {
      {"a measured drive", {{"path", "/e"}, {"total_bytes", 1e12}, {"free_bytes", 5e11}}, true},
      {"no total", {{"path", "/e"}, {"total_bytes", 0}, {"free_bytes", 5e11}}, false},
      {"a path that is no text", {{"path", 3}, {"total_bytes", 1e12}}, false},
      {"no disk", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the fake agent of the previous pass together with its recorded requests. The next
    // agent() call starts a new one, and without this the count of exactly one request would fail
    // from the second case on.
    StopAgent();
    agent().On("hw.status", AgentAnswer::Result(hwStatus(c.disk)));
    const hwFacts f = defaultHardwareFacts();
    EXPECT_EQ(f.source, "agent");
    EXPECT_EQ(f.hostCPUs, 8);
    EXPECT_EQ(f.hostMem, 31 * kGiB);
    // The agent's answer carries no commit figures, so both stay 0. The test of the commit refusal
    // further down relies on this.
    EXPECT_EQ(f.commitAvail, 0);
    EXPECT_EQ(f.commitTotal, 0);
    EXPECT_TRUE(f.vmExists);
    EXPECT_EQ(f.vmMem, 4 * kGiB);
    EXPECT_EQ(f.running, 2);
    EXPECT_EQ(f.diskKnown, c.known);
    // An unusable disk entry is dropped as a whole: the "no total" case does send 5e11 free bytes,
    // yet diskFree must be 0.
    EXPECT_EQ(f.diskFree, c.known ? 500'000'000'000 : 0);
    ASSERT_EQ(agent().Requests().size(), 1u);
    EXPECT_EQ(agent().Requests()[0].params, nullptr);
  }
}

TEST_F(HardwareTest, WithoutAnAgentTheFactsAreProbedHere) {
  // The four values are cores, memory, commit still available and commit in total, as the
  // expectations below show. No fake agent has been started here, so the facts have to come from
  // this probe.
  hostProbe = [] { return hw::Host{12, 64 * kGiB, 40 * kGiB, 80 * kGiB}; };
  Room(50'000'000'000, 100'000'000'000);
  hwFacts f = defaultHardwareFacts();
  EXPECT_EQ(f.source, "host only");
  EXPECT_EQ(f.hostCPUs, 12);
  EXPECT_EQ(f.commitAvail, 40 * kGiB);
  EXPECT_EQ(f.commitTotal, 80 * kGiB);
  EXPECT_FALSE(f.vmExists);
  EXPECT_EQ(f.diskPath, paths::EngineDir().string());
  EXPECT_TRUE(f.diskKnown);
  EXPECT_EQ(f.diskFree, 50'000'000'000);

  // With an engine in place the source changes to "limactl", and the VM's size and the running
  // count come from it.
  Engine("Running", 4, 8 * kGiB);
  // A failed measurement must not escape from defaultHardwareFacts: the disk merely counts as
  // unknown, and the VM figures gathered in the same call are kept.
  diskFreeOf = [](const std::filesystem::path& p) -> paths::DiskFreeSpace {
    throw base::Error("cannot measure " + p.string());
  };
  f = defaultHardwareFacts();
  EXPECT_EQ(f.source, "limactl");
  EXPECT_TRUE(f.vmExists);
  EXPECT_EQ(f.vmCPUs, 4);
  EXPECT_EQ(f.vmMem, 8 * kGiB);
  EXPECT_EQ(f.running, 1);
  EXPECT_FALSE(f.diskKnown);
  EXPECT_EQ(f.diskNote(), "");
}

// The same computer is checked twice. Cores (8 less 2 kept) and memory (32 GB less 8 kept) suffice
// for an engine of 2 cores and 4 GB, so the 3 GB of commit are the one thing that can refuse.
// Answered by the agent, the facts hold no commit figures and the check passes; probed locally, 3
// GB is less than 4 and it refuses.
TEST_F(HardwareTest, TheCheckRefusesOnTheCommitOnlyWithLocalFigures) {
  // Room for the engine, but Windows can promise only 3 GB more.
  hostProbe = [] { return hw::Host{8, 32 * kGiB, 3 * kGiB, 40 * kGiB}; };
  Room(500'000'000'000, 1'000'000'000'000);
  SaveProfile();
  hardwareChecked checked;
  // This answer has neither "vm" nor "disk". The VM figures therefore come out as 0 and the budget
  // line has no disk sentence, although Room set up a measurable drive.
  agent().On("hw.status", AgentAnswer::Result(
                              {{"host", {{"cpus", 8}, {"mem_gib", 32}}}, {"running", 1}}));
  velx::testing::Outcome o = RunProbe({"probe"}, [&](app&) { checked = hardwareCheck(10 * kGiB); });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(checked.hardware,
            Json({{"cpus", 8}, {"mem_gib", 32}, {"vm_cpus", 0}, {"vm_mem_gib", 0}, {"running", 1}}));
  EXPECT_EQ(checked.budget, "# This computer: 8 cores, 32 GB; the engine: 2 cores, 4 GB; 1 running.");

  // From here on no agent answers, so the check falls back to hostProbe and sees its commit
  // figures.
  StopAgent();
  o = RunProbe({"probe"}, [&](app&) { hardwareCheck(10 * kGiB); });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            W("velx: This computer has 8 CPU cores and 32 GB of memory: not enough for the engine. "
              "The engine needs 2 CPU cores and 4 GB of memory, and the operating system keeps 2 "
              "cores and 8 GB. The engine takes its whole memory from Windows at start, and "
              "Windows can promise 3 GB more right now (its memory plus the page file, less what "
              "runs already): close programs, or give Windows a larger page file. (the block for "
              "another computer of the same kind: --skip-hardware-check)\n"));
}

TEST_F(HardwareTest, TheCheckRefusesADriveWithoutRoomWithTheMoveAdvice) {
  hwFacts f = withDisk(10'000'000'000);
  // Enough cores and memory, so that the disk is what the check stops at.
  f.hostCPUs = 8;
  f.hostMem = 32 * kGiB;
  // Replaces the whole gathering of facts, so neither an agent nor a local probe takes part.
  hardwareFacts = [f] { return f; };
  velx::testing::Outcome o = RunProbe({"probe"}, [&](app&) { hardwareCheck(100 * kGiB); });
  EXPECT_EQ(o.code, 1);
  // The need is 100 GiB of cache plus 4 GiB, and 104 GiB are about 111.7 billion bytes, hence "112
  // GB" in decimal units. The free 10'000'000'000 bytes read as 10 GB in the same way.
  EXPECT_EQ(o.err,
            W("velx: The disk where the engine lives (D) has 10 GB free, and this appliance needs "
              "112 GB: its cache grows with the data it holds. Move the engine to a drive with "
              "room (Account & engine, Move), or free space on this one. (velx engine move "
              "<folder> moves it; the block for another computer of the same kind: "
              "--skip-hardware-check)\n"));
}

// The ID ends up in the request path, so the routes of the tests below are registered for
// /v1/volumes/7.
volume photos() {
  volume v;
  v.ID = 7;
  v.Name = "photos";
  return v;
}

const Json kInstall = {{"title", "install Docker"},
                       {"notes", {"needs a restart", "takes 5 minutes"}},
                       {"commands", {"winget install docker", "docker version"}}};

// Covers both what is printed and what is sent. With "-o plain" and "-o json" the block gives way
// to the server's answer, and both must match the same golden file; "-q" does not suppress the
// block.
TEST_F(HardwareTest, TheBlockInEveryFormat) {
  SaveProfile();
  const Json body = {{"host_os", "windows"}, {"rebuild", false}};
  const std::string budget = "# This computer: 8 cores, 32 GB; the engine: 2 cores, 4 GB; 0 running.";
  const Json full = {{"install", kInstall},
                     {"expires_at", "2026-12-27T03:00:00Z"},
                     {"run_command", "docker run velx --token t0k"},
                     {"smb_password", "s3cret"}};
  // Two ways for a part to be missing: here "install" is gone and the password is present but
  // empty, while emptyInstall below has an install with a title alone and no password key at all.
  Json bare = full;
  bare.erase("install");
  bare["smb_password"] = "";
  const Json emptyInstall = {{"install", {{"title", "nothing"}}},
                             {"expires_at", "soon"},
                             {"run_command", "run"}};
  struct Case {
    const char* label;
    velx::testing::Args args;
    std::string os;
    Json answer;
    std::string budget;
    std::string golden;
  };
  const Case cases[] = {
      {"install steps, a password", {"probe"}, "windows", full, budget, "block/install.table"},
      {"no install, an empty password", {"probe"}, "linux", bare, "", "block/run.table"},
      {"install without notes or commands", {"probe"}, "macos", emptyInstall, budget,
       "block/install-empty.table"},
      {"quiet keeps the block", {"-q", "probe"}, "windows", full, budget, "block/quiet.table"},
      {"plain prints the answer", {"-o", "plain", "probe"}, "windows", full, budget,
       "block/answer.json"},
      {"json prints the answer", {"-o", "json", "probe"}, "windows", full, budget,
       "block/answer.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One fake control plane serves all the cases, so routes and recorded requests are cleared on
    // each pass; otherwise the old answer could be served and the count of one request would fail.
    cp().ClearRoutes();
    cp().ClearRequests();
    cp().Route("POST", "/v1/volumes/7/appliance/token", JsonReply(200, c.answer));
    velx::testing::Outcome o = RunProbe(c.args, [&](app& a) {
      // The system name and the body are separate arguments: the body says "windows" in every
      // case, even where the name is "linux" or "macos", and must be sent unchanged.
      mintAndPrintBlock(a, *a.api(), photos(), c.os, body, c.budget);
    });
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(velx::testing::MatchesGolden(c.golden, o.out));
    ASSERT_EQ(cp().Requests().size(), 1u);
    EXPECT_EQ(cp().Requests()[0].body, body.dump());
  }
}

// A 409 shows the server's detail and nothing else, since it already tells the user what is wrong.
// Other failures, such as the 500 here, also name the status and the path.
TEST_F(HardwareTest, AConflictEndsWithItsDetailAlone) {
  SaveProfile();
  cp().Route("POST", "/v1/volumes/7/appliance/token",
             JsonReply(409, {{"detail", "photos already runs on ann-pc"}}));
  cp().Route("POST", "/v1/volumes/8/appliance/token", JsonReply(500, {{"detail", "boom"}}));
  velx::testing::Outcome o = RunProbe({"probe"}, [&](app& a) {
    mintAndPrintBlock(a, *a.api(), photos(), "windows", Json::object(), "");
  });
  EXPECT_EQ(o.code, 1);
  // A refused request leaves standard output empty, so no half of a block is printed.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, W("velx: photos already runs on ann-pc\n"));
  o = RunProbe({"probe"}, [&](app& a) {
    volume v = photos();
    v.ID = 8;
    mintAndPrintBlock(a, *a.api(), v, "windows", Json::object(), "");
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, W("velx: API error 500 on /v1/volumes/8/appliance/token: boom\n"));
}

TEST_F(HardwareTest, CommandsAndSteps) {
  const Json mount = {{"notes", {"as administrator"}}, {"commands", {"net use S: \\\\x", "dir S:"}}};
  // The plain string between the two steps is malformed on purpose of the case: the run must still
  // end with code 0.
  const Json steps = {{"steps",
                       {{{"title", "Stop the appliance"},
                         {"notes", {"its last writes reach the vault first"}},
                         {"note", "takes a minute"},
                         {"action", "remove"},
                         {"commands", {"docker rm -f velx-photos"}}},
                        "not a step",
                        {{"title", "Forget the drive"}, {"commands", {"net use S: /delete"}}}}}};
  struct Case {
    const char* label;
    velx::testing::Args args;
    bool steps;
    Json answer;
    std::string out;
    // When set, the output is compared with this file and "out" is ignored; when empty, "out" must
    // match exactly, so an empty "out" means that nothing may be printed.
    std::string golden = "";
  };
  // The backslashes double at each level: the command holds two, its JSON form four, and the C++
  // literal of that form eight. The JSON output also lists "commands" before "notes", although the
  // value was built the other way round.
  const Case cases[] = {
      {"mount commands", {"probe"}, false, mount, "# as administrator\nnet use S: \\\\x\ndir S:\n"},
      {"mount commands, not an object", {"probe"}, false, Json::array({1}), ""},
      {"mount commands in json", {"-o", "json", "probe"}, false, mount,
       "{\n  \"commands\": [\n    \"net use S: \\\\\\\\x\",\n    \"dir S:\"\n  ],\n  \"notes\": [\n"
       "    \"as administrator\"\n  ]\n}\n"},
      {"steps", {"probe"}, true, steps, "", "steps/remove.table"},
      {"steps in plain", {"-o", "plain", "probe"}, true, {{"steps", Json::array()}},
       "{\n  \"steps\": []\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    velx::testing::Outcome o = RunProbe(c.args, [&](app& a) {
      if (c.steps) {
        printSteps(a, c.answer);
      } else {
        printCommands(a, c.answer);
      }
    });
    EXPECT_EQ(o.code, 0) << o.err;
    if (c.golden.empty()) {
      EXPECT_EQ(o.out, c.out);
    } else {
      EXPECT_TRUE(velx::testing::MatchesGolden(c.golden, o.out));
    }
  }
}

}  // namespace
}  // namespace velx::cmd
