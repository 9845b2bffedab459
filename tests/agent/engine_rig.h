// An agent serving its socket whose engine is the real one on the fake engine, for the tests of
// the engine's operations: short waits, the fake volumes, a recording reporter and a host of 16
// processors and 64 GiB, the engine folder (LIMA_HOME) under the test's folder, and a second
// connection that receives the events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/engine.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "fake_volumes_services.h"
#include "hw/hw.h"
#include "paths/paths.h"
#include "serving_agent.h"
#include "support/fake_engine.h"
#include "support/fake_runner.h"

namespace velx::agent::testing {

using Lines = std::vector<std::string>;

// Container environments of this edition's and of the other edition's control plane.
inline const std::string kMyURL =
    edition::SelfHosted() ? "https://velx.acme.example" : std::string(edition::HostedAPIBase());
inline const std::string kOtherURL =
    edition::SelfHosted() ? std::string(edition::HostedAPIBase()) : "https://velx.acme.example";

// Records the automatic reports asked for.
class recordingReporter : public Reporter {
 public:
  void autoReport(const base::Context&, std::string_view where, const std::exception_ptr& err,
                  std::string_view) override {
    std::lock_guard lock(mu);
    reports.push_back(std::string(where) + ": " + base::Message(err));
  }
  std::mutex mu;
  std::vector<std::string> reports;
};

class EngineRig : public ServingAgent {
 protected:
  void SetUp() override {
    ServingAgent::SetUp();
    env.Set("LIMA_HOME", tmp / "l");
    std::filesystem::create_directories(paths::InstanceDir());
    fakeEngine.hostAgentLog = (paths::InstanceDir() / "ha.stderr.log").string();
    fakeEngine.instance.status = "Stopped";
    environment.run = runner.runner();
    environment.volumes = volumes;
    environment.reports = reporter;
    environment.settings.autoStartWait = std::chrono::milliseconds(1);
    environment.settings.haltWait = std::chrono::milliseconds(100);
    environment.settings.haltPoll = std::chrono::milliseconds(5);
    beforeServe = [this](Agent& a) {
      engine = dynamic_cast<Engine*>(a.engine.get());
      ASSERT_NE(engine, nullptr);
      engine->probeHost = [this] { return host; };
      // A roomy engine drive, so no test depends on the free space of the machine's own disk;
      // the tests of the disk check set their own.
      engine->diskFree = [](const std::filesystem::path&) {
        return paths::DiskFreeSpace{std::uint64_t{1} << 50, std::uint64_t{1} << 50};
      };
    };
  }

  // Starts serving with the environment as the test left it, and subscribes to the events.
  void serve() {
    start();
    events = std::make_unique<lineClient>(socketPath);
    EXPECT_EQ(events->call(R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})")["id"], 1);
  }

  // The reply of one call.
  base::Json call(const std::string& method, const base::Json& params = base::Json::object()) {
    lineClient client(socketPath);
    return client.call(base::WriteJSON(base::Json{
        {"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}));
  }

  // The reply of one call with its objects' keys in the order they were written.
  base::OrderedJson orderedCall(const std::string& method,
                                const base::Json& params = base::Json::object()) {
    lineClient client(socketPath);
    client.send(base::WriteJSON(base::Json{
                    {"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}) +
                "\n");
    const std::optional<std::string> line = client.readLine();
    return line ? base::OrderedJson::parse(*line) : base::OrderedJson();
  }

  // The events sent since the last look: "step: message" for vm.progress, else the event's
  // name. received keeps them whole.
  Lines progress() {
    Lines out;
    received = receivedEvents(events->fd());
    for (const base::Json& e : received) {
      const std::string name = e["event"].get<std::string>();
      out.push_back(name == "vm.progress" ? e["result"]["step"].get<std::string>() + ": " +
                                                e["result"]["message"].get<std::string>()
                                          : name);
    }
    return out;
  }
  // The engine tool's runs whose argument line begins with prefix.
  Lines runs(const std::string& prefix) {
    Lines out;
    for (const std::string& line : runner.Lines("limactl")) {
      if (base::HasPrefix(line, prefix)) out.push_back(line);
    }
    return out;
  }
  // The logged lines holding part, each from part on.
  Lines logged(const std::string& part) {
    Lines out;
    for (const std::string& line : base::Split(lines.all(), "\n")) {
      if (base::Contains(line, part)) out.push_back(line.substr(line.find(part)));
    }
    return out;
  }

  std::filesystem::path state(const std::string& name) const { return stateDir() / name; }

  velx::testing::FakeRunner runner;
  velx::testing::FakeEngine fakeEngine{runner};
  std::shared_ptr<FakeVolumesServices> volumes = std::make_shared<FakeVolumesServices>();
  std::shared_ptr<recordingReporter> reporter = std::make_shared<recordingReporter>();
  hw::Host host{16, 64 * velx::testing::kGiB, 0, 0};
  Engine* engine = nullptr;
  std::unique_ptr<lineClient> events;
  std::vector<base::Json> received;
};

}  // namespace velx::agent::testing
