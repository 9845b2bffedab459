// fake-limactl, the engine tool as a program, under the real velx-agent: the agent's engine start,
// status and stop reach the fake engine's model through it, and the real QEMU runs while the
// instance runs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/engine/qemu_fwd.h"
#include "agent/server/settings.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/processes.h"
#include "resident_agent.h"
#include "support/fake_engine_state.h"
#include "support/fake_qmp.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class FakeLimactlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RealQemu::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    testing::WriteFile(yaml, "vmType: qemu\nportForwards:\n- guestPort: 22\n", 0644);
  }

  void TearDown() override {
    // A failed test may leave the engine running: its QEMU goes with the test.
    if (std::optional<platform::HeldProcess> q = qemu()) q->Kill();
  }

  std::unique_ptr<ResidentAgent> startAgent() {
    testing::ProgramOptions o;
    o.home = home.path();
    o.env = {{"LIMA_HOME", lima.string()},
             {"VELLUMIX_CONFIG_DIR", home / "state"},
             {"VELX_AGENT_SOCKET", home / "a.sock"}};
    return std::make_unique<ResidentAgent>(
        testing::ProgramPath(testing::Edition::kHosted, "velx-agent"),
        std::vector<std::string>{"--limactl", VELX_FAKE_LIMACTL, "--vm-yaml", yaml}, o);
  }

  std::optional<platform::HeldProcess> qemu() const { return testing::InstanceQemu(lima / "velx"); }

  // QEMU's own answer to "info usernet" on the instance's monitor socket, or the failure.
  std::string usernet() const {
    const agent::QmpAnswers got = agent::qmpMonitor(
        base::Context::Background(), lima / "velx" / "qmp.sock", {"info usernet"}, {});
    return got.error ? base::Message(got.error) : base::Join(got.answers, "\n");
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const testing::FakeLimactlCall& c : testing::FakeLimactlCalls(lima)) {
      EXPECT_TRUE(c.modelled) << c.line();
      out.push_back(c.line());
    }
    return out;
  }

  testing::TempDir home;
  fs::path lima = fs::path(home.path()) / "l";  // short: the monitor's path fits its address
  std::string yaml = home / "velx-vm-windows.yaml";
};

TEST_F(FakeLimactlTest, TheAgentMakesStartsAndStopsTheEngineWithItsQEMU) {
  std::unique_ptr<ResidentAgent> agent = startAgent();

  // A computer without the engine: vm.start makes it from the definition and starts it.
  Json info = agent->Call("vm.start");
  EXPECT_EQ(info.value("exists", false), true) << info;
  EXPECT_EQ(info.value("status", ""), "Running") << info;
  EXPECT_EQ(info.value("dir", ""), (lima / "velx").string()) << info;
  EXPECT_EQ(info.value("limactl", ""), "1.0.3") << info;
  EXPECT_EQ(info.value("docker", ""), "27.3.1") << info;
  std::optional<platform::HeldProcess> first = qemu();
  ASSERT_TRUE(first) << "no QEMU runs for the instance";
  EXPECT_NE(usernet().find("Hub -1 (net0)"), std::string::npos) << usernet();
  EXPECT_EQ(testing::ReadFile(lima / "velx" / "lima.yaml").substr(0, 13), "vmType: qemu\n");
  EXPECT_NE(testing::ReadFile(lima / "velx" / "ha.stderr.log").find("Starting QEMU"),
            std::string::npos);
  std::vector<std::string> ran = lines();
  auto create = std::find_if(ran.begin(), ran.end(),
                             [](const std::string& l) { return base::HasPrefix(l, "create "); });
  ASSERT_NE(create, ran.end());
  EXPECT_TRUE(base::HasPrefix(*create, "create --name=velx --tty=false ")) << *create;
  EXPECT_TRUE(base::HasSuffix(*create, " " + yaml)) << *create;
  EXPECT_NE(std::find(ran.begin(), ran.end(), "start velx --tty=false"), ran.end());
  EXPECT_EQ(testing::FakeEngineState(lima)["instance"]["status"], "Running");

  // A QEMU that ended leaves the instance Broken, as Lima tells it; a start clears it and runs a
  // new one.
  first->Kill();
  ASSERT_TRUE(first->WaitEnded(base::Context::Background(), std::chrono::seconds(5)));
  EXPECT_EQ(agent->Call("vm.status").value("status", ""), "Broken");
  EXPECT_EQ(agent->Call("vm.start").value("status", ""), "Running");
  std::optional<platform::HeldProcess> second = qemu();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid(), first->pid());

  // A stop powers the engine off: its QEMU ends and leaves no monitor socket.
  info = agent->Call("vm.stop");
  EXPECT_EQ(info.value("status", ""), "Stopped") << info;
  EXPECT_TRUE(second->WaitEnded(base::Context::Background(), std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(lima / "velx" / "qmp.sock"));
  ran = lines();
  EXPECT_NE(std::find(ran.begin(), ran.end(), "shell --workdir / velx sudo systemctl poweroff"),
            ran.end());

  const testing::ProgramResult ended = agent->Terminate();
  EXPECT_EQ(ended.exitCode, 0) << ended;
}

}  // namespace
}  // namespace velx::e2e
