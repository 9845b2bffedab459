// A step run in a child process as another user, for tests of the checks that a Unix socket's
// peer is of this user.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace velx::testing {

class AsOtherUser {
 public:
  // The user and group the step runs as ("nobody").
  static constexpr uid_t kUID = 65534;
  static constexpr gid_t kGID = 65534;

  // Why a step cannot run as another user here (only root can change its user), for
  // GTEST_SKIP; nullopt when it can.
  static std::optional<std::string> Unavailable();

  // Forks; the child takes kGID and kUID, runs step and exits with its result (1 when it
  // throws, 2 when the user cannot be changed). The constructor returns once the step has
  // called ready, or has ended. fork copies only the calling thread: the step should use plain
  // system calls, no threads and no locks that other threads may hold.
  explicit AsOtherUser(std::function<int(const std::function<void()>& ready)> step);
  // Kills the child when it still runs, and reaps it.
  ~AsOtherUser();
  AsOtherUser(const AsOtherUser&) = delete;
  AsOtherUser& operator=(const AsOtherUser&) = delete;

  // Waits for the child; its exit code, or -1 when a signal ended it.
  int Wait();

 private:
  pid_t m_pid = -1;
  std::optional<int> m_code;
};

}  // namespace velx::testing
