// A command test with this computer's side replaced: limactl on PATH is a fake (by default one
// that knows no engine), and the seams of the hardware figures, the host probe and the free
// space of a drive are put back after each test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/app.h"
#include "cmd/hardware.h"
#include "cmd/harness.h"
#include "support/fake_bin.h"

namespace velx::testing {

class HostTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    const char* path = std::getenv("PATH");
    env.Set("PATH", bin.PathWithFirst(path == nullptr ? "" : path));
    env.Unset("LIMA_HOME");
    NoEngine();
  }
  void TearDown() override {
    cmd::hardwareFacts = m_facts;
    cmd::hostProbe = m_probe;
    cmd::diskFreeOf = m_diskFree;
    CommandTest::TearDown();
  }

  // limactl fails, as where no engine was ever set up.
  void NoEngine() { bin.Add("limactl", FakeAnswer{"", "limactl: not installed", 1}); }
  // limactl lists the engine instance with this status and size, on every call (a Running
  // engine's container listing is that line too: one appliance).
  void Engine(const std::string& status, std::int64_t cpus, std::int64_t memory) {
    const std::string list = nlohmann::json{{"name", "velx"},
                                            {"status", status},
                                            {"cpus", cpus},
                                            {"memory", memory}}
                                 .dump() +
                             "\n";
    bin.Add("limactl", FakeAnswer{list, "", 0, {}});
  }
  // Every drive has this much room.
  void Room(std::uint64_t available, std::uint64_t total) {
    cmd::diskFreeOf = [=](const std::filesystem::path&) {
      return paths::DiskFreeSpace{available, total};
    };
  }

  FakeBin bin;

 private:
  decltype(cmd::hardwareFacts) m_facts = cmd::hardwareFacts;
  decltype(cmd::hostProbe) m_probe = cmd::hostProbe;
  decltype(cmd::diskFreeOf) m_diskFree = cmd::diskFreeOf;
};

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

}  // namespace velx::testing
