/*
 * Tests how the engine finds host ports in use, tells which of them another program holds, and
 * compares a container's published ports with those the server assigned. The text readers run on
 * literal input alone. BusyPorts wraps the real probe to record the ports asked, so a test can
 * check what was probed as well as what was found. PortRefusal scripts netstat and tasklist, whose
 * answers lead from port to pid to program name and end in the refusal's text. A probe must be
 * installed after makeAgent, because it is set on the engine which that call builds.
 */
#include "agent/engine/ports.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/engine/engine.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "rig/engine_agent.h"
#include "rig/loopback_listener.h"
#include "platform/fd.h"
#include "support/fake_engine.h"
#include "support/fake_runner.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::FakeRunner;
using Ports = std::vector<int>;

TEST(Ports, MergeAndDrift) {
  // The result is a sorted union: 2049 is in both lists and appears once.
  EXPECT_EQ(mergePorts({1445, 2049}, {1446, 2049, 3260}), (Ports{1445, 1446, 2049, 3260}));
  EXPECT_EQ(mergePorts({}, {}), Ports{});

  const Json identity = {{"smb_port", 1447}, {"nfs_port", 2050.9}, {"iscsi_port", 3262}};
  struct Case {
    const char* label;
    const char* bindings;
    Json identity;
    // First the ports the container has, then those the identity gives, both joined in the order
    // of the services. Empty when nothing moved.
    PortDrift want;
  };
  // A service without a binding is no drift, so the first case reports SMB alone. With two iSCSI
  // bindings the first one counts: 3270 is reported although 3262 is bound too. A port given as
  // the text "2050" counts as missing, or the binding to 2060 would read as moved. Bindings that
  // cannot be read give no drift and no error.
  const Case cases[] = {
      {"SMB moved", R"({"445/tcp":[{"HostIp":"127.0.0.1","HostPort":"1450"}]})", identity,
       {"1450", "1447"}},
      {"SMB and iSCSI moved, NFS as given (2050.9 reads 2050)",
       R"( {"445/tcp":[{"HostIp":"127.0.0.1","HostPort":"1450"}],
            "2049/tcp":[{"HostIp":"127.20.49.2","HostPort":"2050"}],
            "3260/tcp":[{"HostIp":"127.0.0.1","HostPort":"3270"},{"HostPort":"3262"}]} )",
       identity, {"1450, 3270", "1447, 3262"}},
      {"no drift", R"({"445/tcp":[{"HostIp":"127.0.0.1","HostPort":"1447"}]})", identity, {}},
      {"identity ports 0 or missing",
       R"({"445/tcp":[{"HostPort":"1450"}],"2049/tcp":[{"HostPort":"2060"}]})",
       Json{{"smb_port", 0}, {"nfs_port", "2050"}}, {}},
      {"an identity port above 65535", R"({"445/tcp":[{"HostPort":"1445"}]})",
       Json{{"smb_port", 4294968741}}, {}},
      {"a host port that does not read", R"({"445/tcp":[{"HostPort":"x"}],"3260/tcp":[]})",
       identity, {}},
      {"null bindings", "null", identity, {}},
      {"not JSON", "Error: No such object", identity, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(portsDrift(c.bindings, c.identity), c.want);
  }
}

TEST(Ports, TheListenerOfAPortInNetstat) {
  // Each row tries one wrong match. 11445 ends in 1445 but is another port; the ESTABLISHED row
  // for 1445 and the UDP row for 1446 come before the right ones and must be passed over. The
  // lower-case row and the [::] row must still be found, and the row for 1447 has no pid to give.
  const std::string netstat =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:11445          0.0.0.0:0              LISTENING       1111\r\n"
      "  TCP    127.0.0.1:1445         127.0.0.1:50000        ESTABLISHED     2222\r\n"
      "  UDP    0.0.0.0:1446           *:*                                    3333\r\n"
      "  tcp    0.0.0.0:1445           0.0.0.0:0              listening       4242\r\n"
      "  TCP    [::]:1446              [::]:0                 LISTENING       5151\r\n"
      "  TCP    [::]:1447              [::]:0                 LISTENING\r\n";
  struct Case {
    int port;
    const char* pid;
  };
  for (const Case& c : {Case{1445, "4242"}, Case{1446, "5151"}, Case{11445, "1111"},
                        Case{1447, ""}, Case{2049, ""}}) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(windowsListenerPID(netstat, c.port), c.pid);
  }
}

using testing::listener;

// Counts how often each port is probed, while the answer still comes from a real connection
// attempt.
class BusyPorts : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    // Set before makeAgent so that the engine is built with it; a short wait keeps the re-checks
    // of a held port quick.
    settings.portRecheckWait = 5ms;
    makeAgent();
    engine->portBusy = [this](int port) {
      {
        std::lock_guard lock(mu);
        ++probes[port];
      }
      return portAnswers(port);
    };
  }

  // Every port of the ranges but these.
  static std::set<int> allBut(const std::set<int>& keep) {
    std::set<int> skip;
    for (const ApplianceService& s : kApplianceServices) {
      for (int p = s.first; p <= s.last; ++p) {
        if (!keep.contains(p)) skip.insert(p);
      }
    }
    return skip;
  }

  std::mutex mu;  // guards probes
  std::map<int, int> probes;
};

TEST_F(BusyPorts, FindsListenersInEachRangeAndProbesNothingElse) {
  // Each listener takes a port somewhere in its range and tells which. Other programs may hold
  // ports there too, so the test looks for these three in the result and does not compare the
  // whole list.
  listener smb(1445, 1544), nfs(2049, 2148), iscsi(3260, 3359);
  const Ports busy = engine->hostBusyPorts({});
  for (int port : {smb.port, nfs.port, iscsi.port}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(std::find(busy.begin(), busy.end(), port) != busy.end());
  }
  EXPECT_TRUE(std::is_sorted(busy.begin(), busy.end()));
  // Each port of the three ranges once, their ends included, and nothing beside them.
  std::lock_guard lock(mu);
  // 1445 to 1544, 2049 to 2148 and 3260 to 3359 are 100 ports each with both ends counted. A loop
  // that stopped one short would give 297.
  EXPECT_EQ(probes.size(), 300u);
  EXPECT_TRUE(probes.contains(1544) && probes.contains(2148) && probes.contains(3359));
  EXPECT_FALSE(probes.contains(1545) || probes.contains(3360));
  for (const auto& [port, n] : probes) EXPECT_EQ(n, 1) << port;
}

TEST_F(BusyPorts, TheSkipSetIsNeverProbed) {
  // The probes seen by the wrapped probe tell what was asked: a listener's own count of
  // connections would also count another test binary probing the same ranges.
  listener skipped(1445, 1544), probed(3260, 3359);
  // With one port left to probe the whole result can be compared, whatever else is listening on
  // this computer. The skipped listener is busy too and must not appear.
  EXPECT_EQ(engine->hostBusyPorts(allBut({probed.port})), Ports{probed.port});
  EXPECT_TRUE(probed.connected());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(probes, (std::map<int, int>{{probed.port, 1}}));
  }

  {
    std::lock_guard lock(mu);
    // The count of the first half would otherwise still be there and hide whether the second half
    // probed anything.
    probes.clear();
  }
  // With every port skipped there is nothing to look at, and so nothing to re-check.
  EXPECT_EQ(engine->foreignBusyPorts(base::Context::Background(), allBut({})), Ports{});
  std::lock_guard lock(mu);
  EXPECT_TRUE(probes.empty());
}

TEST_F(BusyPorts, OnlyAPortHeldThroughTheRechecksIsAnotherProgramsOne) {
  // Scripted answers, not listeners: another test binary probing the same ranges at the same
  // time could take a port the moment a real listener lets it go.
  const int held = 1450, passing = 2060;
  // Replaces the counting probe from SetUp and does its own counting. held answers at every look,
  // passing at its first look alone, like a port that is let go a moment later.
  engine->portBusy = [this](int port) {
    std::lock_guard lock(mu);
    const int look = ++probes[port];
    return port == held || (port == passing && look == 1);
  };
  EXPECT_EQ(engine->foreignBusyPorts(base::Context::Background(), allBut({held, passing})),
            Ports{held});
  std::lock_guard lock(mu);
  EXPECT_EQ(probes[held], 6);  // the first look and five re-checks
  // The first re-check finds it free, which settles the matter: it is dropped and not asked about
  // again.
  EXPECT_EQ(probes[passing], 2);
}

// The port really is held, but with the context ended the re-checks cannot confirm that. The
// result is empty; an unconfirmed port is not blamed on another program.
TEST_F(BusyPorts, AnEndedContextReportsNothing) {
  listener held(1445, 1544);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(engine->foreignBusyPorts(ctx, allBut({held.port})), Ports{});
}

class PortRefusal : public testing::EngineAgent {
 protected:
  void SetUp() override {
    EngineAgent::SetUp();
    makeAgent();
    // The handlers read the members when they are called, so a test changes what the programs
    // print by assigning netstat or tasklist between two refusals.
    runner.Handle("netstat", [this](const base::Context&, const velx::testing::RunCall& call) {
      EXPECT_EQ(call.args, (std::vector<std::string>{"-ano", "-p", "TCP"}));
      return netstat;
    });
    runner.Handle("tasklist", [this](const base::Context&, const velx::testing::RunCall&) {
      return tasklist;
    });
  }

  // Turns the outcome into text: the message of the localError, or empty when nothing was refused.
  // Another kind of exception is not caught and fails the test.
  std::string refusal(const std::string& volume, const Json& identity, const Ports& busy) {
    try {
      engine->foreignPortRefusal(base::Context::Background(), volume, identity, busy);
    } catch (const localError& e) {
      return e.what();
    }
    return "";
  }

  // Port 11445 is there to be confused with 1445, and 77a is a pid that must be rejected before it
  // becomes part of a tasklist filter.
  std::optional<platform::ProcessResult> netstat = FakeRunner::Exit(
      0,
      "  TCP    0.0.0.0:11445          0.0.0.0:0              LISTENING       1111\r\n"
      "  TCP    0.0.0.0:1445           0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    [::]:3260              [::]:0                 LISTENING       77a\r\n");
  std::optional<platform::ProcessResult> tasklist =
      FakeRunner::Exit(0, "\"smbd.exe\",\"4242\",\"Services\",\"0\",\"9,120 K\"\r\n");
};

TEST_F(PortRefusal, NamesTheFirstServiceHeldAndItsProgram) {
  const Json identity = {{"smb_port", 1445}, {"nfs_port", 2049}, {"iscsi_port", 3260}};
  // Two of the identity's ports are busy; the refusal names SMB's and stops there, which is why
  // tasklist is asked once.
  EXPECT_EQ(refusal("photos", identity, {1445, 3260}),
            "Port 1445 on this computer is in use by smbd.exe (pid 4242), and the server gave that "
            "port to photos. Close that program, then try again.");
  EXPECT_EQ(runner.Lines("tasklist"),
            (std::vector<std::string>{"/FI PID eq 4242 /FO CSV /NH"}));
  // The filter has to be one argument with its spaces inside. The joined line above would look the
  // same if it had been split into three.
  EXPECT_EQ(runner.Calls("tasklist").at(0).args.at(1), "PID eq 4242");

  // No such process: its id; a pid that is not all digits never reaches tasklist.
  tasklist = FakeRunner::Exit(0, "INFO: No tasks are running which match the specified criteria.");
  // Without a volume name the message says "this volume", so the sentence stays whole.
  EXPECT_EQ(refusal("", identity, {1445}),
            "Port 1445 on this computer is in use by pid 4242, and the server gave that port to "
            "this volume. Close that program, then try again.");
  EXPECT_EQ(refusal("photos", identity, {3260}),
            "Port 3260 on this computer is in use by another program, and the server gave that "
            "port to photos. Close that program, then try again.");
  // The refusal for 1445 added the second call; the one for 3260 added none.
  EXPECT_EQ(runner.Lines("tasklist").size(), 2u);

  // netstat fails: another program.
  netstat = FakeRunner::Exit(1, "", "The requested operation requires elevation.");
  EXPECT_EQ(refusal("photos", identity, {1445}),
            "Port 1445 on this computer is in use by another program, and the server gave that "
            "port to photos. Close that program, then try again.");
  // A netstat that runs and fails leaves no trace in the log. This has to be checked before the
  // part below, which does put the word there.
  EXPECT_FALSE(base::Contains(lines.all(), "netstat"));

  // No netstat on this computer: another program, and the log says what is missing.
  runner.Missing("netstat");
  EXPECT_EQ(refusal("photos", identity, {1445}),
            "Port 1445 on this computer is in use by another program, and the server gave that "
            "port to photos. Close that program, then try again.");
  EXPECT_TRUE(base::Contains(lines.all(),
                             "ports: naming the program that holds a port needs Windows' netstat, "
                             "which this computer does not have"))
      << lines.all();
}

// A refusal needs a busy port that is also a usable port of the identity. Zero, text, a missing
// key and a number beyond the port range all count as not given.
TEST_F(PortRefusal, PortsTheIdentityDoesNotGiveNeverRefuse) {
  EXPECT_EQ(refusal("photos", Json{{"smb_port", 1445}}, {1446, 2049, 3260}), "");
  EXPECT_EQ(refusal("photos", Json{{"smb_port", 0}, {"iscsi_port", "3260"}}, {1445, 3260}), "");
  EXPECT_EQ(refusal("photos", Json::object(), {1445}), "");
  // 2^32 + 1445 is no port, not port 1445.
  EXPECT_EQ(refusal("photos", Json{{"smb_port", 4294968741}}, {1445}), "");
  // The identity's port is fine here, but nothing is busy.
  EXPECT_EQ(refusal("photos", Json{{"smb_port", 1445}}, {}), "");
  // The ports are compared before anything is run, so none of the refusals above cost a call to
  // netstat.
  EXPECT_EQ(runner.Lines("netstat"), std::vector<std::string>{});
}

// Here netstat and tasklist are not Windows' (or not there at all): the listener of a port
// cannot be told, and the refusal names another program.
TEST_F(PortRefusal, ThisSystemsProgramsNameAnotherProgram) {
  listener held(1445, 1544);
  Environment e;
  // Built without the fixture's runner, so the scripted netstat and tasklist play no part. The
  // real listener makes sure that the port has an owner which could be found.
  std::unique_ptr<Agent> real = New(std::make_shared<testing::memoryStore>(), lines.logger(), {}, e);
  auto* realEngine = dynamic_cast<Engine*>(real->engine.get());
  ASSERT_NE(realEngine, nullptr);
  EXPECT_EQ(realEngine->windowsPortOwner(base::Context::Background(), held.port), "");
  try {
    realEngine->foreignPortRefusal(base::Context::Background(), "photos",
                                   Json{{"smb_port", held.port}}, {held.port});
    ADD_FAILURE() << "no refusal";
  } catch (const localError& err) {
    EXPECT_EQ(std::string(err.what()),
              base::Sprintf("Port %d on this computer is in use by another program, and the server "
                            "gave that port to photos. Close that program, then try again.",
                            held.port));
  }
}

// Follows the drift from the engine's own answer about a container, where the table in
// MergeAndDrift starts from ready-made text.
TEST_F(PortRefusal, TheDriftOfAContainerInTheEngine) {
  velx::testing::FakeContainer c = velx::testing::ApplianceContainer("velx-a", "");
  // The container's port 445 is published on 1450 of this computer, while the identity below says
  // 1447.
  c.ports = {{"127.0.0.1", 1450, 445, "tcp"}};
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.containers = {c};
  }
  const Json identity = {{"smb_port", 1447}};
  const base::Context ctx;
  EXPECT_EQ(engine->appliancePortsDrift(ctx, "velx-a", identity), (PortDrift{"1450", "1447"}));
  // The fake engine has no velx-b: an unknown container gives an empty drift and does not throw.
  // An identity without ports does the same, as there is nothing to compare with.
  EXPECT_EQ(engine->appliancePortsDrift(ctx, "velx-b", identity), PortDrift{});
  EXPECT_EQ(engine->appliancePortsDrift(ctx, "velx-a", Json::object()), PortDrift{});
}

}  // namespace
}  // namespace velx::agent
