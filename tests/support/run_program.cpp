/*
 * Starts a program in a fresh environment, feeds its input and collects its output until it ends
 * or runs out of time. RunProgram prepares everything that needs memory before the fork, and a
 * close-on-exec pipe tells it whether exec worked. One poll loop then serves output, input, the
 * terminal script and the program's end, so neither side blocks on a full pipe. A closed Fd marks
 * a finished stream, and endedAt marks a reaped child. Failures to start, time out as expected or
 * finish the script are recorded as test failures, and the result is still returned.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// glibc 2.36's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velx::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Output pipes held open by a program's descendants after it ended are read this much longer.
constexpr std::chrono::milliseconds kDrainGrace{1000};

// Owns one descriptor. A closed or moved-from Fd holds -1 and tests false, so closing again does
// nothing and the poll loop can tell which streams are still open.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
  }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

struct Pipe {
  Fd read, write;
};

// Both ends are close-on-exec; the child's standard streams survive exec because dup2 clears that
// flag on the copies.
Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {Fd(fds[0]), Fd(fds[1])};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A name with a slash is returned unchecked, leaving errors to exec. Empty and relative PATH
// entries are skipped. For "/a:/b" the entries start at 0 and 3; the next start, 6, is past the
// size 5 and ends the search with "".
std::string Lookup(const std::string& name, const std::string& pathVar) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/' && IsExecutable(dir + "/" + name))
      return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

// The pointers refer into strings, which must outlive the result and stay unmodified until exec.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Keeps SIGPIPE from this thread's writes to a child that stopped reading: blocked while the
// child runs, then any pending one is taken away before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&m_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

 private:
  sigset_t m_set, m_old;
};

// Keeps the tail, where a failure usually shows: of 2500 bytes the first 500 become "...".
std::string Shown(const std::string& s) {
  constexpr size_t kMax = 2000;
  return s.size() <= kMax ? s : "..." + s.substr(s.size() - kMax);
}

}  // namespace

std::string ProgramPath(Edition edition, const std::string& name) {
  return std::string(edition == Edition::kHosted ? VELX_HOSTED_BIN_DIR : VELX_SELFHOSTED_BIN_DIR) +
         "/" + name;
}

std::ostream& operator<<(std::ostream& os, const ProgramResult& r) {
  os << "exit code " << r.exitCode;
  if (r.signal) os << ", signal " << r.signal;
  if (r.timedOut) os << ", timed out";
  return os << "\n--- stdout ---\n" << Shown(r.out) << "\n--- stderr ---\n" << Shown(r.err);
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
  ProgramResult result;
  std::optional<TempDir> ownHome;
  std::string home = options.home;
  if (home.empty()) home = ownHome.emplace().path();

  std::map<std::string, std::string> env{
      {"PATH", options.path.empty() ? kDefaultPath : options.path},
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_RUNTIME_DIR", home + "/.run"},
      {"VELX_CONFIG_DIR", home + "/.velx"},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"no_proxy", "127.0.0.1,localhost"},
  };
  // Sanitized builds of the programs keep the settings the test runner gave this process.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  // Order matters: a name in both env and unsetEnv ends up unset.
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unsetEnv) env.erase(k);
  if (auto it = env.find("XDG_RUNTIME_DIR"); it != env.end()) {
    // The umask can narrow mkdir's mode, so chmod sets it exactly. A folder that was already there
    // keeps its own mode.
    if (::mkdir(it->second.c_str(), 0700) == 0) ::chmod(it->second.c_str(), 0700);
  }

  // The search uses the child's final PATH, not this process's. With PATH unset, only a name
  // containing a slash can be found.
  auto pathIt = env.find("PATH");
  std::string program = Lookup(path, pathIt == env.end() ? "" : pathIt->second);
  if (program.empty()) {
    ADD_FAILURE() << "RunProgram: " << path << " is not on PATH";
    return result;
  }

  // The program sees the name as the caller gave it in argv[0], not the path that the lookup
  // found.
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These arrays are built before the fork because the child must not allocate memory: another
  // thread may have held the allocator's lock.
  std::vector<char*> argv = CStrings(argStrings);
  std::vector<char*> envp = CStrings(envStrings);
  std::string workDir = options.workDir.empty() ? home : options.workDir;

  const bool pty = options.stdinMode == Stdin::kPty;
  Fd devNull, master, slave;
  Pipe in, out, err;
  if (options.stdinMode == Stdin::kNone) devNull = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (options.stdinMode == Stdin::kBytes) in = MakePipe();
  if (pty) {
    int m = -1, s = -1;
    winsize size{24, 80, 0, 0};
    if (::openpty(&m, &s, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    master = Fd(m);
    slave = Fd(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
  } else {
    out = MakePipe();
  }
  // Standard error has its own pipe except when a terminal is to show both streams.
  const bool errPipe = !pty || !options.ptyStderr;
  if (errPipe) err = MakePipe();
  // A successful exec closes the write end, so the parent reads end of file; a failed one sends
  // its errno first.
  Pipe execError = MakePipe();

  SigpipeBlock sigpipeBlock;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // The child inherits the blocked SIGPIPE, and both the mask and an ignored signal would
    // survive exec, so both are reset for the program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    // Either way the child leads its own process group, with its pid as the group's id, which lets
    // the timeout kill its descendants too. The terminal case needs a new session to gain a
    // controlling terminal.
    if (pty) {
      ::setsid();
      ::ioctl(slave.get(), TIOCSCTTY, 0);
    } else {
      ::setpgid(0, 0);
    }
    int stdinFd = pty                                  ? slave.get()
                  : options.stdinMode == Stdin::kBytes ? in.read.get()
                                                       : devNull.get();
    ::dup2(stdinFd, 0);
    ::dup2(pty ? slave.get() : out.write.get(), 1);
    ::dup2(errPipe ? err.write.get() : slave.get(), 2);
    // Descriptors of the test process (server sockets above all) stay out of the child.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // When chdir fails, exec is skipped and the errno of chdir is reported the same way.
    if (::chdir(workDir.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(execError.write.get(), &e, sizeof e);
    ::_exit(127);
  }

  // The parent must drop its copies of the child's ends: an open write end or slave would keep the
  // output from ever reaching its end.
  slave.Close();
  in.read.Close();
  out.write.Close();
  err.write.Close();
  devNull.Close();
  execError.write.Close();

  int execErrno = 0;
  ssize_t got;
  do got = ::read(execError.read.get(), &execErrno, sizeof execErrno);
  while (got < 0 && errno == EINTR);
  // A full int means that the child never became the program. It is about to exit, so the wait is
  // short.
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    int status;
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "RunProgram: cannot start " << program << " in " << workDir << ": "
                  << std::strerror(execErrno);
    return result;
  }

  Fd pidfd(::pidfd_open(pid, 0));
  std::string pending = pty ? options.input : "";
  std::string_view stdinData = options.input;
  if (options.stdinMode == Stdin::kBytes) {
    SetNonBlocking(in.write.get());
    // With no input to send, closing now gives the program its end of file at once.
    if (stdinData.empty()) in.write.Close();
  }
  for (Fd* fd : {&master, &out.read, &err.read})
    if (*fd) SetNonBlocking(fd->get());
  // A reference, not a copy: when reading closes outFd, the master or pipe itself is closed.
  Fd& outFd = pty ? master : out.read;
  size_t step = 0, searchFrom = 0;

  // Queues each step whose text has appeared. After a match on "Name: " at 0, searchFrom is 6, so
  // the next step cannot match the same output again.
  auto advanceScript = [&] {
    if (!pty) return;
    while (step < options.script.size()) {
      const PtyStep& s = options.script[step];
      if (!s.waitFor.empty()) {
        size_t at = result.out.find(s.waitFor, searchFrom);
        if (at == std::string::npos) return;
        searchFrom = at + s.waitFor.size();
      }
      pending += s.send;
      ++step;
    }
  };
  // Leading steps that wait for nothing must be queued before any output arrives.
  advanceScript();

  const auto deadline = Clock::now() + options.timeLimit;
  std::optional<Clock::time_point> endedAt;
  int status = 0;

  // endedAt also guards against a second waitpid, since the pid may belong to another process once
  // the child is reaped.
  auto reap = [&](int flags) {
    if (endedAt) return;
    pid_t r = ::waitpid(pid, &status, flags);
    if (r == pid) endedAt = Clock::now();
  };
  // Reads until the descriptor would block, which is why it has to be non-blocking; the close at
  // the end takes the stream out of the loop.
  auto readInto = [](Fd& fd, std::string& sink) {
    char buf[65536];
    while (fd) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.Close();  // end of file, or EIO from a terminal nobody holds any more
    }
  };

  // Until the program has ended and its output is read (or its descendants keep the output open
  // past the grace).
  while (outFd || err.read || !endedAt) {
    auto now = Clock::now();
    if (endedAt && now >= *endedAt + kDrainGrace) break;
    // After the kill the loop continues, so output already written is still collected within the
    // grace.
    if (!endedAt && now >= deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      reap(0);
      continue;
    }
    auto until = endedAt ? *endedAt + kDrainGrace : deadline;
    // The cast rounds down: with 0.4 ms left it gives 0, and poll would spin without the added 1.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a pidfd nothing wakes poll when the child ends, so it checks every 10 ms.
    if (!pidfd && !endedAt) wait = std::min<long long>(wait, 10);

    std::vector<pollfd> fds;
    auto add = [&](int fd, short events) {
      fds.push_back({fd, events, 0});
      return fds.size() - 1;
    };
    // POLLOUT is asked for only with text to type, as a terminal ready for writing would otherwise
    // end every poll at once. SIZE_MAX stands for a stream that is not polled.
    size_t iOut =
        outFd ? add(outFd.get(), POLLIN | (pty && !pending.empty() ? POLLOUT : 0)) : SIZE_MAX;
    size_t iErr = err.read ? add(err.read.get(), POLLIN) : SIZE_MAX;
    size_t iIn = in.write ? add(in.write.get(), POLLOUT) : SIZE_MAX;
    if (pidfd && !endedAt) add(pidfd.get(), POLLIN);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    auto ready = [&](size_t i, short mask) { return i != SIZE_MAX && (fds[i].revents & mask); };

    // A hang-up counts as readable because the last output may still be waiting, and only reading
    // to the end closes the stream.
    if (ready(iOut, POLLIN | POLLHUP | POLLERR)) {
      readInto(outFd, result.out);
      advanceScript();
    }
    if (ready(iErr, POLLIN | POLLHUP | POLLERR)) readInto(err.read, result.err);
    // The read above may have closed the master in this same round, so it is tested again.
    if (pty && master && !pending.empty() && ready(iOut, POLLOUT)) {
      ssize_t w = ::write(master.get(), pending.data(), pending.size());
      if (w > 0) pending.erase(0, static_cast<size_t>(w));
    }
    // If the program closed its input, the write fails with EPIPE and the pipe is closed, leaving
    // the rest unsent. A partial write keeps the remainder for the next round.
    if (ready(iIn, POLLOUT | POLLERR | POLLHUP)) {
      ssize_t w = ::write(in.write.get(), stdinData.data(), stdinData.size());
      if (w > 0) stdinData.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdinData.empty()) in.write.Close();
    }
    reap(WNOHANG);
  }
  reap(0);

  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }

  // At most one failure is recorded. An expected timeout records none, even with script steps left
  // over.
  if (result.timedOut && !options.expectTimeout) {
    ADD_FAILURE() << "RunProgram: " << path << " did not end within " << options.timeLimit.count()
                  << " ms and was killed"
                  << (step < options.script.size()
                          ? " while waiting for \"" + options.script[step].waitFor + "\""
                          : "")
                  << "\n"
                  << result;
  } else if (!result.timedOut && step < options.script.size()) {
    ADD_FAILURE() << "RunProgram: " << path << " ended before printing \""
                  << options.script[step].waitFor << "\"\n"
                  << result;
  }
  return result;
}

}  // namespace velx::testing
