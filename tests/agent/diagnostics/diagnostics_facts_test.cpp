/*
 * Checks the facts a diagnostics report gathers about the host, the engine and the log files. The
 * host tests feed hostFacts canned program output through scriptedRunner, then compare both the
 * text lines and the facts beside them, and look up which arguments each program was given. Lima
 * files come from a temporary Lima home that the fixture sets up before each test. The engine test
 * goes through a fake engine service, while the runOut test also starts real processes to cover a
 * timeout and a missing program.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/diagnostics/diagnostics.h"
#include "rig/agent_home.h"
#include "rig/serving_agent.h"
#include "base/strings.h"
#include "rig/fake_engine_services.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velx::testing::WriteFile;

// The 64-bit type matters: 16 * kGiB is 2^34 and would overflow a 32-bit int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// A runner that answers each program by its name and records the argument vectors.
struct scriptedRunner {
  // The returned function holds a pointer to this object, so the scriptedRunner must outlive every
  // use of it. The lock lets calls arrive from several threads.
  ProcessRunner runner() {
    return [this](const base::Context&, const platform::ProcessOptions& o) {
      std::lock_guard lock(mu);
      // Recorded before the lookup, so a program without an answer still shows up in calls.
      calls.push_back(o.argv);
      auto it = answers.find(o.argv.at(0));
      // Stands for a program that can't be started, which is a different case from one that runs
      // and exits non-zero.
      if (it == answers.end()) throw base::Error("exec: \"" + o.argv[0] + "\": not found");
      return it->second;
    };
  }
  // Gives the first recorded call of the program, arguments included, or an empty vector if it was
  // never called.
  std::vector<std::string> argsOf(const std::string& program) {
    std::lock_guard lock(mu);
    for (const auto& argv : calls) {
      if (argv.at(0) == program) return argv;
    }
    return {};
  }

  std::mutex mu;
  std::map<std::string, platform::ProcessResult> answers;
  std::vector<std::vector<std::string>> calls;
};

platform::ProcessResult printed(std::string out, int code = 0) {
  platform::ProcessResult r;
  r.exitCode = code;
  r.out = std::move(out);
  return r;
}

class DiagnosticsFactsTest : public testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    // Points Lima lookups at the temporary folder, so a real Lima home on the machine has no
    // influence.
    env.Set("LIMA_HOME", tmp / "lima");
    fs::create_directories(instance());
  }
  fs::path instance() const { return fs::path(tmp / "lima") / "velx"; }
};

TEST_F(DiagnosticsFactsTest, HostFactsLinesAndFacts) {
  scriptedRunner run;
  // The first line is the system-managed flag and the rest are page files, which end up on one
  // line joined by "; ". The CRLF endings must not leak into the result.
  run.answers["powershell.exe"] = printed(
      "True\r\nC:\\pagefile.sys allocated 4096 MB, in use 100 MB, peak 200 MB\r\n"
      "D:\\pagefile.sys allocated 1024 MB, in use 0 MB, peak 5 MB\r\n");
  // Three thousands separators are covered: dot, comma and no-break space. 1.234.567 K is 1234567
  // / 1024 = 1205.6, rounded to 1206 MiB. The row with four fields and the one with "n/a" have no
  // usable size and are dropped.
  run.answers["tasklist.exe"] = printed(
      "\"vmmem\",\"4242\",\"Services\",\"0\",\"1.234.567 K\"\n"
      "\"qemu-system-x86_64.exe\",\"17\",\"Console\",\"1\",\"524,288 K\"\n"
      "\"short\",\"1\",\"2\",\"3\"\n"
      "\"odd\",\"1\",\"Console\",\"1\",\"n/a K\"\n"
      "\"explorer.exe\",\"99\",\"Console\",\"1\",\"10\u00a0240 K\"\n");
  run.answers["/bin/df"] = printed(
      "Filesystem      Size  Used Avail Use% Mounted on\n/dev/sda1       100G   50G   50G  50% /\n");
  // The first column is in KiB: 20480 is shown as 20 MiB in the text and stored as 20480 * 1024
  // bytes in the facts.
  run.answers["/bin/ps"] = printed(" 20480    01:02:03  1.5\n");
  // The spaces and newline around the number must be trimmed, since the ps call below expects
  // exactly "4321".
  WriteFile(instance() / "ha.pid", " 4321\n");

  // The two zeros are the available and total commit sizes. Zero means unknown here: no commit
  // line and no commit facts.
  const HostFactsResult got =
      hostFacts(base::Context::Background(), run.runner(), hw::Host{4, 16 * kGiB, 0, 0});
  std::vector<std::string> lines = base::Split(got.text, "\n");
  // Fatal on a mismatch, because lines[7] is indexed next.
  ASSERT_EQ(lines.size(), 10u) << got.text;
  const std::string diskPrefix = "disk where the engine lives (" + (tmp / "lima") + "): ";
  EXPECT_TRUE(base::HasPrefix(lines[7], diskPrefix)) << lines[7];
  // The sizes on this line come from the real disk and differ by machine. With its prefix checked,
  // a placeholder lets the whole list be compared in order.
  lines[7] = "<disk>";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "cpus: 4",
                       "ram: 16.0 GiB",
                       "page file (system managed: True): C:\\pagefile.sys allocated 4096 MB, in "
                       "use 100 MB, peak 200 MB; D:\\pagefile.sys allocated 1024 MB, in use 0 MB, "
                       "peak 5 MB",
                       "biggest processes (working set MiB, image):",
                       "    1206 vmmem",
                       "     512 qemu-system-x86_64.exe",
                       "      10 explorer.exe",
                       "<disk>",
                       "df: /dev/sda1 100G 50G 50G 50% /",
                       "lima host agent: rss 20 MiB, up 01:02:03, cpu 1.5%",
                   }));
  EXPECT_FALSE(got.facts.contains("commit_limit_bytes"));
  EXPECT_FALSE(got.facts.contains("commit_avail_bytes"));
  EXPECT_EQ(got.facts["cpus"], 4);
  EXPECT_EQ(got.facts["ram_bytes"], 16 * kGiB);
  EXPECT_EQ(got.facts["host_agent_rss_bytes"], 20480 * 1024);
  EXPECT_GT(got.facts["engine_disk_total_bytes"].get<std::int64_t>(), 0);
  // Only presence is checked, because a full disk may truly have zero bytes free.
  EXPECT_TRUE(got.facts.contains("engine_disk_free_bytes"));

  // The "=" after each column name gives it an empty heading, so ps prints values only and no
  // header needs skipping.
  EXPECT_EQ(run.argsOf("/bin/ps"),
            (std::vector<std::string>{"/bin/ps", "-o", "rss=,etime=,pcpu=", "-p", "4321"}));
  EXPECT_EQ(run.argsOf("/bin/df"), (std::vector<std::string>{"/bin/df", "-h", tmp / "lima"}));
  EXPECT_EQ(run.argsOf("tasklist.exe"),
            (std::vector<std::string>{"tasklist.exe", "/FO", "CSV", "/NH"}));
  const std::vector<std::string> ps = run.argsOf("powershell.exe");
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[3], "-Command");
  EXPECT_TRUE(base::HasPrefix(ps[4], "(Get-CimInstance Win32_ComputerSystem)."
                                     "AutomaticManagedPagefile; Get-CimInstance Win32_PageFileUsage"))
      << ps[4];
}

// A program that can't start, or that fails without output, costs the report its own line and
// nothing else.
TEST_F(DiagnosticsFactsTest, MissingToolsLeaveTheirLinesOut) {
  scriptedRunner run;  // no program starts
  run.answers["powershell.exe"] = printed("False\n");
  // Exits with 1 and prints nothing, so no "df:" line appears among the five.
  run.answers["/bin/df"] = printed("", 1);
  // 3 * kGiB / 2 is exactly 1.5 GiB. The third value is the commit still available and the fourth
  // the limit, here both non-zero, so their line and facts appear.
  const HostFactsResult got = hostFacts(base::Context::Background(), run.runner(),
                                        hw::Host{2, 3 * kGiB / 2, 11 * kGiB / 2, 20 * kGiB});
  std::vector<std::string> lines = base::Split(got.text, "\n");
  ASSERT_EQ(lines.size(), 5u) << got.text;
  EXPECT_EQ(lines[0], "cpus: 2");
  EXPECT_EQ(lines[1], "ram: 1.5 GiB");
  EXPECT_EQ(lines[2], "commit (memory + page file): 20.0 GiB limit, 5.5 GiB still available");
  // The flag was read but no page file was listed, so the line stays with an empty list.
  EXPECT_EQ(lines[3], "page file (system managed: False): ");
  EXPECT_TRUE(base::HasPrefix(lines[4], "disk where the engine lives")) << lines[4];
  EXPECT_EQ(got.facts["commit_limit_bytes"], 20 * kGiB);
  EXPECT_EQ(got.facts["commit_avail_bytes"], 11 * kGiB / 2);
  EXPECT_FALSE(got.facts.contains("host_agent_rss_bytes"));
}

TEST(TopWindowsProcesses, ReadsTheMemoryColumn) {
  // four.exe lacks the memory field, na.exe has no number, and c.exe has a space inside its
  // figure; all three are left out. 2,048 K becomes 2 MiB.
  const std::string csv =
      "\"a.exe\",\"1\",\"Console\",\"1\",\"1.234.567 K\"\r\n"
      "\"b.exe\",\"2\",\"Console\",\"1\",\"2,048 K\"\n"
      "\"four.exe\",\"2\",\"Console\",\"1\"\n"
      "\"na.exe\",\"3\",\"Console\",\"1\",\"n/a K\"\n"
      "\"c.exe\",\"4\",\"Console\",\"1\",\"1 024 K\"\n"
      "\n";
  EXPECT_EQ(topWindowsProcesses(csv, 8),
            (std::vector<std::string>{"    1206 a.exe", "       2 b.exe"}));
  EXPECT_EQ(topWindowsProcesses(csv, 1), std::vector<std::string>{"    1206 a.exe"});
  EXPECT_TRUE(topWindowsProcesses("", 8).empty());
}

TEST(RunOut, OutputUnlessNothingWasPrinted) {
  struct Case {
    const char* label;
    platform::ProcessResult result;
    std::string want;
  };
  const Case cases[] = {
      {"success", printed("  out\n"), "out"},
      {"failure after printing", printed("partial\n", 2), "partial"},
      {"failure without output", printed("", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The answer ignores the program and the time limit, so only the handling of the result is
    // tested. Output counts even with exit code 2, and it comes back trimmed.
    ProcessRunner run = [&](const base::Context&, const platform::ProcessOptions&) {
      return c.result;
    };
    EXPECT_EQ(runOut(run, base::Context::Background(), 1s, "x", {}), c.want);
  }
  const auto start = std::chrono::steady_clock::now();
  // The 100 ms limit must end a sleep of 5 seconds. The 4 second bound proves that the call didn't
  // wait for it, with room for a slow machine.
  EXPECT_EQ(runOut(platform::RunProcess, base::Context::Background(), 100ms, "sleep", {"5"}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // A program that can't be started gives an empty string instead of an exception.
  EXPECT_EQ(runOut(platform::RunProcess, base::Context::Background(), 1s, "no-such-program-x", {}),
            "");
}

TEST_F(DiagnosticsFactsTest, TailsReadTheLastLines) {
  EXPECT_EQ(limaHostAgentTail(200), "");  // missing
  WriteFile(instance() / "ha.stderr.log", "one\ntwo\nthree\n\n\n");
  // Trailing blank lines are removed before counting, so a tail of 2 gives "two" and "three", not
  // blanks.
  EXPECT_EQ(limaHostAgentTail(200), "one\ntwo\nthree");
  EXPECT_EQ(limaHostAgentTail(2), "two\nthree");
  EXPECT_EQ(limaHostAgentTail(0), "");

  EXPECT_EQ(CLIHistoryPath(), cliDir() / "history.log");
  EXPECT_EQ(cliHistoryTail(50), "");
  fs::create_directories(cliDir());
  // Longer than what a tail reads: only whole lines from the end come back.
  std::string big;
  // Lines run from 47 to 51 bytes before the newline, about 2 MB in total.
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  WriteFile(CLIHistoryPath(), big);
  const std::vector<std::string> tail = base::Split(cliHistoryTail(50), "\n");
  ASSERT_EQ(tail.size(), 50u);
  // 40000 lines numbered from 0, so the last 50 start at 39950.
  EXPECT_EQ(tail.front(), "line 39950 " + std::string(40, 'x'));
  EXPECT_EQ(tail.back(), "line 39999 " + std::string(40, 'x'));
  // Asks for more lines than the file has. Getting fewer than 40000 shows that the amount read is
  // bounded, and the "line " prefix shows that a line cut at the start of that window is dropped.
  const std::vector<std::string> bounded = base::Split(tailLines(CLIHistoryPath(), 100000), "\n");
  EXPECT_LT(bounded.size(), 40000u);
  EXPECT_TRUE(base::HasPrefix(bounded.front(), "line ")) << bounded.front();
}

TEST(HostHash, TwelveHexDigitsOfTheHostName) {
  // The well-known SHA-256 test value for "abc", which fixes the lower-case hex form that hostHash
  // shortens.
  EXPECT_EQ(sha256sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hostHash(), sha256sum(platform::Hostname()).substr(0, 12));
  EXPECT_EQ(hostHash(), hostHash());
}

TEST_F(DiagnosticsFactsTest, EngineFactsThroughTheEngineRunner) {
  auto engine = std::make_shared<testing::FakeEngineServices>();
  Environment e;
  // The test keeps its own shared pointer, so it can change the fake's behaviour and read its runs
  // after the agent has been built.
  e.engine = engine;
  std::unique_ptr<Agent> a = New(std::make_shared<testing::memoryStore>(), Logger(), Options{}, e);

  // The command fails without output, so the error text takes the place of the facts.
  engine->runFails = true;
  EXPECT_EQ(engineFacts(*a, base::Context::Background()), "error: limactl shell: exit status 1");
  ASSERT_EQ(engine->runs.size(), 1u);
  const std::vector<std::string>& args = engine->runs[0];
  ASSERT_EQ(args.size(), 7u);
  // The first six arguments are fixed; the seventh is the whole script passed to sh -c, so only a
  // part of it is searched for.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"shell", "--workdir", "/", "velx", "sh", "-c"}));
  EXPECT_NE(args[6].find("docker stats --no-stream --format 'table {{.Name}}\\t{{.CPUPerc}}"),
            std::string::npos)
      << args[6];

  // Output of only white space counts as none, so the error is still reported.
  engine->output = " \n";
  EXPECT_EQ(engineFacts(*a, base::Context::Background()), "error: limactl shell: exit status 1");
  // Real output wins over the failure and is returned untrimmed, newline included.
  engine->output = "Mem: 1 2 3\n";
  EXPECT_EQ(engineFacts(*a, base::Context::Background()), "Mem: 1 2 3\n") << "printed, then failed";
  engine->runFails = false;
  engine->output = "free\n";
  EXPECT_EQ(engineFacts(*a, base::Context::Background()), "free\n");
}

}  // namespace
}  // namespace velx::agent
