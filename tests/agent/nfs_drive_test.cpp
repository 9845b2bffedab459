/*
 * Tests how an NFS volume becomes a Windows drive and stops being one, with the Windows host, its
 * tools, the control plane and the port waits all faked. The fixture starts an agent for the
 * volume photos; the tests then attach or detach and compare the answer, the recorded command
 * lines, the recorded waits and the saved mount records. Command lines add up over a whole test,
 * so later run counts include the earlier runs. A drive left attached also changes the next
 * attach, which is why some tests clear the host's drives in between.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes.h"
#include "support/fake_control_plane.h"
#include "support/fake_windows_host.h"
#include "support/temp_dir.h"
#include "volume_rig.h"

namespace velx::agent {
namespace {

using base::Json;
using Lines = std::vector<std::string>;

const std::string kUNC = "\\\\127.20.49.1\\srv\\velx";

// The NFS volume photos, whose appliance has the NFS port 2049 (offset 0), on a Windows with
// the Client for NFS in its system folder.
class NfsDrive : public testing::VolumeRig {
 protected:
  void SetUp() override {
    VolumeRig::SetUp();
    // Keeps the retry test short, where one attach goes through 13 failing tries.
    settings.mountRetryWait = std::chrono::milliseconds(1);
    start();
    presentedAs("nfs");
    identity({{"container", "velx-photos"}, {"nfs_port", 2049}});
    std::filesystem::create_directories(system32());
    // The files are empty because only their presence counts: the runs go to the fake runner.
    // Removing one makes that tool missing.
    for (const char* tool : {"mount.exe", "umount.exe"}) {
      velx::testing::WriteFile((system32() / tool).string(), "");
    }
    host->systemDir = system32();
  }
  std::filesystem::path system32() const { return tmp / "Windows/System32"; }
  Lines mountRuns() { return runner.Lines("mount.exe"); }
  std::string mountLine(const std::string& unc, const std::string& drive) {
    return "-o anon,nolock,mtype=hard " + unc + " " + drive;
  }
};

TEST_F(NfsDrive, ThePortOffsetNamesTheLoopbackAddress) {
  const std::string noPort = "the control plane gave no NFS port for photos";
  struct Case {
    Json port;
    std::string unc;  // "" when refused
  };
  // The last number of the address is nfs_port - 2048: 2049 gives .1 and 2148 gives .100, the two
  // ends of the accepted range. 2048 and 2149 lie just outside it, and "2050" is refused for being
  // text although its value would fit.
  for (const Case& c : {Case{2049, kUNC}, Case{2148, "\\\\127.20.49.100\\srv\\velx"},
                        Case{2048.0, ""}, Case{2149, ""}, Case{"2050", ""}, Case{nullptr, ""}}) {
    SCOPED_TRACE(c.port.dump());
    // The drive of the case before would otherwise still be attached, and the attach could answer
    // with it without mounting.
    host->drives.clear();
    start();
    identity({{"container", "velx-photos"}, {"nfs_port", c.port}});
    // The runner keeps its runs across start(), while the list of waits begins empty again, so
    // only the runs need a count from before.
    const std::size_t before = mountRuns().size();
    if (c.unc.empty()) {
      EXPECT_EQ(attachFailure(), (Json{{"code", -32002}, {"message", noPort}}));
      EXPECT_EQ(waits->calls(), Lines{});
      EXPECT_EQ(mountRuns().size(), before);
      continue;
    }
    EXPECT_EQ(attach(), (Json{{"volume_id", 7}, {"name", "photos"}, {"mountpoint", "Z:"},
                              {"protocol", "nfs"}}));
    // Skips the two leading backslashes and stops at the next one, which leaves for example
    // 127.20.49.100.
    const std::string address = c.unc.substr(2, c.unc.find('\\', 2) - 2);
    // The ports waited for stay the same at every offset; only the address moves. With nfs_port
    // 2148 the last wait is still for 2049, on 127.20.49.100.
    EXPECT_EQ(waits->calls(), (Lines{address + ":111 1m0s", address + ":20048 1m0s",
                                     address + ":2049 1m0s"}));
    const std::vector<velx::testing::RunCall> runs = runner.Calls("mount.exe");
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back().program, (system32() / "mount.exe").string());
    EXPECT_EQ(runs.back().args, (Lines{"-o", "anon,nolock,mtype=hard", c.unc, "Z:"}));
    EXPECT_EQ(readWinMounts(), (std::vector<winMount>{{"photos", "Z:", c.unc, "nfs", ""}}));
    EXPECT_EQ(volumes->mountedFstype("photos"), "nfs");
  }
}

TEST_F(NfsDrive, AViewIsMountedFromItsOwnExport) {
  EXPECT_EQ(attach({{"volume_id", 7}, {"view", "v"}})["mountpoint"], "Z:");
  EXPECT_EQ(mountRuns(), Lines{mountLine(kUNC + "-view-v", "Z:")});
  EXPECT_EQ(volumes->mountpointOf("photos-view-v"), "Z:");
  // The view has a mount name of its own, so the volume itself still counts as not mounted.
  EXPECT_EQ(volumes->mountpointOf("photos"), "");

  // A view's name becomes part of the UNC path, so one with a path in it is refused as a bad
  // parameter before mount.exe runs.
  EXPECT_EQ(attachFailure({{"volume_id", 7}, {"view", "..\\x"}})["code"], -32602);
  EXPECT_EQ(mountRuns().size(), 1u);
}

TEST_F(NfsDrive, ThePortsAreWaitedForInOrderUntilOneIsSilent) {
  // Port 111 is the first one waited for, so its silence must leave the other two out of the list.
  waits->silence("127.20.49.1:111");
  EXPECT_EQ(attachFailure(),
            (Json{{"code", -32002},
                  {"message", "127.20.49.1 is not answering on port 111 yet (the appliance is "
                              "still starting): try again in a moment"}}));
  EXPECT_EQ(waits->calls(), Lines{"127.20.49.1:111 1m0s"});

  // A failing appliance explains the silence itself.
  velx::testing::FakeContainer& c = *fakeEngine.find("velx-photos");
  c.stdoutLines = {"[velx] FAIL no export"};
  c.state = "exited";
  c.exitCode = 1;
  EXPECT_EQ(attachFailure()["message"],
            "The appliance velx-photos stops as soon as it starts (it has been restarted 0 "
            "times): FAIL no export");
  EXPECT_EQ(mountRuns(), Lines{});
}

TEST_F(NfsDrive, MountIsRetriedOnlyWhileTheServerIsNotThereYet) {
  const std::string notYet =
      "Network Error - 53\r\n\r\nType 'NET HELPMSG 53' for more information.\r\n";
  host->mountFailures = {notYet, notYet};
  EXPECT_EQ(attach()["mountpoint"], "Z:");
  EXPECT_EQ(mountRuns().size(), 3u);

  host->drives.clear();
  // More failures than the attach has tries: it gives up after 13 and reports only the first line
  // of the tool's output.
  host->mountFailures.assign(20, notYet);
  EXPECT_EQ(attachFailure()["message"], "mount " + kUNC + ": Network Error - 53");
  EXPECT_EQ(mountRuns().size(), 3u + 13);

  // Replaces the failures left over from above. This error ends the attach at its first try, and
  // the blank line before it must not become the message.
  host->mountFailures = {"\r\nNetwork Error - 1326\r\n\r\nType 'NET HELPMSG 1326' for more "
                         "information.\r\n"};
  EXPECT_EQ(attachFailure()["message"], "mount " + kUNC + ": Network Error - 1326");
  EXPECT_EQ(mountRuns().size(), 3u + 13 + 1);
}

TEST_F(NfsDrive, DetachUsesUmountElseNetUseAndKeepsTheRecord) {
  EXPECT_EQ(attach()["mountpoint"], "Z:");
  EXPECT_EQ(detach({{"name", "photos"}}), (Json{{"detached", "Z:"}}));
  EXPECT_EQ(runner.Lines("umount.exe"), Lines{"-f Z:"});
  // The record outlives the drive, so a record alone must not make the volume count as mounted, as
  // the next check shows.
  EXPECT_EQ(readWinMounts().size(), 1u);
  EXPECT_EQ(volumes->mountpointOf("photos"), "");

  std::filesystem::remove(system32() / "umount.exe");
  EXPECT_EQ(attach()["mountpoint"], "Z:");
  EXPECT_EQ(detach({{"volume_id", 7}}), (Json{{"detached", "Z:"}}));
  EXPECT_EQ(runner.Lines("net.exe"), Lines{"use Z: /delete /y"});
  EXPECT_EQ(runner.Lines("umount.exe").size(), 1u);
}

TEST_F(NfsDrive, WithoutTheClientForNFSOnlyAnAttachedDriveAnswers) {
  std::filesystem::remove(system32() / "mount.exe");
  EXPECT_EQ(
      attachFailure(),
      (Json{{"code", -32602},
            {"message",
             "Windows' Client for NFS is not switched on, so photos cannot be a drive yet. An "
             "administrator turns it on once (Windows Pro, Enterprise or Education; Home has no "
             "NFS client): in PowerShell as administrator, Enable-WindowsOptionalFeature -Online "
             "-FeatureName ServicesForNFS-ClientOnly,ClientForNFS-Infrastructure -All ; then "
             "press Mount again. An SMB volume needs none of this"}}));
  // The missing client is noticed before the control plane is asked for the appliance.
  EXPECT_EQ(cp.Requests("GET", "/v1/volumes/7/appliance").size(), 0u);
  // Without a system folder this is no Windows: the sentence names the missing tool.
  host->systemDir.clear();
  EXPECT_EQ(attachFailure(),
            (Json{{"code", -32002},
                  {"message",
                   "attaching NFS drives needs Windows' mount.exe, which this computer does not "
                   "have"}}));
  EXPECT_EQ(cp.Requests("GET", "/v1/volumes/7/appliance").size(), 0u);

  // The drive and its record are made by hand, since no attach can succeed here. An attach that
  // finds them needs neither mount.exe nor a port wait.
  host->MapNFS('Y', "127.20.49.1", "srv\\velx");
  volumes->recordWinMountKind("photos", "Y:", kUNC, "nfs");
  EXPECT_EQ(attach()["mountpoint"], "Y:");
  EXPECT_EQ(waits->calls(), Lines{});
  EXPECT_EQ(mountRuns(), Lines{});
}

}  // namespace
}  // namespace velx::agent
