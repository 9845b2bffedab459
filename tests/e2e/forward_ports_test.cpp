// velx-agent --forward-ports against the real QEMU (without a guest): the forwards of the ports
// that the engine's appliances publish, as a fake limactl lists them, land in QEMU's user-mode
// network.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/engine/qemu_fwd.h"
#include "agent/server/settings.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "support/fake_bin.h"
#include "support/fake_qmp.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Edition;

class ForwardPortsMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RealQemu::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    fs::create_directories(lima / "velx");
  }

  // A run of the mode whose limactl lists ports as the appliances' published ports.
  testing::ProgramResult run(const std::string& ports) {
    testing::FakeAnswer answer;
    answer.out = ports + "\n";
    bin.Add("limactl", answer);
    testing::ProgramOptions o;
    o.env["LIMA_HOME"] = lima.string();
    return testing::RunProgram(testing::ProgramPath(Edition::kHosted, "velx-agent"),
                               {"--forward-ports", "--limactl", bin.dir() + "/limactl"}, o);
  }

  // The host forwards QEMU has, by its own listing.
  std::set<std::string> forwards() const {
    const agent::QmpAnswers got =
        agent::qmpMonitor(base::Context::Background(), socket(), {"info usernet"}, {});
    EXPECT_EQ(got.error, nullptr) << base::Message(got.error);
    return agent::parseHostForwards(base::Join(got.answers, "\n"));
  }

  std::string socket() const { return (lima / "velx" / "qmp.sock").string(); }

  testing::TempDir tmp;
  fs::path lima = fs::path(tmp.path()) / "l";  // short: the socket's path fits its address
  testing::FakeBin bin;
};

TEST_F(ForwardPortsMode, ForwardsThePublishedPortsOnce) {
  testing::RealQemu qemu(socket());
  ASSERT_TRUE(qemu.started());
  const std::string listing =
      "127.0.0.1:1445->445/tcp, 127.0.0.1:2050->2049/tcp\n"
      "127.0.0.1:3260->3260/tcp";
  testing::ProgramResult r = run(listing);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(forwards(),
            (std::set<std::string>{"127.0.0.1:1445", "127.0.0.1:3260", "127.20.49.2:111",
                                   "127.20.49.2:2049", "127.20.49.2:20048"}));
  EXPECT_NE(r.err.find("engine: port 1445 reaches the VM through QEMU's forward"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("engine: 127.20.49.2:111 reaches the VM's port 112 through QEMU's forward"),
            std::string::npos)
      << r.err;
  // All in place: nothing is added again.
  r = run(listing);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err.find("reaches the VM"), std::string::npos) << r.err;
  EXPECT_EQ(forwards().size(), 5u);
}

TEST_F(ForwardPortsMode, APortHeldOnThisComputerFailsTheRun) {
  platform::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1446);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  testing::RealQemu qemu(socket());
  ASSERT_TRUE(qemu.started());
  const testing::ProgramResult r = run("127.0.0.1:1446->445/tcp");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_NE(r.err.find("forward-ports: 127.0.0.1:1446: Could not set up host forwarding rule "
                       "'tcp:127.0.0.1:1446-:1446'"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace velx::e2e
