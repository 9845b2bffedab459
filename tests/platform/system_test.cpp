// The program path, terminal test, host name and platform constants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "platform/constants.h"
#include "platform/fd.h"
#include "platform/host.h"
#include "platform/self.h"
#include "platform/terminal.h"

namespace velx::platform {
namespace {

TEST(SelfPath, IsThisTestProgram) {
  auto self = SelfPath();
  EXPECT_TRUE(self.is_absolute());
  // Ties the test to the name of its executable; renaming the build target breaks it.
  EXPECT_EQ(self.filename(), "platform_test");
  // A canonical path is unchanged by canonical, so no symbolic links or dots are left in it.
  EXPECT_EQ(std::filesystem::canonical(self), self);
}

TEST(IsTerminal, OnlyTerminalsAre) {
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(null);
  EXPECT_FALSE(IsTerminal(null.get()));

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  EXPECT_FALSE(IsTerminal(r.get()));
  EXPECT_FALSE(IsTerminal(w.get()));
  EXPECT_FALSE(IsTerminal(-1));

  int master = -1, slave = -1;
  // openpty supplies a real terminal, so the test does not depend on being run from one.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Fd m(master), s(slave);
  EXPECT_TRUE(IsTerminal(s.get()));
}

TEST(Hostname, IsTheKernels) {
  // The buffer is zeroed and its last byte held back, so the name is terminated at any length.
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(Hostname(), buf);
}

TEST(HostFacts, NoWindowsAndTheHypervisorIsKVM) {
  EXPECT_FALSE(windowsVersion().has_value());
  const Hypervisor h = hypervisorPresent();
  // Opening the device here gives the expected answer, so the test fits computers with it, without
  // it, or where this user may not open it.
  Fd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  EXPECT_EQ(h.present, static_cast<bool>(kvm));
  if (h.present) {
    EXPECT_EQ(h.reason, "");
  } else {
    EXPECT_EQ(h.reason.rfind("/dev/kvm: ", 0), 0u) << h.reason;
  }
}

TEST(Constants, NameThisPlatform) {
  EXPECT_EQ(PlatformOS(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(PlatformArch(), "amd64");
  EXPECT_EQ(PlatformText(), "linux-amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(PlatformArch(), "arm64");
  EXPECT_EQ(PlatformText(), "linux-arm64");
#endif
  // Holds for other processors too, where neither branch above applies.
  EXPECT_EQ(PlatformText(), std::string(PlatformOS()) + "-" + std::string(PlatformArch()));
  EXPECT_EQ(kPathListSeparator, ':');
  EXPECT_EQ(kExeSuffix, "");
}

TEST(Fd, ClosesWhatItOwns) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    // The move leaves a empty, so the descriptor is closed once, by b, at the end of the block.
    Fd b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
  }
  // fcntl fails on a closed number. Nothing may open a descriptor in between, as it could be given
  // the same number.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace velx::platform
