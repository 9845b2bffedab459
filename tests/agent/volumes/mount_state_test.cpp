/*
 * Checks what the agent reports as attached on Windows and how it remembers it. The state joins
 * three sources: the host's drives whose server is this computer, the records file that gives them
 * volume names, and a listing of disks that ties recorded iSCSI volumes to real ones by serial
 * number. The tests put drives and disks on a fake host, write records through volumes, and read
 * the result back. The parsers for share paths and disk listings are tested alone, and one test
 * asks for mount.state over the socket.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "base/files.h"
#include "base/strings.h"
#include "rig/engine_agent.h"
#include "rig/serving_agent.h"
#include "support/fake_windows_host.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::FakeDisk;
using Lines = std::vector<std::string>;

TEST(LoopbackShare, TheServerTheShareAndWhetherItIsThisComputer) {
  struct Case {
    const char* path;
    const char* server;
    const char* share;
    bool loopback;
  };
  // A port after the server, written @1445 or :1445, is cut off, while an @ with no server before
  // it stays part of the name. Folders under the share are dropped. A path that lacks the share or
  // one of the two leading backslashes gives an empty result.
  const Case cases[] = {
      {R"(\\127.0.0.1\data)", "127.0.0.1", "data", true},
      {R"(\\LOCALHOST\view-v\sub\dir)", "LOCALHOST", "view-v", true},
      {R"(\\127.20.49.3\srv\velx)", "127.20.49.3", "srv", true},
      {R"(\\127.0.0.1@1445\data)", "127.0.0.1", "data", true},
      {R"(\\box.localhost:1445\data)", "box.localhost", "data", true},
      {R"(\\fileserver\x)", "fileserver", "x", false},
      {R"(\\@127.0.0.1\x)", "@127.0.0.1", "x", false},
      {R"(\\127.0.0.1\)", "", "", false},
      {R"(\\127.0.0.1)", "", "", false},
      {R"(\127.0.0.1\data)", "", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const uncShare got = loopbackShare(c.path);
    EXPECT_EQ(got.loopback, c.loopback);
    if (c.loopback || c.server[0] != '\0') {
      EXPECT_EQ(got.server, c.server);
      EXPECT_EQ(got.share, c.share);
    }
  }
  // An empty or absent name falls back to the last part of the mountpoint, or to all of it when it
  // has no backslash, as with Z:.
  EXPECT_EQ(mountName(Json{{"name", ""}, {"mountpoint", R"(\\.\PhysicalDrive3)"}}),
            "PhysicalDrive3");
  EXPECT_EQ(mountName(Json{{"name", "photos"}, {"mountpoint", "Z:"}}), "photos");
  EXPECT_EQ(mountName(Json{{"mountpoint", "Z:"}}), "Z:");
}

TEST(WinDisks, ReadsTheListingsLines) {
  // D lines give a disk's number and serial, P lines a number and a letter. Blanks and \r around a
  // field are trimmed. Disk 4 has no serial and is left out, the serial dup keeps the later number
  // 6, and letter H is dropped because no D line names disk 9.
  const std::string listing =
      "D|0|S0\r\n D|3| SER-3 \r\nD|4|\r\nD|5|dup\r\nD|6|dup\r\nDD|7|x\r\nD|8\r\n"
      "P|3|E\r\nP|3|F\r\nP|6|G\r\nP|9|H\r\njunk\r\n";
  const std::map<std::string, winDisk> want = {
      {"S0", {0, {}}}, {"SER-3", {3, {"E:", "F:"}}}, {"dup", {6, {"G:"}}}};
  EXPECT_EQ(parseWinDisks(listing), want);
  EXPECT_EQ(parseWinDisks(""), (std::map<std::string, winDisk>{}));
}

// The agent keeps the rig's own clock, which the tests move by hand, and needs no session.
class MountState : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    makeAgent();
  }
};

TEST_F(MountState, ListsTheLoopbackDrivesThenTheRecordedDisks) {
  EXPECT_EQ(volumes->mountState(), Json::array());

  host->MapSMB('Z', "127.0.0.1", "data");
  host->MapSMB('Y', "localhost", "view-v");
  host->MapSMB('X', "fileserver", "x");
  host->MapNFS('W', "127.20.49.3", R"(srv\velx)");
  host->disks = {FakeDisk{0, "SYS", {{"C", 0, 100}}},
                 FakeDisk{3, "SER-3", {{"", 0, 16}, {"E", 16, 1000}}}};
  volumes->recordWinMountKind("photos", "Z:", "data", "");
  volumes->recordWinISCSI("vault", R"(\\.\PhysicalDrive3)", "iqn.2026-09.io.vellumix:vault",
                          "SER-3");
  volumes->recordWinISCSI("gone", R"(\\.\PhysicalDrive9)", "iqn.2026-09.io.vellumix:gone",
                          "SER-9");

  // The record for Z: matches by letter and share, so that drive is called photos; Y: has no
  // record and goes by its share. X: is on another server and SER-9 is not among the disks, so
  // neither is listed. Disk 3's first partition has no letter, which leaves E: alone.
  const Json want = Json::parse(R"([
    {"source": "\\\\127.20.49.3\\srv\\velx", "mountpoint": "W:", "fstype": "nfs", "name": "velx"},
    {"source": "\\\\localhost\\view-v", "mountpoint": "Y:", "fstype": "smb", "name": "view-v"},
    {"source": "\\\\127.0.0.1\\data", "mountpoint": "Z:", "fstype": "smb", "name": "photos"},
    {"source": "iqn.2026-09.io.vellumix:vault", "mountpoint": "\\\\.\\PhysicalDrive3",
     "fstype": "iscsi", "name": "vault", "device": "\\\\.\\PhysicalDrive3", "disk": 3,
     "letters": ["E:"]}
  ])");
  EXPECT_EQ(volumes->mountState(), want);
  EXPECT_EQ(volumes->mountpointOf("PHOTOS"), "Z:");
  EXPECT_EQ(volumes->mountedFstype("Vault"), "iscsi");
  EXPECT_EQ(volumes->mountpointOf("x"), "");
  EXPECT_EQ(volumes->mountedFstype("gone"), "");

  // An NFS record of that letter and path names the drive; one of another path does not.
  volumes->recordWinMountKind("music", "W:", R"(\\127.20.49.3\SRV\velx)", "nfs");
  EXPECT_EQ(volumes->mountState()[0]["name"], "music");
  volumes->recordWinMountKind("music", "W:", R"(\\127.20.49.4\srv\velx)", "nfs");
  EXPECT_EQ(volumes->mountState()[0]["name"], "velx");
}

TEST_F(MountState, TheRecordsFile) {
  volumes->recordWinMountKind("photos", "Z:", "data", "");
  volumes->recordWinMountKind("music", "z:", "music", "");  // takes Z: from photos
  volumes->recordWinISCSI("vault", R"(\\.\PhysicalDrive3)", "iqn.x:vault", "SER-3");
  EXPECT_EQ(readWinMounts(), (std::vector<winMount>{
                                 {"music", "z:", "music", "", ""},
                                 {"vault", R"(\\.\PhysicalDrive3)", "iqn.x:vault", "iscsi", "SER-3"}}));
  // Empty fields, such as the kind and serial of music, are left out of the file, and z: keeps the
  // case it was recorded with.
  EXPECT_EQ(base::ReadFile(winMountsPath()),
            "[\n"
            "  {\n"
            "    \"name\": \"music\",\n"
            "    \"letter\": \"z:\",\n"
            "    \"share\": \"music\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"vault\",\n"
            "    \"letter\": \"\\\\\\\\.\\\\PhysicalDrive3\",\n"
            "    \"share\": \"iqn.x:vault\",\n"
            "    \"kind\": \"iscsi\",\n"
            "    \"serial\": \"SER-3\"\n"
            "  }\n"
            "]\n");
  volumes->forgetWinMount("MUSIC");
  volumes->forgetWinMount("vault");
  EXPECT_EQ(base::ReadFile(winMountsPath()), "null\n");
  EXPECT_EQ(testing::modeOf(winMountsPath()), 0600u);
  EXPECT_EQ(testing::modeOf(winMountsPath().parent_path()), 0700u);
  EXPECT_EQ(readWinMounts(), std::vector<winMount>{});

  // Unreadable or undecodable files hold no record.
  for (const char* text : {"{", "{\"name\":\"a\"}", "[1]", "[]"}) {
    SCOPED_TRACE(text);
    base::WriteFile(winMountsPath(), text);
    EXPECT_EQ(readWinMounts(), std::vector<winMount>{});
  }
}

TEST_F(MountState, WritersInSeveralThreadsLoseNoRecord) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        // Names and letters both have to differ, since a new record takes its letter from an
        // earlier one: t * 5 + i gives 0 to 39, so 8 threads with 5 records each leave 40.
        volumes->recordWinMountKind("v" + std::to_string(t) + "-" + std::to_string(i),
                                    std::to_string(t * 5 + i), "s", "");
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(readWinMounts().size(), 40u);
}

TEST_F(MountState, TheDiskListIsKeptFiveSecondsAndAFailedListingKeepsTheLastMap) {
  host->disks = {FakeDisk{3, "SER-3", {{"E", 16, 1000}}}};
  volumes->recordWinISCSI("vault", R"(\\.\PhysicalDrive3)", "iqn.x:vault", "SER-3");
  EXPECT_EQ(volumes->mountState().size(), 1u);
  clock.Advance(4s);
  EXPECT_EQ(volumes->mountState().size(), 1u);
  EXPECT_EQ(host->diskListings, 1);

  // Now 4 s + 2 s = 6 s have passed since the first listing, so the next read lists again.
  clock.Advance(2s);
  host->disks.clear();
  EXPECT_EQ(volumes->mountState().size(), 0u);  // listed again: the disk is gone
  EXPECT_EQ(host->diskListings, 2);

  host->disks = {FakeDisk{3, "SER-3", {{"E", 16, 1000}}}};
  clock.Advance(6s);
  host->diskListFails = true;
  // The last map is the empty one from the second listing, so the disk is not seen although it is
  // back.
  EXPECT_EQ(volumes->mountState().size(), 0u);  // the failed listing keeps the last map
  host->diskListFails = false;
  EXPECT_EQ(volumes->mountState().size(), 1u);  // and is tried again on the next read
  EXPECT_EQ(host->diskListings, 4);

  // Dropping the map forces a new listing although no time has passed.
  volumes->forgetWinDisks();
  EXPECT_EQ(volumes->mountState().size(), 1u);
  EXPECT_EQ(host->diskListings, 5);

  // A wall clock set back an hour does not keep the map: its age runs on the steady clock.
  clock.Set(clock.Now() - 1h);
  clock.Advance(6s);
  EXPECT_EQ(volumes->mountState().size(), 1u);
  EXPECT_EQ(host->diskListings, 6);
  for (const velx::testing::RunCall& c : runner.Calls("powershell.exe")) {
    EXPECT_EQ(c.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                velx::testing::kDiskListScript}));
  }
}

TEST_F(MountState, DeadMappingsOfOurLoopbackSharesAreForgottenAtStart) {
  // A mapping is forgotten when its key is one drive letter, its server is loopback, its user is
  // velx in either case, with or without a domain, and the drive is not connected. That selects L,
  // m and N; O has another user, P another server, Q is connected, R has no mapping and LPT1 is
  // not a letter.
  host->network = {
      {"L", platform::DriveMapping{R"(\\127.0.0.1\x)", "velx"}},
      {"m", platform::DriveMapping{R"(\\localhost\y)", "VELX"}},
      {"N", platform::DriveMapping{R"(\\127.0.0.1\z)", R"(corp\velx)"}},
      {"O", platform::DriveMapping{R"(\\127.0.0.1\o)", "alice"}},
      {"P", platform::DriveMapping{R"(\\fileserver\p)", "velx"}},
      {"Q", platform::DriveMapping{R"(\\127.0.0.1\q)", "velx"}},
      {"R", std::nullopt},
      {"LPT1", platform::DriveMapping{R"(\\127.0.0.1\lpt)", "velx"}},
  };
  host->MapSMB('Q', "127.0.0.1", "q");  // still connected
  host->deleteFailures['N'] = "System error 2 has occurred.\r\n\r\nThe device is busy.\r\n";
  volumes->forgetDeadDrives(base::Context::Background());

  // The small m comes last because the keys run in byte order, capitals first. The failure on N:
  // is logged and does not stop the rest.
  EXPECT_EQ(runner.Lines("net.exe"),
            (Lines{"use L: /delete /y", "use N: /delete /y", "use m: /delete /y"}));
  Lines logged;
  for (const std::string& line : base::Split(lines.all(), "\n")) {
    if (base::Contains(line, "mounts: ")) logged.push_back(line.substr(line.find("mounts: ")));
  }
  EXPECT_EQ(logged,
            (Lines{R"(mounts: forgot the dead drive L: (\\127.0.0.1\x), left by an earlier persistent mapping)",
                   R"(mounts: could not forget the dead drive N: (\\127.0.0.1\z): The device is busy.)",
                   R"(mounts: forgot the dead drive m: (\\localhost\y), left by an earlier persistent mapping)"}));

  // A Network key that cannot be listed: nothing to do.
  host->networkListable = false;
  volumes->forgetDeadDrives(base::Context::Background());
  EXPECT_EQ(runner.Lines("net.exe").size(), 3u);
}

TEST(MountStateHere, ThisSystemHasNoDrives) {
  EXPECT_EQ(platform::SystemDrives()->LogicalDrives(), 0u);
  // The nullopt says that the keys cannot be listed, which differs from an empty list.
  EXPECT_EQ(platform::SystemDrives()->NetworkKeys(), std::nullopt);
}

class MountStateSocket : public testing::ServingAgent {
 protected:
  velx::testing::FakeRunner runner;
};

TEST_F(MountStateSocket, NothingAttachedIsAnEmptyList) {
  environment.run = runner.runner();
  environment.drives = std::make_shared<velx::testing::FakeWindowsHost>(runner);
  start();
  testing::lineClient client(socketPath);
  const Json reply =
      client.call(R"({"jsonrpc":"2.0","id":1,"method":"mount.state","params":{}})");
  EXPECT_EQ(reply["result"], Json::array());
  // With no disk recorded, not even the disk listing is run.
  EXPECT_TRUE(runner.Calls().empty());
}

}  // namespace
}  // namespace velx::agent
