#include "platform/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "base/errors.h"
#include "platform/errno_text.h"

namespace velx::platform {
namespace {

// The write end of the subscription's pipe, -1 while none is held. The pipe is the queue: the
// handler writes one byte, Wait reads everything there is, so any number of signals between two
// reads fill one slot.
std::atomic<int> writeEnd{-1};
int readEnd = -1;
struct sigaction previous {};

extern "C" void onInterrupt(int) {
  // Only async-signal-safe calls here; errno is the interrupted code's.
  int saved = errno;
  int fd = writeEnd.load();
  if (fd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe holds one already
  }
  errno = saved;
}

[[noreturn]] void fail(const char* what, int err) {
  throw base::Error(std::string(what) + ": " + ErrnoText(err));
}

// Empties the pipe; true when it held anything.
bool drain() {
  bool any = false;
  char buf[64];
  while (::read(readEnd, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace

InterruptSubscription::InterruptSubscription() {
  if (writeEnd.load() >= 0) throw base::Error("the interrupt is already taken");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("interrupt queue", errno);
  readEnd = fds[0];
  writeEnd.store(fds[1]);

  struct sigaction on {};
  on.sa_handler = onInterrupt;
  on.sa_flags = SA_RESTART;
  ::sigemptyset(&on.sa_mask);
  if (::sigaction(SIGINT, &on, &previous) != 0) {
    int err = errno;
    ::close(writeEnd.exchange(-1));
    ::close(readEnd);
    fail("interrupt signal", err);
  }
}

InterruptSubscription::~InterruptSubscription() {
  ::sigaction(SIGINT, &previous, nullptr);
  ::close(writeEnd.exchange(-1));
  ::close(readEnd);
  readEnd = -1;
}

bool InterruptSubscription::Wait(std::chrono::milliseconds d) {
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + d;
  while (true) {
    if (drain()) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
    if (left.count() <= 0) return false;
    pollfd p{readEnd, POLLIN, 0};
    int timeout = left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) fail("interrupt queue", errno);
  }
}

}  // namespace velx::platform
