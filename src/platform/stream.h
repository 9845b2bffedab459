// Exchanges on a connected stream socket under one deadline for the whole exchange: every wait
// ends at the deadline, so a peer that accepts and then stalls cannot hold its caller longer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace velx::platform {

// A send or receive that failed, in Go's words: "<what>: i/o timeout" when the deadline passed,
// else "<what>: <errno text>" ("write unix /run/a.sock: broken pipe").
class StreamError : public base::Error {
 public:
  StreamError(const std::string& message, int err, bool timeout)
      : base::Error(message), m_errno(err), m_timeout(timeout) {}

  int code() const noexcept { return m_errno; }
  bool timeout() const noexcept { return m_timeout; }

 private:
  int m_errno;
  bool m_timeout;
};

using Deadline = std::chrono::steady_clock::time_point;

// Sends all of data on fd before deadline (without SIGPIPE). what names the operation in the
// error ("write unix /run/a.sock").
void SendAll(int fd, std::string_view data, Deadline deadline, const std::string& what);

// How ReadLine ended: at a newline, at the end of the input before one, or past the limit.
enum class LineEnd { kNewline, kEnd, kTooLong };

struct LineRead {
  std::string text;  // without the newline; for kTooLong, what was read before giving up
  LineEnd end = LineEnd::kNewline;
};

// Reads fd up to the first newline before deadline, accepting at most limit bytes before it.
// Bytes after the newline are read and dropped: for connections that carry one answer. A
// failed receive, the deadline included, throws StreamError ("read unix /run/a.sock: i/o
// timeout").
LineRead ReadLine(int fd, Deadline deadline, std::size_t limit, const std::string& what);

// Reads the newline-ended lines of fd one after another, for connections that carry several:
// what follows a line waits in the reader's buffer for the next call.
class LineReader {
 public:
  // limit bounds each line; what names the operation in errors, as for ReadLine.
  LineReader(int fd, std::size_t limit, std::string what)
      : m_fd(fd), m_limit(limit), m_what(std::move(what)) {}

  // The next line before deadline, as ReadLine reads one. After kEnd or kTooLong the reader is
  // spent: further calls answer kEnd with no text.
  LineRead Next(Deadline deadline);

 private:
  int m_fd;
  std::size_t m_limit;
  std::string m_what;
  std::string m_buf;  // bytes received after the last line given out
  bool m_spent = false;
};

}  // namespace velx::platform
