#include "cmd/input.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace velx::cmd {
namespace {

// Lines longer than one read of the OS file, and a last line without a newline.
TEST(InputTest, LinesOfAPipeAcrossReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string longLine = std::string(10000, 'a') + "\n";
  const std::string input = longLine + "\nshort\nlast";
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += 1000) {
      std::string part = input.substr(at, 1000);
      EXPECT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    ::close(fds[1]);
  });
  Input in = Input::File(fds[0]);
  EXPECT_FALSE(in.Terminal());
  EXPECT_EQ(in.ReadLine().text, longLine);
  EXPECT_EQ(in.ReadLine().text, "\n");
  Line shortLine = in.ReadLine();
  EXPECT_EQ(shortLine.text, "short\n");
  EXPECT_EQ(shortLine.error, "");
  Line last = in.ReadLine();
  EXPECT_EQ(last.text, "last");
  EXPECT_EQ(last.error, "EOF");
  EXPECT_EQ(in.ReadLine().text, "");
  writer.join();
  ::close(fds[0]);
}

TEST(InputTest, ReadFailureIsKept) {
  Input in = Input::File(-1);
  // A closed descriptor number is no file: reading fails with the system's text.
  Line line = in.ReadLine();
  EXPECT_EQ(line.text, "");
  EXPECT_EQ(line.error, "EOF") << "an input without a file is at its end";

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Input writeEnd = Input::File(fds[1]);
  Line bad = writeEnd.ReadLine();
  EXPECT_EQ(bad.text, "");
  EXPECT_EQ(bad.error, "bad file descriptor");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace velx::cmd
