/*
 * Sends all of a text or receives one line over a socket, with each wait done in poll and each
 * send or recv told not to block. The deadline is a point in time, so retries and partial
 * transfers share it rather than restart it. ReadLine serves a single line, while LineReader keeps
 * received bytes and its finished state between calls.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include "platform/errno_text.h"

namespace velx::platform {
namespace {

// Waits until fd is ready for events or the deadline passes; throws for either failure.
void waitReady(int fd, short events, Deadline deadline, const std::string& what) {
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond usable: 0.4 ms left becomes 1, where
    // truncation would give 0 and time out early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) throw StreamError(what + ": i/o timeout", ETIMEDOUT, true);
    pollfd p{fd, events, 0};
    // The cap keeps the value within int. When poll returns 0, the loop measures the time again,
    // so a farther deadline just takes several waits.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StreamError(what + ": " + ErrnoText(errno), errno, false);
    // POLLHUP and POLLERR are ready too: the next call reports what happened.
    if (n > 0) return;
  }
}

}  // namespace

void SendAll(int fd, std::string_view data, Deadline deadline, const std::string& what) {
  while (!data.empty()) {
    waitReady(fd, POLLOUT, deadline, what);
    // A closed peer gives EPIPE instead of a SIGPIPE that could end the process, and a full buffer
    // gives EAGAIN even on a blocking socket.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) throw StreamError(what + ": " + ErrnoText(errno), errno, false);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Bytes received after the newline are dropped, so a second call cannot recover them.
LineRead ReadLine(int fd, Deadline deadline, std::size_t limit, const std::string& what) {
  // Large reads: an answer of many megabytes arrives in few calls.
  constexpr std::size_t kChunk = 64 * 1024;
  LineRead r;
  for (;;) {
    waitReady(fd, POLLIN, deadline, what);
    const std::size_t had = r.text.size();
    r.text.resize(had + kChunk);
    ssize_t n = ::recv(fd, r.text.data() + had, kChunk, MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      r.text.resize(had);
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      throw StreamError(what + ": " + ErrnoText(err), err, false);
    }
    r.text.resize(had + static_cast<std::size_t>(n));
    if (n == 0) {
      r.end = LineEnd::kEnd;
      return r;
    }
    // Earlier bytes were already searched, so only the new chunk is scanned.
    if (std::size_t nl = r.text.find('\n', had); nl != std::string::npos) {
      r.text.resize(nl);
      // The newline itself does not count: with a limit of 10, a newline at index 10 passes and
      // one at 11 is too long.
      r.end = nl > limit ? LineEnd::kTooLong : LineEnd::kNewline;
      return r;
    }
    if (r.text.size() > limit) {
      r.end = LineEnd::kTooLong;
      return r;
    }
  }
}

// A line already buffered is returned without looking at the deadline. A timeout or recv error
// leaves the buffered bytes in place for another call, but after kEnd or kTooLong further calls
// give an empty kEnd.
LineRead LineReader::Next(Deadline deadline) {
  // A read asks for no more than a line usually holds, so little is kept between calls.
  constexpr std::size_t kChunk = 4096;
  LineRead r;
  if (m_spent) {
    r.end = LineEnd::kEnd;
    return r;
  }
  std::size_t searched = 0;
  for (;;) {
    if (std::size_t nl = m_buf.find('\n', searched); nl != std::string::npos) {
      r.end = nl > m_limit ? LineEnd::kTooLong : LineEnd::kNewline;
      r.text = m_buf.substr(0, nl);
      // With "ab\ncd" buffered, the text is "ab" and "cd" stays for the next call.
      m_buf.erase(0, nl + 1);
      m_spent = r.end == LineEnd::kTooLong;
      return r;
    }
    if (m_buf.size() > m_limit) {
      r.end = LineEnd::kTooLong;
      r.text = std::move(m_buf);
      m_buf.clear();
      m_spent = true;
      return r;
    }
    searched = m_buf.size();
    waitReady(m_fd, POLLIN, deadline, m_what);
    m_buf.resize(searched + kChunk);
    ssize_t n = ::recv(m_fd, m_buf.data() + searched, kChunk, MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      m_buf.resize(searched);
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      throw StreamError(m_what + ": " + ErrnoText(err), err, false);
    }
    m_buf.resize(searched + static_cast<std::size_t>(n));
    if (n == 0) {
      // An unterminated last line is handed over together with kEnd.
      r.end = LineEnd::kEnd;
      r.text = std::move(m_buf);
      m_buf.clear();
      m_spent = true;
      return r;
    }
  }
}

}  // namespace velx::platform
