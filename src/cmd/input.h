// The standard input of a run: one buffered reader for the whole run, so that what one prompt
// reads ahead is still there for the next (two passwords piped as two lines both arrive).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace velx::cmd {

// One line as read: its text with the line ending kept, and why reading stopped before a
// newline ("" when the line has one; "EOF" at the end of the input; else the system's text).
struct Line {
  std::string text;
  std::string error;
  // The line ran past the limit given to ReadLine; text then holds nothing.
  bool tooLong = false;
};

class Input {
 public:
  // Nothing to read: the end of input at once, no terminal (a batch line's input).
  Input() = default;
  // The open OS file fd, not owned; a terminal when isatty says so.
  static Input File(int fd);
  // The given bytes; terminal says whether the input stands for a terminal, so that in-process
  // tests drive prompts without one.
  static Input Text(std::string text, bool terminal = false);

  Input(Input&&) noexcept = default;
  Input& operator=(Input&&) noexcept = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool Terminal() const { return m_terminal; }
  // The OS file read, or -1 for bytes given in memory.
  int Fd() const { return m_fd; }

  // Up to and including the next newline, or what is left before the end or a failure. With a
  // limit, a line longer than limit bytes (its newline included) is read no further and comes
  // back as tooLong, so no more than about limit bytes are ever held.
  Line ReadLine(std::size_t limit = std::string::npos);
  // The same with the terminal's echo off while reading, when the input is an OS terminal;
  // ready (when given) runs once the echo is off, so that a prompt it prints can never be
  // answered in view. Throws base::Error when the terminal's mode cannot be read or set.
  Line ReadHiddenLine(const std::function<void()>& ready = {});

 private:
  // Reads more into the buffer; false at the end of input or on a failure (kept in m_error).
  bool fill();

  int m_fd = -1;
  bool m_terminal = false;
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::string m_error;  // set once reading stopped for good
};

}  // namespace velx::cmd
