/*
 * Checks a scripted process runner and, on top of it, a simulated Lima instance with Docker
 * inside. A command line goes to the runner, which records it and passes it to a handler; the
 * engine answers limactl and the docker commands run through it. Its answers come from plain
 * fields such as containers, volumes and instance, so a test changes those between runs, and stop
 * and rm change the state in turn.
 */
#include "support/fake_engine.h"

#include <chrono>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/fake_runner.h"

namespace velx::testing {
namespace {

platform::ProcessResult run(FakeRunner& r, std::vector<std::string> argv,
                            const base::Context& ctx = base::Context::Background()) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  return r.Run(ctx, o);
}

// Commands for the instance travel as arguments of limactl shell, so {docker, ps} becomes
// /opt/lima/bin/limactl shell --workdir / velx docker ps.
std::vector<std::string> shell(std::vector<std::string> cmd) {
  std::vector<std::string> argv = {"/opt/lima/bin/limactl", "shell", "--workdir", "/", "velx"};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return argv;
}

TEST(FakeRunner, AnUnmodelledCommandLineFailsTheTest) {
  FakeRunner r;
  FakeEngine engine(r);
  EXPECT_NONFATAL_FAILURE(run(r, shell({"docker", "frobnicate"})),
                          "no handler models this run: /opt/lima/bin/limactl shell --workdir / "
                          "velx docker frobnicate");
  EXPECT_NONFATAL_FAILURE(run(r, {"net.exe", "use"}), "no handler models this run: net.exe use");
  // Both runs are recorded all the same.
  EXPECT_EQ(r.Calls().size(), 2u);
}

TEST(FakeRunner, RecordsTheChildsEnvironmentAndAnswersLateOrWhenTheContextEnds) {
  FakeRunner r;
  // Handlers are found by the program's base name: /bin/slow reaches this one.
  r.Handle("slow", [](const base::Context& ctx, const RunCall&) {
    FakeRunner::Wait(ctx, std::chrono::milliseconds(20));
    return std::optional(FakeRunner::Exit(0, "late\n"));
  });
  r.Handle("stuck", [](const base::Context& ctx, const RunCall&) {
    // Without a duration the wait lasts until the context ends, so this run returns only after a
    // cancel.
    FakeRunner::Wait(ctx);
    return std::optional(FakeRunner::Killed());
  });
  platform::ProcessOptions o;
  o.argv = {"/bin/slow", "a"};
  o.clearEnv = true;
  o.envChanges = {{"PATH", "/x"}, {"LIMA_HOME", "/h"}, {"OTHER", "y"}};
  EXPECT_EQ(r.Run(base::Context::Background(), o).out, "late\n");
  const RunCall c = r.Calls("slow").at(0);
  // OTHER was passed to the child but is left out: the record keeps a chosen set of variables.
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"LIMA_HOME", "/h"}, {"PATH", "/x"}}));
  EXPECT_EQ(c.line(), "a");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel must come from a second thread because the run below blocks this one. It is
  // captured by an initializer since C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_EQ(run(r, {"stuck"}, ctx).signal, 9);
  // Destroying a thread that was not joined would terminate the program.
  later.join();
}

TEST(FakeEngine, AnswersTheInstanceAndItsDocker) {
  FakeRunner r;
  FakeEngine e(r);
  e.containers = {ApplianceContainer("velx-a", "https://api.example"),
                  ApplianceContainer("velx-b", "")};
  e.containers[1].state = "exited";
  // A container outside the velx- prefix, which the name filter must keep out of both listings.
  FakeContainer other;
  other.name = "other";
  e.containers.push_back(other);

  EXPECT_EQ(run(r, shell({"docker", "ps", "--filter", "name=^velx-", "--format", "{{.Names}}"})).out,
            "velx-a\n");
  EXPECT_EQ(
      run(r, shell({"docker", "ps", "-a", "--filter", "name=^velx-", "--format", "{{.Names}}"})).out,
      "velx-a\nvelx-b\n");
  // One known and one unknown name in a single call: the known one is still printed, the unknown
  // one goes to standard error, and the exit code is 1.
  const auto inspect = run(r, shell({"docker", "inspect", "-f",
                                     "{{.Name}}|{{range .Config.Env}}{{.}}|{{end}}", "velx-a", "nope"}));
  EXPECT_EQ(inspect.exitCode, 1);
  EXPECT_NE(inspect.out.find("/velx-a|PATH="), std::string::npos);
  EXPECT_NE(inspect.out.find("|VELX_API_URL=https://api.example|\n"), std::string::npos);
  EXPECT_EQ(inspect.err, "Error: No such object: nope\n");
  EXPECT_EQ(run(r, shell({"docker", "exec", "velx-a", "cat", "/var/lib/velx/enrolment.json"})).out,
            "{\"storage\":{\"bucket\":\"bkt-1\"}}\n");
  EXPECT_EQ(run(r, shell({"docker", "exec", "velx-a", "cat", "/var/lib/velx/retired"})).err,
            "cat: /var/lib/velx/retired: No such file or directory\n");

  e.spacedListLine = true;
  EXPECT_NE(run(r, {"limactl", "list", "--json"}).out.find("{\"name\": \"velx\", \"status\": "),
            std::string::npos);
  // Docker lives inside the instance, so a docker command fails once that is stopped.
  e.instance.status = "Stopped";
  EXPECT_EQ(run(r, shell({"docker", "version", "--format", "{{.Server.Version}}"})).exitCode, 1);
}

TEST(FakeEngine, StopsListsAndRemovesAsDockerDoes) {
  FakeRunner r;
  FakeEngine e(r);
  e.containers = {ApplianceContainer("velx-a", ""), ApplianceContainer("velx-b", "")};
  e.containers[1].state = "exited";
  e.containers[1].exitCode = 137;
  e.volumes = {"velx-a-state", "velx-b-state"};
  EXPECT_EQ(run(r, shell({"docker", "ps", "-a", "--filter", "name=^velx-", "--format",
                          "{{.Names}}\t{{.Status}}\t{{.Image}}"}))
                .out,
            "velx-a\tUp 2 hours\tvellumix/appliance:latest\n"
            "velx-b\tExited (137) 3 minutes ago\tvellumix/appliance:latest\n");
  // A running container and a mounted volume are refused.
  EXPECT_EQ(run(r, shell({"docker", "rm", "velx-a"})).err,
            "Error response from daemon: cannot remove container \"/velx-a\": container is running: "
            "stop the container before removing or force remove\n");
  EXPECT_EQ(run(r, shell({"docker", "volume", "rm", "velx-a-state"})).err,
            "Error response from daemon: remove velx-a-state: volume is in use - [velx-a]\n");
  // The order matters: the stop lets the container be removed, and the removal frees its volume.
  EXPECT_EQ(run(r, shell({"docker", "stop", "-t", "30", "velx-a"})).exitCode, 0);
  EXPECT_EQ(run(r, shell({"docker", "rm", "velx-a"})).exitCode, 0);
  EXPECT_EQ(run(r, shell({"docker", "volume", "rm", "velx-a-state"})).exitCode, 0);
  EXPECT_EQ(run(r, shell({"docker", "volume", "rm", "velx-a-state"})).err,
            "Error response from daemon: get velx-a-state: no such volume\n");
  // The refused attempts leave no trace here: rm velx-a ran twice but is listed once.
  EXPECT_EQ(e.stopped, std::vector<std::string>{"velx-a"});
  EXPECT_EQ(e.removed, std::vector<std::string>{"velx-a"});
  EXPECT_EQ(e.removedVolumes, std::vector<std::string>{"velx-a-state"});
  EXPECT_EQ(e.volumes, std::vector<std::string>{"velx-b-state"});
}

TEST(FakeEngine, AnswersTheQuestionsOfAnApplianceThatMovedAway) {
  FakeRunner r;
  FakeEngine e(r);
  e.containers = {ApplianceContainer("velx-a", ""), ApplianceContainer("velx-b", "")};
  e.containers[0].ports = {{"127.0.0.1", 1445, 445, "tcp"}};
  e.containers[0].appliance.wgPublicKey = "key-a";
  // The report below is sorted by key, so COHERENT comes out before DIRTY_BLOCKS despite the order
  // here.
  e.containers[0].appliance.retireStatus = {{"DIRTY_BLOCKS", "0"}, {"COHERENT", "yes"}};
  e.containers[1].state = "exited";
  EXPECT_EQ(run(r, shell({"docker", "ps", "-a", "--filter", "name=^velx-", "--format",
                          "{{.Names}}\t{{.Status}}\t{{.Ports}}"}))
                .out,
            "velx-a\tUp 2 hours\t127.0.0.1:1445->445/tcp\nvelx-b\tExited (0) 3 minutes ago\t\n");
  EXPECT_EQ(run(r, shell({"docker", "exec", "velx-a", "wg", "show", "wg0", "public-key"})).out,
            "key-a\n");
  // The request travels in SSH_ORIGINAL_COMMAND, the variable sshd sets for a forced command, and
  // not as an argument to the script.
  const std::vector<std::string> report = {"docker", "exec", "-e",
                                           "SSH_ORIGINAL_COMMAND=retire-status photos", "velx-a",
                                           "/root/velx-remote-dispatch.sh"};
  EXPECT_EQ(run(r, shell(report)).out, "COHERENT=yes\nDIRTY_BLOCKS=0\n");
  e.containers[0].appliance.retireStatusFails = true;
  EXPECT_EQ(run(r, shell(report)).exitCode, 1);
  EXPECT_EQ(run(r, shell({"docker", "exec", "velx-b", "wg", "show", "wg0", "public-key"})).exitCode,
            1);
  // The template prints a name only for the mount whose destination is /var/lib/velx, which yields
  // the container's state volume.
  EXPECT_EQ(run(r, shell({"docker", "inspect", "-f",
                          R"({{range .Mounts}}{{if eq .Destination "/var/lib/velx"}}{{.Name}}{{end}}{{end}})",
                          "velx-a"}))
                .out,
            "velx-a-state\n");
}

}  // namespace
}  // namespace velx::testing
