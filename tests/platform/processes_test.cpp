/*
 * Reads the system's process list and follows one child from its start to its end. The test
 * process serves as an entry known to exist. The steps on the held child build on each other, from
 * removing its file to killing it and waiting, so their order must stay.
 */
#include "platform/processes.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/context.h"
#include "support/running_copy.h"
#include "support/temp_dir.h"

namespace velx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> listedName(int pid) {
  for (const ProcessEntry& p : ListProcesses()) {
    if (p.pid == pid) return p.imageName;
  }
  return std::nullopt;
}

TEST(Processes, ListNamesEachProcessByItsProgramFile) {
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(listedName(::getpid()), self);
  EXPECT_EQ(processImage(::getpid()), self);
  // Linux gives out no process id above 4194304, so the last number cannot belong to a running
  // process.
  for (int none : {0, -1, 999'999'999}) EXPECT_EQ(processImage(none), "") << none;
}

TEST(Processes, AHeldProcessIsReadKilledAndWaitedFor) {
  testing::TempDir tmp;
  testing::RunningCopy child(tmp / "held-program", {"60"});
  auto held = HeldProcess::Open(child.pid());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ProgramPath(), fs::path(tmp / "held-program"));

  // A program file removed after the start is still named by its path.
  fs::remove(tmp / "held-program");
  EXPECT_EQ(held->ProgramPath(), fs::path(tmp / "held-program"));
  EXPECT_EQ(listedName(child.pid()), "held-program");

  // The child is still running, so this wait uses up its 60ms and reports false.
  EXPECT_FALSE(held->WaitEnded(base::Context::Background(), 60ms));
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(held->WaitEnded(cancelled, 10s));
  // The 5s bound shows that the cancelled context ended the wait and not the 10s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  ASSERT_TRUE(held->Kill());
  EXPECT_TRUE(held->WaitEnded(base::Context::Background(), 10s));
  // Ended but not yet reaped: its id is still taken, and yet nothing is read through it.
  EXPECT_EQ(held->ProgramPath(), std::nullopt);
  EXPECT_EQ(HeldProcess::Open(999'999'999), std::nullopt);
}

}  // namespace
}  // namespace velx::platform
