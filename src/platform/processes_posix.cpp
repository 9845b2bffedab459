#include "platform/processes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/strings.h"
#include "platform/errno_text.h"

namespace velx::platform {
namespace {

using steady = std::chrono::steady_clock;

// How often a wait looks at its context between the process's own wake-ups.
constexpr std::chrono::milliseconds kWaitSlice{50};

// The system marks the link of a program file removed since the process started so.
constexpr std::string_view kDeletedMark = " (deleted)";

// The target of /proc/<pid>/exe, the deleted mark taken off; nullopt when it cannot be read.
std::optional<std::string> exeTarget(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  if (base::HasSuffix(target, kDeletedMark)) target.resize(target.size() - kDeletedMark.size());
  return target;
}

// The process id a /proc entry names, or 0.
int pidOf(const char* name) {
  int pid = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9' || pid > (INT_MAX - 9) / 10) return 0;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

// Whether the process behind the pidfd has ended, waiting at most ms milliseconds.
bool endedWithin(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // an error counts as ended: there is nothing left to wait for
  }
}

}  // namespace

std::string processImage(int pid) {
  if (pid < 1) return "";
  const std::optional<std::string> target = exeTarget(pid);
  return target ? std::filesystem::path(*target).filename().string() : "";
}

std::vector<ProcessEntry> ListProcesses() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) throw base::Error("open /proc: " + ErrnoText(errno));
  std::vector<ProcessEntry> list;
  while (const dirent* e = ::readdir(dir.get())) {
    const int pid = pidOf(e->d_name);
    if (pid <= 0) continue;
    std::string image = processImage(pid);
    if (!image.empty()) list.push_back({pid, std::move(image)});
  }
  return list;
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks extern "C".
std::optional<HeldProcess> HeldProcess::Open(int pid) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return std::nullopt;
  return HeldProcess(std::move(fd), pid);
}

std::optional<std::filesystem::path> HeldProcess::ProgramPath() const {
  std::optional<std::string> target = exeTarget(m_pid);
  // Read by id: only while the held process is still running does the id name it.
  if (!target || endedWithin(m_fd.get(), 0)) return std::nullopt;
  return std::filesystem::path(*target);
}

bool HeldProcess::Kill() const {
  return ::syscall(SYS_pidfd_send_signal, m_fd.get(), SIGKILL, nullptr, 0) == 0;
}

bool HeldProcess::WaitEnded(const base::Context& ctx, std::chrono::milliseconds timeout) const {
  const auto until = steady::now() + timeout;
  for (;;) {
    if (ctx.Done()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now());
    const auto slice = std::clamp(left, std::chrono::milliseconds(0), kWaitSlice);
    if (endedWithin(m_fd.get(), static_cast<int>(slice.count()))) return true;
    if (left <= kWaitSlice) return false;
  }
}

}  // namespace velx::platform
