#include <algorithm>
#include <cstring>
#include <memory>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "base/errors.h"
#include "base/quote.h"
#include "platform/constants.h"
#include "platform/errno_text.h"
#include "platform/fd.h"
#include "platform/process.h"

extern char** environ;

namespace velx::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kChunk = 64 * 1024;
// How often the child is checked for without a pidfd to wake us.
constexpr milliseconds kReapTick{20};

[[noreturn]] void throwErrno(const std::string& what, int err) {
  throw base::Error(what + ": " + ErrnoText(err));
}

// 0 when path is an executable regular file, else the errno that says why not.
int executableProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return EACCES;
  return 0;
}

// ---- The Context, as the loop needs it: an fd that turns readable once it ends. ----

class CancelWatch {
 public:
  explicit CancelWatch(const base::Context& ctx) : m_ctx(ctx) {
    m_event.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_event) throwErrno("eventfd", errno);
    // Runs on the cancelling thread (or the deadline thread); the registration, destroyed
    // before the eventfd, waits for a running callback.
    m_registration = ctx.OnCancel([fd = m_event.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }

  int fd() const { return m_event.get(); }
  bool Done() const { return m_ctx.Done(); }
  // When Done() turns true by the clock, in case no callback says so.
  std::optional<Clock::time_point> Deadline() const { return m_ctx.Deadline(); }

 private:
  const base::Context& m_ctx;
  Fd m_event;
  base::CancelRegistration m_registration;
};

// ---- Pipes and spawning. ----

// A close-on-exec descriptor numbered 3 or above, so that the child's dup2 onto 0, 1 and 2
// never overwrites another of our pipe ends.
Fd highFd(int fd) {
  Fd owned(fd);
  if (fd >= 3) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throwErrno("fcntl", errno);
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe", errno);
  Fd r(fds[0]), w(fds[1]);
  return Pipe{highFd(r.release()), highFd(w.release())};
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl", errno);
}

std::vector<std::string> childEnvironment(const ProcessOptions& o) {
  std::vector<std::string> env;
  if (!o.clearEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : o.envChanges) {
    std::erase_if(env, [&name = name](const std::string& entry) {
      return entry.size() > name.size() && entry[name.size()] == '=' &&
             entry.compare(0, name.size(), name) == 0;
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions)) throwErrno("posix_spawn", rc);
    if (int rc = ::posix_spawnattr_init(&attr)) {
      ::posix_spawn_file_actions_destroy(&actions);
      throwErrno("posix_spawn", rc);
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  static void check(int rc) {
    if (rc != 0) throwErrno("posix_spawn", rc);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Writes without letting SIGPIPE end us when the child has closed its input: the signal is
// blocked for the write and a SIGPIPE the write raised is taken back.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    timespec zero{};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// What the run may still keep of the child's output.
struct OutputRoom {
  size_t left;
  bool cut = false;  // more came than there was room for
};

// Reads what fd holds now into sink, keeping at most room's bytes (the rest is read and
// dropped); false once fd is at its end (or failed).
bool drain(int fd, std::string& sink, OutputRoom& room) {
  char buf[kChunk];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t kept = std::min(static_cast<size_t>(n), room.left);
      sink.append(buf, kept);
      room.left -= kept;
      if (kept < static_cast<size_t>(n)) room.cut = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// The child from spawn to reaping; a child still running when this goes (an exception left
// the loop) is killed with its group and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : m_pid(pid) {
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks extern "C". -1 on kernels before
    // 5.3, where the loop ticks instead.
    m_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  ~Child() {
    if (m_reaped) return;
    Signal(SIGKILL);
    int status;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pidfd() const { return m_pidfd.get(); }
  bool reaped() const { return m_reaped; }
  int status() const { return m_status; }

  // Signals the child's process group (the child alone if it left the group).
  void Signal(int sig) {
    if (::kill(-m_pid, sig) != 0 && errno == ESRCH && !m_reaped) ::kill(m_pid, sig);
  }

  // Reaps the child if it has ended; true once reaped.
  bool TryReap() {
    if (m_reaped) return true;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(m_pid, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == m_pid) {
        m_reaped = true;
        m_status = status;
        m_pidfd.reset();
      } else if (r < 0) {
        // ECHILD: someone else reaped it (a SIGCHLD handler set to ignore); nothing to report.
        m_reaped = true;
        m_status = -1;
        m_pidfd.reset();
      }
      return m_reaped;
    }
  }

 private:
  pid_t m_pid;
  Fd m_pidfd;
  bool m_reaped = false;
  int m_status = 0;
};

int pollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::filesystem::path LookPath(std::string_view name, std::string_view pathList) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (int err = executableProblem(file)) {
      // Go's texts: the stat error as "stat <name>: ...", else "permission denied" or "is a
      // directory".
      std::string why = ErrnoText(err);
      if (err != EACCES && err != EISDIR) why = "stat " + file + ": " + why;
      throw base::Error("exec: " + base::Quote(file) + ": " + why);
    }
    return file;
  }
  if (!file.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = pathList.find(kPathListSeparator, start);
      std::string dir(pathList.substr(start, end == std::string_view::npos ? end : end - start));
      if (dir.empty()) dir = ".";
      std::filesystem::path candidate = std::filesystem::path(dir) / file;
      if (executableProblem(candidate.string()) == 0) {
        if (!candidate.is_absolute()) {
          throw base::Error("exec: " + base::Quote(file) +
                            ": cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  throw ProgramNotFound(file);
}

std::string WindowsProgramMissing(std::string_view what, std::string_view program) {
  return std::string(what) + " needs Windows' " + std::string(program) +
         ", which this computer does not have";
}

ProgramNotFound::ProgramNotFound(std::string program, std::string_view windowsPurpose)
    : base::Error(windowsPurpose.empty()
                      ? "exec: " + base::Quote(program) + ": executable file not found in $PATH"
                      : WindowsProgramMissing(windowsPurpose, program)),
      m_program(std::move(program)),
      m_named(!windowsPurpose.empty()) {}

ProcessResult RunProcess(const base::Context& ctx, const ProcessOptions& options) {
  if (options.argv.empty()) throw base::Error("exec: no command");
  ctx.Check();  // as Go's exec: an ended context starts nothing
  // As Go's exec.Command: a name with "/" goes to the spawn as it is (its failure reads
  // "fork/exec ./x: ..."); a bare name is looked up first.
  std::filesystem::path program = options.argv[0];
  if (options.argv[0].find('/') == std::string::npos) {
    const char* pathEnv = std::getenv("PATH");
    try {
      program = LookPath(options.argv[0], pathEnv ? pathEnv : "");
    } catch (const ProgramNotFound&) {
      if (options.windowsPurpose.empty()) throw;
      throw ProgramNotFound(options.argv[0], options.windowsPurpose);
    }
  }
  if (!options.workDir.empty()) {
    struct stat st {};
    if (::stat(options.workDir.c_str(), &st) != 0) {
      throwErrno("chdir " + options.workDir.string(), errno);
    }
    if (!S_ISDIR(st.st_mode)) throwErrno("chdir " + options.workDir.string(), ENOTDIR);
    // The program was found from our working folder, so it starts from there too.
    if (program.is_relative()) program = std::filesystem::absolute(program);
  }

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argvP = pointers(args);
  std::vector<char*> envP = pointers(env);

  const bool combined = options.output == ProcessOptions::Output::Combined;
  std::optional<Pipe> in;
  if (options.stdinData) in = makePipe();
  Pipe out = makePipe();
  std::optional<Pipe> err;
  if (!combined) err = makePipe();

  CancelWatch watch(ctx);

  pid_t pid = -1;
  {
    SpawnSetup s;
    if (in) {
      SpawnSetup::check(::posix_spawn_file_actions_adddup2(&s.actions, in->read.get(), 0));
    } else {
      SpawnSetup::check(
          ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
    }
    SpawnSetup::check(::posix_spawn_file_actions_adddup2(&s.actions, out.write.get(), 1));
    SpawnSetup::check(::posix_spawn_file_actions_adddup2(
        &s.actions, combined ? out.write.get() : err->write.get(), 2));
    if (!options.workDir.empty()) {
      SpawnSetup::check(
          ::posix_spawn_file_actions_addchdir_np(&s.actions, options.workDir.c_str()));
    }
    // Every descriptor but 0, 1 and 2 closes, close-on-exec or not.
    SpawnSetup::check(::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    SpawnSetup::check(::posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    SpawnSetup::check(::posix_spawnattr_setpgroup(&s.attr, 0));
    SpawnSetup::check(::posix_spawnattr_setsigmask(&s.attr, &none));
    SpawnSetup::check(::posix_spawnattr_setsigdefault(&s.attr, &all));

    int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argvP.data(), envP.data());
    if (rc != 0) throwErrno("fork/exec " + program.string(), rc);
  }
  Child child(pid);

  // Our copies of the child's ends go, so that its exit closes the pipes.
  Fd inW, outR = std::move(out.read), errR;
  if (in) {
    in->read.reset();
    inW = std::move(in->write);
    setNonBlocking(inW.get());
  }
  out.write.reset();
  if (err) {
    err->write.reset();
    errR = std::move(err->read);
    setNonBlocking(errR.get());
  }
  setNonBlocking(outR.get());

  ProcessResult result;
  const std::string_view input = options.stdinData ? std::string_view(*options.stdinData) : "";
  size_t written = 0;
  if (inW && input.empty()) inW.reset();

  bool termSent = false, killSent = false;
  Clock::time_point killAt{};
  OutputRoom room{options.outputLimit > 0 ? options.outputLimit : std::string::npos};

  for (;;) {
    // A child that writes more than the run keeps is ended as a cancelled one is.
    if (!termSent && (watch.Done() || room.cut)) {
      child.Signal(SIGTERM);
      termSent = true;
      killAt = Clock::now() + options.grace;
    }
    if (termSent && !killSent && Clock::now() >= killAt) {
      child.Signal(SIGKILL);
      killSent = true;
    }
    child.TryReap();
    if (child.reaped() && !outR && !errR) break;
    if (child.reaped() && killSent) {
      // Whatever still holds our pipes escaped the group: take what is there and stop.
      if (outR) drain(outR.get(), result.out, room);
      if (errR) drain(errR.get(), result.err, room);
      break;
    }

    pollfd fds[5];
    nfds_t n = 0;
    int inIx = -1, outIx = -1, errIx = -1;
    if (inW) fds[inIx = static_cast<int>(n++)] = {inW.get(), POLLOUT, 0};
    if (outR) fds[outIx = static_cast<int>(n++)] = {outR.get(), POLLIN, 0};
    if (errR) fds[errIx = static_cast<int>(n++)] = {errR.get(), POLLIN, 0};
    // A readable pidfd only wakes us: TryReap above collects the child.
    if (!child.reaped() && child.pidfd() >= 0) fds[n++] = {child.pidfd(), POLLIN, 0};
    if (!termSent) fds[n++] = {watch.fd(), POLLIN, 0};

    std::optional<Clock::time_point> wakeAt;
    if (!termSent) wakeAt = watch.Deadline();
    if (termSent && !killSent) wakeAt = earliest(wakeAt, killAt);
    if (!child.reaped() && child.pidfd() < 0) wakeAt = earliest(wakeAt, Clock::now() + kReapTick);

    if (::poll(fds, n, pollTimeout(wakeAt)) < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll", errno);
    }

    if (inIx >= 0 && fds[inIx].revents) {
      size_t size = std::min(kChunk, input.size() - written);
      ssize_t w = writeNoSigpipe(inW.get(), input.data() + written, size);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inW.reset();
    }
    if (outIx >= 0 && fds[outIx].revents && !drain(outR.get(), result.out, room)) outR.reset();
    if (errIx >= 0 && fds[errIx].revents && !drain(errR.get(), result.err, room)) errR.reset();
  }
  result.outputCut = room.cut;

  int status = child.status();
  if (status >= 0 && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (status >= 0 && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string ExitText(const ProcessResult& result) {
  if (result.signal == 0) return "exit status " + std::to_string(result.exitCode);
  // Go's names are the C library's descriptions with a lower-case first letter.
  const char* descr = ::sigdescr_np(result.signal);
  std::string name = descr ? descr : "signal " + std::to_string(result.signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return "signal: " + name;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace velx::platform
