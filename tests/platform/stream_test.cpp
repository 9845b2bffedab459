/*
 * Checks reading lines and sending bytes over connected socket pairs, with a deadline on each
 * call. In the line tests the whole text is written and the sender closed before reading starts,
 * so one thread is enough. A line comes back as its text and the reason it ended, while timeouts
 * and system failures are thrown as StreamError.
 */
#include "platform/stream.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fd.h"

namespace velx::platform {
namespace {

using namespace std::chrono_literals;

// A deadline is a point in time and not a length, so it is made afresh for each call.
Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The reading end of a connection on which sent was written, then closed.
Fd sentThenClosed(const std::string& sent) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd writer(sv[1]);
  // Nobody reads yet, so the text must fit into the socket's buffer; the longest here is 5000 + 1
  // + 3000 + 1 + 1 = 8003 bytes. A text too large for it would run into the 1s limit.
  SendAll(writer.get(), sent, in(1s), "write");
  return Fd(sv[0]);
}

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
    Fd reader = sentThenClosed(c.sent);
    // With a limit of 5, "12345" and its newline still make a line, as the newline is not counted.
    // A line that is too long is not cut back to the limit: "1234567" comes back with all 7 bytes.
    LineRead got = ReadLine(reader.get(), in(1s), 5, "read unix /a.sock");
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.end, c.want.end);
  }
}

TEST(LineReader, KeepsWhatFollowsALineForTheNextCall) {
  struct Case {
    const char* label;
    std::string sent;  // then the sender closes
    std::size_t limit;
    std::vector<LineRead> want;
  };
  const Case cases[] = {
      {"lines then the end",
       "ab\n\ncd\nef",
       8,
       {{"ab", LineEnd::kNewline},
        {"", LineEnd::kNewline},
        {"cd", LineEnd::kNewline},
        {"ef", LineEnd::kEnd},
        {"", LineEnd::kEnd}}},
      {"a long line ends the reading",
       "12\n123456\n78\n",
       5,
       {{"12", LineEnd::kNewline}, {"123456", LineEnd::kTooLong}, {"", LineEnd::kEnd}}},
      // Past 4096 bytes a line spans several reads.
      {"lines across reads",
       std::string(5000, 'x') + "\n" + std::string(3000, 'y') + "\nz",
       8000,
       {{std::string(5000, 'x'), LineEnd::kNewline},
        {std::string(3000, 'y'), LineEnd::kNewline},
        {"z", LineEnd::kEnd}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fd reader = sentThenClosed(c.sent);
    // One reader serves the whole case, as it holds the bytes read past a newline. After kTooLong
    // it gives nothing more: "78" is not returned, and the next call yields empty text with kEnd.
    LineReader lines(reader.get(), c.limit, "read unix /a.sock");
    for (const LineRead& want : c.want) {
      LineRead got = lines.Next(in(1s));
      EXPECT_EQ(got.text, want.text);
      EXPECT_EQ(got.end, want.end);
    }
  }
}

TEST(StreamError, NamesTheTimeOutAndTheSystemsFailure) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]);
  Fd b(sv[1]);
  try {
    // The other end is open but silent, so only the deadline can end this read.
    ReadLine(a.get(), in(50ms), 100, "read unix /a.sock");
    ADD_FAILURE() << "no error";
  } catch (const StreamError& e) {
    EXPECT_TRUE(e.timeout());
    EXPECT_EQ(std::string(e.what()), "read unix /a.sock: i/o timeout");
  }
  // With its peer closed, the next send meets a broken pipe. It must arrive as an exception, as a
  // SIGPIPE would end the test program.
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
