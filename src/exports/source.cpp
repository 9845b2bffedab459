#include "exports/source.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "exports/part_io.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;

// The folder path of a part's file. Paths come from the part's own lists, so one that would
// leave the part (absolute, or with a ".." or empty step) is refused rather than opened.
fs::path partPath(const fs::path& dir, std::string_view path) {
  bool inside = !path.empty() && path.front() != '/';
  for (const std::string& step : base::Split(path, "/")) {
    if (step.empty() || step == "..") inside = false;
  }
  if (!inside) throw base::FileError("open", std::string(path), "path leaves the part");
  return dir / fs::path(std::string(path)).make_preferred();
}

class fdReader : public Reader {
 public:
  fdReader(int fd, fs::path file) : m_fd(fd), m_file(std::move(file)) {}
  ~fdReader() override { ::close(m_fd); }
  fdReader(const fdReader&) = delete;
  fdReader& operator=(const fdReader&) = delete;
  int fd() const { return m_fd; }
  std::size_t Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(m_fd, buf, std::min<std::size_t>(n, 1 << 30));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw base::FileError("read", m_file, errno);
    }
  }

 private:
  int m_fd;
  fs::path m_file;
};

// Opens a file of a part folder for reading: every folder step relative to the one above it and
// the file itself without following a link, the file without waiting (a FIFO would block its
// open until a writer came), and only a regular file. path has passed partPath; file names it.
int openInPart(const fs::path& dir, std::string_view path, const fs::path& file) {
  const auto notAFile = [&file] { return base::FileError("open", file, "not a regular file"); };
  const std::vector<std::string> steps = base::Split(path, "/");
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) throw base::FileError("open", file, errno);
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const int next = ::openat(at, steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(at);
    // A link where a folder goes, or a file: either way the path names no file of the part.
    if (next < 0 && (err == ELOOP || err == ENOTDIR)) throw notAFile();
    if (next < 0) throw base::FileError("open", file, err);
    at = next;
  }
  const int fd = ::openat(at, steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  ::close(at);
  if (fd < 0 && err == ELOOP) throw notAFile();
  if (fd < 0) throw base::FileError("open", file, err);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw notAFile();
  }
  return fd;
}

// --- Folder parts. ---

class dirPartWriter : public partWriter {
 public:
  explicit dirPartWriter(fs::path dir) : m_dir(std::move(dir)) {}
  void Abort() noexcept override {}
  void Close() override {}
  std::string WriteFile(std::string_view path, std::string_view bytes) override {
    fs::path file = partPath(m_dir, path);
    base::MkdirAll(file.parent_path(), 0755);
    base::WriteFile(file, bytes, 0644);
    return SHA256Hex(bytes);
  }

 private:
  fs::path m_dir;
};

}  // namespace

std::size_t preadFull(int fd, const fs::path& file, char* buf, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, std::min<std::size_t>(n - done, 1 << 30),
                          static_cast<off_t>(off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw base::FileError("read", file, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::unique_ptr<partWriter> newDirPartWriter(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec && it != fs::directory_iterator()) {
    throw base::Errorf("%s exists and is not empty", dir.string());
  }
  base::MkdirAll(dir, 0755);
  return std::make_unique<dirPartWriter>(dir);
}

std::unique_ptr<Reader> dirSource::Open(std::string_view path) const {
  fs::path file = partPath(m_dir, path);
  return std::make_unique<fdReader>(openInPart(m_dir, path, file), file);
}

std::string dirSource::ReadFile(std::string_view path, std::uint64_t limit) const {
  const fs::path file = partPath(m_dir, path);
  const fdReader in(openInPart(m_dir, path, file), file);
  struct stat st;
  if (::fstat(in.fd(), &st) != 0) throw base::FileError("stat", file, errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > std::min(limit, kMaxReadFile)) throw FileTooLarge(file.string(), size, limit);
  std::string out(static_cast<std::size_t>(size), '\0');
  out.resize(preadFull(in.fd(), file, out.data(), out.size(), 0));
  return out;
}

FileTooLarge::FileTooLarge(std::string_view file, std::uint64_t size, std::uint64_t limit)
    : base::Error(size > kMaxReadFile
                      ? base::Sprintf("%s: %d bytes is too large for one file of an export", file,
                                      size)
                      : base::Sprintf("%s: %d bytes, more than the %d it may hold", file, size,
                                      limit)),
      m_size(size) {}

bool IsZipPart(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return base::HasSuffix(base::ToLower(path.filename().string()), ".zip");
}

bool holdsManifest(const partSource& source) {
  try {
    source.Open(kManifestFile);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velx::exports
