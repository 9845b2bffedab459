// An agent whose engine and volumes are the real ones, on the fake engine's limactl and the fake
// Windows host, made in process without serving its socket: the fakes and their runner, a fake
// control plane for a sign-in, a fake clock, the agent's log lines, and the events it publishes
// through a subscribed socket pair.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "agent/core/agent.h"
#include "agent/engine/engine.h"
#include "agent/server/server.h"
#include "agent/volumes/volumes.h"
#include "agent_home.h"
#include "base/json.h"
#include "base/time.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "serving_agent.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"
#include "support/fake_runner.h"
#include "support/fake_windows_host.h"

namespace velx::agent::testing {

class EngineAgent : public AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    env.Set("LIMA_HOME", tmp / "l");
  }

  // A fresh agent with these options and the test's settings, subscribed to its own events.
  void makeAgent(Options options = {}) {
    agent.reset();
    Environment e;
    e.run = runner.runner();
    e.settings = settings;
    e.clock = agentClock;
    e.drives = host;
    agent = New(std::make_shared<memoryStore>(), lines.logger(), std::move(options), e);
    engine = dynamic_cast<Engine*>(agent->engine.get());
    ASSERT_NE(engine, nullptr);
    volumes = dynamic_cast<Volumes*>(agent->volumes.get());
    ASSERT_NE(volumes, nullptr);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    agent->subscribe(std::make_shared<subscriber>(platform::Fd(sv[0]), std::chrono::seconds(5)));
    peer.reset(sv[1]);
  }

  // Signs in to the fake control plane, trusting caCert when it is given.
  void signIn(const std::string& caCert = "") {
    agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", caCert});
  }

  // The events published so far, each {event, result}.
  std::vector<base::Json> events() { return receivedEvents(peer.get()); }

  // The commands run inside the engine, without the engine tool's "shell --workdir / velx ".
  std::vector<std::string> inEngine() {
    std::vector<std::string> out;
    for (const std::string& line : runner.Lines("limactl")) {
      if (base::HasPrefix(line, "shell --workdir / velx ")) out.push_back(line.substr(23));
    }
    return out;
  }

  // From now on, ranSinceMark and netRunsSinceMark show what runs after this moment.
  void markRuns() {
    engineMark = inEngine().size();
    netMark = runner.Lines("net.exe").size();
  }
  // inEngine since markRuns, or those of its lines that begin with one of prefixes.
  std::vector<std::string> ranSinceMark(std::initializer_list<std::string_view> prefixes = {}) {
    const std::vector<std::string> all = inEngine();
    std::vector<std::string> out;
    for (std::size_t i = engineMark; i < all.size(); ++i) {
      if (prefixes.size() == 0 || std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) {
            return base::HasPrefix(all[i], p);
          })) {
        out.push_back(all[i]);
      }
    }
    return out;
  }
  // The runs of net.exe since markRuns, as their argument lines.
  std::vector<std::string> netRunsSinceMark() {
    const std::vector<std::string> all = runner.Lines("net.exe");
    return {all.begin() + static_cast<std::ptrdiff_t>(netMark), all.end()};
  }

  Settings settings;
  velx::testing::FakeRunner runner;
  velx::testing::FakeEngine fakeEngine{runner};
  velx::testing::FakeControlPlane cp;
  std::shared_ptr<velx::testing::FakeWindowsHost> host =
      std::make_shared<velx::testing::FakeWindowsHost>(runner);
  base::FakeClock clock;
  // The agent's clock: the fake one unless a test that waits in real time sets another.
  const base::Clock* agentClock = &clock;
  logLines lines;
  std::unique_ptr<Agent> agent;
  Engine* engine = nullptr;
  Volumes* volumes = nullptr;
  platform::Fd peer;
  std::size_t engineMark = 0, netMark = 0;
};

}  // namespace velx::agent::testing
