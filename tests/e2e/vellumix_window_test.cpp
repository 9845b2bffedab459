// The built vellumix as a new user meets it: under a private X display and session bus (with a
// fake panel), with this build's velx-agent and a fake control plane, started with an enrolment
// link, driven with keys through xdotool, its window photographed with ImageMagick's import.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/desktop_bus.h"
#include "support/fake_control_plane.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/x_windows.h"
#include "support/xvfb.h"

namespace velx::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kPatience = 30s;

// Runs a tool of the desktop (xdotool, import) to its end; its exit code.
int tool(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.argv = argv;
  base::CancelContext limit = base::WithTimeout(base::Context::Background(), kPatience);
  return platform::RunProcess(limit.ctx, o).exitCode;
}

// Ends the agents started with socket: they run detached, on their own.
void endAgents(const std::string& socket) {
  for (const platform::ProcessEntry& p : platform::ListProcesses()) {
    try {
      std::string env = base::ReadFile("/proc/" + std::to_string(p.pid) + "/environ");
      if (p.imageName == "velx-agent" && env.find("VELX_AGENT_SOCKET=" + socket + '\0') != std::string::npos) {
        ::kill(p.pid, SIGKILL);
      }
    } catch (const std::exception&) {
    }
  }
}

class VellumixWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp = std::make_unique<FakeControlPlane>();
    cp->Route("*", "/**", JsonReply(404, {{"detail", "not modelled here"}}));
    cp->Route("POST", "/v1/auth/enroll",
              JsonReply(200, {{"desktop", {{"token", "velx_dtok"}, {"id", 41}}},
                              {"cli", {{"token", "velx_ctok"}}},
                              {"email", "ann@example.com"},
                              {"tenant_name", "acme"}}));
    cp->Route("GET", "/v1/volumes", JsonReply(200, Json::array()));
    cp->Route("GET", "/v1/account", JsonReply(200, {{"plan", "pro"}, {"capacity_bytes", 1099511627776}}));
  }
  void TearDown() override {
    endAgents(socket);
    endAgents(otherSocket);
  }

  ProgramOptions options() {
    ProgramOptions o;
    o.home = home.path();
    o.timeLimit = 120s;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "GDK_BACKEND",
                             "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* v = std::getenv(name)) o.env[name] = v;
    }
    o.env["VELX_AGENT_SOCKET"] = socket;
    o.env["VELLUMIX_DATA_DIR"] = home / "data";
    // The test build's leak checker would report the caches GTK and WebKit keep at exit.
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return o;
  }

  // A PNG of the whole display, for a person to look at.
  void photo(const std::string& name) {
    std::filesystem::create_directories(VELX_SCREENSHOTS);
    std::string out = std::string(VELX_SCREENSHOTS) + "/" + name + ".png";
    EXPECT_EQ(tool({"import", "-window", "root", out}), 0) << out;
  }

  // Presses a key in the window, as the user would.
  void key(const std::string& name) {
    EXPECT_EQ(tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Vellumix$",
                    "windowfocus", "--sync", "key", name}),
              0);
  }

  Xvfb display;
  FakeDesktopBus bus;
  TempDir home;
  std::string socket = home / "a.sock";
  std::string otherSocket = home / "b.sock";
  std::unique_ptr<FakeControlPlane> cp;
  // Waited for after TearDown has ended the agents.
  std::future<ProgramResult> otherAgentRun;
};

TEST_F(VellumixWindowTest, ANewUserSignsInWithALinkAndTheWindowGoesToTheTray) {
  const std::string program = ProgramPath(Edition::kHosted, "vellumix");
  const std::string link = "vellumix://enroll?code=velx-7KQ2-9PLM&api=" + cp->Base();
  // Another agent of this build already serves another socket (another test's, say): the app
  // starts its own all the same.
  ProgramOptions otherAgent = options();
  otherAgent.env["VELX_AGENT_SOCKET"] = otherSocket;
  otherAgent.env["VELLUMIX_DATA_DIR"] = home / "other";
  otherAgentRun = std::async(std::launch::async, [otherAgent] {
    return RunProgram(ProgramPath(Edition::kHosted, "velx-agent"), {}, otherAgent);
  });
  for (int i = 0; i < 300 && !std::filesystem::exists(otherSocket); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(otherSocket)) << "the other agent did not start";
  auto first = std::async(std::launch::async,
                          [&] { return RunProgram(program, {"-enroll", link}, options()); });

  // The app comes up with its item on the panel, starts the agent and asks before it uses the
  // link it was started with.
  ASSERT_GE(bus.waitItems(1, kPatience), 1u);
  ASSERT_TRUE(WaitMapped("Vellumix", true, kPatience));
  for (int i = 0; i < 300 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(socket)) << "no agent was started";
  std::this_thread::sleep_for(3s);
  photo("e2e-consent");
  EXPECT_TRUE(cp->Requests("POST", "/v1/auth/enroll").empty()) << "signed in without asking";

  // Return presses the dialog's "Sign in"; the agent enrols at the link's address.
  for (int i = 0; i < 5 && cp->Requests("POST", "/v1/auth/enroll").empty(); ++i) {
    key("Return");
    for (int j = 0; j < 20 && cp->Requests("POST", "/v1/auth/enroll").empty(); ++j) {
      std::this_thread::sleep_for(100ms);
    }
  }
  std::vector<RecordedRequest> enrolled = cp->Requests("POST", "/v1/auth/enroll");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0].Json()["code"], "velx-7KQ2-9PLM");
  // The shell reads the account's volumes once signed in.
  for (int i = 0; i < 300 && cp->Requests("GET", "/v1/volumes").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(cp->Requests("GET", "/v1/volumes").empty());
  std::this_thread::sleep_for(2s);
  photo("e2e-shell");

  // Closing hides the window while the item is on the panel; a second start brings it back.
  ASSERT_TRUE(CloseWindow("Vellumix"));
  EXPECT_FALSE(WaitMapped("Vellumix", false, kPatience));
  EXPECT_EQ(first.wait_for(1s), std::future_status::timeout) << "closing ended the app";
  ProgramResult second = RunProgram(program, {}, options());
  EXPECT_EQ(second.exitCode, 0) << second;
  EXPECT_TRUE(WaitMapped("Vellumix", true, kPatience));

  bus.click("Quit Vellumix");
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  ProgramResult r = first.get();
  EXPECT_EQ(r.exitCode, 0) << r;
}

}  // namespace
}  // namespace velx::testing
