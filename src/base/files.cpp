#include "base/files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"

namespace velx::base {
namespace fs = std::filesystem;

namespace {

std::string pathText(const fs::path& path, std::string_view op, std::string_view message) {
  std::string text(op);
  text += ' ';
  text += path.native();
  text += ": ";
  text += message;
  return text;
}

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  // Closes now; returns the errno of a failed close, else 0.
  int close() {
    int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

// Writes all of data; returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads to the end, at most limit bytes; more than limit is an error.
std::string readAll(int fd, const fs::path& path, std::size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", path, errno);
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      throw FileError("read", path, "larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> readFile(const fs::path& path, std::size_t limit, bool missingOk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (missingOk && err == ENOENT) return std::nullopt;
    throw FileError("open", path, err);
  }
  Fd file(fd);
  return readAll(file.get(), path, limit);
}

std::string ownedByAnother(const fs::path& path) {
  return Sprintf("%s is owned by another user: move it out of the way or make it yours (chown), "
                 "then try again",
                 path.native());
}

// Whether a file or folder owned by uid may hold what the user keeps: his own, or root's.
bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::optional<std::string> readKeptFile(const fs::path& path, std::size_t limit, bool missingOk,
                                        KeptOwner owner = KeptOwner::Any) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (missingOk && err == ENOENT) return std::nullopt;
    if (err == ELOOP) throw FileError("read", path, "not a regular file");
    throw FileError("open", path, err);
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw FileError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileError("read", path, "not a regular file");
  if (!trustedOwner(st.st_uid) || (owner == KeptOwner::Private && st.st_uid != ::geteuid())) {
    throw Error(ownedByAnother(path));
  }
  if (owner == KeptOwner::Private && (st.st_mode & 022) != 0) {
    throw Error(Sprintf("%s can be changed by other users: remove it or make it private "
                        "(chmod 600), then try again",
                        path.native()));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    throw FileError("read", path, "larger than " + std::to_string(limit) + " bytes");
  }
  return readAll(file.get(), path, limit);
}

// The start of the temporary names of path's writers; kept within NAME_MAX however long the
// target's name is.
std::string temporaryPrefix(const fs::path& path) {
  std::string base = path.filename().native();
  if (base.size() > 200) base.resize(200);
  return "." + base + ".tmp-";
}

// The process id that a name's rest begins with ("<pid>-..."); 0 when it does not.
pid_t leadingPid(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  pid_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The writer's process id in a temporary name's rest ("<pid>-<16 hex digits>"); 0 when the rest
// is not of that form.
pid_t temporaryWriter(std::string_view rest) {
  const pid_t pid = leadingPid(rest);
  if (pid == 0 || rest.size() != rest.find('-') + 17) return 0;
  for (char c : rest.substr(rest.find('-') + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return pid;
}

// A name part no other writer uses: the process id, a per-process random value and a counter.
std::string uniqueSuffix() {
  static const std::uint64_t salt = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = salt + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = std::to_string(::getpid()) + "-";
  for (int shift = 60; shift >= 0; shift -= 4) text += kHex[(n >> shift) & 0xF];
  return text;
}

// Fills the new file temp (open as file) with data and mode and renames it over path; with
// Sync::Yes the file is flushed to disk before the rename and the folder after it, so a crash
// leaves either the old content or the new, never an empty file. A failure removes temp.
void fillAndRename(Fd& file, const fs::path& temp, const fs::path& path, std::string_view data,
                   mode_t mode, Sync sync) {
  auto fail = [&](int err) {
    if (file.get() >= 0) file.close();
    ::unlink(temp.c_str());
    throw FileError("write", path, err);
  };
  if (::fchmod(file.get(), mode) != 0) fail(errno);
  if (int err = writeAll(file.get(), data)) fail(err);
  if (sync == Sync::Yes && ::fsync(file.get()) != 0) fail(errno);
  if (int err = file.close()) fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno);
  if (sync == Sync::No) return;
  // Make the rename itself durable; a folder that cannot be opened or synced changes nothing.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace

std::string ErrnoText(int code) {
  std::string text = std::generic_category().message(code);
  // "No such file" becomes "no such file"; an initialism such as "EOF" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

FileError::FileError(std::string_view op, const fs::path& path, int code)
    : Error(pathText(path, op, ErrnoText(code))),
      m_code(code),
      m_reason(code == ENOENT ? "no such file" : ErrnoText(code)) {}

FileError::FileError(std::string_view op, const fs::path& path, std::string_view message)
    : Error(pathText(path, op, message)), m_reason(message) {}

void MkdirAll(const fs::path& path, mode_t mode) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return;
  struct stat st {};
  if (::stat(text.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw FileError("mkdir", text, ENOTDIR);
  }
  fs::path self(text);
  fs::path parent = self.parent_path();
  if (!parent.empty() && parent != self) MkdirAll(parent, mode);
  if (::mkdir(text.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw FileError("mkdir", text, err);
  }
  if (::chmod(text.c_str(), mode) != 0) throw FileError("chmod", text, errno);
}

void WriteFileThroughTmp(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path tmp = path.string() + ".tmp";
  // A file left there by an earlier writer that stopped half-way is replaced.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw FileError("write", path, errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw FileError("write", path, errno);
  Fd file(fd);
  fillAndRename(file, tmp, path, data, mode, Sync::Yes);
}

void RemoveLeftTemporaries(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = temporaryPrefix(path);
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    const pid_t writer = temporaryWriter(name.substr(prefix.size()));
    // A writer still running (this process, or one that answers to signal 0 or is another
    // user's) may yet rename its file.
    if (writer <= 0 || writer == self || !ProcessGone(writer)) continue;
    ::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

bool ProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

void RemoveLeftovers(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    const pid_t pid = leadingPid(std::string_view(name).substr(prefix.size()));
    if (pid != ::getpid() && ProcessGone(pid)) gone.push_back(it->path());
  }
  for (const fs::path& p : gone) fs::remove_all(p, ec);
}

void CheckKeptFolder(const fs::path& dir, bool create, const FolderNotice& notice) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) throw FileError("stat", dir, err);
    if (create) MkdirAll(dir, 0700);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw FileError("mkdir", dir, ENOTDIR);
  if (!trustedOwner(st.st_uid)) throw Error(ownedByAnother(dir));
  if (st.st_uid == ::geteuid() && (st.st_mode & 022) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) throw FileError("chmod", dir, errno);
    const std::string line = Sprintf("%s could be changed by other users; made it private (0700)",
                                     dir.native());
    if (notice) {
      notice(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
}

void WriteKeptFile(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  CheckKeptFolder(dir, true);
  WriteFileAtomic(path, data, mode);
}

void WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode, Sync sync) {
  std::string base = path.filename().native();
  if (base.empty() || base == "." || base == "..") throw FileError("write", path, EISDIR);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  RemoveLeftTemporaries(path);

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = dir / (temporaryPrefix(path) + uniqueSuffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw FileError("write", path, errno);
  }
  Fd file(fd);
  fillAndRename(file, temp, path, data, mode, sync);
}

void WriteFile(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw FileError("chmod", path, err);
      }
      break;
    }
    if (errno != EEXIST) throw FileError("open", path, errno);
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    // ENOENT: removed meanwhile, or a dangling link; try again a few times.
    if (fd < 0 && (errno != ENOENT || attempt >= 3)) throw FileError("open", path, errno);
  }
  Fd file(fd);
  if (int err = writeAll(file.get(), data)) throw FileError("write", path, err);
  if (int err = file.close()) throw FileError("close", path, err);
}

std::optional<std::string> ReadFileIfExists(const fs::path& path) {
  return readFile(path, std::numeric_limits<std::size_t>::max(), true);
}

std::string ReadFileLimit(const fs::path& path, std::size_t limit) {
  return *readFile(path, limit, false);
}

std::string ReadFile(const fs::path& path) {
  return *readFile(path, std::numeric_limits<std::size_t>::max(), false);
}

std::string ReadKeptFile(const fs::path& path, std::size_t limit) {
  return *readKeptFile(path, limit, false);
}

std::optional<std::string> ReadKeptFileIfExists(const fs::path& path, std::size_t limit) {
  return readKeptFile(path, limit, true);
}

std::optional<std::string> ReadKeptFileIfExists(const fs::path& path, std::size_t limit,
                                                KeptOwner owner) {
  return readKeptFile(path, limit, true, owner);
}

}  // namespace velx::base
