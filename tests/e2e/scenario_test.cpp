// One user's afternoon with an SMB volume on this computer, end to end through the built programs
// (hosted edition): the real velx-agent on its socket, driven as the desktop app drives it and by
// velx command lines as the user types them, on the engine tool fake-limactl (the fake engine's
// model with the real QEMU as the engine's), a net.exe that records what it is given, and the fake
// control plane in this process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "agent/engine/qemu_fwd.h"
#include "agent/server/settings.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/fd.h"
#include "platform/processes.h"
#include "resident_agent.h"
#include "support/fake_bin.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine_state.h"
#include "support/fake_qmp.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FakeControlPlane;
using testing::JsonReply;
using testing::ProgramResult;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kCode = "velx-ABCD-2345";
constexpr const char* kDesktopToken = "velx_dtok_5c3n4r10";
constexpr const char* kCliToken = "velx_ctok_5c3n4r10";
constexpr const char* kSmbPassword = "smb-pw-7Hq2xL9v";
constexpr std::int64_t kVolumeID = 12;

// A host port of the SMB appliance range that nothing on this computer holds now, away from the
// ports the agent's own tests name (1445-1450, 1500, 1510, 1544) and from the highest free ones,
// which their listeners hold while they run.
int freeSmbPort() {
  for (int port = 1471; port <= 1499; ++port) {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return 0;
}

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RealQemu::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    port = freeSmbPort();
    ASSERT_GT(port, 0) << "every SMB appliance port is taken on this computer";
    testing::FakeScript net;
    net.recordStdin = true;
    net.answers = {{"The command completed successfully.\r\n", "", 0}};
    bin.Add("net.exe", net);
    testing::WriteFile(yaml, "vmType: qemu\nportForwards:\n- guestPort: 22\n", 0644);
    // The user sized the engine earlier.
    fs::create_directories(stateDir());
    testing::WriteFile(stateDir() / "engine-size", "3 6\n");
    // The registry holds a newer image under the name the appliance runs.
    testing::UpdateFakeEngine(lima(), [](testing::FakeEngine& e) {
      e.registry["vellumix/appliance:latest"] = "sha256:appliance-2";
    });
    routes();
  }

  void TearDown() override {
    // A failed step may leave the engine running: its QEMU goes with the test.
    if (std::optional<platform::HeldProcess> q = testing::InstanceQemu(lima() / "velx")) q->Kill();
  }

  // The control plane of one account with one SMB volume, photos.
  void routes() {
    const Json whoami = {{"email", "ann@example.com"}, {"tenant_name", "acme"}};
    cp.Route(
        "POST", "/v1/auth/enroll",
        JsonReply(200,
                  {{"desktop",
                    {{"token", kDesktopToken}, {"id", 41}, {"expires_at", "2099-01-01T00:00:00Z"}}},
                   {"cli", {{"token", kCliToken}}},
                   {"email", "ann@example.com"},
                   {"tenant_name", "acme"},
                   {"is_admin", false}}));
    cp.Route("POST", "/v1/auth/whoami", JsonReply(200, whoami));
    cp.Route("GET", "/v1/account",
             JsonReply(200, {{"email", "ann@example.com"}, {"bucket", "bkt-1"}}));
    cp.Route("GET", "/v1/volumes", JsonReply(200, Json::array({volume()})));
    cp.Route("GET", "/v1/volumes/12", JsonReply(200, volume()));
    // After the flush the appliance still holds a few blocks at the first look.
    cp.Route("GET", "/v1/volumes/12/status", [this](const RecordedRequest&) {
      return JsonReply(200, status(flushed && dirtyLooks-- > 0 ? "3" : "0"));
    });
    cp.Route("POST", "/v1/volumes/12/flush", [this](const RecordedRequest&) {
      flushed = true;
      return JsonReply(200, {{"STARTED", "yes"}});
    });
    cp.Route("DELETE", "/v1/volumes/12", JsonReply(200, {{"id", kVolumeID}, {"deleted", true}}));
    cp.Route("POST", "/v1/volumes/12/free-space",
             JsonReply(200, {{"cache_used_bytes", std::int64_t{5'400'000'000}}}));
    cp.Route("GET", "/v1/volumes/12/appliance",
             JsonReply(200, {{"identity", identity()},
                             {"state", {{"connected", false}, {"online", false}}},
                             {"recorded_host_os", ""}}));
    cp.Route(
        "POST", "/v1/volumes/12/appliance/token",
        JsonReply(200,
                  {{"identity", identity()}, {"run_command", runBlock()}, {"mount", mountHint()}}));
    cp.Route("GET", "/v1/volumes/12/mount",
             JsonReply(200, {{"username", "velx-photos"}, {"password", kSmbPassword}}));
  }

  Json volume() const {
    return {{"id", kVolumeID},
            {"name", "photos"},
            {"size_bytes", std::int64_t{1} << 30},
            {"presentation_type", "smb"},
            {"appliance", {{"container", "velx-photos"}}}};
  }
  Json identity() const {
    return {{"container", "velx-photos"},
            {"state_volume", "velx-photos-state"},
            {"smb_port", port},
            {"nfs_port", 0},
            {"iscsi_port", 0}};
  }
  Json status(const std::string& dirtyBlocks) const {
    return {{"volume",
             {{"id", kVolumeID},
              {"name", "photos"},
              {"presentation_type", "smb"},
              {"appliance", {{"container", "velx-photos"}}}}},
            {"sync",
             {{"active", false}, {"local", {{"DIRTY_BLOCKS", dirtyBlocks}, {"MOUNTED", "yes"}}}}}};
  }
  Json mountHint() const { return {{"smb", "\\\\127.0.0.1\\photos"}}; }
  // Two lines of the engine tool, as the control plane writes a run block: the old container
  // cleared away (there is none), the appliance run. The appliance reaches the hosted service,
  // which marks it as this edition's.
  std::string runBlock() const {
    const std::string shell = "limactl shell --workdir / velx docker ";
    return shell + "rm -f velx-photos\r\n" + shell +
           "run -d --name velx-photos --restart unless-stopped -e VELX_API_URL=" +
           std::string(edition::HostedAPIBase()) +
           " -e VELX_ENROLL_TOKEN=enrol-once --label io.vellumix.bucket=bkt-1 -p 127.0.0.1:" +
           std::to_string(port) + ":445 -v velx-photos-state:/var/lib/velx " +
           "vellumix/appliance:latest\r\n";
  }

  testing::ProgramOptions options() const {
    testing::ProgramOptions o;
    o.home = home.path();
    o.path = bin.PathWithFirst(testing::kDefaultPath);
    o.env["VELX_AGENT_SOCKET"] = socket();
    return o;
  }

  std::unique_ptr<ResidentAgent> startAgent() const {
    testing::ProgramOptions o = options();
    o.timeLimit = std::chrono::minutes(10);
    return std::make_unique<ResidentAgent>(
        testing::ProgramPath(testing::Edition::kHosted, "velx-agent"),
        std::vector<std::string>{"--limactl", VELX_FAKE_LIMACTL, "--vm-yaml", yaml, "--api",
                                 cp.Base()},
        o);
  }

  // velx as the user types it, with the account of the agent's sign-in.
  ProgramResult velx(const std::vector<std::string>& args) const {
    testing::ProgramOptions o = options();
    o.env["VELX_API_BASE"] = cp.Base();
    o.env["VELX_TOKEN"] = kCliToken;
    o.timeLimit = std::chrono::minutes(5);
    return testing::RunProgram(testing::ProgramPath(testing::Edition::kHosted, "velx"), args, o);
  }

  // The host forwards QEMU has now, by its own listing on the instance's monitor.
  std::vector<std::string> forwards() const {
    const agent::QmpAnswers got = agent::qmpMonitor(
        base::Context::Background(), lima() / "velx" / "qmp.sock", {"info usernet"}, {});
    EXPECT_EQ(got.error, nullptr) << base::Message(got.error);
    const std::set<std::string> keys = agent::parseHostForwards(base::Join(got.answers, "\n"));
    return {keys.begin(), keys.end()};
  }

  std::vector<std::string> limactlLines() const {
    std::vector<std::string> out;
    for (const testing::FakeLimactlCall& c : testing::FakeLimactlCalls(lima())) {
      EXPECT_TRUE(c.modelled) << c.line();
      out.push_back(c.line());
    }
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  Json container(const std::string& name) const {
    const Json state = testing::FakeEngineState(lima());
    for (const Json& c : state["containers"]) {
      if (c["name"] == name) return c;
    }
    return nullptr;
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : cp.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  fs::path stateDir() const { return fs::path(home.path()) / ".config" / "vellumix"; }
  fs::path lima() const { return fs::path(home.path()) / ".lima"; }
  std::string socket() const { return home / "a.sock"; }

  testing::TempDir home;
  std::string yaml = home / "velx-vm-windows.yaml";
  testing::FakeBin bin;
  FakeControlPlane cp;
  int port = 0;
  std::atomic<bool> flushed{false};
  std::atomic<int> dirtyLooks{1};
};

TEST_F(Scenario, AnSmbVolumeOnThisComputer) {
  std::unique_ptr<ResidentAgent> agent = startAgent();
  EventSubscriber page(socket());
  const Json enrolled = agent->Call("auth.enroll", {{"code", kCode}});
  ASSERT_EQ(enrolled.value("email", ""), "ann@example.com") << enrolled;

  // 1. The engine starts at the size the user chose, with its QEMU.
  Json info = agent->Call("vm.start", Json::object(), std::chrono::minutes(2));
  EXPECT_EQ(info.value("exists", false), true) << info;
  EXPECT_EQ(info.value("status", ""), "Running") << info;
  EXPECT_EQ(info.value("cpus", 0), 3) << info;
  EXPECT_TRUE(has(limactlLines(), "create --name=velx --tty=false --cpus 3 --memory 6 " + yaml));
  std::optional<platform::HeldProcess> qemu = testing::InstanceQemu(lima() / "velx");
  ASSERT_TRUE(qemu) << "no QEMU runs for the engine";
  EXPECT_FALSE(page.Results("vm.progress").empty());
  EXPECT_FALSE(page.Results("vm.changed").empty());

  // 2. The appliance is deployed, and its SMB port forwarded by QEMU.
  Json deployed =
      agent->Call("appliance.deploy", {{"volume_id", kVolumeID}}, std::chrono::minutes(2));
  EXPECT_EQ(deployed.value("volume_id", 0), kVolumeID) << deployed;
  EXPECT_EQ(deployed.value("identity", Json()), identity()) << deployed;
  EXPECT_TRUE(deployed.contains("output")) << deployed;
  EXPECT_EQ(deployed.value("mount", Json()), mountHint()) << deployed;
  EXPECT_EQ(container("velx-photos").value("state", ""), "running");
  const std::string forward = "127.0.0.1:" + std::to_string(port);
  // The agent's 20 s tick forwards the appliances' ports (the next one again if a forward failed).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (!has(forwards(), forward) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(forwards(), std::vector<std::string>{forward});
  EXPECT_EQ(testing::ReadFile(stateDir() / "appliances-here.json"), "[\"velx-photos\"]\n");
  testing::ProgramOptions once = options();
  const ProgramResult forwarded =
      testing::RunProgram(testing::ProgramPath(testing::Edition::kHosted, "velx-agent"),
                          {"--forward-ports", "--limactl", VELX_FAKE_LIMACTL}, once);
  EXPECT_EQ(forwarded.exitCode, 0) << forwarded;
  EXPECT_EQ(forwards(), std::vector<std::string>{forward});

  // 3. The volume becomes drive Z: through the forward.
  Json mounted = agent->Call("mount.attach", {{"volume_id", kVolumeID}}, std::chrono::minutes(2));
  EXPECT_EQ(mounted.value("mountpoint", ""), "Z:") << mounted;
  EXPECT_EQ(mounted.value("protocol", ""), "smb") << mounted;
  std::vector<testing::FakeCall> net = bin.Calls("net.exe");
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].args, (std::vector<std::string>{"use", "Z:", "\\\\127.0.0.1\\photos", "*",
                                                   "/TCPPORT:" + std::to_string(port),
                                                   "/user:velx-photos", "/persistent:no"}));
  EXPECT_EQ(net[0].stdinData, std::string(kSmbPassword) + "\n");
  EXPECT_EQ(Json::parse(testing::ReadFile(stateDir() / "windows-mounts.json")),
            Json::parse(R"([{"name": "photos", "letter": "Z:", "share": "photos"}])"));
  EXPECT_EQ(Json::parse(testing::ReadFile(stateDir() / "mounts.json")),
            Json::parse(R"([{"volume_id": 12, "name": "photos"}])"));
  EXPECT_EQ(agent->Call("mount.state"), Json::array());

  // 4. Back to the default size: the engine is stopped safely and started again.
  ProgramResult r = velx({"engine", "size", "default"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("the engine is 2 cores and 4 GB"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(stateDir() / "engine-size"));
  std::vector<std::string> ran = limactlLines();
  EXPECT_TRUE(has(ran, "shell --workdir / velx docker stop -t 3600 velx-photos"));
  EXPECT_TRUE(has(ran, "shell --workdir / velx sudo systemctl poweroff"));
  EXPECT_TRUE(has(ran, "edit velx --tty=false --cpus 2 --memory 4"));
  EXPECT_TRUE(qemu->WaitEnded(base::Context::Background(), std::chrono::seconds(0)));
  std::optional<platform::HeldProcess> restarted = testing::InstanceQemu(lima() / "velx");
  ASSERT_TRUE(restarted) << "no QEMU runs for the engine after the resize";
  EXPECT_NE(restarted->pid(), qemu->pid());
  info = agent->Call("vm.status");
  EXPECT_EQ(info.value("status", ""), "Running") << info;
  EXPECT_EQ(info.value("cpus", 0), 2) << info;

  // 5. The appliance is made again from its own settings with the newer image.
  r = velx({"appliance", "update"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("velx-photos runs the current image now"), std::string::npos) << r;
  // The newer image was pulled and the container run again from its old settings, pulling it.
  const Json engine = testing::FakeEngineState(lima());
  EXPECT_GE(engine["pulls"].value("vellumix/appliance:latest", 0), 1) << engine["pulls"];
  const std::vector<std::string> rerun = engine["runs"].back();
  EXPECT_EQ(std::vector<std::string>(rerun.begin(), rerun.begin() + 6),
            (std::vector<std::string>{"run", "-d", "--name", "velx-photos", "--pull", "always"}));
  EXPECT_EQ(rerun.back(), "vellumix/appliance:latest");
  const Json remade = container("velx-photos");
  EXPECT_EQ(remade.value("state", ""), "running") << remade;
  const std::vector<std::string> env = remade.value("env", std::vector<std::string>());
  EXPECT_TRUE(has(env, "VELX_API_URL=" + std::string(edition::HostedAPIBase()))) << remade;
  EXPECT_FALSE(has(env, "VELX_ENROLL_TOKEN=enrol-once")) << remade;
  EXPECT_EQ(remade["labels"], Json({{"io.vellumix.bucket", "bkt-1"}})) << remade;
  EXPECT_EQ(remade["ports"][0].value("hostPort", 0), port) << remade;
  EXPECT_EQ(remade["mounts"][0].value("source", ""), "velx-photos-state") << remade;

  // 6. The appliance's cache is given back, by the agent once the appliance has uploaded it.
  r = velx({"volume", "free-space", "photos", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "photos: 5.4 GB given back to this computer\n") << r;
  const std::vector<std::string> sent = requests();
  const auto flush = std::find(sent.begin(), sent.end(), "POST /v1/volumes/12/flush");
  EXPECT_LT(flush, std::find(sent.begin(), sent.end(), "POST /v1/volumes/12/free-space"));
  std::vector<std::string> progress;
  for (const Json& p : page.Results("volumes.progress")) progress.push_back(p.value("message", ""));
  EXPECT_TRUE(has(progress, "3 blocks still to upload")) << base::Join(progress, " | ");

  // 7. The volume is deleted through the agent, which takes its appliance off this computer.
  const std::size_t before = limactlLines().size();
  r = velx({"volume", "delete", "photos", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(base::HasSuffix(r.out,
                              "its appliance velx-photos is removed from this computer (its state "
                              "volume stays for a restore within the grace period)\n"))
      << r;
  ran = limactlLines();
  ran.erase(ran.begin(), ran.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_TRUE(has(ran, "shell --workdir / velx docker stop -t 3600 velx-photos"));
  EXPECT_TRUE(has(ran, "shell --workdir / velx docker rm velx-photos"));
  EXPECT_TRUE(container("velx-photos").is_null());
  EXPECT_TRUE(has(requests(), "DELETE /v1/volumes/12"));
  // No wanted mount is left (an empty list is written as null).
  EXPECT_EQ(testing::ReadFile(stateDir() / "mounts.json"), "null");

  // 8. A safe stop leaves no QEMU; the agent ends at SIGTERM.
  info = agent->Call("engine.stop_safely", Json::object(), std::chrono::minutes(2));
  EXPECT_EQ(info.value("status", ""), "Stopped") << info;
  EXPECT_TRUE(restarted->WaitEnded(base::Context::Background(), std::chrono::seconds(5)));
  EXPECT_FALSE(testing::InstanceQemu(lima() / "velx"));
  const ProgramResult ended = agent->Terminate();
  EXPECT_EQ(ended.exitCode, 0) << ended;

  // 9. No secret in the agent's log or the command line's history.
  const std::string history =
      base::ReadFileIfExists(fs::path(home.path()) / ".velx" / "history.log").value_or("");
  for (const std::string secret : {kSmbPassword, kDesktopToken, kCliToken}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(ended.err.find(secret), std::string::npos) << ended.err;
    EXPECT_EQ(history.find(secret), std::string::npos) << history;
  }
  EXPECT_NE(history.find("engine size default"), std::string::npos) << history;
}

}  // namespace
}  // namespace velx::e2e
