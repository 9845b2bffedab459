/*
 * Starts a program through two forks: the middle process opens a new session and exits at once,
 * while the grandchild resets its signals, folder and descriptors and then execs. A close-on-exec
 * pipe carries the outcome back: a successful exec closes it without a word, and a failed step
 * writes one record first. The starter reaps the middle process, then blocks on the pipe until one
 * or the other happens.
 */
#include "platform/detached.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/format.h"
#include "platform/errno_text.h"
#include "platform/fd.h"

namespace velx::platform {
namespace {

// What the grandchild reports through the pipe when a step fails: the step and errno.
struct failure {
  int step;  // 0: chdir, 1: exec, 2: another set-up step
  int err;
};

// Call it straight after the failing call, since it reads errno. _exit skips the exit handlers and
// buffer flushing that belong to the starter.
[[noreturn]] void fail(int pipeFd, int step) {
  failure f{step, errno};
  ssize_t ignored = ::write(pipeFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

void StartDetached(const DetachedOptions& options) {
  if (options.argv.empty()) throw base::Error("fork/exec: no program");
  // Built before the fork so that the child need not allocate; the pointers borrow the strings in
  // options.
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string workDir = options.workDir.string();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw base::Errorf("fork/exec %s: %s", options.argv[0], ErrnoText(errno));
  }
  Fd readEnd(fds[0]), writeEnd(fds[1]);

  // Only async-signal-safe calls between fork and exec: other threads may hold any lock.
  pid_t child = ::fork();
  if (child < 0) throw base::Errorf("fork/exec %s: %s", options.argv[0], ErrnoText(errno));
  if (child == 0) {
    int w = writeEnd.get();
    if (::setsid() < 0) fail(w, 2);
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(w, 2);
    // The exit orphans the grandchild, which is no session leader and so cannot pick up a
    // controlling terminal by opening one.
    if (grandchild > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals would stay ignored across exec. SIGKILL and SIGSTOP refuse the change, which
    // does no harm.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) fail(w, 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(w, 2);
    int out = options.outputFd >= 0 ? options.outputFd : null;
    if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(w, 2);
    // Every other descriptor closes at exec, the report pipe with them.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback when the kernel lacks the call or its flag; numbers that are not open just fail.
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execv(argv[0], argv.data());
    fail(w, 1);
  }
  // While this copy stays open, the read below could never see end of file.
  writeEnd.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  failure f{};
  ssize_t n;
  while ((n = ::read(readEnd.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  // End of file gives n = 0 and counts as started.
  if (n == static_cast<ssize_t>(sizeof f)) {
    if (f.step == 0) throw base::Errorf("chdir %s: %s", workDir, ErrnoText(f.err));
    throw base::Errorf("fork/exec %s: %s", options.argv[0], ErrnoText(f.err));
  }
}

}  // namespace velx::platform
