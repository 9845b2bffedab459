/*
 * Drives the engine's network watch with a fake clock, a scripted address list and a fake limactl
 * in place of real time and a real network. A test sets addresses, then ticks: the first tick
 * records where the computer is, a later one notices a change, and one at least 8 s after the last
 * change starts a check that may renew the engine's connection. The outcome is read from the
 * warning, the events on a socket, the log and the fake's renewal count. The check runs apart from
 * the caller, so results are read after Wait, which tick calls.
 */
#include "agent/engine/net_watch.h"

#include <chrono>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "agent/core/agent.h"
#include "agent/engine/engine.h"
#include "agent/engine/engine_reach.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "rig/serving_agent.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"
#include "support/fake_runner.h"

namespace velx::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using velx::testing::FakeRunner;

// Loopback is told by the name "lo" alone, and a colon in the text marks an address as IPv6. The
// prefix is 24 for both families.
platform::NetInterface iface(const std::string& name, std::vector<std::string> ips) {
  platform::NetInterface i{name, true, name == "lo", {}};
  for (std::string& ip : ips) i.addresses.push_back({ip, 24, base::Contains(ip, ":")});
  return i;
}

// The identity is one string of usable addresses, so two looks at the network compare as plain
// text. Neither interface order nor spelling may alter it, or an unchanged network would look
// changed.
TEST(NetIdentity, TheAddressesThatNameThisComputersNetwork) {
  struct Case {
    const char* label;
    std::vector<platform::NetInterface> list;
    std::string want;
  };
  const Case cases[] = {
      {"sorted and joined",
       {iface("eth0", {"192.168.1.20", "2001:db8::5"}), iface("wlan0", {"10.0.0.7"})},
       "10.0.0.7,192.168.1.20,2001:db8::5"},
      {"only loopback and link-local",
       {iface("lo", {"127.0.0.1", "::1"}), iface("eth0", {"169.254.10.1", "fe80::1"})},
       ""},
      {"link-local multicast, unspecified and unreadable ones left out",
       {iface("eth0",
              {"224.0.0.251", "ff02::fb", "0.0.0.0", "::", "", "not-an-address", "224.0.1.1"})},
       "224.0.1.1"},
      {"in their usual form",
       {iface("eth0", {"2001:DB8:0:0::1", "::ffff:192.168.1.4"})},
       "192.168.1.4,2001:db8::1"},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(netIdentity([&] { return c.list; }), c.want);
  }
  // A lister that throws gives the same empty identity as a computer with no usable address; the
  // exception does not reach the caller.
  EXPECT_EQ(netIdentity([]() -> std::vector<platform::NetInterface> {
              throw base::Error("getifaddrs: out of memory");
            }),
            "");
}

// The server address given to the appliance container, chosen so that it belongs to the edition
// under test. WhatTheCheckLeavesAloneOrClears uses the opposite choice for an appliance the engine
// must ignore.
const std::string kMyURL =
    edition::SelfHosted() ? "https://velx.acme.example" : std::string(edition::HostedAPIBase());

// An agent signed in to a fake control plane, whose engine is the real one on the fake engine's
// limactl, running one of this edition's appliances, and cut off from the control plane; the
// computer's addresses are the test's; a connection of its own receives the events.
class NetWatchTest : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    env.Set("LIMA_HOME", tmp / "l");
    // This computer reaches the control plane through this route while the fake engine does not.
    // That difference is what makes a check blame the engine's network and try a repair.
    cp.Route("GET", "/v1/version", velx::testing::JsonReply(200, {{"version", "1.0.0"}}));
    makeAgent(true);
  }

  // A fresh agent, engine and record of the fake engine; signed in or not.
  void makeAgent(bool signedIn) {
    // The old agent goes before the fake's record is reset. The plain pointer engine is stale from
    // here until it is set again below.
    agent.reset();
    {
      std::lock_guard lock(fakeEngine.mu);
      fakeEngine.instance = {};
      fakeEngine.containers = {velx::testing::ApplianceContainer("velx-photos", kMyURL)};
      fakeEngine.reachesControlPlane = false;
      fakeEngine.renewals = 0;
    }
    Environment e;
    e.clock = &clock;
    e.run = runner.runner();
    // This does not shorten the 8 s a change must settle: that time runs on the fake clock, and
    // the ticks below still have to cover it.
    e.settings.netSettle = 1ms;
    agent = New(std::make_shared<testing::memoryStore>(), lines.logger(), {}, e);
    engine = dynamic_cast<Engine*>(agent->engine.get());
    ASSERT_NE(engine, nullptr);
    // Reads the addresses at the moment of the call, under the lock, so setAddresses decides what
    // the next tick sees without a new engine.
    engine->interfaces = [this] {
      std::lock_guard lock(mu);
      return std::vector<platform::NetInterface>{iface("eth0", addresses)};
    };
    if (signedIn) signIn(cp.Base());
    // One end goes to the subscriber, the other stays with the test. Each agent gets a new pair,
    // so events of an earlier agent cannot show up in a later case.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    agent->subscribe(std::make_shared<subscriber>(platform::Fd(sv[0]), std::chrono::seconds(5)));
    peer.reset(sv[1]);
    // Ticks are offsets from here. Taking it anew for each agent lets every table case start at 0
    // s although the shared clock has already moved on.
    t0 = clock.Now();
  }

  void signIn(const std::string& api) {
    agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, api, "", ""});
  }

  void setAddresses(std::vector<std::string> ips) {
    std::lock_guard lock(mu);
    addresses = std::move(ips);
  }

  // The network tick at t0 + at; a check it starts has ended when it returns.
  bool tick(std::chrono::milliseconds at) {
    // The offset is absolute, not added to the last tick: tick(5s) then tick(15s) are 10 s apart.
    clock.Set(t0 + at);
    const bool started = engine->netWatchTick(base::Context::Background());
    engine->Wait();
    return started;
  }

  // A look at the first addresses, then a change settled long enough: the check with repair.
  void changeAndSettle() {
    setAddresses({"192.168.1.20"});
    EXPECT_FALSE(tick(0s));
    setAddresses({"10.0.0.7"});
    EXPECT_FALSE(tick(5s));
    EXPECT_TRUE(tick(15s));
  }

  // The events sent so far.
  std::vector<std::string> events() { return testing::networkEvents(peer.get()); }

  std::string warning() {
    std::lock_guard lock(engine->net.mu);
    return engine->net.warning;
  }
  // Plants a warning as if an earlier check had left it, so that a test can tell a warning left
  // alone from one cleared.
  void setWarning(const std::string& w) {
    std::lock_guard lock(engine->net.mu);
    engine->net.warning = w;
  }
  int renewals() {
    std::lock_guard lock(fakeEngine.mu);
    return fakeEngine.renewals;
  }
  std::vector<std::string> logged(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(lines.all(), "\n")) {
      // Cuts off whatever precedes the searched text, so the expected lines need no log prefix.
      if (base::Contains(line, part)) out.push_back(line.substr(line.find(part)));
    }
    return out;
  }

  // Builds the expected text with the engine's own function. The host is that of the fake control
  // plane's address.
  static std::string advice(const std::string& cause) {
    return engineLANAdviceGeneric("127.0.0.1", cause, false).what();
  }

  velx::testing::FakeControlPlane cp;
  base::FakeClock clock;
  base::TimePoint t0;
  // Must stand before fakeEngine, which is constructed with a reference to it.
  FakeRunner runner;
  velx::testing::FakeEngine fakeEngine{runner};
  testing::logLines lines;
  std::unique_ptr<Agent> agent;
  Engine* engine = nullptr;
  platform::Fd peer;
  std::mutex mu;  // guards addresses
  std::vector<std::string> addresses;
};

const std::string kRenewing =
    "vm.progress: The network on this computer changed and the engine cannot reach the Velx "
    "server at 127.0.0.1: renewing the engine's network connection.";
const std::string kAgain = "vm.progress: The engine reaches the Velx server at 127.0.0.1 again.";

TEST_F(NetWatchTest, EachChangeStartsTheSettlingTimeAgain) {
  struct Step {
    std::chrono::milliseconds at;
    std::vector<std::string> addresses;
    bool check;
  };
  // The change at 14 s restarts the wait: 21.9 s is 7.9 s later and too early, 22 s is exactly 8
  // s. At 27 s the change has been dealt with and starts nothing more.
  const Step steps[] = {
      {0s, {"192.168.1.20"}, false},                              // the first look is no change
      {5s, {"192.168.1.20"}, false}, {10s, {"10.0.0.7"}, false},  // a change
      {14s, {"10.0.0.8"}, false},                                 // and another 4 s later
      {15s, {"10.0.0.8"}, false},    {21900ms, {"10.0.0.8"}, false},
      {22s, {"10.0.0.8"}, true},  // the first tick 8 s after the second change
      {27s, {"10.0.0.8"}, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    setAddresses(s.addresses);
    EXPECT_EQ(tick(s.at), s.check);
  }
  EXPECT_EQ(renewals(), 1);
  // A change to no usable address waits until one comes back.
  setAddresses({"fe80::1"});
  // At 60 s the loss of the address is 20 s old, well past the settling time, yet no check starts
  // because the identity is empty.
  EXPECT_FALSE(tick(40s));
  EXPECT_FALSE(tick(60s));
  setAddresses({"10.0.0.9"});
  EXPECT_FALSE(tick(65s));
  // 8 s after the address came back at 65 s. The minute's re-check after 22 s would be due at 82
  // s, so this check comes from the change, and it renews again.
  EXPECT_TRUE(tick(73s));
  EXPECT_EQ(renewals(), 2);
}

TEST_F(NetWatchTest, ARenewalThatHelpsLeavesNoWarning) {
  // The fake's renewal now restores the connection, so the look after the repair succeeds. No
  // warning was ever set, which is why no vm.changed follows the two progress events.
  fakeEngine.renewHeals = true;
  changeAndSettle();
  EXPECT_EQ(renewals(), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{kRenewing, kAgain}));
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(logged("network:"),
            std::vector<std::string>{"network: the engine cannot reach 127.0.0.1 (the connection "
                                     "is refused) after a network change; repair: \"renewed\""});
  // The renewal ran as root inside the engine, keeping the interface in a quoted variable.
  bool renewed = false;
  for (const velx::testing::RunCall& call : runner.Calls("limactl")) {
    // The size is tested first, which keeps args[7] in range for shorter limactl calls.
    if (call.args.size() != 8 || !base::Contains(call.args[7], "VELX-NET-RENEWED")) continue;
    renewed = true;
    EXPECT_EQ(std::vector<std::string>(call.args.begin(), call.args.begin() + 7),
              (std::vector<std::string>{"shell", "--workdir", "/", "velx", "sudo", "sh", "-c"}));
    EXPECT_TRUE(base::Contains(call.args[7], "ip neigh flush dev \"$IF\""));
    EXPECT_TRUE(base::Contains(call.args[7], "networkctl renew \"$IF\""));
  }
  EXPECT_TRUE(renewed);
}

TEST_F(NetWatchTest, ARenewalThatDoesNotHelpLeavesTheAdviceCheckedEveryMinute) {
  // The fake answers the renewal with this marker, which the log reports as "no-tool". The attempt
  // still counts as a renewal.
  fakeEngine.renewMarker = "VELX-NET-NO-TOOL";
  changeAndSettle();
  const std::string w = advice("the connection is refused");
  EXPECT_EQ(warning(), w);
  // vm.changed comes last because the warning went from empty to set; later checks that find the
  // same warning send nothing.
  EXPECT_EQ(events(), (std::vector<std::string>{kRenewing, "vm.progress: " + w, "vm.changed"}));
  EXPECT_EQ(logged("network:"),
            (std::vector<std::string>{"network: the engine cannot reach 127.0.0.1 (the connection "
                                      "is refused) after a network change; repair: \"no-tool\"",
                                      "network: " + w}));
  // Checked again a minute after the check ended, without a second renewal; the same warning
  // says nothing again.
  EXPECT_FALSE(tick(45s));
  // The first check ended at 15 s, so 74 s is one second early and 75 s is due. The next ones
  // follow at 135 s and 195 s.
  EXPECT_FALSE(tick(74s));
  EXPECT_TRUE(tick(75s));
  EXPECT_FALSE(tick(80s));
  EXPECT_TRUE(tick(135s));
  EXPECT_EQ(renewals(), 1);
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(logged("network:").size(), 2u);
  // Once the engine reaches the control plane again, the warning clears itself.
  {
    std::lock_guard lock(fakeEngine.mu);
    fakeEngine.reachesControlPlane = true;
  }
  EXPECT_TRUE(tick(195s));
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(events(), (std::vector<std::string>{kAgain, "vm.changed"}));
  // A minute after the check at 195 s nothing starts: with the warning gone, the re-checks stop.
  EXPECT_FALSE(tick(255s));
}

// In each case a settled change does start a check, but none may renew. When this computer cannot
// reach the server itself, the check learns nothing about the engine and keeps the old warning; in
// the other cases there is no appliance connection to warn about, so it is cleared.
TEST_F(NetWatchTest, WhatTheCheckLeavesAloneOrClears) {
  const std::string theirURL =
      edition::SelfHosted() ? std::string(edition::HostedAPIBase()) : "https://velx.acme.example";
  struct Case {
    const char* label;
    bool signedIn;
    std::function<void()> arrange;
    std::string warning;  // after the check
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"this computer is cut off too",
       true,
       [this] { signIn("http://127.0.0.1:9"); },
       "the old warning",
       {}},
      {"the engine is stopped",
       true,
       [this] { fakeEngine.instance.status = "Stopped"; },
       "",
       {"vm.changed"}},
      {"only the other edition's appliances run",
       true,
       [&] {
         fakeEngine.containers = {velx::testing::ApplianceContainer("velx-theirs", theirURL)};
       },
       "",
       {"vm.changed"}},
      {"nobody is signed in", false, [] {}, "", {"vm.changed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comes before arrange, since it resets the fake's containers and the session that arrange
    // changes.
    makeAgent(c.signedIn);
    c.arrange();
    setWarning("the old warning");
    changeAndSettle();
    EXPECT_EQ(warning(), c.warning);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(renewals(), 0);
  }
}

// The route handler holds the check in the middle of its work, so the other entry points can be
// called while it surely runs, without sleeps.
TEST_F(NetWatchTest, WhileACheckRunsTheWatchdogReturnsAtOnce) {
  std::binary_semaphore entered(0), go(0);
  cp.Route("GET", "/v1/version", [&](const velx::testing::RecordedRequest&) {
    entered.release();
    // go is released once, so this handler lets one request through; a second one would block the
    // check and the Wait below.
    go.acquire();
    return velx::testing::JsonReply(200, {{"version", "1.0.0"}});
  });
  EXPECT_FALSE(engine->reachDue(t0));  // starts the watchdog's schedule
  setAddresses({"192.168.1.20"});
  tick(0s);
  setAddresses({"10.0.0.7"});
  tick(5s);
  clock.Set(t0 + 15s);
  // Called directly, not through tick, whose Wait would never return while the handler holds the
  // check.
  ASSERT_TRUE(engine->netWatchTick(base::Context::Background()));
  entered.acquire();  // the check asks whether this computer reaches the control plane
  // Counted while the check is held, so any further call to the runner could come only from
  // reachCheck.
  const std::size_t before = runner.Calls().size();
  engine->reachCheck(base::Context::Background());
  EXPECT_EQ(runner.Calls().size(), before);
  EXPECT_FALSE(engine->reachDue(t0 + 1h));
  EXPECT_FALSE(engine->netWatchTick(base::Context::Background()));
  // Must come before Wait, or the held check could not end.
  go.release();
  engine->Wait();
  EXPECT_EQ(renewals(), 1);
  // The same time was refused while the check ran; being due now shows that the refusal did not
  // use up the schedule.
  EXPECT_TRUE(engine->reachDue(t0 + 1h));
}

}  // namespace
}  // namespace velx::agent
