#include "cmd/input.h"

#include <cerrno>
#include <optional>

#include <unistd.h>

#include "platform/console_input.h"
#include "platform/errno_text.h"
#include "platform/terminal.h"

namespace velx::cmd {
namespace {

// Reads of a terminal return one line at a time; other inputs fill the buffer in steps of this.
constexpr std::size_t kReadSize = 4096;

}  // namespace

Input Input::File(int fd) {
  Input in;
  in.m_fd = fd;
  in.m_terminal = platform::IsTerminal(fd);
  return in;
}

Input Input::Text(std::string text, bool terminal) {
  Input in;
  in.m_buffer = std::move(text);
  in.m_terminal = terminal;
  in.m_error = "EOF";
  return in;
}

bool Input::fill() {
  if (!m_error.empty()) return false;
  if (m_fd < 0) {
    m_error = "EOF";
    return false;
  }
  if (m_pos > 0) {
    m_buffer.erase(0, m_pos);
    m_pos = 0;
  }
  char chunk[kReadSize];
  while (true) {
    ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n > 0) {
      m_buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      // A terminal's end of input (Ctrl-D) ends this read only; the next prompt may read on.
      if (m_terminal) return false;
      m_error = "EOF";
      return false;
    }
    if (errno == EINTR) continue;
    m_error = platform::ErrnoText(errno);
    return false;
  }
}

Line Input::ReadLine(std::size_t limit) {
  Line line;
  while (true) {
    std::size_t held = m_buffer.size() - m_pos;
    std::size_t nl = m_buffer.find('\n', m_pos);
    if (nl != std::string::npos && nl - m_pos < limit) {
      line.text.assign(m_buffer, m_pos, nl + 1 - m_pos);
      m_pos = nl + 1;
      return line;
    }
    if (held > limit) {
      line.tooLong = true;
      return line;
    }
    if (!fill()) break;
  }
  line.text.assign(m_buffer, m_pos);
  m_pos = m_buffer.size();
  line.error = m_error.empty() ? "EOF" : m_error;
  return line;
}

Line Input::ReadHiddenLine(const std::function<void()>& ready) {
  std::optional<platform::HiddenInput> hidden;
  if (m_fd >= 0 && m_terminal) hidden.emplace(m_fd);
  if (ready) ready();
  return ReadLine();
}

}  // namespace velx::cmd
