// appliance.deploy over the socket against the fake control plane, the fake engine (whose
// docker run makes the container the block names) and, where the ports matter, the fake QMP
// server and real listeners.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/enginereach.h"
#include "base/files.h"
#include "deploy_rig.h"
#include "loopback_listener.h"
#include "support/fake_control_plane.h"
#include "support/fake_qmp.h"
#include "support/test_ca.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::Deploy;
using testing::kName;
using testing::Lines;
using testing::listener;
using velx::testing::ApplianceContainer;
using velx::testing::FakeContainer;
using velx::testing::FakePort;
using velx::testing::JsonReply;
using velx::testing::kGiB;

TEST_F(Deploy, AValidBlockRunsAndTheContainerComesUp) {
  serveSignedIn();
  fakeEngine.runReadyAfterLogReads = 3;
  // Another appliance publishes 1446; QEMU forwards it; another program listens in the range.
  FakeContainer other = ApplianceContainer("velx-other", testing::kMyURL);
  other.ports = {FakePort{"127.0.0.1", 1446, 445, "tcp"}};
  fakeEngine.containers = {other};
  velx::testing::FakeQMP qmp(Engine::qmpSocket().string());
  // The same port 1446 is seen twice, published by the container and forwarded by QEMU, and has to
  // appear once in taken_ports.
  qmp.forwards = {{"127.0.0.1", 1446, 445}};
  const listener foreign(1500, 1544);
  // Only this test's listener counts, whatever else listens on this computer now.
  engine->portBusy = [&foreign](int port) { return port == foreign.port && portAnswers(port); };

  // The ordered call keeps the reply's keys in the order they were sent, which the key list below
  // compares.
  const base::OrderedJson reply = orderedCall("appliance.deploy", {{"volume_id", 5}, {"cache_mb", 512}});
  progress();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply["result"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (Lines{"volume_id", "identity", "output", "mount"}));
  EXPECT_EQ(reply["result"]["identity"], base::OrderedJson(identity()));
  EXPECT_EQ(reply["result"]["output"], std::string(64, 'c'));
  EXPECT_EQ(reply["result"]["mount"], base::OrderedJson(token["mount"]));

  // The recorded runs hold the arguments without the program name, so the eight characters of
  // "limactl " are cut from the block before the comparison.
  EXPECT_EQ(dockerRuns(), Lines{block().substr(8)});
  const Json body = tokenBodies().at(0);
  // The request tells the server what this computer can offer: the fixture's 16 cores and 64 GiB,
  // the size of the engine's VM, and one running appliance, velx-other. The ports that the server
  // should not hand out come in ascending order, first the appliance's 1446, then the foreign
  // listener's, which is 1500 or above.
  EXPECT_EQ(body, (Json{{"host_os", "windows"},
                        {"rebuild", false},
                        {"hardware",
                         {{"cpus", 16}, {"mem_gib", 64}, {"vm_cpus", 2}, {"vm_mem_gib", 4},
                          {"running", 1}}},
                        {"cache_mb", 512},
                        {"taken_ports", {1446, foreign.port}}}));
  // Port 1446 stays out of this line: it is taken too, but by an appliance and not by another
  // program.
  EXPECT_EQ(logged("appliance ports in use"),
            Lines{"appliance ports in use on this computer by other programs: [" +
                  std::to_string(foreign.port) + "]"});
  EXPECT_EQ(applianceProgress(), Lines{"starting the appliance in the Velx VM"});
  // The remount may come after the reply, so the check waits for its log entry instead of reading
  // the log at once.
  EXPECT_TRUE(volumes->log->waitFor("restoreMounts", 1));
  // The file names both appliances on this computer, the one that was there before and the new
  // one.
  EXPECT_EQ(base::ReadFile(state("appliances-here.json")), R"(["velx-other","velx-photos"])"
                                                           "\n");
}

TEST_F(Deploy, TheDiskNeedIsTheCacheOrTheVolumesSize) {
  serveSignedIn();
  const std::int64_t headroom = 4 * kGiB;
  struct Case {
    Json params;
    std::int64_t need;
  };
  // With a cache given, the need is 512 × 1,048,576 = 536,870,912 bytes plus 4 GiB, 4,831,838,208
  // in total. Without one, the volume's 10,000,000,000 bytes take the cache's place, which gives
  // 14,294,967,296.
  const Case cases[] = {
      {{{"volume_id", 5}, {"cache_mb", 512}}, 536'870'912 + headroom},
      {{{"volume_id", 5}}, 10'000'000'000 + headroom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Both sides of the limit: exactly the needed bytes are enough, and one byte less is refused.
    for (const std::int64_t free : {c.need, c.need - 1}) {
      // Without this, the appliance made in an earlier round would still be there, and the deploy
      // would no longer be a first one.
      fakeEngine.containers.clear();
      engine->diskFree = [free](const std::filesystem::path&) {
        return paths::DiskFreeSpace{static_cast<std::uint64_t>(free), 0};
      };
      const Json reply = deploy(c.params);
      if (free == c.need) {
        EXPECT_TRUE(reply.contains("result")) << reply;
      } else {
        EXPECT_TRUE(base::HasPrefix(error(reply), "-32002 The disk where the engine lives"))
            << reply;
      }
    }
  }
}

TEST_F(Deploy, ACacheTooLargeToCountInBytesNeedsTheEnginesWholeDisk) {
  serveSignedIn();
  engine->diskFree = [](const std::filesystem::path&) {
    return paths::DiskFreeSpace{std::uint64_t{1} << 50, 0};
  };
  // 2^50 MB are 2^70 bytes, more than a signed 64-bit integer can hold (2^63 - 1), so the disk
  // check cannot work with the plain product. The deploy goes through with 2^50 bytes free, and
  // the token request carries the figure in MB as it was given.
  const std::int64_t huge = std::int64_t{1} << 50;
  EXPECT_TRUE(deploy({{"volume_id", 5}, {"cache_mb", huge}}).contains("result"));
  EXPECT_EQ(tokenBodies().at(0)["cache_mb"], huge);
}

TEST_F(Deploy, ANewContainerThatFailsItsWatch) {
  serveSignedIn();
  // Shapes the container that the run block makes: it has already exited with code 1, and its last
  // output line is the reason that the error has to quote.
  fakeEngine.runShapes = [](FakeContainer& c) {
    c.state = "exited";
    c.exitCode = 1;
    c.stdoutLines = {"FAIL: the hub refused the enrolment"};
  };
  const std::string failed =
      "-32002 The appliance velx-photos stops as soon as it starts (it has been restarted 0 "
      "times): FAIL: the hub refused the enrolment";
  struct Case {
    const char* label;
    std::deque<bool> reaches;  // the reach probes' answers
    std::string want;
  };
  // A failed watch is followed by a probe of whether the engine reaches the server. If it does,
  // the container's own reason is told. If it does not, the container is watched and the probe
  // made a second time: a second miss blames the network, while a success brings back the
  // container's reason.
  const Case cases[] = {
      {"the engine reaches the server", {true}, failed},
      {"the engine cut off twice", {false, false},
       "-32002 " + std::string(engineLANAdviceGeneric("127.0.0.1", "the connection is refused",
                                                       false)
                                   .what())},
      {"cut off, then reaching: a second watch tells", {false, true}, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeEngine.containers.clear();
    fakeEngine.reachAnswers = c.reaches;
    // The runner keeps its list across the cases, so the probes of one case are the difference
    // between two counts. The text is the start of the probe's command line.
    const std::size_t before = runs("shell --workdir / velx sudo sh -c if ! command -v curl").size();
    EXPECT_EQ(error(deploy()), c.want);
    EXPECT_EQ(runs("shell --workdir / velx sudo sh -c if ! command -v curl").size() - before,
              c.reaches.size());
    // No scripted answer may be left over, or the next case would not begin from its own list.
    EXPECT_TRUE(fakeEngine.reachAnswers.empty());
  }
}

class DeployHardware : public Deploy, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeployHardware, OnlyExactlyOneLeavesTheFiguresOut) {
  // Set before the agent is served, so the value is in place whether it is read at the start or at
  // the deploy.
  env.Set("VELLUMIX_SKIP_HARDWARE_CHECK", GetParam());
  serveSignedIn();
  ASSERT_TRUE(deploy().contains("result"));
  // Only the exact text 1 leaves the hardware out. "true" and "01" read like the same wish but
  // still send the figures.
  EXPECT_EQ(tokenBodies().at(0).contains("hardware"), std::string(GetParam()) != "1");
}

INSTANTIATE_TEST_SUITE_P(Values, DeployHardware, ::testing::Values("1", "true", "01"));

TEST_F(Deploy, DockerFailingToListSendsNoTakenPortsAndRefusesNoPort) {
  serveSignedIn();
  // Another program holds the identity's port (the real probe has its own test above).
  constexpr int held = 1500;
  engine->portBusy = [](int port) { return port == held; };
  velx::testing::FakeQMP qmp(Engine::qmpSocket().string());
  token["identity"]["smb_port"] = held;
  // Only the container listing fails; the run block still works. Without the listing the agent
  // cannot tell whether port 1500 is held by an appliance or by another program, so it neither
  // reports taken ports nor refuses the identity's port. With a working listing the same port is
  // refused, as a later test shows.
  fakeEngine.failing = {"ps"};
  const Json reply = deploy({{"volume_id", 5}, {"force", false}});
  EXPECT_TRUE(reply.contains("result")) << reply;
  const Json body = tokenBodies().at(0);
  EXPECT_FALSE(body.contains("taken_ports")) << body;
  // force is not passed on to the server, and it does not turn into a rebuild either.
  EXPECT_FALSE(body.contains("force"));
  EXPECT_EQ(body["rebuild"], false);
}

TEST_F(Deploy, Failures) {
  serveSignedIn();
  const std::string stockVM =
      "the VM named velx on this computer is not the Velx VM: it has no docker in it, so it was "
      "not made from Vellumix's definition (a `limactl start velx` by hand makes a stock Lima "
      "VM). Nothing of yours is in it: stop it and delete it (`limactl stop velx`, then "
      "`limactl delete velx`), and press Set up the engine";
  struct Case {
    const char* label;
    std::function<void()> setup;
    Json params;
    std::string want;  // the error's code and text, or its beginning with a final "…"
    bool tokenAsked;
  };
  // tokenAsked shows how far a deploy gets. The volume id, the size of the host and the start of
  // the engine are checked before the server is asked, so these failures use up no token. What
  // depends on the token's block, or on docker inside the engine, comes to light only afterwards.
  const Case cases[] = {
      {"no volume id", [] {}, Json::object(), "-32602 volume_id is required", false},
      {"a negative volume id", [] {}, {{"volume_id", -5}}, "-32602 volume_id is required", false},
      {"a stopped engine that does not start",
       [this] {
         fakeEngine.instance.status = "Stopped";
         fakeEngine.startAlwaysFails = "qemu-system-x86_64: no accelerator";
       },
       {{"volume_id", 5}},
       "-32002 limactl start velx --tty=false: …",
       false},
      {"a block that ends without the container",
       [this] {
         fakeEngine.runCreates = false;
         // The error quotes the last line of the output and not the first, which only says that
         // the image is not here yet.
         fakeEngine.runOutput = "Unable to find image 'x:1' locally\nError: pull access denied\n";
       },
       {{"volume_id", 5}},
       "-32002 the run block ended without starting the appliance velx-photos: Error: pull "
       "access denied",
       true},
      {"an engine without docker", [this] { fakeEngine.docker = false; }, {{"volume_id", 5}},
       "-32002 " + stockVM, true},
      {"the last line failing",
       [this] {
         // The block has two lines. The first makes the container and succeeds, so the failure of
         // the second has to be reported although the appliance exists by then.
         token["run_command"] =
             block() + "\nlimactl shell --workdir / velx docker start velx-gone";
       },
       {{"volume_id", 5}},
       "-32002 the run block failed: Error response from daemon: No such container: velx-gone",
       true},
      {"an empty run block", [this] { token["run_command"] = ""; }, {{"volume_id", 5}},
       "-32002 the control plane returned no run command", true},
      {"a block of another form",
       [this] { token["run_command"] = block() + "; Remove-Item x"; },
       {{"volume_id", 5}},
       "-32002 the run block for velx-photos was not run: a run block may only start that "
       "appliance in the engine through limactl shell",
       true},
      {"a token's container that is no appliance name",
       [this] { token["identity"]["container"] = "velx-a b"; },
       {{"volume_id", 5}},
       "-32002 the run block for velx-a b was not run: a run block may only start that appliance "
       "in the engine through limactl shell",
       true},
      {"a host too small",
       [this] { host = {2, 4 * kGiB, 0, 0}; },
       {{"volume_id", 5}},
       "-32002 This computer has 2 CPU cores and 4 GB of memory: not enough for the engine. …",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup();
    cp.ClearRequests();
    // The record of docker runs is not cleared between cases, so a refused block is checked by the
    // count staying the same.
    const std::size_t ranBefore = dockerRuns().size();
    const Json reply = deploy(c.params);
    const std::string got = error(reply);
    // The ending "…" takes three bytes in UTF-8, which is why three are cut off to get the prefix.
    if (base::HasSuffix(c.want, "…")) {
      EXPECT_TRUE(base::HasPrefix(got, c.want.substr(0, c.want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // The requests were cleared just before the deploy, so this counts the tokens of this case
    // alone.
    EXPECT_EQ(tokenBodies().size(), c.tokenAsked ? 1u : 0u);
    // The two refused blocks have to be stopped before their first command, not after a part of
    // them has run.
    if (c.want.find("was not run") != std::string::npos) {
      EXPECT_EQ(dockerRuns().size(), ranBefore) << "nothing of the block runs";
    }
    // Back to a running engine with docker and no container.
    fakeEngine.instance.status = "Running";
    fakeEngine.startAlwaysFails.clear();
    fakeEngine.runCreates = true;
    fakeEngine.runOutput.clear();
    fakeEngine.docker = true;
    fakeEngine.containers.clear();
    host = {16, 64 * kGiB, 0, 0};
    token["run_command"] = block();
    token["identity"] = identity();
  }
}

TEST_F(Deploy, TheCertificateAuthorityIsWrittenWhereTheBlocksRunMounts) {
  serveSignedIn();
  const velx::testing::TestCA& ca = velx::testing::TestCA::Shared();
  // The session names a certificate authority file. That gives the agent a certificate to put into
  // the engine, at the path the block mounts from.
  agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ca.caFile()});
  struct Case {
    const char* label;
    std::string block;
    std::vector<std::string> written;
  };
  // The path to write comes from the docker arguments that really run. What follows # is a comment
  // to the shell, so the second block mounts nothing and neither the folder nor the file is made.
  const Case cases[] = {
      {"a mount the block runs", block() + " -v /etc/velx/ca-a.pem:/etc/velx/ca.pem",
       {"/etc/velx", "/etc/velx/ca-a.pem"}},
      {"a mount only in a comment", block() + " # -v /etc/velx/ca-b.pem:/etc/velx/ca.pem", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each round has to deploy anew and start with no engine files, or the files of the first case
    // would be counted in the second.
    fakeEngine.containers.clear();
    fakeEngine.engineFiles.clear();
    token["run_command"] = c.block;
    EXPECT_TRUE(deploy().contains("result"));
    std::vector<std::string> written;
    for (const auto& [path, file] : fakeEngine.engineFiles) written.push_back(path);
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(Deploy, TheSessionComesFirst) {
  // Serves the agent without a session.
  serve();
  // The parameters lack a volume_id too, so the code -32001 instead of -32602 shows which check
  // comes first.
  const Json reply = deploy(Json::object());
  EXPECT_EQ(error(reply), "-32001 not signed in");
  EXPECT_EQ(cp.Requests().size(), 0u);
  // Neither the server nor limactl is touched before the session has been checked.
  EXPECT_EQ(runner.Lines("limactl"), Lines{});
}

TEST_F(Deploy, APortAnotherProgramHoldsIsRefusedAfterTheToken) {
  serveSignedIn();
  // Another program holds the identity's port (the real probe has its own test above).
  constexpr int held = 1500;
  engine->portBusy = [](int port) { return port == held; };
  velx::testing::FakeQMP qmp(Engine::qmpSocket().string());
  // The server gives the very port that the request reports as taken, so the agent has to check
  // the identity once more after the token has arrived.
  token["identity"]["smb_port"] = held;
  EXPECT_EQ(error(deploy()),
            "-32002 Port " + std::to_string(held) +
                " on this computer is in use by another program, and the server gave that port to "
                "velx-photos. Close that program, then try again.");
  // The token was asked for with port 1500 in its list, and the refusal comes before the block
  // runs.
  EXPECT_EQ(tokenBodies().at(0)["taken_ports"], Json::array({held}));
  EXPECT_EQ(dockerRuns(), Lines{});
}

TEST_F(Deploy, OneISCSIVolumePerComputer) {
  serveSignedIn();
  presentation = "iscsi";
  FakeContainer other = ApplianceContainer("velx-docs", testing::kMyURL);
  // What counts is the container's port 3260, the standard port of iSCSI.
  other.ports = {FakePort{"127.0.0.1", 3260, 3260, "tcp"}};
  const std::string refusal =
      "-32602 this computer already runs an appliance for %s, and one computer serves one iSCSI "
      "volume at a time. Stop that appliance first, or run this volume on another computer. SMB "
      "and NFS volumes have no such limit.";
  struct Case {
    const char* label;
    bool running;
    bool owned;
    std::string presentation;
    std::string want;  // "" for a deploy that goes through
  };
  // The refusal names the volume only if the account owns it: velx-docs becomes docs, while
  // another account's name is kept back. A presentation that merely includes iSCSI, such as
  // nfs+iscsi, is refused like iscsi itself.
  const Case cases[] = {
      {"another account's", true, false, "iscsi",
       base::Sprintf(refusal, "an iSCSI volume of another account")},
      {"the account's own", true, true, "nfs+iscsi",
       base::Sprintf(refusal, "the iSCSI volume docs")},
      {"a stopped one does not count", false, true, "iscsi", ""},
      {"an SMB volume is never refused", true, true, "smb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    other.state = c.running ? "running" : "exited";
    // Replaces the whole list, so an appliance that an earlier case has deployed is gone as well.
    fakeEngine.containers = {other};
    volumes->owned = c.owned ? std::set<std::string>{"velx-docs"} : std::set<std::string>{};
    presentation = c.presentation;
    const Json reply = deploy();
    EXPECT_EQ(reply.contains("error") ? error(reply) : "", c.want);
  }
}

TEST(OtherISCSIContainer, TheFirstOtherApplianceThatPublishesTheISCSIPort) {
  // The lines try the parser one rule at a time. A name ends at a tab, so the line with a space is
  // skipped. "other" lacks the velx- prefix. velx-smb uses 3260 only on the host side, with 3261
  // in the container. velx-b has spaces around it that must be trimmed, and velx-c comes too late
  // to be first.
  const std::string listing =
      "velx-own\t127.0.0.1:3260->3260/tcp\n"
      "no-tab 127.0.0.1:3261->3260/tcp\n"
      "other\t127.0.0.1:3262->3260/tcp\n"
      "velx-smb\t127.0.0.1:1445->445/tcp, 127.0.0.1:3260->3261/tcp\n"
      "  velx-b\t127.0.0.1:3263->3260/tcp  \n"
      "velx-c\t127.0.0.1:3264->3260/tcp\n";
  // The volume's own container is passed over, so the answer depends on who asks: velx-own gets
  // velx-b, and velx-b gets velx-own.
  EXPECT_EQ(otherISCSIContainer(listing, "velx-own"), "velx-b");
  EXPECT_EQ(otherISCSIContainer(listing, "velx-b"), "velx-own");
  EXPECT_EQ(otherISCSIContainer("velx-own\t127.0.0.1:3260->3260/tcp\n", "velx-own"), "");
  EXPECT_EQ(otherISCSIContainer("", ""), "");
}

// The record names the volume's container: what is here decides (the container is running,
// owned, healthy, on the record's ports unless a case changes it).
TEST_F(Deploy, OverAnExistingAppliance) {
  serveSignedIn();
  const std::string lan =
      engineLANAdviceGeneric("127.0.0.1", "the connection is refused", false).what();
  struct Case {
    const char* label;
    std::function<void(FakeContainer&, Json&)> setup;  // the container (here unless cleared)
    bool here;
    std::string want;  // the error, or "already deployed", or "" for a deploy through the token
    Lines progress;
    std::optional<bool> rebuild;  // the token body's rebuild, when one was asked
  };
  const std::string made = "starting the appliance in the Velx VM";
  // The cases go from the simplest state to the least certain one: a container that is here, then
  // one that cannot be used as it is, then a volume without a bucket, then no container here at
  // all. An empty want with a rebuild value means that the deploy went on to a token.
  const Case cases[] = {
      {"healthy and running", [](FakeContainer&, Json&) {}, true, "already deployed", {}, {}},
      {"stopped: started",
       [](FakeContainer& c, Json&) { c.state = "exited"; },
       true,
       "already deployed",
       {"starting the existing appliance velx-photos"},
       {}},
      {"stopped on other ports: made again",
       [](FakeContainer& c, Json& rec) {
         // The container was started on 1447, and the record now says 1450. A published port
         // cannot be changed on an existing container, so a stopped one is removed and made again.
         // The next case leaves it running and gets an error instead, so that a volume in use is
         // not interrupted.
         c.state = "exited";
         rec["identity"]["smb_port"] = 1450;
       },
       true,
       "",
       {"making the appliance velx-photos again on its new ports (1450; it was started with "
        "1447); its state is kept",
        made},
       true},
      {"running on other ports",
       [](FakeContainer&, Json& rec) { rec["identity"]["smb_port"] = 1450; },
       true,
       "-32002 velx-photos still uses the ports it was started with (1447); the server now gives "
       "it 1450. Stop it, then start it again: it comes back on the new ports, with its data and "
       "its cache kept.",
       {},
       {}},
      {"a certificate mount that is a folder",
       [this](FakeContainer& c, Json&) {
         // Docker makes a folder where the source of a -v mount does not exist, and the container
         // then finds a folder in place of the certificate. Starting it again would keep that
         // mount, so it is made again.
         c.mounts.push_back({"bind", "/etc/velx/ca-1.pem", "/etc/velx/ca.pem"});
         fakeEngine.engineFiles["/etc/velx/ca-1.pem"] = {true, true, ""};
       },
       true,
       "",
       {"making the appliance velx-photos again (it could not read the server's certificate); "
        "its state is kept",
        made},
       true},
      {"an image for another processor",
       [](FakeContainer& c, Json&) {
         // "exec format error" is the system's answer to a program built for another processor. A
         // restart would run the same image, so the container is made again.
         c.restartCount = 2;
         c.stdoutLines = {"exec /usr/local/bin/velx-start: exec format error",
                          "[velx] FAIL the start script did not run"};
       },
       true,
       "",
       {"making the appliance velx-photos again with an image for this computer's processor; "
        "its state is kept",
        made},
       true},
      {"another account's",
       [this](FakeContainer&, Json&) { volumes->owned.clear(); },
       true,
       "-32002 an appliance named velx-photos that belongs to another account is on this "
       "computer; it must be removed by that account before this volume can run here",
       {},
       {}},
      {"moved away",
       [](FakeContainer& c, Json&) {
         // The file's text goes into the error as the time of the move, without its final newline.
         c.appliance.files["/var/lib/velx/retired"] = "2026-05-01T10:00:00Z\n";
       },
       true,
       "-32002 the appliance velx-photos on this computer was moved to another computer on "
       "2026-05-01T10:00:00Z and serves nothing here: remove it (Remove), or bring the volume "
       "back here with Rebuild",
       {},
       {}},
      {"no bucket and no storage",
       [this](FakeContainer&, Json&) {
         // An empty bucket has three possible reasons, and this case and the next two tell them
         // apart. With no storage registered, the user has to wait for the server's administrator,
         // and making the container again would not help.
         volumes->bucket.clear();
         account["storage_registered"] = false;
       },
       true,
       "-32002 This volume cannot start yet: the Velx server at 127.0.0.1 has no storage set up "
       "for it. Ask your Velx administrator to add storage (a hub) to the server. Nothing needs "
       "doing on this computer: the volume starts by itself once the storage is there.",
       {},
       {}},
      {"no bucket and the engine cut off",
       [this](FakeContainer&, Json&) {
         // Here the engine cannot reach the server, so the advice is about the network and no
         // token is used up.
         volumes->bucket.clear();
         fakeEngine.reachesControlPlane = false;
       },
       true,
       "-32002 " + lan,
       {},
       {}},
      {"no bucket: it never reached the server",
       [this](FakeContainer&, Json&) { volumes->bucket.clear(); },
       true,
       "",
       {"the appliance velx-photos never reached the server: making it again", made},
       true},
      {"its state left here",
       [this](FakeContainer&, Json&) { fakeEngine.volumes = {"velx-photos-state"}; },
       false,
       "",
       {"reinstalling velx-photos on this computer (its state is still here)", made},
       true},
      {"silent on a Linux computer",
       [](FakeContainer&, Json& rec) {
         // connected but not online means that the appliance recorded elsewhere has gone silent.
         // With a Linux computer on record the deploy is refused, while the next case, with
         // Windows on record, rebuilds the volume here.
         rec["recorded_host_os"] = "linux";
         rec["state"] = {{"connected", true}, {"online", false}};
       },
       false,
       "-32002 " + std::string(applianceElsewhereSilent("linux").what()),
       {},
       {}},
      {"silent on a Windows PC",
       [](FakeContainer&, Json& rec) {
         rec["recorded_host_os"] = "windows";
         rec["state"] = {{"connected", true}, {"online", false}};
       },
       false,
       "",
       {"rebuilding velx-photos on this computer (the appliance recorded for it is not reporting "
        "and nothing of it is left here)",
        made},
       true},
      {"online on a Mac",
       [](FakeContainer&, Json& rec) {
         // The recorded appliance is online, so this is no rebuild: the token is asked for with
         // rebuild false, and the server has the say.
         rec["recorded_host_os"] = "macos";
         rec["state"] = {{"connected", true}, {"online", true}};
       },
       false,
       "",
       {made},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeContainer container = photos();
    Json rec = {{"identity", identity()}};
    // The cases share one fixture, and a setup may change any of these values, so they are set
    // again before it runs.
    volumes->owned = {kName};
    volumes->bucket = "bkt-1";
    account = {{"bucket", "bkt-1"}, {"storage_registered", true}};
    fakeEngine.reachesControlPlane = true;
    fakeEngine.volumes.clear();
    fakeEngine.engineFiles.clear();
    fakeEngine.started.clear();
    fakeEngine.removed.clear();
    c.setup(container, rec);
    // The setup works on a copy, which joins the engine only now and only if the case has the
    // container here. The record follows for the same reason.
    fakeEngine.containers.clear();
    if (c.here) fakeEngine.containers.push_back(container);
    record = rec;
    cp.ClearRequests();

    const Json reply = deploy();
    if (c.want == "already deployed") {
      // This answer has no mount key, unlike that of a new deploy, because no token was asked for
      // that could supply one.
      EXPECT_EQ(reply["result"], (Json{{"volume_id", 5}, {"identity", rec["identity"]},
                                        {"output", "already deployed"}}))
          << reply;
    } else if (c.want.empty()) {
      EXPECT_TRUE(reply.contains("result")) << reply;
    } else {
      EXPECT_EQ(error(reply), c.want);
    }
    EXPECT_EQ(applianceProgress(), c.progress);
    const std::vector<Json> bodies = tokenBodies();
    // A start over happens at most once, so at most one token is asked for.
    ASSERT_EQ(bodies.size(), c.rebuild ? 1u : 0u);
    if (c.rebuild) {
      EXPECT_EQ(bodies[0]["rebuild"], *c.rebuild);
    }
    // A container that is here has to be removed before it is made again under the same name.
    // Where none is here, there is nothing to remove.
    const bool remade = c.rebuild && c.here;
    EXPECT_EQ(fakeEngine.removed, remade ? Lines{kName} : Lines{});
  }
  // The stopped container was started, and a remount asked for.
  FakeContainer stopped = photos();
  stopped.state = "exited";
  fakeEngine.containers = {stopped};
  fakeEngine.started.clear();
  record = Json{{"identity", identity()}};
  // The log still holds the remounts of the cases above, so the wait below is for one more than
  // this count.
  const std::size_t remounts = volumes->log->names({"restoreMounts"}).size();
  EXPECT_EQ(deploy()["result"]["output"], "already deployed");
  EXPECT_EQ(fakeEngine.started, Lines{kName});
  EXPECT_TRUE(volumes->log->waitFor("restoreMounts", remounts + 1));
}

// A second deploy of the volume while the first runs waits for it, then finds the appliance the
// first made: one enrolment token, no Docker conflict.
TEST_F(Deploy, TwoDeploysAtOnceAskForOneToken) {
  serveSignedIn();
  volumes->owned = {kName};
  std::mutex recordMu;
  // An empty identity stands for a volume without an appliance. The first token request fills it
  // in, as the server's record would change once a token has been given out.
  Json shared = {{"identity", Json::object()}};
  // The record is read here and changed in the token route, possibly on different server threads,
  // hence the lock.
  cp.Route("GET", "/v1/volumes/5/appliance", [&](const auto&) {
    std::lock_guard lock(recordMu);
    return JsonReply(200, shared);
  });
  std::atomic<bool> first{true};
  cp.Route("POST", "/v1/volumes/5/appliance/token", [&](const auto&) {
    // exchange lets just one request into the waiting branch. A second token request would get its
    // answer at once and show up in the count below.
    if (first.exchange(false)) {
      // The first deploy stays here until the second has begun and had time to go past the
      // point where it would read the record and ask for a token of its own.
      for (int i = 0; i < 1000 && runs("list --json").size() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(200ms);
      std::lock_guard lock(recordMu);
      // The record changes before the token is returned, so a deploy that waited for this one
      // finds the identity when its turn comes.
      shared = {{"identity", identity()}};
    }
    return JsonReply(200, token);
  });
  // Each thread writes its own element, and both are read only after the joins.
  Json replies[2];
  std::thread second;
  {
    std::thread one([&] { replies[0] = call("appliance.deploy", {{"volume_id", 5}}); });
    // The second deploy starts only once the first has listed the engine's VMs, which shows that
    // it is under way. The wait gives up after 1000 rounds of 5 ms, about five seconds.
    for (int i = 0; i < 1000 && runs("list --json").empty(); ++i) std::this_thread::sleep_for(5ms);
    second = std::thread([&] { replies[1] = call("appliance.deploy", {{"volume_id", 5}}); });
    one.join();
  }
  second.join();
  EXPECT_EQ(tokenBodies().size(), 1u);
  // One docker run as well as one token: a second run under the same container name would be a
  // conflict in Docker.
  EXPECT_EQ(fakeEngine.runs.size(), 1u);
  Lines outputs;
  for (const Json& reply : replies) {
    ASSERT_TRUE(reply.contains("result")) << reply;
    outputs.push_back(reply["result"]["output"]);
  }
  // Which of the two takes the first turn is the machine's choice; the other finds the
  // appliance the first made.
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(), "already deployed"), 1) << outputs[0];
}

}  // namespace
}  // namespace velx::agent
