#include "platform/console_input.h"

#include <cerrno>
#include <csignal>
#include <iterator>

#include <signal.h>
#include <termios.h>

#include "base/errors.h"
#include "platform/errno_text.h"

namespace velx::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = std::size(kSignals);

// What the signal handler needs to put things back. Written before `active` is set and only
// read by the handler while it is; one HiddenInput lives at a time.
struct Saved {
  int fd = -1;
  termios mode{};
  struct sigaction old[kSignalCount] {};
  bool caught[kSignalCount]{};
};
Saved saved;
volatile std::sig_atomic_t active = 0;

void restoreHandlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (saved.caught[i]) ::sigaction(kSignals[i], &saved.old[i], nullptr);
    saved.caught[i] = false;
  }
}

extern "C" void onSignal(int sig) {
  // Only async-signal-safe calls here: tcsetattr, sigaction and raise.
  if (active) {
    ::tcsetattr(saved.fd, TCSANOW, &saved.mode);
    active = 0;
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &saved.old[i], nullptr);
  }
  // Blocked while this handler runs; delivered under the old disposition once it returns.
  ::raise(sig);
}

[[noreturn]] void fail(int err) { throw base::Error(ErrnoText(err)); }

}  // namespace

HiddenInput::HiddenInput(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) fail(errno);
  saved.fd = fd;
  saved.mode = mode;

  struct sigaction on {};
  on.sa_handler = onSignal;
  ::sigemptyset(&on.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction old {};
    ::sigaction(kSignals[i], nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    saved.old[i] = old;
    saved.caught[i] = ::sigaction(kSignals[i], &on, nullptr) == 0;
  }
  active = 1;

  termios hidden = mode;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  hidden.c_lflag |= ICANON | ISIG;
  if (::tcsetattr(fd, TCSANOW, &hidden) != 0) {
    int err = errno;
    active = 0;
    restoreHandlers();
    fail(err);
  }
}

HiddenInput::~HiddenInput() {
  ::tcsetattr(saved.fd, TCSANOW, &saved.mode);
  active = 0;
  restoreHandlers();
}

}  // namespace velx::platform
