/*
 * Checks how the engine gets appliance ports of the VM onto this computer through QEMU's host
 * forwards. The plain functions come first, compared by value: ports to forwards, QEMU's table to
 * keys, a device path to a network path, and the rewrite of the VM definition. The tests on the
 * fixture then run a real engine whose commands go to a fake runner and whose monitor is a fake at
 * socket(). That monitor has to be there before the engine is called, since a missing socket means
 * the VM is not running. Results are read from the commands the monitor received, the log and the
 * text of the exception.
 */
#include "agent/engine/qemu_fwd.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "agent/engine/engine.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "platform/stream.h"
#include "rig/serving_agent.h"
#include "support/fake_engine.h"
#include "support/fake_qmp.h"
#include "support/fake_runner.h"
#include "support/kept_file_checks.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velx::testing::FakeQMP;
using velx::testing::FakeRunner;
using Fwds = std::vector<hostFwd>;

// The lines of a log that contain part.
std::vector<std::string> linesWith(const std::string& log, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(log, "\n")) {
    // What stands before part is dropped, so a prefix put there by the logger does not enter the
    // comparisons. A line that holds part twice still counts once.
    if (base::Contains(line, part)) out.push_back(line.substr(line.find(part)));
  }
  return out;
}

TEST(ForwardsFor, TheRangesAndTheirEdges) {
  // The host ports stay 111, 2049 and 20048, while each guest port is n higher. With n = 99 the
  // guest ports are 210, 2148 and 20147.
  const auto nfs = [](int n, const char* ip) {
    return Fwds{{ip, 111, 111 + n}, {ip, 2049, 2049 + n}, {ip, 20048, 20048 + n}};
  };
  struct Case {
    std::vector<int> ports;
    Fwds want;
  };
  const Case cases[] = {
      {{1444}, {}},
      {{1445}, {{"127.0.0.1", 1445, 1445}}},
      {{1544}, {{"127.0.0.1", 1544, 1544}}},
      {{1545}, {}},
      {{2048}, {}},
      {{2049}, nfs(0, "127.20.49.1")},
      {{2050},
       {{"127.20.49.2", 111, 112}, {"127.20.49.2", 2049, 2050}, {"127.20.49.2", 20048, 20049}}},
      {{2148}, nfs(99, "127.20.49.100")},
      {{2149}, {}},
      {{3259}, {}},
      {{3260}, {{"127.0.0.1", 3260, 3260}}},
      {{3359}, {{"127.0.0.1", 3359, 3359}}},
      {{3360}, {}},
      // In the order of the ports, others passed over.
      {{3300, 80, 1500}, {{"127.0.0.1", 3300, 3300}, {"127.0.0.1", 1500, 1500}}},
  };
  for (const Case& c : cases) {
    // The first port names the case in a failure, so a new case needs at least one port: front()
    // on an empty vector is undefined.
    SCOPED_TRACE(c.ports.front());
    EXPECT_EQ(forwardsFor(c.ports), c.want);
  }
  // The key holds the host side alone. The guest port 112 is not in it, so two forwards that
  // differ only there have the same key.
  EXPECT_EQ(hostFwd({"127.20.49.2", 111, 112}).key(), "127.20.49.2:111");
}

TEST(ParseHostForwards, ReadsQEMUsTableWithItsLineEnds) {
  const std::string usernet =
      "Hub -1 (net0):\r\n"
      "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n"
      "  TCP[HOST_FORWARD]  13     127.20.49.2   111       10.0.2.15   112     0     0\r\n"
      "  TCP[ESTABLISHED]   14       10.0.2.15 51234   192.168.1.1   443     0     0\r\n"
      "  TCP[HOST_FORWARD]  12       127.0.0.1  1445       10.0.2.15  1445     0     0\r\n"
      "  UDP[HOST_FORWARD]  15       127.0.0.1  1446       10.0.2.15  1446     0     0";
  EXPECT_EQ(parseHostForwards(usernet),
            (std::set<std::string>{"127.0.0.1:1445", "127.20.49.2:111"}));
  EXPECT_EQ(parseHostForwards(""), std::set<std::string>{});
}

TEST(NfsRemoteFromDevice, TakesThePathAfterTheConnectionTag) {
  struct Case {
    const char* device;
    const char* want;
  };
  // The tag after the device name varies in length, so the path has to be found by its separators
  // and not at a fixed offset. Another redirector's device, or nothing after the tag, gives an
  // empty string and not a bare pair of backslashes.
  const Case cases[] = {
      {R"(\Device\MRxNfs\;Z:0\127.20.49.1\srv\velx)", R"(\\127.20.49.1\srv\velx)"},
      {R"(\Device\MRxNfs\;Y:00000000000abcde\127.20.49.7\srv\velx)", R"(\\127.20.49.7\srv\velx)"},
      {R"(\Device\LanmanRedirector\;Z:0\127.0.0.1\velx)", ""},
      {R"(\Device\MRxNfs\;Z:0)", ""},
      {R"(\Device\MRxNfs\;Z:0\)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(nfsRemoteFromDevice(c.device), c.want);
  }
}

// The two ranges are the ones forwardsFor puts on 127.0.0.1. The tests compare whole texts, so the
// spacing and the order of these lines matter as much as their meaning.
const std::string kBlock =
    "- guestIP: \"0.0.0.0\"\n"
    "  guestPortRange: [1445, 1544]\n"
    "  ignore: true\n"
    "- guestIP: \"0.0.0.0\"\n"
    "  guestPortRange: [3260, 3359]\n"
    "  ignore: true\n";

TEST(LimaYamlForQEMU, OldLoopbackRulesGoAndTheIgnoreBlockComesOnce) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const std::string head = "vmType: qemu\nportForwards:\n";
  const std::string ssh = "- guestPort: 22\n  hostIP: \"127.0.0.1\"\n";
  const Case cases[] = {
      {"the block there already", head + kBlock + ssh, head + kBlock + ssh},
      {"line ends of CR LF", base::ReplaceAll(head + kBlock, "\n", "\r\n"), head + kBlock},
      {"no portForwards", "vmType: qemu\n", "vmType: qemu\nportForwards:\n" + kBlock},
      {"no portForwards and no last line feed", "vmType: qemu",
       "vmType: qemu\nportForwards:\n" + kBlock},
      {"the block after the first portForwards line", head + ssh + "mounts: []\n",
       head + kBlock + ssh + "mounts: []\n"},
      {"an old SMB range on 127.0.0.1",
       head + "- guestPortRange: [1445, 1544]\n  hostIP: \"127.0.0.1\"\n" + ssh,
       head + kBlock + ssh},
      {"the same range on 0.0.0.0 stays",
       head + "- guestPortRange: [1445, 1544]\n  hostIP: \"0.0.0.0\"\n",
       head + kBlock + "- guestPortRange: [1445, 1544]\n  hostIP: \"0.0.0.0\"\n"},
      {"iSCSI on a 127.0.0.x address", head + "- guestPort: 3260\n  hostIP: \"127.0.0.9\"\n",
       head + kBlock},
      {"3261 stays", head + "- guestPort: 3261\n  hostIP: \"127.0.0.1\"\n",
       head + kBlock + "- guestPort: 3261\n  hostIP: \"127.0.0.1\"\n"},
      {"the edges of the SMB rules",
       head + "- guestPort: 1439\n  hostIP: \"127.0.0.1\"\n- guestPort: 1440\n  hostIP: "
              "\"127.0.0.1\"\n- guestPort: 1549\n  hostIP: \"127.0.0.1\"\n- guestPort: 1550\n  "
              "hostIP: \"127.0.0.1\"\n",
       head + kBlock +
           "- guestPort: 1439\n  hostIP: \"127.0.0.1\"\n- guestPort: 1550\n  hostIP: "
           "\"127.0.0.1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(limaYamlForQEMU(c.in), c.want);
  }
}

// An agent whose engine is the real one, on the fake engine's limactl, with the instance folder
// under a short LIMA_HOME, so the monitor socket's path fits a socket address.
class Forwards : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    // Set before InstanceDir() is asked, because the folder made on the next line lies under it.
    env.Set("LIMA_HOME", tmp / "l");
    fs::create_directories(paths::InstanceDir());
    Environment e;
    // Commands the engine runs go to the fake runner, so no real limactl is started and Calls()
    // can show that nothing ran.
    e.run = runner.runner();
    e.settings = settings;
    agent = New(std::make_shared<testing::memoryStore>(), lines.logger(), {}, e);
    engine = dynamic_cast<Engine*>(agent->engine.get());
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests can use
    // engine without checking it.
    ASSERT_NE(engine, nullptr);
  }

  std::string socket() const { return Engine::qmpSocket().string(); }
  std::string logged() { return lines.all(); }

  // The failure's text, or "" when fn did not throw.
  template <class Fn>
  static std::string failure(Fn fn) {
    // Only the text is compared, so an exception with an empty message would look like success.
    // Something thrown that is not a std::exception passes through and fails the test.
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  Settings settings;
  // Members are built in this order and destroyed in reverse. The runner therefore exists before
  // the fake engine that is built on it, and the agent goes before the log and the runner it was
  // given.
  FakeRunner runner;
  velx::testing::FakeEngine fakeEngine{runner};
  testing::logLines lines;
  std::unique_ptr<Agent> agent;
  // Points into agent, which owns it; it is valid only as long as agent is not replaced.
  Engine* engine = nullptr;
};

TEST_F(Forwards, SendsOnlyWhatQEMUDoesNotHaveWhateverNoiseComesBeforeTheAnswers) {
  struct Case {
    const char* label;
    int events;
    bool junk;
  };
  // The four cases share one engine and one log, but each has a fresh monitor at the same path.
  // The counts after the loop are therefore sums over four cases.
  for (const Case& c : {Case{"no noise", 0, false}, Case{"event lines", 2, false},
                        Case{"a line that is not JSON", 0, true}, Case{"both", 3, true}}) {
    SCOPED_TRACE(c.label);
    FakeQMP qmp(socket());
    qmp.forwards = {{"127.0.0.1", 1445, 1445}};
    qmp.eventsBefore = c.events;
    qmp.junkBefore = c.junk;
    const Fwds wanted = {{"127.0.0.1", 1445, 1445},
                         {"127.0.0.1", 3260, 3260},
                         {"127.0.0.1", 3260, 3260},
                         {"10.0.0.1", 1446, 1446},
                         {"127.20.49.2", 111, 112}};
    EXPECT_EQ(failure([&] { engine->forwardThese(base::Context::Background(), wanted); }), "");
    EXPECT_EQ(qmp.commands,
              (std::vector<std::string>{"info usernet", "hostfwd_add net0 tcp:127.0.0.1:3260-:3260",
                                        "hostfwd_add net0 tcp:127.20.49.2:111-:112"}));
    // Three commands went over two connections, so the forwards do not each open one of their own.
    EXPECT_EQ(qmp.connections, 2);
    // All in place: one look, nothing sent.
    EXPECT_EQ(failure([&] { engine->forwardThese(base::Context::Background(), wanted); }), "");
    // The three commands of the first call and one more "info usernet".
    EXPECT_EQ(qmp.commands.size(), 4u);
  }
  // Each case's two forwards, each logged once.
  EXPECT_EQ(linesWith(logged(), "engine: port 3260 reaches the VM through QEMU's forward").size(),
            4u);
  EXPECT_EQ(linesWith(logged(),
                      "engine: 127.20.49.2:111 reaches the VM's port 112 through QEMU's forward")
                .size(),
            4u);
  // Four cases with two forwards each make 8. A line for the forward that was there already, or
  // for the second call, would raise the count.
  EXPECT_EQ(linesWith(logged(), "engine:").size(), 8u);
  // Nothing wanted: no look at all.
  FakeQMP qmp(socket());
  engine->forwardThese(base::Context::Background(), {});
  EXPECT_EQ(qmp.connections, 0);
}

TEST_F(Forwards, RefusalsAreLoggedOnceUntilTheirForwardSucceedsAndTheFirstIsTheFailure) {
  FakeQMP qmp(socket());
  // These are the host sides the fake refuses. 1445 is free, so one pass has both a success and
  // refusals, and a refusal must not keep the ports after it from being tried.
  qmp.busy = {"127.0.0.1:1446", "127.0.0.1:1447"};
  const Fwds wanted = forwardsFor({1445, 1446, 1447});
  const std::string refused1446 =
      "127.0.0.1:1446: Could not set up host forwarding rule 'tcp:127.0.0.1:1446-:1446'";
  // Both passes fail with the same text, though only the first one logs it: the caller hears of
  // the failure each time, the log does not.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(failure([&] { engine->forwardThese(base::Context::Background(), wanted); }),
              refused1446);
  }
  // Reads the whole log again on each call, so the later count includes the first two refusals.
  const auto refusals = [&] { return linesWith(logged(), "engine: QEMU could not forward"); };
  EXPECT_EQ(refusals(),
            (std::vector<std::string>{
                "engine: QEMU could not forward 127.0.0.1:1446 (Could not set up host forwarding "
                "rule 'tcp:127.0.0.1:1446-:1446'); the VM's older forward stays in use until its "
                "next start",
                "engine: QEMU could not forward 127.0.0.1:1447 (Could not set up host forwarding "
                "rule 'tcp:127.0.0.1:1447-:1447'); the VM's older forward stays in use until its "
                "next start"}));

  // 1446 gets through once; when it is refused again later, that is logged again.
  {
    // The fake has served connections by now, so its state is changed under its mutex. The block
    // ends before the engine is called, because the fake may need the same mutex to answer.
    std::lock_guard lock(qmp.mu);
    qmp.busy.erase("127.0.0.1:1446");
  }
  // 1446 now succeeds, which makes 1447 the first refusal of the pass and so its failure.
  EXPECT_EQ(failure([&] { engine->forwardThese(base::Context::Background(), wanted); }),
            "127.0.0.1:1447: Could not set up host forwarding rule 'tcp:127.0.0.1:1447-:1447'");
  {
    std::lock_guard lock(qmp.mu);
    // The forward has to leave the fake's table as well. Otherwise the engine would find 1446 in
    // place, send nothing and meet no refusal.
    std::erase_if(qmp.forwards, [](const FakeQMP::Forward& f) { return f.port == 1446; });
    qmp.busy.insert("127.0.0.1:1446");
  }
  EXPECT_EQ(failure([&] { engine->forwardThese(base::Context::Background(), wanted); }),
            refused1446);
  // 1446, 1447 and 1446 again. 1447 was refused in all four passes but never got through in
  // between, so it is logged once.
  EXPECT_EQ(refusals().size(), 3u);
  EXPECT_EQ(linesWith(logged(), "port 1446 reaches").size(), 1u);
}

TEST_F(Forwards, ALongRefusalIsLoggedAndReturnedCut) {
  FakeQMP qmp(socket());
  qmp.busy = {"127.0.0.1:1446"};
  qmp.refusal = std::string(900 * 1024, 'x');
  qmp.errorFor = "info usernet";
  qmp.errorDesc = std::string(900 * 1024, 'y');
  // The look at the table fails here, before any forward is sent, so the text of y is the one
  // returned.
  const std::string error =
      failure([&] { engine->forwardThese(base::Context::Background(), forwardsFor({1446})); });
  EXPECT_EQ(error.rfind("QEMU: ", 0), 0u);
  // The limit holds for QEMU's text alone: "QEMU: " comes on top, and so does the ellipsis, which
  // is three bytes in UTF-8.
  EXPECT_EQ(error.size(), std::string("QEMU: ").size() + kOutsideTextLimit + std::string("…").size());
  EXPECT_TRUE(base::HasSuffix(error, "y…"));
  // With the look answered again the pass gets as far as the forward itself, whose refusal is cut
  // in the same way after the address and port.
  qmp.errorFor.clear();
  EXPECT_EQ(failure([&] { engine->forwardThese(base::Context::Background(), forwardsFor({1446})); }),
            "127.0.0.1:1446: " + std::string(kOutsideTextLimit, 'x') + "…");
  const std::vector<std::string> logged1446 = linesWith(logged(), "engine: QEMU could not forward");
  ASSERT_EQ(logged1446.size(), 1u);
  // The 200 bytes leave room for the fixed words around the cut text, so the sentence may be
  // reworded a little without breaking this.
  EXPECT_LT(logged1446[0].size(), kOutsideTextLimit + 200);
  EXPECT_EQ(outsideText("a\u00e9b"), "a\u00e9b");
  // A cut never splits a character.
  EXPECT_EQ(outsideText(std::string(kOutsideTextLimit - 1, 'z') + "\u00e9"),
            std::string(kOutsideTextLimit - 1, 'z') + "…");
}

TEST_F(Forwards, TheMonitorsFailures) {
  // An error answer.
  {
    FakeQMP qmp(socket());
    qmp.errorFor = "info usernet";
    qmp.errorDesc = "Hub 0 not found";
    EXPECT_EQ(
        failure([&] { engine->forwardThese(base::Context::Background(), forwardsFor({1445})); }),
        "QEMU: map[class:GenericError desc:Hub 0 not found]");
  }
  // A monitor that stops answering: the exchange ends at its deadline with the answers so far.
  {
    FakeQMP qmp(socket());
    qmp.stallAfter = 1;
    Settings shrunk;
    // A short deadline keeps the test quick; the fixture's own settings stay as they are for the
    // other blocks.
    shrunk.qmpExchange = 200ms;
    const auto start = std::chrono::steady_clock::now();
    const QmpAnswers got = qmpMonitor(base::Context::Background(), socket(),
                                      {"info usernet", "info usernet", "info usernet"}, shrunk);
    // Only the lower bound is checked, as a busy computer may take longer. It shows that the
    // exchange waited for its deadline and did not give up at the first silence.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // qmpMonitor reports a failure beside its answers instead of throwing, so the one answer that
    // came before the stall is kept.
    EXPECT_EQ(got.answers.size(), 1u);
    EXPECT_EQ(base::Message(got.error), "read unix " + socket() + ": i/o timeout");
  }
  // One that closes the connection early.
  {
    FakeQMP qmp(socket());
    qmp.closeAfter = 1;
    const QmpAnswers got = qmpMonitor(base::Context::Background(), socket(),
                                      {"info usernet", "info usernet"}, settings);
    EXPECT_EQ(got.answers.size(), 1u);
    EXPECT_EQ(base::Message(got.error), "QEMU closed its monitor connection");
  }
  // A stop of the caller ends the exchange at once.
  {
    FakeQMP qmp(socket());
    // No command is answered, so only the stop or the deadline can end the exchange. The error
    // text tells the two apart.
    qmp.stallAfter = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread stopper([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const QmpAnswers got = qmpMonitor(ctx, socket(), {"info usernet"}, settings);
    // Joined before the checks: a std::thread that is destroyed while joinable ends the whole
    // program.
    stopper.join();
    EXPECT_TRUE(got.answers.empty());
    EXPECT_EQ(base::Message(got.error), "context canceled");
  }
}

TEST_F(Forwards, WhatQEMUForwardsFromTheLoopbackAddress) {
  // No monitor socket: the engine is not running, so nothing is forwarded, for sure.
  ForwardedPorts got = engine->vmForwardedPorts(base::Context::Background());
  // An empty set has two meanings, and known tells them apart: here nothing is forwarded, while
  // below the set could not be read.
  EXPECT_TRUE(got.known);
  EXPECT_TRUE(got.ports.empty());
  EXPECT_EQ(
      failure([&] { engine->forwardThese(base::Context::Background(), forwardsFor({1445})); }),
      "the Velx VM is not running");

  // A socket nobody listens on: the forwards cannot be told.
  {
    // The descriptor closes at the end of this block, but closing a Unix socket does not remove
    // its file. What stays is a path that exists and refuses connections.
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  got = engine->vmForwardedPorts(base::Context::Background());
  EXPECT_FALSE(got.known);
  // Nor does the background pass find anything to do: it does not even list the ports.
  engine->ForwardPorts(base::Context::Background());
  EXPECT_TRUE(runner.Calls().empty());
  // With the file gone the next pass meets the other case, no socket at all. It also frees the
  // path for the fake monitor below.
  fs::remove(socket());
  engine->ForwardPorts(base::Context::Background());
  EXPECT_TRUE(runner.Calls().empty());

  FakeQMP qmp(socket());
  qmp.forwards = {
      {"127.0.0.1", 1445, 1445}, {"127.20.49.1", 2049, 2049}, {"127.0.0.1", 3260, 3260}};
  got = engine->vmForwardedPorts(base::Context::Background());
  EXPECT_TRUE(got.known);
  EXPECT_EQ(got.ports, (std::set<int>{1445, 3260}));
}

TEST_F(Forwards, ThePassForwardsWhatTheAppliancesPublish) {
  FakeQMP qmp(socket());
  velx::testing::FakeContainer smb = velx::testing::ApplianceContainer("velx-a", "");
  // In each entry the second number is the published port, and that is what gets forwarded; the
  // container's own 445 or 2049 plays no part. 2050 lies in the NFS range and becomes three
  // forwards. 1445 is published by both containers and is sent once.
  smb.ports = {{"127.0.0.1", 1445, 445}, {"127.0.0.1", 2050, 2049}};
  velx::testing::FakeContainer iscsi = velx::testing::ApplianceContainer("velx-b", "");
  iscsi.ports = {{"127.0.0.1", 3260, 3260}, {"127.0.0.1", 1445, 445}};
  fakeEngine.containers = {smb, iscsi, velx::testing::ApplianceContainer("velx-c", "")};
  engine->ForwardPorts(base::Context::Background());
  EXPECT_EQ(runner.Lines("limactl"),
            std::vector<std::string>{
                "shell --workdir / velx docker ps --filter name=^velx- --format {{.Ports}}"});
  // The forwards stand in the order of the containers and their ports, which is why 3260 comes
  // after the three for NFS.
  EXPECT_EQ(qmp.keys(),
            (std::vector<std::string>{"127.0.0.1:1445", "127.20.49.2:111", "127.20.49.2:2049",
                                      "127.20.49.2:20048", "127.0.0.1:3260"}));

  // A listing that fails is the pass's failure, and nothing is sent.
  fakeEngine.failing = {"ps"};
  EXPECT_EQ(failure([&] { engine->ForwardPorts(base::Context::Background()); }),
            "limactl shell --workdir / velx docker ps --filter name=^velx- --format {{.Ports}}: "
            "Error response from daemon: the fake daemon fails ps");
  EXPECT_EQ(qmp.commands.size(), 6u);  // the first pass's look and five forwards
}

TEST_F(Forwards, TheVMDefinitionIsRewrittenOnlyWhenItsRulesChange) {
  const fs::path yaml = paths::InstanceDir() / "lima.yaml";
  // None there: nothing happens.
  engine->limaLeavesAppliancePorts();
  EXPECT_FALSE(fs::exists(yaml));

  const std::string head = "vmType: qemu\nportForwards:\n";
  velx::testing::WriteFile(yaml.string(), base::ReplaceAll(head + kBlock, "\n", "\r\n"), 0600);
  engine->limaLeavesAppliancePorts();
  // limaYamlForQEMU turns CR LF into LF, so its result differs from this file although the rules
  // are the same. A difference in line ends alone must not cause a rewrite.
  EXPECT_EQ(base::ReadFile(yaml), base::ReplaceAll(head + kBlock, "\n", "\r\n"));
  EXPECT_EQ(testing::modeOf(yaml), 0600u);
  EXPECT_EQ(linesWith(logged(), "engine:"), std::vector<std::string>{});

  // Replaced whole, keeping its mode.
  velx::testing::WriteFile(yaml.string(), "vmType: qemu\r\n", 0640);
  engine->limaLeavesAppliancePorts();
  EXPECT_EQ(base::ReadFile(yaml), "vmType: qemu\nportForwards:\n" + kBlock);
  EXPECT_EQ(testing::modeOf(yaml), 0640u);
  EXPECT_EQ(velx::testing::TemporariesOf(yaml), std::vector<std::string>{});
  // One line for the three calls so far, as only the last of them changed the file.
  EXPECT_EQ(linesWith(logged(), "engine:"),
            std::vector<std::string>{
                "engine: the VM's SMB and iSCSI ports are forwarded by QEMU from this start on"});
}

TEST_F(Forwards, TheVMDefinitionIsNeverFollowedThroughALinkNorWaitedOnAsAFIFO) {
  const fs::path yaml = paths::InstanceDir() / "lima.yaml";
  const fs::path elsewhere = tmp / "elsewhere.yaml";
  // This text lacks the block, so a rewrite through the link would show in it.
  velx::testing::WriteFile(elsewhere.string(), "vmType: qemu\n", 0600);
  fs::create_symlink(elsewhere, yaml);
  engine->limaLeavesAppliancePorts();
  EXPECT_EQ(base::ReadFile(elsewhere), "vmType: qemu\n");
  fs::remove(yaml);
  // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
  // here, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo(yaml.c_str(), 0600), 0);
  engine->limaLeavesAppliancePorts();  // answers at once
  EXPECT_TRUE(fs::is_fifo(yaml));
}

// On a full file system the definition keeps its old bytes and the start stops with a clear
// error. A small tmpfs stands in for the full disk (it needs the right to mount).
TEST_F(Forwards, AFullDiskKeepsTheVMDefinitionWholeAndStopsTheStart) {
  const fs::path mount = tmp / "full";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Declared right after the mount, so that each later way out, a failed ASSERT included, unmounts
  // it. MNT_DETACH works even while something below still has a file open.
  struct unmount {
    fs::path at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmountAtEnd{mount};
  // The agent was made under the old LIMA_HOME, but the instance folder is looked up on each call
  // and now lies on the small file system.
  env.Set("LIMA_HOME", mount);
  fs::create_directories(paths::InstanceDir());
  const fs::path yaml = paths::InstanceDir() / "lima.yaml";
  // The rewrite needs room for all of these bytes and the new rules. The long last line makes that
  // more than one of the blocks written below.
  const std::string old = "vmType: qemu\n# the user's own last lines\n" + std::string(8000, '#') +
                          "\n";
  velx::testing::WriteFile(yaml.string(), old, 0644);
  // Fill what is left.
  {
    const fs::path filler = mount / "filler";
    FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    // fwrite may only fill the buffer and report success. The flush after each block makes the
    // full file system show, and the loop ends there.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  const std::string failed = failure([&] { engine->limaLeavesAppliancePorts(); });
  // The message names the definition itself and not the temporary file, as that is the path a user
  // knows.
  EXPECT_EQ(failed, "could not take the appliance ports out of the VM's forwards: write " +
                        yaml.string() + ": no space left on device");
  EXPECT_EQ(base::ReadFile(yaml), old);
  EXPECT_EQ(velx::testing::TemporariesOf(yaml), std::vector<std::string>{});
}

// Against the real QEMU: a port that something on this computer holds is refused by QEMU, and
// that is logged once however many passes meet it.
TEST_F(Forwards, RealQEMURefusesAHeldPortAndTheRefusalIsLoggedOnce) {
  if (!velx::testing::RealQemu::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  // Each edition's test binary has ports of its own, as both may run at once.
  const int free = std::string(VELX_TEST_EDITION) == "hosted" ? 1500 : 1510;
  const int held = free + 1;
  platform::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(held));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listener stays open until the test ends, so QEMU finds the port taken in both passes.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  velx::testing::RealQemu qemu(socket());
  ASSERT_TRUE(qemu.started());
  velx::testing::FakeContainer c = velx::testing::ApplianceContainer("velx-a", "");
  c.ports = {{"127.0.0.1", free, 445}, {"127.0.0.1", held, 445}};
  fakeEngine.containers = {c};
  const std::string refusal =
      base::Sprintf("127.0.0.1:%d: Could not set up host forwarding rule 'tcp:127.0.0.1:%d-:%d'",
                    held, held, held);
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass forwards the free port and fails on the held one. The second finds the free
    // port in QEMU's table and tries only the held one again.
    EXPECT_EQ(failure([&] { engine->ForwardPorts(base::Context::Background()); }), refusal);
  }
  EXPECT_EQ(linesWith(logged(), "engine: QEMU could not forward").size(), 1u);
  EXPECT_EQ(linesWith(logged(), base::Sprintf("engine: port %d reaches the VM", free)).size(), 1u);
  // Read back from the real QEMU's own table, which also checks parseHostForwards against what
  // QEMU prints.
  EXPECT_EQ(engine->vmForwardedPorts(base::Context::Background()).ports, (std::set<int>{free}));
}

}  // namespace
}  // namespace velx::agent
