/*
 * Checks how the agent turns a volume into a Windows drive letter and how it lets go of one. The
 * control plane, the container engine and the Windows host are fakes: a test sets their replies
 * and the drives in use, attaches or detaches, then compares the answer or error, the net.exe
 * command lines and the stored records. Two tests use the real process runner to see what reaches
 * net.exe itself. The last fixture sends JSON-RPC requests over the agent's socket and reads the
 * file of wanted mounts. Settings are filled in before an agent is made, and its session is set
 * after.
 */
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "base/files.h"
#include "base/strings.h"
#include "rig/engine_agent.h"
#include "rig/serving_agent.h"
#include "rig/loopback_listener.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"
#include "support/fake_bin.h"
#include "support/fake_windows_host.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::JsonReply;
using Lines = std::vector<std::string>;
using Peer = testing::listener::Peer;

// A port of 127.0.0.1 where nothing listens.
int deadPort() {
  testing::listener l(1800, 1899);
  // The number is copied out while the listener exists; its destruction at the return is what
  // leaves the port dead.
  const int port = l.port;
  return port;
}

// The volume 7, "photos", of this type, with its appliance velx-photos behind smbPort.
class Attach : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    // The waits for ports and net use run in real time here, so the agent gets a clock that moves
    // by itself; other tests on this rig advance theirs by hand.
    agentClock = &base::SystemClock();
    // A listener on a loaded machine may take a while to answer; the test of a dead port, which
    // costs the whole wait, shortens it.
    settings.smbPortWait = 10s;
    settings.portRetryWait = 10ms;
    settings.portReadWait = 50ms;
    settings.netUseRetryWait = 20ms;
    // A newly made agent has no session, so signIn has to follow makeAgent; a test that leaves it
    // out gets "not signed in".
    makeAgent();
    signIn();
    volume("smb", smb.port);
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.containers = {velx::testing::ApplianceContainer("velx-photos", "")};
  }

  // Sets the replies to the three requests of an attach. A test calls it again to change the type,
  // port or password. The username is left empty, and net use is still expected to get /user:velx.
  void volume(const std::string& type, int port, const std::string& password = "pw") {
    cp.Route("GET", "/v1/volumes/7/status",
             JsonReply(200, {{"volume", {{"name", "photos"},
                                         {"presentation_type", type},
                                         {"appliance", {{"container", "velx-photos"}}}}}}));
    cp.Route("GET", "/v1/volumes/7/appliance",
             JsonReply(200, {{"identity", {{"container", "velx-photos"}, {"smb_port", port}}},
                             {"key", {{"file", "velx-photos.key"}}}}));
    cp.Route("GET", "/v1/volumes/7/mount",
             JsonReply(200, {{"username", ""}, {"password", password}}));
  }

  Json attach(const Json& params = {{"volume_id", 7}}) {
    return Json::parse(volumes->mountAttach(base::Context::Background(), params).dump());
  }
  // The failure's RPC answer: {code, message} and data when it has some.
  Json failure(const Json& params = {{"volume_id", 7}}) {
    // An attach that unexpectedly works gives a null Json, which differs from the answers the
    // tests expect, so their comparison fails.
    try {
      attach(params);
    } catch (const std::exception& e) {
      const RPCError r = toRPCError(std::current_exception());
      Json out = {{"code", r.Code}, {"message", r.what()}};
      if (!r.Data.is_null()) out["data"] = Json::parse(r.Data.dump());
      return out;
    }
    return Json();
  }
  Lines netRuns() { return runner.Lines("net.exe"); }

  testing::listener smb{1445, 1544};
};

TEST_F(Attach, AnSMBVolumeBecomesADriveWithThePasswordOnStandardInput) {
  volume("nfs+smb", smb.port);
  EXPECT_EQ(attach(), (Json{{"volume_id", 7}, {"name", "photos"}, {"mountpoint", "Z:"},
                            {"protocol", "smb"}}));
  const std::vector<velx::testing::RunCall> runs = runner.Calls("net.exe");
  ASSERT_EQ(runs.size(), 1u);
  // The asterisk makes net use ask for the password, which is why it is expected as input, with a
  // newline, and not among the arguments.
  EXPECT_EQ(runs[0].line(), "use Z: \\\\127.0.0.1\\photos * /TCPPORT:" + std::to_string(smb.port) +
                                " /user:velx /persistent:no");
  EXPECT_EQ(runs[0].input, "pw\n");
  // The fields are name, letter, share, kind and serial; an empty kind stands for SMB.
  EXPECT_EQ(readWinMounts(), (std::vector<winMount>{{"photos", "Z:", "photos", "", ""}}));

  // Attached: its drive, without net.exe, after the three requests.
  cp.ClearRequests();
  EXPECT_EQ(attach()["mountpoint"], "Z:");
  EXPECT_EQ(netRuns().size(), 1u);
  EXPECT_EQ(cp.Requests().size(), 3u);
  // The drive is still attached here, yet the attach fails: the password is checked before the
  // existing drive is returned.
  volume("smb", smb.port, "");
  EXPECT_EQ(failure(), (Json{{"code", -32002},
                             {"message", "the control plane has no SMB password for photos"}}));
}

TEST_F(Attach, WhatIsRefusedBeforeAnyDrive) {
  volume("none", smb.port);
  EXPECT_EQ(failure(),
            (Json{{"code", -32602},
                  {"message", "Vellumix mounts SMB, NFS and iSCSI volumes on Windows; photos is NONE"}}));
  EXPECT_EQ(failure(Json::object()),
            (Json{{"code", -32602}, {"message", "volume_id is required"}}));
  volume("smb", smb.port);
  EXPECT_EQ(failure({{"volume_id", 7}, {"view", "a b"}}),
            (Json{{"code", -32602},
                  {"message", "view \"a b\": letters, digits, - and _ only, 1 to 64 characters"}}));
  makeAgent();  // signed out
  EXPECT_EQ(failure(), (Json{{"code", -32001}, {"message", "not signed in"}}));
  EXPECT_EQ(netRuns(), Lines{});
}

TEST_F(Attach, NetUseIsRetriedWhileTheShareIsNotThereYet) {
  const std::string notYet = "System error 53 has occurred.\r\n\r\nThe network path was not found.\r\n";
  // Each run of net use takes one failure from the list, so two failures and then a success make
  // three runs.
  host->netUseFailures = {notYet, notYet};
  EXPECT_EQ(attach()["mountpoint"], "Z:");
  EXPECT_EQ(netRuns().size(), 3u);

  (void)volumes->mountDetach(base::Context::Background(), {{"name", "photos"}});
  // Twenty failures are more than the agent's tries. The detach before this removed the drive;
  // otherwise the attach would return Z: without running net.exe.
  host->netUseFailures.assign(20, notYet);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(failure()["message"], "net use: The network path was not found.");
  // Three runs from the first attach, one for the detach's delete, and thirteen tries. The twelve
  // waits between the tries take at least 12 * 20 ms = 240 ms.
  EXPECT_EQ(netRuns().size(), 3u + 1 + 13);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 12 * settings.netUseRetryWait);

  // This replaces the failures left over. Usage text as the answer means that net use does not
  // know /TCPPORT, so it is not tried again: one more run.
  host->netUseFailures = {"The syntax of this command is:\r\n\r\nNET USE\r\n[devicename | *] "
                          "[\\\\computername\\sharename] /TCPPORT:port\r\n"};
  EXPECT_EQ(failure()["message"],
            "net use: this Windows cannot name an SMB port (it needs Windows 11 24H2 or later; "
            "check with winver)");
  EXPECT_EQ(netRuns().size(), 3u + 1 + 13 + 1);
}

TEST_F(Attach, TwoLoopbackNamesAtMostAndAViewGoesThroughItsVolumesServer) {
  host->MapSMB('Y', "127.0.0.1", "music");
  host->MapSMB('X', "localhost", "films");
  EXPECT_EQ(failure(),
            (Json{{"code", -32602},
                  {"message",
                   "two Vellumix SMB volumes are drives on this PC already, music (Y:) and films "
                   "(X:), and Windows can hold two at a time (it tells servers apart by name, and "
                   "two names reach this PC's own appliances): unmount one first"}}));
  EXPECT_EQ(netRuns(), Lines{});

  host->drives.erase('Y');
  host->drives.erase('X');
  host->MapSMB('Z', "localhost", "photos");
  EXPECT_EQ(attach({{"volume_id", 7}, {"view", "v"}})["mountpoint"], "Y:");
  EXPECT_TRUE(base::HasPrefix(netRuns().at(0), "use Y: \\\\localhost\\view-v * "));
  EXPECT_EQ(volumes->mountpointOf("photos-view-v"), "Y:");
}

TEST_F(Attach, FreeLetters) {
  volumes->recordWinMountKind("photos", "m:", "photos", "");
  EXPECT_EQ(volumes->freeLetter("PHOTOS"), "M:");
  host->drives['M'] = {"", platform::kDriveRemembered, ""};  // held for a disconnected drive
  host->drives['Z'] = {"", platform::kDriveRemembered, ""};
  host->network["Y"] = platform::DriveMapping{"\\\\nas\\y", "bob"};  // a persistent mapping
  // The recorded M: is held now, so the search goes down from Z: instead. Z: is remembered and Y:
  // has a persistent mapping, which leaves X: as the first free letter.
  EXPECT_EQ(volumes->freeLetter("photos"), "X:");
  // D to Z in use, A to C free: never chosen.
  host->localLetters = "DEFGHIJKLMNOPQRSTUVWXYZ";
  try {
    volumes->freeLetter("photos");
    ADD_FAILURE() << "a letter was found";
  } catch (const localError& e) {
    EXPECT_EQ(std::string(e.what()), "no free drive letter is left on this computer");
  }
}

TEST_F(Attach, APortThatNeverAnswersIsExplained) {
  settings.smbPortWait = 500ms;
  makeAgent();
  signIn();
  const int dead = deadPort();
  volume("smb", dead);
  velx::testing::FakeContainer& c = *fakeEngine.find("velx-photos");
  c.stdoutLines = {"starting", "[velx] NOT the key volume (fingerprint ab:cd)."};
  const Json wrongKey = failure();
  EXPECT_EQ(wrongKey["code"], -32003);
  EXPECT_EQ(wrongKey["data"]["fingerprint"], "ab:cd");
  EXPECT_EQ(wrongKey["data"]["wrong_key"], true);
  EXPECT_EQ(wrongKey["data"]["file"], "velx-photos.key");

  c.stdoutLines = {"[velx] FAIL mount refused"};
  c.state = "exited";
  c.exitCode = 137;
  EXPECT_EQ(failure()["message"],
            "The appliance velx-photos stops as soon as it starts (it has been restarted 0 times): "
            "FAIL mount refused");

  // The same log line is still there, but for a running container it is not taken as the cause, so
  // the answer is to try again.
  c.state = "running";
  c.exitCode = 0;
  EXPECT_EQ(failure()["message"],
            base::Sprintf("127.0.0.1 is not answering on port %d yet (the appliance is still "
                          "starting): try again in a moment",
                          dead));
  EXPECT_EQ(netRuns(), Lines{});
}

TEST_F(Attach, WaitingBehindAForwardedPort) {
  const base::Context ctx;
  auto waitFor = [&](int port) -> std::string {
    try {
      volumes->waitForPort(ctx, "127.0.0.1", std::to_string(port), 150ms);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(waitFor(smb.port), "");
  // A port forwarder may accept a connection with no server behind it. So a connection that is
  // accepted and then closed, or that sends a byte unasked, does not count as an answer, and the
  // wait runs its full 150 ms.
  for (Peer kind : {Peer::closes, Peer::sendsByte}) {
    testing::listener l(1700, 1799, kind);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(waitFor(l.port), base::Sprintf("nothing listens behind 127.0.0.1:%d yet", l.port));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  }
  const std::string refused = waitFor(deadPort());
  EXPECT_NE(refused, "");
  EXPECT_FALSE(base::Contains(refused, "nothing listens")) << refused;
}

TEST_F(Attach, DetachKeepsTheRecordSoTheLetterComesBack) {
  const base::Context ctx;
  EXPECT_EQ(Json::parse(volumes->mountDetach(ctx, {{"name", "photos"}}).dump()),
            (Json{{"detached", "photos"}}));
  EXPECT_EQ(runner.Calls().size(), 0u);

  EXPECT_EQ(attach()["mountpoint"], "Z:");
  host->MapSMB('Z', "127.0.0.1", "photos");
  EXPECT_EQ(Json::parse(volumes->mountDetach(ctx, {{"volume_id", 7}}).dump()),
            (Json{{"detached", "Z:"}}));
  EXPECT_EQ(netRuns().back(), "use Z: /delete /y");
  // The record stays after the delete; freeLetter prefers a recorded letter, so the next attach
  // tries the same one first.
  EXPECT_EQ(readWinMounts().size(), 1u);
  EXPECT_EQ(attach()["mountpoint"], "Z:");

  host->deleteFailures['Z'] = "System error 2401 has occurred.\r\n\r\nThere are open files.\r\n";
  try {
    volumes->mountDetach(ctx, {{"name", "photos"}});
    ADD_FAILURE() << "no failure";
  } catch (const localError& e) {
    EXPECT_EQ(std::string(e.what()), "net use Z: /delete: There are open files.");
  }
}

// The real process runner and a net.exe of FakeBin's: the password reaches its standard input
// and no argument, and the agent logs it nowhere.
TEST_F(Attach, ThePasswordGoesOnlyToStandardInput) {
  velx::testing::FakeBin bin;
  velx::testing::FakeScript script;
  script.answers = {velx::testing::FakeAnswer{"The command completed successfully.\r\n", "", 0, {}}};
  script.recordStdin = true;
  bin.Add("net.exe", script);
  env.Set("PATH", bin.PathWithFirst(std::getenv("PATH") ? std::getenv("PATH") : ""));
  velx::testing::FakeRunner unused;
  // The run member is left unset, which selects the real process runner; the drives stay fake.
  Environment e;
  e.settings = settings;
  e.drives = host;
  std::unique_ptr<Agent> real = New(std::make_shared<testing::memoryStore>(), lines.logger(), {}, e);
  real->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
  volume("smb", smb.port, "s3cr3t-pw");
  EXPECT_EQ(Json::parse(real->volumes->mountAttach(base::Context::Background(), {{"volume_id", 7}})
                            .dump())["mountpoint"],
            "Z:");
  const std::vector<velx::testing::FakeCall> calls = bin.Calls("net.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdinData, "s3cr3t-pw\n");
  // Searching for a part of the password also catches one that was cut short or quoted.
  for (const std::string& arg : calls[0].args) EXPECT_FALSE(base::Contains(arg, "s3cr3t")) << arg;
  EXPECT_FALSE(base::Contains(lines.all(), "s3cr3t"));
}

// The real process runner on a PATH without net.exe: the attach fails with the sentence that
// names it, as a failure on this computer, instead of an empty "net use: ".
TEST_F(Attach, WithoutNetExeTheAttachSaysWhatIsMissing) {
  velx::testing::FakeBin bin;
  env.Set("PATH", bin.PathWithFirst(""));
  Environment e;
  e.settings = settings;
  e.drives = host;
  std::unique_ptr<Agent> real = New(std::make_shared<testing::memoryStore>(), lines.logger(), {}, e);
  real->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
  try {
    (void)real->volumes->mountAttach(base::Context::Background(), {{"volume_id", 7}});
    ADD_FAILURE() << "attached";
  } catch (const std::exception& err) {
    const RPCError r = toRPCError(err);
    EXPECT_EQ(r.Code, -32002);
    EXPECT_STREQ(r.what(),
                 "attaching SMB drives needs Windows' net.exe, which this computer does not have");
  }
  EXPECT_EQ(readWinMounts(), std::vector<winMount>{});
}

// mount.attach and mount.detach over the socket keep the wanted mounts.
class AttachSocket : public testing::ServingAgent {
 protected:
  void SetUp() override {
    ServingAgent::SetUp();
    env.Set("LIMA_HOME", tmp / "l");
    environment.run = runner.runner();
    environment.drives = host;
    start();
    agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
    // These replies name no container, key or username: with a port that answers, an attach does
    // not need them.
    cp.Route("GET", "/v1/volumes/7/status",
             JsonReply(200, {{"volume", {{"name", "photos"}, {"presentation_type", "smb"}}}}));
    cp.Route("GET", "/v1/volumes/7/appliance",
             JsonReply(200, {{"identity", {{"smb_port", smb.port}}}}));
    cp.Route("GET", "/v1/volumes/7/mount", JsonReply(200, {{"password", "pw"}}));
  }
  Json call(const std::string& method, const Json& params) {
    testing::lineClient client(socketPath);
    return client.call(base::WriteJSON(
        Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}}));
  }
  std::string wanted() { return base::ReadFile(wantedMountsPath()); }

  // The runner comes first because members are built in the order they are declared, and the fake
  // engine and host are built from it.
  velx::testing::FakeRunner runner;
  velx::testing::FakeEngine fakeEngine{runner};
  std::shared_ptr<velx::testing::FakeWindowsHost> host =
      std::make_shared<velx::testing::FakeWindowsHost>(runner);
  velx::testing::FakeControlPlane cp;
  testing::listener smb{1445, 1544};
};

TEST_F(AttachSocket, AttachRemembersAndDetachForgets) {
  const std::string one = "[\n  {\n    \"volume_id\": 7,\n    \"name\": \"photos\"\n  }\n]";
  EXPECT_EQ(call("mount.attach", {{"volume_id", 7}})["result"]["mountpoint"], "Z:");
  EXPECT_EQ(wanted(), one);
  EXPECT_EQ(testing::modeOf(wantedMountsPath()), 0600u);
  EXPECT_EQ(call("mount.attach", {{"volume_id", 7}, {"view", "v"}})["result"]["mountpoint"], "Y:");
  EXPECT_EQ(wanted(), one);

  // Volume 7 is known already, so neither a second entry nor the new name is stored.
  agent->volumes->rememberMount(7, "renamed");
  EXPECT_EQ(wanted(), one);
  agent->volumes->rememberMount(8, "vault");
  agent->volumes->rememberMount(9, "music");
  // An entry goes if either its id or its name matches: 8 removes vault, and "music" removes
  // volume 9, in one call.
  agent->volumes->forgetMount(8, "music");
  EXPECT_EQ(wanted(), one);

  EXPECT_EQ(call("mount.detach", {{"volume_id", 7}, {"name", "photos"}})["result"],
            (Json{{"detached", "Z:"}}));
  // With the last entry gone the file holds null, not an empty list.
  EXPECT_EQ(wanted(), "null");
}

}  // namespace
}  // namespace velx::agent
