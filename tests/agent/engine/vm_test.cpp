/*
 * Checks how the agent reports and runs its limactl engine, with the tool faked at two levels. The
 * vm.status and fault-wording tests replace the process runner inside the agent, while the
 * LimactlRun tests start real scripts to observe environment, exit status, time limits and killed
 * children. Status tests first shape the fake engine, then start the agent and read its reply from
 * the socket. Several replies are compared as raw text, so field order counts there. Expectations
 * that depend on the edition are computed from the edition being built, so one source serves both.
 */
#include "agent/engine/engine.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/core/local.h"
#include "base/files.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "paths/paths.h"
#include "rig/serving_agent.h"
#include "support/fake_bin.h"
#include "support/fake_engine.h"
#include "support/fake_runner.h"

namespace velx::agent {
namespace {

using base::Json;
using velx::testing::ApplianceContainer;
using velx::testing::FakeRunner;
using velx::testing::kGiB;

// Every expectation that differs between editions branches on this value.
const bool kSelfHosted = edition::SelfHosted();
// A control plane of each edition, as an appliance's VELX_API_URL names it.
const std::string kHostedURL = std::string(edition::HostedAPIBase());
const std::string kSelfHostedURL = "https://velx.acme.example";
// These two swap with the edition, so "mine" and "other" keep their meaning in either build.
// Constants of one file are initialised from top to bottom, so both must stay below the values
// they copy.
const std::string kMyURL = kSelfHosted ? kSelfHostedURL : kHostedURL;
const std::string kOtherURL = kSelfHosted ? kHostedURL : kSelfHostedURL;

class VmStatus : public testing::ServingAgent {
 protected:
  // The agent is not started here but in status(), which leaves each test time to change the fake
  // engine first. The runner has to be in the environment before that start.
  void SetUp() override {
    ServingAgent::SetUp();
    engine.instance.dir = "/lima/velx";
    environment.run = runner.runner();
  }

  // The vm.status reply's result as the agent wrote it.
  std::string status() {
    start();
    testing::lineClient client(socketPath);
    client.send(R"({"jsonrpc":"2.0","id":1,"method":"vm.status"})"
                "\n");
    // A reply that never comes becomes an empty string, which the prefix check then reports
    // instead of the test reading a missing value.
    const std::string line = client.readLine().value_or("");
    const std::string head = R"({"jsonrpc":"2.0","id":1,"result":)";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    // Cuts off the envelope: the head in front and the one closing brace behind. With a head of 33
    // characters and a line of 62, the result is the 28 characters from position 33. A line no
    // longer than the head is returned whole, so the caller's comparison shows it.
    return line.size() > head.size() ? line.substr(head.size(), line.size() - head.size() - 1)
                                     : line;
  }

  FakeRunner runner;
  // Built from runner, so it must be declared after it.
  velx::testing::FakeEngine engine{runner};
};

// The readable sizes and the byte counts describe the same amounts: 4 times 2^30 is 4294967296,
// and 100 times 2^30 is 107374182400. There is no docker version and no appliance count, because
// those come from inside a running engine.
const std::string kStopped =
    R"({"exists":true,"status":"Stopped","arch":"x86_64","cpus":2,"memory":"4 GiB",)"
    R"("mem_bytes":4294967296,"disk":"100 GiB","disk_bytes":107374182400,"dir":"/lima/velx",)"
    R"("limactl":"1.0.3"})";

TEST_F(VmStatus, NoEngineToolGivesNoEngineAndTheNetworkWarning) {
  engine.installed = false;
  EXPECT_EQ(status(), R"({"exists":false,"status":""})");
  {
    // The agent is already serving at this point, so the warning is written under the mutex of
    // net. The inner braces release it before the next request, whose reply must carry the
    // warning. The cast to a reference throws if the agent's engine is of another type.
    netWatch& net = dynamic_cast<Engine&>(*agent->engine).net;
    std::lock_guard lock(net.mu);
    net.warning = "the engine cannot reach the control plane";
  }
  testing::lineClient client(socketPath);
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":2,"method":"vm.status"})")["result"],
            Json({{"exists", false},
                  {"status", ""},
                  {"warning", "the engine cannot reach the control plane"}}));
}

TEST_F(VmStatus, AStoppedEngineIsNeverAskedInside) {
  engine.instance.status = "Stopped";
  engine.containers = {ApplianceContainer("velx-a", kMyURL)};
  EXPECT_EQ(status(), kStopped);
  // The exact list of runs proves the point: one for the version, one for the listing, and no
  // shell call, although a container is there to be found.
  EXPECT_EQ(runner.Lines("limactl"), (std::vector<std::string>{"--version", "list --json"}));
}

TEST_F(VmStatus, ABrokenEngineHasItsStatusAndNothingFromInside) {
  engine.instance.status = "Broken";
  engine.containers = {ApplianceContainer("velx-a", kMyURL)};
  std::string want = kStopped;
  // Everything but the status word must match the stopped reply, so the expected text is derived
  // from it.
  want.replace(want.find("Stopped"), 7, "Broken");
  EXPECT_EQ(status(), want);
}

TEST_F(VmStatus, OneApplianceOfEachEdition) {
  engine.containers = {ApplianceContainer("velx-mine", kMyURL),
                       ApplianceContainer("velx-theirs", kOtherURL),
                       ApplianceContainer("velx-stopped", kOtherURL)};
  // This container belongs to the other edition but has exited, and the expected "others" holds
  // only "theirs": containers that are not running hold nothing up. The names in the reply have
  // lost their velx- prefix.
  engine.containers[2].state = "exited";
  const std::string other = std::string(edition::OtherProductName());
  EXPECT_EQ(status(),
            R"({"exists":true,"status":"Running","arch":"x86_64","cpus":2,"memory":"4 GiB",)"
            R"("mem_bytes":4294967296,"disk":"100 GiB","disk_bytes":107374182400,)"
            R"("dir":"/lima/velx","docker":"27.3.1","limactl":"1.0.3","mine":1,)"
            R"("others":["theirs"],"other_product":")" +
                other +
                R"(","stop_says":"This app's volumes are unmounted after their last change has )"
                R"(reached the vault, then they stop. The engine stays up for theirs of )" +
                other + R"(. Nothing is lost."})");
  // The long expectation above takes the name from the same function the agent can use, so a wrong
  // name could pass there. The literals here pin it.
  EXPECT_EQ(other, kSelfHosted ? "Vellumix" : "Vellumix Self-Hosted");
}

TEST_F(VmStatus, OnlyTheOtherEditionsAppliancesHoldTheEngine) {
  engine.containers = {ApplianceContainer("velx-b", kOtherURL),
                       ApplianceContainer("velx-c", kOtherURL)};
  const Json got = base::ParseJSON(status());
  const std::string other = std::string(edition::OtherProductName());
  // With no appliance of this edition the count is left out, not sent as 0, and "held" appears
  // where "stop_says" would otherwise be.
  EXPECT_FALSE(got.contains("mine"));
  EXPECT_FALSE(got.contains("stop_says"));
  EXPECT_EQ(got["others"], Json({"b", "c"}));
  EXPECT_EQ(got["held"], "The engine runs for b, c of " + other +
                             "; no volume of this app runs on it. To restart the engine itself: "
                             "Stop safely in " +
                             other + ".");
}

TEST_F(VmStatus, TheEditionSplit) {
  struct Case {
    const char* label;
    std::vector<std::string> urls;  // one appliance each; "-" leaves VELX_API_URL out
    bool inspectFails;
    std::int64_t wantHostedMine;  // as the hosted edition counts them
  };
  const Case cases[] = {
      {"an empty VELX_API_URL is the hosted edition's", {"", kSelfHostedURL}, false, 1},
      {"no VELX_API_URL is the hosted edition's", {"-", "-"}, false, 2},
      {"a failed inspect makes all mine", {kOtherURL, kOtherURL}, true, kSelfHosted ? 2 : 0},
  };
  start();
  // The split is asked from an Engine directly, because the status reply gives a count for one
  // side and names for the other.
  Engine e(*agent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    engine.containers.clear();
    for (std::size_t i = 0; i < c.urls.size(); ++i) {
      engine.containers.push_back(
          ApplianceContainer("velx-" + std::to_string(i), c.urls[i] == "-" ? "" : c.urls[i]));
      // An empty value and a missing variable are different inputs. The empty one gets an explicit
      // entry with nothing after the equals sign, while "-" adds none.
      if (c.urls[i].empty()) engine.containers.back().env.push_back("VELX_API_URL=");
    }
    engine.failing = c.inspectFails ? std::vector<std::string>{"inspect"} : std::vector<std::string>{};
    const ApplianceNames split = e.engineAppliances(base::Context::Background(), false);
    const std::int64_t total = static_cast<std::int64_t>(c.urls.size());
    // The two editions must divide the same containers without overlap. With two containers and
    // none carrying the variable, the hosted edition counts 2 and 0 others, the self-hosted one 0
    // and 2 others. A failed inspect overrides this: either edition then claims the total, so no
    // appliance is taken for another edition's.
    const std::int64_t wantMine =
        c.inspectFails ? total : (kSelfHosted ? total - c.wantHostedMine : c.wantHostedMine);
    EXPECT_EQ(static_cast<std::int64_t>(split.mine.size()), wantMine);
    EXPECT_EQ(static_cast<std::int64_t>(split.others.size()), total - wantMine);
  }
}

TEST_F(VmStatus, OnlyTheInstanceNamedVelxIsTheEngine) {
  engine.instance.status = "Stopped";
  // Near misses of the name: a longer one, one with a prefix, one with a trailing space, and a
  // line that does not parse. They report Running and 8 CPUs, so taking any of them for the engine
  // would change the reply.
  engine.otherListLines = {R"({"name":"velx2","status":"Running","cpus":8})",
                           R"({"name":"my-velx","status":"Running","cpus":8})",
                           R"({"name":"velx ","status":"Running","cpus":8})", "not json"};
  engine.spacedListLine = true;
  EXPECT_EQ(status(), kStopped);
}

TEST_F(VmStatus, SizesInGiBAndTiB) {
  struct Case {
    Json value;
    std::string want;
  };
  // The unit is chosen before rounding: 1023.6 GiB is still below 1 TiB, so it rounds to "1024
  // GiB" and not to "1 TiB". Text passes through as it is, null gives an empty string, and another
  // JSON value gives its JSON text.
  const Case cases[] = {
      {2048 * kGiB, "2 TiB"},
      {static_cast<double>(1023.6 * static_cast<double>(kGiB)), "1024 GiB"},
      {8 * kGiB, "8 GiB"},
      {"12 GiB", "12 GiB"},
      {nullptr, ""},
      {true, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(humanBytes(c.value), c.want);
  }
  engine.instance.status = "Stopped";
  engine.instance.memory = 2048 * kGiB;
  const Json got = base::ParseJSON(status());
  EXPECT_EQ(got["memory"], "2 TiB");
  // Only the readable field is rounded and given a unit; the byte field keeps the exact number.
  EXPECT_EQ(got["mem_bytes"], 2048 * kGiB);
}

// The engine tool's environment.
TEST(RunEnv, OnePathLastWithTheEnginesFoldersFirst) {
  velx::testing::TempDir tmp;
  velx::testing::ScopedEnv env;
  // The expected LIMA_HOME comes from this process setting, as none of the environments passed in
  // below contains one.
  env.Set("VELLUMIX_CONFIG_DIR", tmp / "state").Set("LIMA_HOME", tmp / "lima");
  const std::string limactl = "/opt/V/lima/bin/limactl";
  struct Case {
    const char* label;
    std::vector<std::string> environment;
    std::string limactl;
    std::string wantPath;
  };
  // Two folders are derived from the tool's path: its own, and qemu beside the lima folder. For
  // /opt/V/lima/bin/limactl these are /opt/V/lima/bin and /opt/V/qemu. In the second case qemu is
  // already on the path, so only the first is put in front and the inherited order stays.
  const Case cases[] = {
      {"an inherited Path and the port forwarder are dropped",
       {"Path=/win", "HOME=/h", "LIMA_SSH_PORT_FORWARDER=x", "PATH=/usr/bin"},
       limactl,
       "/opt/V/lima/bin:/opt/V/qemu:/usr/bin"},
      {"a folder already on the path stays once, in place",
       {"PATH=/usr/bin:/opt/V/qemu:/bin", "HOME=/h"},
       limactl,
       "/opt/V/lima/bin:/usr/bin:/opt/V/qemu:/bin"},
      {"a relative limactl adds nothing", {"PATH=/usr/bin", "HOME=/h"}, "limactl", "/usr/bin"},
      {"no path at all gets no empty entry", {"HOME=/h"}, limactl, "/opt/V/lima/bin:/opt/V/qemu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole list is compared, so a second PATH entry or another order fails too.
    EXPECT_EQ(runEnvFrom(c.environment, c.limactl),
              (std::vector<std::string>{"HOME=/h", "LIMA_HOME=" + (tmp / "lima"),
                                        "PATH=" + c.wantPath}));
  }
}

// The runner through the real process runner and a fake limactl.
class LimactlRun : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    // Path and the port forwarder are set in the real environment so that a test can see them
    // being left out of the tool's.
    env.Set("LIMA_HOME", tmp / "lima").Set("LIMA_SSH_PORT_FORWARDER", "x").Set("Path", "/win");
    Options opts;
    // An absolute path, which is what lets the runner derive folders for PATH.
    opts.Limactl = bin.dir() + "/limactl";
    Environment e;
    e.settings.limactlGrace = std::chrono::milliseconds(100);
    agent = New(std::make_shared<testing::memoryStore>(), Logger(), opts, e);
    engine = std::make_unique<Engine>(*agent);
  }

  // The failure of the run, with what it printed.
  LimactlFailed failure(const std::vector<std::string>& args,
                        const base::Context& ctx = base::Context::Background()) {
    try {
      engine->limactl(ctx, args);
    } catch (const LimactlFailed& e) {
      return e;
    }
    // A run that succeeds is recorded as a failure, and a placeholder error is returned so that
    // the calling test can finish its own checks.
    ADD_FAILURE() << "the run succeeded";
    return LimactlFailed("", std::make_exception_ptr(base::Error("no failure")));
  }

  velx::testing::FakeBin bin;
  // Members are destroyed in reverse order, so the engine, which is built from the agent, goes
  // first.
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Engine> engine;
};

TEST_F(LimactlRun, ArgumentsAndEnvironment) {
  velx::testing::FakeScript script;
  script.answers = {{"out\n", "", 0, {}}};
  // Five names are watched though only two should arrive. Path and LIMA_SSH_PORT_FORWARDER, both
  // set in SetUp, must not be among them.
  script.recordEnv = {"PATH", "Path", "LIMA_HOME", "LIMA_CACHE_DIR", "LIMA_SSH_PORT_FORWARDER"};
  bin.Add("limactl", script);
  EXPECT_EQ(engine->limactl(base::Context::Background(), {"list", "--json"}), "out\n");
  const auto calls = bin.Calls("limactl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"list", "--json"}));
  // Two levels up from the tool's folder, then qemu: a tool in /t/lima/bin gives /t/qemu.
  const std::string qemu =
      (std::filesystem::path(bin.dir()).parent_path().parent_path() / "qemu").string();
  EXPECT_EQ(calls[0].Env("PATH"), bin.dir() + ":" + qemu + ":" + std::getenv("PATH"));
  EXPECT_EQ(calls[0].Env("LIMA_HOME"), tmp / "lima");
  // Only PATH, the Lima home and what was inherited reach the tool.
  EXPECT_EQ(calls[0].env.size(), 2u);
}

TEST_F(LimactlRun, FailuresReadAsOneSentenceWithTheOutputBeside) {
  struct Case {
    const char* label;
    velx::testing::FakeAnswer answer;
    std::string want;
  };
  // The second answer ends in an empty line, which is skipped: the sentence takes the last line
  // that has text, not "first" and not the blank.
  const Case cases[] = {
      {"empty standard error: the exit status", {"partial\n", "", 3},
       "limactl list --json: exit status 3"},
      {"else the last line of standard error",
       {"partial\n", "first\nlevel=fatal msg=\"no\"\n\n", 1},
       "limactl list --json: level=fatal msg=\"no\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bin.Add("limactl", c.answer);
    const LimactlFailed e = failure({"list", "--json"});
    EXPECT_EQ(std::string(e.what()), c.want);
    // What the tool wrote to standard output before failing stays with the error, apart from the
    // message.
    EXPECT_EQ(e.Output, "partial\n");
    EXPECT_EQ(toRPCError(e).Code, kCodeLocal);
  }
}

TEST_F(LimactlRun, AnEndedContextEndsASleepingTool) {
  bin.Add("limactl", velx::testing::FakeAnswer{"", "", 0, std::chrono::seconds(60)});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  const auto began = std::chrono::steady_clock::now();
  const LimactlFailed e = failure({"list", "--json"}, ctx);
  // The bound lies far above the 50 ms deadline plus the 100 ms grace, so a slow machine passes,
  // and far below the 60 seconds the tool would sleep if it were not ended.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(std::string(e.what()), "limactl list --json: signal: terminated");
}

// Whether the process runs (it is there and is no zombie).
bool processRuns(const std::string& pid) {
  std::string stat;
  try {
    stat = base::ReadFile("/proc/" + pid + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  // The state letter follows the process name, which stands in parentheses and may itself contain
  // spaces or parentheses, so the last ") " is the one to look for. In "42 (sh) S 1" it is at 6
  // and the state at 8. Z is a zombie and X a dead process; an unreadable entry counts as not
  // running.
  const std::size_t end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
         stat[end + 2] != 'X';
}

TEST_F(LimactlRun, ALookEndsAHangingToolWithItsChildrenAndAnAnswerTooLongEndsTheTool) {
  Environment e;
  e.settings.limactlGrace = std::chrono::milliseconds(100);
  e.settings.engineLookLimit = std::chrono::milliseconds(200);
  e.settings.engineAnswerLimit = 1 << 20;
  Options opts;
  opts.Limactl = bin.dir() + "/limactl";
  // The limits are handed over when the agent is made, so agent and engine from SetUp are replaced
  // by ones with short limits.
  agent = New(std::make_shared<testing::memoryStore>(), Logger(), opts, e);
  engine = std::make_unique<Engine>(*agent);
  const std::string pids = tmp / "pids";
  // The script writes its own process id, then that of a background sleep, and waits. Ending only
  // the shell would leave the sleep running, which is what the second id is there to catch.
  velx::testing::WriteFile(opts.Limactl,
                           "#!/bin/sh\necho $$ > " + pids + "\nsleep 600 &\necho $! >> " + pids +
                               "\nwait\n",
                           0755);
  const std::vector<std::string> logs = shellCall({"docker", "logs", "--tail", "60", "velx-a"});
  try {
    engine->look(base::Context::Background(), logs);
    ADD_FAILURE() << "the look answered";
  } catch (const LimactlFailed& failed) {
    EXPECT_EQ(std::string(failed.what()),
              "limactl shell --workdir / velx docker logs --tail 60 velx-a: no answer within 200ms");
  }
  // The tool and the child it started are gone (a zombie left to its new parent is no run).
  const std::vector<std::string> started = base::Split(base::TrimSpace(base::ReadFile(pids)), "\n");
  // Stops the test if an id is missing, since both are indexed below.
  ASSERT_EQ(started.size(), 2u);
  // The processes may take a moment to disappear after the look has returned, so this polls for up
  // to 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && (processRuns(started[0]) || processRuns(started[1])); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(processRuns(started[0]));
  EXPECT_FALSE(processRuns(started[1]));

  // A tool that does not stop writing is ended at the answer limit, and nothing of it is kept.
  velx::testing::WriteFile(opts.Limactl, "#!/bin/sh\nexec yes\n", 0755);
  // This run goes through limactl and not look, so the answer limit of 1 << 20, or 1048576 bytes,
  // is what ends it. The exec makes the endless writer the tool's own process.
  const LimactlFailed e2 = failure(logs);
  EXPECT_EQ(std::string(e2.what()),
            "limactl shell --workdir / velx docker logs --tail 60 velx-a: the engine's answer is "
            "too long (more than 1048576 bytes)");
  // Unlike an ordinary failure, which keeps its partial output, this one drops what was read.
  EXPECT_EQ(e2.Output.size(), 0u);
}

TEST_F(LimactlRun, AMissingToolSaysWhy) {
  // No script was added to the folder, so the start itself fails. The message still begins with
  // the command, followed by the system's reason.
  const std::string why = failure({"--version"}).what();
  EXPECT_EQ(why.rfind("limactl --version: ", 0), 0u) << why;
  EXPECT_NE(why.find("no such file or directory"), std::string::npos) << why;
}

// How a failed run is worded, through a fake runner.
class LimactlFaults : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    Environment e;
    // With the runner replaced no process starts, and each case decides what the tool prints.
    e.run = runner.runner();
    agent = New(std::make_shared<testing::memoryStore>(), Logger(), {}, e);
    engine = std::make_unique<Engine>(*agent);
  }

  FakeRunner runner;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Engine> engine;
};

TEST_F(LimactlFaults, EngineFaultsOfShellCallsAndSecretsKeptOut) {
  const std::string dir = paths::EngineDir().string();
  const std::string stockVM =
      "the VM named velx on this computer is not the Velx VM: it has no docker in it, so it was "
      "not made from Vellumix's definition (a `limactl start velx` by hand makes a stock Lima "
      "VM). Nothing of yours is in it: stop it and delete it (`limactl stop velx`, then `limactl "
      "delete velx`), and press Set up the engine";
  // The figures follow from the disk sizes set below, counted in decimal gigabytes: 2 of 100 GB
  // free leaves 98% used. The folder is read at run time because the message names it.
  const std::string ioFault =
      "the engine is not answering: its shell fails with an I/O error (2 GB free of 100 GB on "
      "the disk where the engine lives (" +
      dir + "), 98% used). Free space on the disk where the engine lives, then Stop safely and "
            "Start the engine, and try again";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string err;
    std::string want;
    bool fault;
  };
  const std::vector<std::string> ps = {"shell", "--workdir", "/", "velx", "docker", "ps"};
  // The error text alone does not make an engine fault: the same I/O error counts as one from a
  // shell call but not from "list". In the masking case the value is hidden in the repeated
  // arguments and in the tool's own output, and a variable passed by name alone is masked as well.
  const Case cases[] = {
      {"no docker in the engine", ps, "sh: 1: docker: not found\n", stockVM, true},
      {"docker: command not found", ps, "/bin/bash: line 1: docker: command not found\n", stockVM,
       true},
      {"the engine's disk fails", ps, "/bin/sh: Input/output error\n", ioFault, true},
      {"the same from a call that is not a shell call",
       {"list", "--json"},
       "/bin/sh: Input/output error\n",
       "limactl list --json: /bin/sh: Input/output error",
       false},
      {"a container's environment values are masked",
       {"shell", "--workdir", "/", "velx", "docker", "run", "-e", "TOKEN=s3cret", "-e", "BARE",
        "img"},
       "docker: bad value TOKEN=s3cret\n",
       "limactl shell --workdir / velx docker run -e TOKEN=*** -e BARE=*** img: docker: bad value "
       "TOKEN=***",
       false},
  };
  engine->diskFree = [](const std::filesystem::path&) {
    return paths::DiskFreeSpace{2'000'000'000, 100'000'000'000};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    runner.Handle("limactl", [&](const base::Context&, const velx::testing::RunCall&) {
      return std::optional(FakeRunner::Exit(1, "", c.err));
    });
    try {
      engine->limactl(base::Context::Background(), c.args);
      ADD_FAILURE() << "the run succeeded";
    } catch (const LimactlFailed& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      // The fault is looked for as a cause within the error. With or without one, the error maps
      // to the same local code.
      EXPECT_EQ(base::As<engineFaultError>(e) != nullptr, c.fault);
      EXPECT_EQ(toRPCError(e).Code, kCodeLocal);
    }
  }
  // A disk that cannot be asked gives the usual cause.
  engine->diskFree = [](const std::filesystem::path&) -> paths::DiskFreeSpace {
    throw base::Error("statvfs: no such file or directory");
  };
  const auto fault = engine->engineFault("/bin/bash: Input/output error");
  // Must stop the test on an empty result, because the next line dereferences it.
  ASSERT_TRUE(fault);
  // With no figures to give, the message falls back to the likely cause, and the failed disk query
  // does not replace the engine's own error.
  EXPECT_NE(std::string(fault->what()).find("(a full disk is the usual cause)"), std::string::npos);
}

}  // namespace
}  // namespace velx::agent
