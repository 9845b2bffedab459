/*
 * Reads a file at given offsets through one descriptor that the object holds from construction to
 * destruction. Failures to open throw, while failures to read come back in the result.
 */
#include "base/reader_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "base/files.h"

namespace velx::base {

FileReaderAt::FileReaderAt(const std::filesystem::path& path) : m_path(path) {
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) throw FileError("open", path, errno);
  struct stat st;
  if (::fstat(m_fd, &st) != 0) {
    // close may change errno, and the destructor does not run when a constructor throws.
    const int err = errno;
    ::close(m_fd);
    throw FileError("stat", path, err);
  }
  m_size = st.st_size;
}

FileReaderAt::~FileReaderAt() { ::close(m_fd); }

ReadAtResult FileReaderAt::ReadAt(std::span<char> buf, std::int64_t offset) const {
  ReadAtResult r;
  if (offset < 0) {
    r.error = std::make_exception_ptr(Error("negative offset"));
    return r;
  }
  while (r.n < buf.size()) {
    // pread leaves the file position alone and may return less than asked, so the loop continues
    // after the bytes already filled.
    const ssize_t got = ::pread(m_fd, buf.data() + r.n, buf.size() - r.n,
                                static_cast<off_t>(offset) + static_cast<off_t>(r.n));
    if (got < 0) {
      if (errno == EINTR) continue;
      r.error = std::make_exception_ptr(FileError("read", m_path, errno));
      return r;
    }
    if (got == 0) {
      r.end = true;
      return r;
    }
    r.n += static_cast<std::size_t>(got);
  }
  return r;
}

}  // namespace velx::base
