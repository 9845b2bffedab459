/*
 * Runs a step in a child process under another user and group, with a byte sent over a pipe to
 * show that it ran.
 */
#include "support/other_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velx::testing {
namespace {

TEST(AsOtherUserTest, RunsTheStepAsNobodyAndWaitsUntilItIsReady) {
  if (auto why = AsOtherUser::Unavailable()) GTEST_SKIP() << *why;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  AsOtherUser child([&](const std::function<void()>& ready) {
    const char byte = 'r';
    // 4 means the write failed and 3 a wrong user or group, so a failing Wait tells which.
    if (::write(pipeFds[1], &byte, 1) != 1) return 4;
    ready();
    return ::getuid() == AsOtherUser::kUID && ::getgid() == AsOtherUser::kGID ? 0 : 3;
  });
  ::close(pipeFds[1]);
  char byte = 0;
  EXPECT_EQ(::read(pipeFds[0], &byte, 1), 1) << "the step ran before the constructor returned";
  ::close(pipeFds[0]);
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace velx::testing
