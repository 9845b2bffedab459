// Reading at offsets: a disk image file, or a volume read in place from its export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>

namespace velx::base {

struct ReadAtResult {
  std::size_t n = 0;           // bytes filled from the start of the buffer
  bool end = false;            // the data ended before the buffer was full
  std::exception_ptr error;    // why the read stopped short, when it failed
};

// Reads a buffer at an offset of data of a known size. A full buffer gives its length and no
// end, also when it ends exactly at the end; a negative offset is an error. Safe from several
// tasks at once.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual ReadAtResult ReadAt(std::span<char> buf, std::int64_t offset) const = 0;
  virtual std::int64_t Size() const = 0;
};

// A regular file, read with pread; its size is taken when it is opened.
class FileReaderAt : public ReaderAt {
 public:
  // Throws base::FileError when the file cannot be opened.
  explicit FileReaderAt(const std::filesystem::path& path);
  ~FileReaderAt() override;
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;

  ReadAtResult ReadAt(std::span<char> buf, std::int64_t offset) const override;
  std::int64_t Size() const override { return m_size; }

 private:
  std::filesystem::path m_path;
  int m_fd = -1;
  std::int64_t m_size = 0;
};

}  // namespace velx::base
