// This computer's capacity (hw.status) and the preflight checks (preflight.run), with fake host
// figures, disk answers and the fake engine.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig/engine_rig.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using velx::testing::ApplianceContainer;
using velx::testing::kGiB;

class HwCheck : public testing::EngineRig {
 protected:
  // The variable would lift the host refusals that most tests here expect. It is unset after the
  // rig's own SetUp, so nothing done there can bring it back.
  void SetUp() override {
    EngineRig::SetUp();
    env.Unset("VELLUMIX_SKIP_HARDWARE_CHECK");
  }
  // Room enough on the engine's disk for anything asked.
  void roomyDisk() {
    // 1 PiB free of 2 PiB, so a refusal in a test that uses this cannot come from the disk.
    engine->diskFree = [](const fs::path&) {
      return paths::DiskFreeSpace{std::uint64_t{1} << 50, std::uint64_t{1} << 51};
    };
  }
  // Asks the engine directly for the struct, without the socket. exclude names a container to
  // leave out of the count, and need is the appliance's own need in bytes; the defaults stand for
  // neither.
  hwStatus status(const std::string& exclude = "", std::int64_t need = 0) {
    return engine->hwStatusFor(base::Context::Background(), exclude, need);
  }
};

TEST_F(HwCheck, TheAnswerHasItsKeysInOrderAndARefusalOnlyWhenThereIsOne) {
  serve();
  // Fixed disk answers keep free_bytes and used_bytes in the expected text independent of the
  // computer that runs the test.
  engine->diskFree = [](const fs::path&) { return paths::DiskFreeSpace{50'000'000'000, 0}; };
  engine->dirAllocated = [](const fs::path&) { return std::int64_t{0}; };
  // The need of 21474836480 bytes is 20 GiB, the figure used when the request names none;
  // 50000000000 free bytes cover it.
  const std::string disk = R"("disk":{"path":")" + paths::EngineDir().string() +
                           R"(","chosen":false,"free_bytes":50000000000,"total_bytes":0,)"
                           R"("need_bytes":21474836480,"enough":true,"used_bytes":0},)";
  // The comparison is on the dumped text, so a key that moves fails the test as surely as a wrong
  // value. Without a refusal the key is absent, not null or empty.
  EXPECT_EQ(orderedCall("hw.status")["result"].dump(),
            R"({"host":{"cpus":16,"mem_gib":64},)"
            R"("vm":{"exists":true,"status":"Stopped","cpus":2,"mem_gib":4},)"
            R"("running":0,"host_capacity":1,"vm_capacity":1,"want_vm_cpus":2,)"
            R"("want_vm_mem_gib":4,"vm_resizes_at_restart":false,"engine_cpus":2,)"
            R"("engine_mem_gib":4,"engine_size_by_hand":false,"os_reserve_cpus":2,)"
            R"("os_reserve_mem_gib":8,)" +
                disk + R"("can_create":true})");

  // After the operating system's 2 cores and 8 GB, 2 cores remain, which is enough, but no memory
  // does, so the host is refused. The disk part stays as before and shows that the disk plays no
  // part in this refusal.
  host = {4, 8 * kGiB, 0, 0};
  fakeEngine.instance.exists = false;
  EXPECT_EQ(orderedCall("hw.status")["result"].dump(),
            R"({"host":{"cpus":4,"mem_gib":8},)"
            R"("vm":{"exists":false,"status":"","cpus":0,"mem_gib":0},)"
            R"("running":0,"host_capacity":0,"vm_capacity":0,"want_vm_cpus":2,)"
            R"("want_vm_mem_gib":4,"vm_resizes_at_restart":false,"engine_cpus":2,)"
            R"("engine_mem_gib":4,"engine_size_by_hand":false,"os_reserve_cpus":2,)"
            R"("os_reserve_mem_gib":8,)" +
                disk +
                R"("can_create":false,"refusal":{"level":"host","message":"This computer has )"
                R"(4 CPU cores and 8 GB of memory: not enough for the engine. The engine needs )"
                R"(2 CPU cores and 4 GB of memory, and the operating system keeps 2 cores and )"
                R"(8 GB.","running":0,"host_capacity":0,"vm_capacity":0,"host_cpus":4,)"
                R"("host_mem_gib":8,"vm_cpus":0,"vm_mem_gib":0}})");
}

// Each case sets the host, the recorded size and the engine's state, and expects one verdict to
// show alike in the capacity, can_create and the refusal.
TEST_F(HwCheck, TheHostFiguresAgainstTheWantedSize) {
  serve();
  roomyDisk();
  struct Case {
    const char* label;
    hw::Host host;
    // Empty stands for the default size of 2 cores and 4 GiB.
    std::optional<std::pair<int, int>> recorded;  // cores, GiB
    const char* engine;                          // the instance's status
    std::int64_t engineGiB;
    bool fits;
  };
  // Physical memory has to hold the engine and the 8 GiB reserve: 4 + 8 fits in 16, 10 + 8 does
  // not. A commit figure of 0 means not measured and is passed over. A measured one needs more
  // than the engine's own size, as 5 GiB is refused for an engine of 4. A running engine's memory
  // counts as available: 3 + 8 = 11 GiB is enough for 8, while the same engine stopped has only
  // the 3.
  const Case cases[] = {
      {"8 processors and 16 GiB fit the default size", {8, 16 * kGiB, 0, 0}, {}, "Stopped", 4,
       true},
      {"a recorded 4 cores and 10 GiB do not", {8, 16 * kGiB, 0, 0}, {{4, 10}}, "Stopped", 4,
       false},
      {"no commit figure passes", {8, 16 * kGiB, 0, 0}, {}, "Stopped", 4, true},
      {"a measured commit too small does not", {8, 16 * kGiB, 5 * kGiB, 20 * kGiB}, {},
       "Stopped", 4, false},
      {"the running engine's 8 GiB count with 3 GiB promisable",
       {16, 32 * kGiB, 3 * kGiB, 40 * kGiB},
       {{2, 8}},
       "Running",
       8,
       true},
      {"the same engine stopped", {16, 32 * kGiB, 3 * kGiB, 40 * kGiB}, {{2, 8}}, "Stopped", 8,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    host = c.host;
    // Zeros bring back the default, so a size recorded by an earlier case does not carry over.
    paths::SetEngineSize(c.recorded ? c.recorded->first : 0, c.recorded ? c.recorded->second : 0);
    fakeEngine.instance.status = c.engine;
    fakeEngine.instance.memory = c.engineGiB * kGiB;
    const hwStatus s = status();
    EXPECT_EQ(s.HostCapacity, c.fits ? 1 : 0);
    EXPECT_EQ(s.CanCreate, c.fits);
    EXPECT_EQ(s.Refusal.has_value(), !c.fits);
    // The level can be read only when there is a refusal; a missing or surplus one is already
    // reported by the line above.
    if (s.Refusal) {
      EXPECT_EQ(s.Refusal->Level, "host");
    }
    EXPECT_EQ(s.EngineSizeByHand, c.recorded.has_value());
  }
}

TEST_F(HwCheck, TheDiskNeedAndItsRefusal) {
  serve();
  roomyDisk();
  // The cap of 104 GiB expected below is this disk size plus 4 GiB, so the cases mean nothing with
  // another size.
  ASSERT_EQ(fakeEngine.instance.disk, 100 * kGiB);
  struct Case {
    Json params;
    std::int64_t need;
  };
  // The need is the requested bytes plus 4 GiB, but never more than the engine's whole disk plus 4
  // GiB: 500000000000 bytes are about 466 GiB, so that case stops at 104 GiB. A float is taken
  // like an integer. A missing value or a string falls back to 20 GiB without an error.
  const Case cases[] = {
      {{{"need_bytes", 50'000'000'000}}, 50'000'000'000 + 4 * kGiB},
      {{{"need_bytes", 5e10}}, 50'000'000'000 + 4 * kGiB},
      {{{"need_bytes", 500'000'000'000}}, 104 * kGiB},
      {Json::object(), 20 * kGiB},
      {{{"need_bytes", "50000000000"}}, 20 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const Json reply = call("hw.status", c.params);
    EXPECT_EQ(reply["result"]["disk"]["need_bytes"], c.need) << reply;
    EXPECT_EQ(reply["result"]["can_create"], true);
  }

  engine->diskFree = [](const fs::path&) { return paths::DiskFreeSpace{10'000'000'000, 0}; };
  // The host still fits the engine, so the disk alone decides this refusal.
  const hwStatus s = status("", 50'000'000'000);
  EXPECT_FALSE(s.CanCreate);
  ASSERT_TRUE(s.Refusal.has_value());
  EXPECT_EQ(s.Refusal->Level, "disk");
  EXPECT_EQ(s.Refusal->DiskNeedBytes, 50'000'000'000 + 4 * kGiB);
  // The message counts in decimal gigabytes: 50000000000 + 4294967296 = 54294967296 bytes, shown
  // as 54 GB.
  EXPECT_EQ(s.Refusal->Message,
            "The disk where the engine lives (" + paths::EngineDir().string() +
                ") has 10 GB free, and this appliance needs 54 GB: its cache grows with the data "
                "it holds. Move the engine to a drive with room (Account & engine, Move), or free "
                "space on this one.");
}

TEST_F(HwCheck, SkippingTheHardwareCheckLiftsTheHostRefusalOnly) {
  env.Set("VELLUMIX_SKIP_HARDWARE_CHECK", "1");
  serve();
  roomyDisk();
  // The operating system's share alone uses up both cores and more than the memory, so this host
  // would be refused without the variable.
  host = {2, 4 * kGiB, 0, 0};
  hwStatus s = status();
  EXPECT_TRUE(s.CanCreate);
  EXPECT_FALSE(s.Refusal.has_value());
  // The capacity still tells the truth: the variable lifts the refusal and leaves the figure at 0.
  EXPECT_EQ(s.HostCapacity, 0);

  // 1 GB free is below the default need of 20 GiB, and the variable has no say over the disk.
  engine->diskFree = [](const fs::path&) { return paths::DiskFreeSpace{1'000'000'000, 0}; };
  s = status();
  EXPECT_FALSE(s.CanCreate);
  ASSERT_TRUE(s.Refusal.has_value());
  EXPECT_EQ(s.Refusal->Level, "disk");
}

TEST_F(HwCheck, TheAppliancesOfARunningEngineAreCountedButTheOneLeftOut) {
  serve();
  roomyDisk();
  fakeEngine.containers = {ApplianceContainer("velx-a", testing::kMyURL),
                           ApplianceContainer("velx-b", testing::kOtherURL)};
  // The other edition's container is also stopped, so the count of 2 in the first case proves both
  // points at once.
  fakeEngine.containers[1].state = "exited";
  struct Case {
    const char* label;
    const char* engine;
    std::string exclude;
    bool dockerFails;
    std::int64_t running;
  };
  // Only a running engine can be asked for its containers. When it is stopped, or when the listing
  // fails, the count is 0 and no error reaches the caller.
  const Case cases[] = {
      {"both editions, stopped ones too", "Running", "", false, 2},
      {"one left out", "Running", "velx-a", false, 1},
      {"an absent container left out changes nothing", "Running", "velx-nope", false, 2},
      {"Docker failing counts none", "Running", "", true, 0},
      {"a stopped engine counts none", "Stopped", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeEngine.instance.status = c.engine;
    // An empty list undoes the failure set by an earlier case, so the order of the cases does not
    // matter.
    fakeEngine.failing = c.dockerFails ? std::vector<std::string>{"ps"} : std::vector<std::string>{};
    const hwStatus s = status(c.exclude);
    EXPECT_EQ(s.Running, c.running);
    // The count is for information: a new appliance is allowed whatever it is, even when Docker
    // could not be asked.
    EXPECT_TRUE(s.CanCreate);
  }
}

// The six rows of the preflight for the faked facts of an operating system.
class Preflight : public ::testing::Test {
 protected:
  // The hypervisor is always reported as present here, so only the version, the configured limactl
  // and the search path vary between the calls.
  std::vector<Check> rows(const std::optional<platform::WindowsVersion>& version,
                          const std::string& limactl = "", const std::string& searchPath = "") {
    return preflightChecks(version, {true, ""}, limactl, searchPath);
  }

  velx::testing::TempDir tmp;
};

TEST_F(Preflight, TheWindowsVersionDecidesTheFirstAndLastRows) {
  const std::string older = "Windows 10 22H2 or Windows 11 is needed for the engine";
  const std::string smb =
      "Windows 11 24H2 or later mounts an SMB volume as a drive; on this Windows use an iSCSI "
      "volume";
  struct Case {
    const char* label;
    std::optional<platform::WindowsVersion> version;
    Check windows, smbRow;
  };
  // The first row passes at build 22631 and fails at 19044, and the last passes only at 26100.
  // Windows 8.1 is given the high build 19045 to show that the version counts before the build:
  // 6.3 fails both rows whatever its build. No version at all means the system is not Windows.
  const Case cases[] = {
      {"Windows 10 build 19044",
       platform::WindowsVersion{10, 0, 19044},
       {"Windows", false, "10.0 build 19044", older},
       {"SMB on a named port", false, "10.0 build 19044", smb}},
      {"Windows 11 build 22631",
       platform::WindowsVersion{10, 0, 22631},
       {"Windows", true, "10.0 build 22631", ""},
       {"SMB on a named port", false, "10.0 build 22631", smb}},
      {"Windows 11 24H2",
       platform::WindowsVersion{10, 0, 26100},
       {"Windows", true, "10.0 build 26100", ""},
       {"SMB on a named port", true, "", ""}},
      {"Windows 8.1", platform::WindowsVersion{6, 3, 19045},
       {"Windows", false, "6.3 build 19045", older},
       {"SMB on a named port", false, "6.3 build 19045", smb}},
      {"not Windows",
       std::nullopt,
       {"Windows", false, "not Windows", older},
       {"SMB on a named port", false, "not Windows", smb}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<Check> r = rows(c.version);
    // Stops the test before r[5] could read past the end of a shorter list.
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].ToJSON(), c.windows.ToJSON());
    EXPECT_EQ(r[5].ToJSON(), c.smbRow.ToJSON());
  }
}

TEST_F(Preflight, TheHypervisorAndTheProcessor) {
  const std::vector<Check> r =
      preflightChecks(std::nullopt, {false, "/dev/kvm: permission denied"}, "", "");
  // An empty info or fix is left out of the JSON, so a passing row may have just its name and its
  // verdict.
  EXPECT_EQ(r[1].ToJSON().dump(), R"({"name":"64-bit x86","ok":true})");
  // The reason given by the hypervisor probe is passed on unchanged as info, beside the fixed
  // advice in fix.
  EXPECT_EQ(r[2].ToJSON().dump(),
            R"({"name":"Windows Hypervisor Platform","ok":false,"info":"/dev/kvm: permission )"
            R"(denied","fix":"PowerShell as Administrator: Enable-WindowsOptionalFeature -Online )"
            R"(-FeatureName HypervisorPlatform -All   then restart; virtualization (Intel VT-x / )"
            R"(AMD-V) must be on in the firmware"})");
  EXPECT_EQ(rows(std::nullopt)[2].ToJSON().dump(),
            R"({"name":"Windows Hypervisor Platform","ok":true})");
}

TEST_F(Preflight, TheEngineToolAndQEMUAreLookedFor) {
  velx::testing::FakeBin bin;
  bin.Add("limactl");
  bin.Add("qemu-system-x86_64");
  // An installation: lima/bin/limactl with qemu/ beside lima.
  const fs::path installed = fs::path(tmp.path()) / "app/lima/bin/limactl";
  // QEMU is found from the configured limactl: three levels up from app/lima/bin/limactl is app,
  // which holds qemu.
  const fs::path bundledQemu = fs::path(tmp.path()) / "app/qemu/qemu-system-x86_64";
  fs::create_directories(installed.parent_path());
  fs::create_directories(bundledQemu.parent_path());
  fs::copy_file(bin.dir() + "/limactl", installed);
  fs::copy_file(bin.dir() + "/qemu-system-x86_64", bundledQemu);
  // A folder that exists but holds nothing. With it as the search path, a tool that is found must
  // come from the configured path.
  const std::string empty = tmp / "empty";
  fs::create_directories(empty);
  const Check noLima{"limactl", false, "not found", "reinstall Vellumix (the installer brings Lima)"};
  const Check noQemu{"QEMU", false, "not found", "reinstall Vellumix (the installer brings QEMU)"};

  struct Case {
    const char* label;
    std::string limactl, searchPath;
    Check lima, qemu;
  };
  // A configured limactl is reported by its full path. Without one, the search path decides, and
  // QEMU is looked for there too when no qemu folder lies beside the installation. A configured
  // path that does not exist gives "not found", with the advice to reinstall.
  const Case cases[] = {
      {"configured, with its QEMU folder", installed.string(), empty,
       {"limactl", true, installed.string(), ""}, {"QEMU", true, bundledQemu.string(), ""}},
      {"configured, QEMU on the search path", bin.dir() + "/limactl", bin.dir(),
       {"limactl", true, bin.dir() + "/limactl", ""},
       {"QEMU", true, bin.dir() + "/qemu-system-x86_64", ""}},
      {"none configured, both on the search path", "", bin.dir(),
       {"limactl", true, bin.dir() + "/limactl", ""},
       {"QEMU", true, bin.dir() + "/qemu-system-x86_64", ""}},
      {"a configured one that is missing", tmp / "gone/lima/bin/limactl", empty, noLima, noQemu},
      {"nothing on the search path", "", empty, noLima, noQemu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<Check> r = rows(std::nullopt, c.limactl, c.searchPath);
    EXPECT_EQ(r[3].ToJSON(), c.lima.ToJSON());
    EXPECT_EQ(r[4].ToJSON(), c.qemu.ToJSON());
  }
}

// preflight.run on this computer, with its own facts.
TEST_F(HwCheck, ThePreflightOnThisComputer) {
  velx::testing::FakeBin bin;
  bin.Add("limactl");
  serve();
  Options options;
  options.Limactl = bin.dir() + "/limactl";
  // The options are handed in directly, so the limactl row can be checked against a known path.
  const base::OrderedJson rows = engine->preflightWindows(options);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Windows", "64-bit x86",
                                             "Windows Hypervisor Platform", "limactl", "QEMU",
                                             "SMB on a named port"}));
  // Nothing is faked at this point, so the test expects to run on a system other than Windows.
  EXPECT_EQ(rows[0]["info"], "not Windows");
  EXPECT_EQ(rows[5]["info"], "not Windows");
  EXPECT_EQ(rows[3]["info"], options.Limactl);
  // Whether a hypervisor is present depends on the computer, so the row is compared with a fresh
  // probe and not with a fixed value. For the same reason QEMU is checked by name only.
  EXPECT_EQ(rows[2]["ok"], platform::hypervisorPresent().present);

  // The socket's answer is the agent's own options' (no limactl configured in the rig).
  engine->windowsVersion = [] { return platform::WindowsVersion{10, 0, 26100}; };
  const Json reply = call("preflight.run");
  ASSERT_EQ(reply["result"].size(), 6u) << reply;
  // Build 26100 satisfies both version rows, which shows that the socket's answer follows the
  // replaced version source.
  EXPECT_EQ(reply["result"][0]["ok"], true);
  EXPECT_EQ(reply["result"][5]["ok"], true);
}

}  // namespace
}  // namespace velx::agent
