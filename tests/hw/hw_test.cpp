/*
 * Checks how the computer is measured against the engine's needs, and how the engine is questioned
 * through limactl. The arithmetic and the messages are tested with made-up figures and compared as
 * whole texts, since users see them. Tests on HwTest keep their state in a temporary folder, so a
 * recorded size from the real account cannot change the results. ProbeEngineTest adds a fake
 * limactl with scripted answers and looks at the calls it received. Only the last test measures
 * the real computer.
 */
#include "hw/hw.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"

namespace velx::hw {
namespace {

using namespace std::chrono_literals;
using velx::testing::FakeAnswer;
using velx::testing::FakeBin;
using velx::testing::FakeScript;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;

constexpr std::int64_t kMiB = 1 << 20;

FakeAnswer printing(std::string out) { return FakeAnswer{std::move(out), "", 0}; }

// A state folder of its own, so the wanted size is the one each test records.
class HwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VELLUMIX_CONFIG_DIR", tmp / "state").Set("LIMA_HOME", tmp / "lima");
  }
  void recordSize(const std::string& text) {
    std::filesystem::create_directories(tmp / "state");
    velx::testing::WriteFile(tmp / "state/engine-size", text);
  }

  TempDir tmp;
  ScopedEnv env;
};

// Gives a missing refusal a text of its own, so that both outcomes can be compared with one
// EXPECT_EQ.
std::string refusalText(const std::optional<Refusal>& r) { return r ? r->Message : "<none>"; }

// The text for the default size. Both parts add up: a host needs 2 + 2 cores and 4 + 8 GB, which
// is why 4 cores and 12 GB are the limits in the table below.
const std::string kNeed =
    "The engine needs 2 CPU cores and 4 GB of memory, and the operating system keeps 2 cores and "
    "8 GB.";

TEST_F(HwTest, AdmissionTable) {
  struct Case {
    const char* label;
    Host host;
    std::string want;  // "" when the engine can run
  };
  const std::int64_t mem16 = 16 * kGiB;
  // Memory is rounded to the nearest GiB before it is compared, so 11.6 passes as 12 and 11.4
  // fails as 11. The third host figure is what Windows can still promise: 5.9 GiB is refused and
  // shown cut down to 5, while 6.0 passes for an engine of 4 GB.
  const Case cases[] = {
      {"4 processors pass", {4, mem16, 0, 0}, ""},
      {"3 processors fail", {3, mem16, 0, 0},
       "This computer has 3 CPU cores and 16 GB of memory: not enough for the engine. " + kNeed},
      {"11.6 GiB rounds to 12 and passes", {4, 116 * kGiB / 10, 0, 0}, ""},
      {"11.4 GiB rounds to 11 and fails", {4, 114 * kGiB / 10, 0, 0},
       "This computer has 4 CPU cores and 11 GB of memory: not enough for the engine. " + kNeed},
      {"commit of 5.9 GiB binds", {4, mem16, 59 * kGiB / 10, 20 * kGiB},
       "This computer has 4 CPU cores and 16 GB of memory: not enough for the engine. " + kNeed +
           " The engine takes its whole memory from Windows at start, and Windows can promise 5 GB "
           "more right now (its memory plus the page file, less what runs already): close "
           "programs, or give Windows a larger page file."},
      {"commit of 6.0 GiB passes", {4, mem16, 6 * kGiB, 20 * kGiB}, ""},
      {"a processor refusal carries no commit advice", {1, mem16, 1 * kGiB, 0},
       "This computer has 1 CPU core and 16 GB of memory: not enough for the engine. " + kNeed},
      {"no memory figure at all", {8, 0, 0, 0},
       "This computer has 8 CPU cores and 0 GB of memory: not enough for the engine. " + kNeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refusalText(Check(c.host, 0, 0, 0)), c.want.empty() ? "<none>" : c.want);
    // Check and CanRun must agree on every host; the zeros given to Check leave the default size
    // of 2 cores and 4 GB in force.
    EXPECT_EQ(CanRun(c.host, 2, 4), c.want.empty());
  }
  EXPECT_TRUE(CommitBinds({4, 16 * kGiB, 59 * kGiB / 10, 0}, 2, 4));
  // The same low commit figure no longer binds with 3 cores, because the cores already refuse the
  // host and closing programs would not help.
  EXPECT_FALSE(CommitBinds({3, 16 * kGiB, 59 * kGiB / 10, 0}, 2, 4));
  // A figure of zero or less counts as unknown and holds back nothing, so the hosts above with 0
  // there are judged by cores and memory alone.
  EXPECT_TRUE(commitHolds(0, 1000));
  EXPECT_TRUE(commitHolds(-5, 1000));
}

TEST_F(HwTest, WantedSizeHasFloors) {
  struct Case {
    const char* record;  // nullptr: none
    std::int64_t cores, gib;
  };
  // Each number has its own floor: "3 2" keeps its 3 cores and has only the memory raised to 4.
  for (const Case& c : {Case{nullptr, 2, 4}, Case{"1 2\n", 2, 4}, Case{"6 12\n", 6, 12},
                        Case{"3 2\n", 3, 4}}) {
    SCOPED_TRACE(c.record ? c.record : "none");
    std::filesystem::remove(tmp / "state/engine-size");
    if (c.record) recordSize(c.record);
    const Size s = WantedSize();
    EXPECT_EQ(s.cores, c.cores);
    EXPECT_EQ(s.gib, c.gib);
  }
  recordSize("6 12\n");
  EXPECT_EQ(Need(),
            "The engine needs 6 CPU cores and 12 GB of memory, and the operating system keeps 2 "
            "cores and 8 GB.");
  // 6 + 2 cores and 12 + 8 GB are needed, so 7 cores are one too few and 8 cores with 20 GB just
  // enough.
  EXPECT_FALSE(CanRun({7, 20 * kGiB, 0, 0}, 6, 12));
  EXPECT_TRUE(CanRun({8, 20 * kGiB, 0, 0}, 6, 12));
}

TEST_F(HwTest, RefusalJSON) {
  // 16 GiB and 3 MiB is shown as 16, and the engine's 4.5 GiB as 5. The last argument is the count
  // of running containers, 3 in the JSON.
  std::optional<Refusal> host = Check({3, 16 * kGiB + 3 * kMiB, 0, 0}, 2, 4 * kGiB + kGiB / 2, 3);
  ASSERT_TRUE(host);
  EXPECT_STREQ(host->what(), host->Message.c_str());
  EXPECT_EQ(base::WriteJSON(base::OrderedJson(*host)),
            R"({"level":"host","message":"This computer has 3 CPU cores and 16 GB of memory: not )"
            R"(enough for the engine. )" +
                kNeed +
                R"(","running":3,"host_capacity":0,"vm_capacity":0,"host_cpus":3,)"
                R"("host_mem_gib":16,"vm_cpus":2,"vm_mem_gib":5})");

  // Free space equal to the need is enough.
  EXPECT_FALSE(CheckDisk("/home/u/.lima", 30'000'000'000, 30'000'000'000));
  // Disk sizes are shown in units of 10^9 bytes, so a need of 20 GiB, 21474836480 bytes, reads 21
  // GB. The host fields stay in the JSON as zeros, and the disk_ keys are added after them.
  std::optional<Refusal> disk = CheckDisk("/home/u/.lima", 12'400'000'000, 21'474'836'480);
  ASSERT_TRUE(disk);
  EXPECT_EQ(base::WriteJSON(base::OrderedJson(*disk)),
            R"({"level":"disk","message":"The disk where the engine lives (/home/u/.lima) has 12 )"
            R"(GB free, and this appliance needs 21 GB: its cache grows with the data it holds. )"
            R"(Move the engine to a drive with room (Account & engine, Move), or free space )"
            R"(on this one.","running":0,"host_capacity":0,"vm_capacity":0,"host_cpus":0,)"
            R"("host_mem_gib":0,"vm_cpus":0,"vm_mem_gib":0,"disk_path":"/home/u/.lima",)"
            R"("disk_free_bytes":12400000000,"disk_need_bytes":21474836480})");
}

TEST(Figures, GBPluralAndDiskNeed) {
  struct GBCase {
    std::int64_t bytes;
    const char* want;
  };
  for (const GBCase& c : {GBCase{0, "0 GB"}, GBCase{500'000'000, "0.5 GB"},
                          GBCase{1'000'000'000, "1 GB"}, GBCase{21'474'836'480, "21 GB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(GB(c.bytes), c.want);
  }
  // Sizes that may be small, as a folder's, fall to MB where GB would read 0.0.
  for (const GBCase& c : {GBCase{0, "0 MB"}, GBCase{12'000, "12 kB"}, GBCase{3'500'000, "3.5 MB"},
                          GBCase{24'000'000, "24 MB"}, GBCase{100'000'000, "0.1 GB"},
                          GBCase{21'474'836'480, "21 GB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(SizeText(c.bytes), c.want);
  }
  EXPECT_EQ(MoveRoomRefusal("/mnt/small", 40'000'000, 24'000'000),
            "the drive of /mnt/small has 40 MB free; the engine folder occupies 24 MB and needs "
            "headroom to grow: choose a drive with more room");
  EXPECT_EQ(plural(1, "CPU core"), "1 CPU core");
  EXPECT_EQ(plural(0, "CPU core"), "0 CPU cores");
  EXPECT_EQ(plural(2, "core"), "2 cores");

  struct NeedCase {
    std::int64_t cache, disk, want;
  };
  // A cache of zero or less gives 20 GiB. Otherwise 4 GiB is added to the cache, which is first
  // limited to 200 GiB, or to the disk size when one is given: 300 with a disk of 100 gives 104.
  for (const NeedCase& c : {NeedCase{0, 0, 20 * kGiB}, NeedCase{-1, 0, 20 * kGiB},
                            NeedCase{50 * kGiB, 0, 54 * kGiB}, NeedCase{300 * kGiB, 0, 204 * kGiB},
                            NeedCase{300 * kGiB, 100 * kGiB, 104 * kGiB}}) {
    SCOPED_TRACE(c.cache / kGiB);
    EXPECT_EQ(ApplianceDiskNeed(c.cache, c.disk), c.want);
  }

  // One byte under 6 GiB shows as 5: this figure is cut down, while the 4.5 GiB in the refusal
  // above became 5.
  EXPECT_EQ(base::WriteJSON(Facts({8, 16 * kGiB, 0, 0}, 4, 6 * kGiB - 1, 2)),
            R"({"cpus":8,"mem_gib":16,"running":2,"vm_cpus":4,"vm_mem_gib":5})");
}

TEST(TakenPorts, EachHostPortOnceWithoutTheNamedContainer) {
  const std::string listing =
      "velx-a\t0.0.0.0:8080->80/tcp, [::]:8080->80/tcp, 0.0.0.0:445->445/tcp\n"
      "  velx-me\t0.0.0.0:9000->9000/tcp  \n"
      "lonely\n"
      "\t0.0.0.0:1->1/tcp\n"
      "other\t:::2049->2049/tcp, 111/udp\n";
  // 8080 is listed for IPv4 and IPv6 but counted once. 111/udp has no host side and takes nothing,
  // and the line without a name is dropped along with its port 1. The spaces around velx-me do not
  // keep it from being recognised. The result is in ascending order.
  EXPECT_EQ(TakenPorts(listing, "velx-me"), (std::vector<int>{445, 2049, 8080}));
  EXPECT_EQ(TakenPorts(listing, ""), (std::vector<int>{445, 2049, 8080, 9000}));
  EXPECT_TRUE(TakenPorts("", "x").empty());
}

// limactl as a fake program in a folder of its own, run by path.
class ProbeEngineTest : public HwTest {
 protected:
  std::string limactl() const { return bin.dir() + "/limactl"; }
  FakeBin bin;
};

TEST_F(ProbeEngineTest, ContainersAreCountedOnlyForARunningEngine) {
  const std::string other = R"({"name":"other","status":"Running","cpus":9,"memory":1})";
  struct Case {
    const char* label;
    std::string listing;
    EngineFacts want;
    std::size_t calls;
  };
  // The instance is found by name after another one and a line that is not JSON. Values of the
  // wrong type fall back to "" or 0 without losing the rest, and a memory of 2.9 is cut to 2.
  const Case cases[] = {
      {"running",
       other + "\nnot json\n" +
           R"({"name":"velx","status":"Running","cpus":4,"memory":8589934592.0})" + "\n",
       {true, "Running", 4, 8589934592, 2}, 2},
      {"stopped", R"({"name":"velx","status":"Stopped","cpus":2,"memory":4294967296})",
       {true, "Stopped", 2, 4294967296, 0}, 1},
      {"odd types", R"({"name":"velx","status":7,"cpus":"4","memory":2.9})", {true, "", 0, 2, 0},
       1},
      {"no instance", other, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeScript script;
    // The second answer is there in every case, with blank lines that must not be counted. Whether
    // it was asked for shows in the number of calls.
    script.answers = {printing(c.listing), printing("velx-a\n  \nvelx-b\n\n")};
    script.recordEnv = {"LIMA_HOME"};
    bin.Add("limactl", script);
    EXPECT_EQ(ProbeEngine(limactl()), c.want);
    const auto calls = bin.Calls("limactl");
    // Fatal on a mismatch, because the calls are indexed below.
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"list", "--json"}));
    EXPECT_EQ(calls[0].Env("LIMA_HOME"), tmp / "lima");
    if (c.calls == 2) {
      EXPECT_EQ(calls[1].args,
                (std::vector<std::string>{"shell", "--workdir", "/", "velx", "docker", "ps", "-a",
                                          "--filter", "name=^velx-", "--format", "{{.Names}}"}));
    }
  }
}

TEST_F(ProbeEngineTest, AFailingOrSlowListingIsNoEngine) {
  const std::string velx = R"({"name":"velx","status":"Running","cpus":4,"memory":1})";
  // The listing itself is good, so only the exit status 1 can make the probe discard it.
  bin.Add("limactl", FakeAnswer{velx, "boom", 1});
  EXPECT_EQ(ProbeEngine(limactl()), EngineFacts{});

  bin.Add("limactl", FakeAnswer{velx, "", 0, 10s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProbeEngine(limactl(), 300ms), EngineFacts{});
  // The fake waits 10 s and the limit is 300 ms. Staying under 8 s proves that the probe did not
  // wait for the program, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  EXPECT_EQ(ProbeEngine(tmp / "missing/limactl"), EngineFacts{});

  // A listing that works and a container count that fails: the other facts stand.
  FakeScript script;
  // velx-a is printed before the failure, yet the count stays 0: output of a failed command is not
  // used.
  script.answers = {printing(velx), FakeAnswer{"velx-a\n", "no docker", 1}};
  bin.Add("limactl", script);
  EXPECT_EQ(ProbeEngine(limactl()), (EngineFacts{true, "Running", 4, 1, 0}));
}

TEST_F(ProbeEngineTest, EngineTakenPortsListsRunningContainers) {
  bin.Add("limactl", printing("velx-a\t0.0.0.0:445->445/tcp\nvelx-b\t0.0.0.0:2049->2049/tcp\n"));
  EXPECT_EQ(EngineTakenPorts(limactl(), "velx-b"), std::vector<int>{445});
  // Without -a, docker ps lists running containers only; a stopped one holds no host port.
  EXPECT_EQ(bin.Calls("limactl").at(0).args,
            (std::vector<std::string>{"shell", "--workdir", "/", "velx", "docker", "ps",
                                      "--format", "{{.Names}}\t{{.Ports}}"}));
  bin.Add("limactl", FakeAnswer{"velx-a\t0.0.0.0:445->445/tcp\n", "", 1});
  EXPECT_TRUE(EngineTakenPorts(limactl(), "").empty());
}

TEST(Probe, MatchesThisComputer) {
  std::string nproc;
  if (FILE* p = ::popen("nproc", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p)) nproc = buf;
    ::pclose(p);
  }
  std::int64_t memTotalKB = 0;
  std::ifstream meminfo("/proc/meminfo");
  // Reads word by word until the key; the number after it is in units of 1024 bytes, hence the
  // factor below.
  for (std::string key; meminfo >> key;) {
    if (key == "MemTotal:") {
      meminfo >> memTotalKB;
      break;
    }
  }
  const Host h = Probe();
  EXPECT_EQ(h.CPUs, std::stoll(nproc));
  EXPECT_EQ(h.MemBytes, memTotalKB * 1024);
}

}  // namespace
}  // namespace velx::hw
