// Hidden console input: while a password or token is typed, the terminal shows nothing of it,
// yet line editing, Enter and Ctrl-C work as usual.
#pragma once

namespace velx::platform {

// While alive, the terminal at fd echoes nothing typed (the newline included); line input and
// the interrupt keys stay on. The old mode comes back when it goes away, and also when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT arrive meanwhile: the handler puts the mode back, then raises the
// signal again under the disposition it had before, so an interrupted prompt never leaves the
// terminal without echo. A signal that was ignored stays ignored.
//
// One at a time per process; the command line reads one prompt at a time.
class HiddenInput {
 public:
  // Throws base::Error with the system's text when the mode cannot be read or set.
  explicit HiddenInput(int fd);
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
};

}  // namespace velx::platform
