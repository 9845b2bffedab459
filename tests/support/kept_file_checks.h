// Checks shared by the tests of the files the programs keep: what a link or a FIFO at the
// file's name does to its writer and reader, and what a writer killed at a random point leaves.
#pragma once

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"

namespace velx::testing {

// The names in path's folder that are temporary files of path's writers.
inline std::vector<std::string> TemporariesOf(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  }
  return out;
}

// A link planted at path to a file elsewhere: write() replaces the link with a file of its own
// and the file the link pointed to keeps its bytes.
inline void ExpectALinkIsReplaced(const std::filesystem::path& path,
                                  const std::function<void()>& write) {
  const std::filesystem::path target = path.parent_path().parent_path() / "precious";
  base::WriteFileAtomic(target, "precious");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  write();
  EXPECT_EQ(base::ReadFile(target), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  std::filesystem::remove(target);
}

// A FIFO at path with no writer: read() returns (a test that hangs here has failed), and
// write() replaces the FIFO with a file.
inline void ExpectAFIFOIsNoWait(const std::filesystem::path& path,
                                const std::function<void()>& read,
                                const std::function<void()>& write) {
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  read();
  if (write) {
    write();
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
  }
}

// Forks writers that call write(0) and write(1) in turn for ever and kills each with SIGKILL
// at a random point, rounds times: after each kill path holds one of the two versions whole,
// and the next write leaves no temporary file of the name.
inline void ExpectKillsLeaveAWholeFile(const std::filesystem::path& path,
                                       const std::function<void(int)>& write, int rounds = 4) {
  write(0);
  const std::string first = base::ReadFile(path);
  write(1);
  const std::string second = base::ReadFile(path);
  ASSERT_NE(first, second);
  std::mt19937 random(static_cast<unsigned>(rounds) * 7919u);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        for (int n = 0;; n ^= 1) write(n);
      } catch (...) {
      }
      ::_exit(1);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(200, 4000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = base::ReadFile(path);
    EXPECT_TRUE(now == first || now == second) << now;
    write(0);
    EXPECT_EQ(TemporariesOf(path), std::vector<std::string>{});
  }
}

}  // namespace velx::testing
