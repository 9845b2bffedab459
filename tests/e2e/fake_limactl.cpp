// fake-limactl: the engine tool as a program, for end-to-end runs of the real agent. Each run
// loads the fake engine's model (support/fake_engine.h, the one behind the in-process tests)
// from the engine folder (LIMA_HOME), answers its command line from it, as the in-process
// runner does, and saves it again; runs take turns through a lock. While the model's instance
// runs, the real QEMU runs for it, without a guest, as the engine's QEMU: its monitor on the
// instance's qmp.sock and its user-mode network net0, which takes the agent's port forwards.
//
// The instance folder (LIMA_HOME/velx) holds what Lima keeps there and the agent reads:
// lima.yaml (a copy of the definition the instance was made from), ha.stderr.log (the host
// agent's JSON log lines, QEMU's standard error among them), and QEMU's qemu.pid and qmp.sock.
// There is no host agent process, so there is no ha.pid. An instance the model calls Running
// whose QEMU has ended is Broken, as Lima reports it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/context.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/fake_engine.h"
#include "support/fake_engine_state.h"
#include "support/fake_runner.h"

namespace velx::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr seconds kQemuStartLimit{30};
constexpr seconds kQemuEndGrace{5};  // between SIGTERM and SIGKILL

// Lima's last line when a start fails.
constexpr const char* kStartFailed =
    "time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"exiting, "
    "status={Running:false Degraded:false Exiting:true}\"\n";

// A line of the host agent's log, as Lima writes it.
void hostAgentLog(const fs::path& instance, const std::string& message) {
  const fs::path log = instance / "ha.stderr.log";
  const nlohmann::json line = {{"level", "info"},
                               {"msg", message},
                               {"time", base::FormatRFC3339(std::chrono::system_clock::now())}};
  base::WriteFile(log, base::ReadFileIfExists(log).value_or("") + line.dump() + "\n", 0644);
}

// Starts QEMU for the instance; its standard error goes to the host agent's log. False when it
// would not start.
bool startQemu(const fs::path& instance) {
  fs::remove(instance / "qmp.sock");
  fs::remove(instance / "qemu.pid");
  platform::ProcessOptions o;
  o.argv = {"qemu-system-x86_64",
            "-machine",
            "none",
            "-nodefaults",
            "-display",
            "none",
            "-daemonize",
            "-pidfile",
            (instance / "qemu.pid").string(),
            "-qmp",
            "unix:" + (instance / "qmp.sock").string() + ",server=on,wait=off",
            "-netdev",
            "user,id=net0"};
  hostAgentLog(instance, "Starting QEMU (hint: to watch the boot progress, see \"" +
                             (instance / "serial.log").string() + "\")");
  platform::ProcessResult r;
  try {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kQemuStartLimit);
    r = platform::RunProcess(ctx, o);
  } catch (const std::exception& e) {
    r.exitCode = 1;
    r.err = e.what();
  }
  for (const std::string& line : base::Split(std::string(base::TrimSpace(r.err)), "\n")) {
    if (!line.empty()) hostAgentLog(instance, "qemu[stderr]: " + line);
  }
  return r.Ok();
}

// Ends the instance's QEMU, if it runs, and removes what it leaves.
void endQemu(const fs::path& instance) {
  if (std::optional<platform::HeldProcess> qemu = InstanceQemu(instance)) {
    ::kill(qemu->pid(), SIGTERM);
    if (!qemu->WaitEnded(base::Context::Background(), kQemuEndGrace)) {
      qemu->Kill();
      qemu->WaitEnded(base::Context::Background(), kQemuEndGrace);
    }
  }
  fs::remove(instance / "qmp.sock");
  fs::remove(instance / "qemu.pid");
}

// The definition a create names last: a file is copied as the instance's lima.yaml.
void keepDefinition(const fs::path& instance, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "create") return;
  base::MkdirAll(instance, 0755);
  if (std::optional<std::string> yaml = base::ReadFileIfExists(args.back()))
    base::WriteFile(instance / "lima.yaml", *yaml, 0644);
}

bool running(const FakeInstance& instance) {
  return instance.exists && instance.status == "Running";
}

void write(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int run(const fs::path& limaHome, const std::vector<std::string>& args) {
  base::MkdirAll(limaHome);
  platform::FileLock lock(FakeEngineLockPath(limaHome));
  FakeRunner runner;
  FakeEngine engine(runner);
  LoadFakeEngine(engine, limaHome);
  const fs::path instance = limaHome / "velx";
  engine.instance.dir = instance.string();
  engine.hostAgentLog = (instance / "ha.stderr.log").string();
  if (running(engine.instance) && !InstanceQemu(instance)) engine.instance.status = "Broken";
  keepDefinition(instance, args);

  // The model answers as it answers the in-process runner; a command line it does not model
  // fails the run instead of a test.
  ::testing::TestPartResultArray unmodelled;
  platform::ProcessResult result;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &unmodelled);
    platform::ProcessOptions o;
    o.argv = {"limactl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    result = runner.Run(base::Context::Background(), o);
  }
  const FakeLimactlCall call{args, unmodelled.size() == 0};
  if (!call.modelled)
    result.err = "fake-limactl: the fake engine does not model: " + call.line() + "\n";

  // QEMU runs while the instance runs.
  if (running(engine.instance) && !InstanceQemu(instance)) {
    if (!startQemu(instance)) {
      engine.instance.status = "Stopped";
      result = FakeRunner::Exit(1, "", kStartFailed);
    }
  } else if (!running(engine.instance)) {
    endQemu(instance);
  }

  SaveFakeEngine(engine, limaHome);
  RecordFakeLimactlCall(limaHome, call);
  write(STDOUT_FILENO, result.out);
  write(STDERR_FILENO, result.err);
  return result.exitCode < 0 ? 128 + result.signal : result.exitCode;
}

}  // namespace
}  // namespace velx::testing

int main(int argc, char** argv) {
  const char* home = std::getenv("LIMA_HOME");
  if (home == nullptr || *home == '\0') {
    std::fputs("fake-limactl: LIMA_HOME is not set\n", stderr);
    return 2;
  }
  try {
    return velx::testing::run(home, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-limactl: %s\n", e.what());
    return 1;
  }
}
