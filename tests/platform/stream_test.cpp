#include "platform/stream.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fd.h"

namespace velx::platform {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(ReadLine, StopsAtTheNewlineTheEndOrTheLimit) {
  struct Case {
    const char* label;
    std::string sent;  // then the sender closes
    LineRead want;
  };
  const Case cases[] = {
      {"a line, the rest dropped", "ab\nmore\n", {"ab", LineEnd::kNewline}},
      {"a line at the limit", "12345\n", {"12345", LineEnd::kNewline}},
      {"the end before a newline", "1234", {"1234", LineEnd::kEnd}},
      {"nothing", "", {"", LineEnd::kEnd}},
      {"a line past the limit", "123456\n", {"123456", LineEnd::kTooLong}},
      {"no newline past the limit", "1234567", {"1234567", LineEnd::kTooLong}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd reader(sv[0]);
    {
      Fd writer(sv[1]);
      SendAll(writer.get(), c.sent, in(1s), "write");
    }
    LineRead got = ReadLine(reader.get(), in(1s), 5, "read unix /a.sock");
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.end, c.want.end);
  }
}

TEST(StreamError, NamesTheTimeOutAndTheSystemsFailure) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]);
  Fd b(sv[1]);
  try {
    ReadLine(a.get(), in(50ms), 100, "read unix /a.sock");
    ADD_FAILURE() << "no error";
  } catch (const StreamError& e) {
    EXPECT_TRUE(e.timeout());
    EXPECT_EQ(std::string(e.what()), "read unix /a.sock: i/o timeout");
  }
  b.reset();
  try {
    SendAll(a.get(), "x", in(1s), "write unix /a.sock");
    ADD_FAILURE() << "no error";
  } catch (const StreamError& e) {
    EXPECT_FALSE(e.timeout());
    EXPECT_EQ(std::string(e.what()), "write unix /a.sock: broken pipe");
  }
}

}  // namespace
}  // namespace velx::platform
