// The two containers of an export part, a folder or a zip file, behind one writer interface
// (partWriter, for the preparing side) and one reader interface (partSource, for every reader).
// Paths inside a part always use "/".
//
// Zip parts follow PKWARE's application note, as much of it as a part needs:
//   per entry   local header (method 0 stored, flag 0x0008: CRC-32 and sizes follow the data),
//               the data, a data descriptor (signature 0x08074b50, CRC-32, sizes; 8-byte sizes
//               when the entry carries a ZIP64 extra)
//   at the end  the central directory, then the end record; the ZIP64 end record and its
//               locator in front of it once a size or offset reaches 0xFFFFFFFF or the entry
//               count 0xFFFF
// Every entry carries the writer's one UTC time, as an MS-DOS date and time and in the
// extended-timestamp extra (0x5455, Unix seconds), and the mode 0644. The reader takes stored
// and deflated entries; entry names are only looked up, never used as paths.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "exports/format.h"

namespace velx::exports {

// Writes the files of one part. Calls: any number of WriteFile, then Close (the part is
// complete) or Abort (it is given up), never both and neither twice. One task at a time.
class partWriter {
 public:
  virtual ~partWriter() = default;
  virtual void Abort() noexcept = 0;
  virtual void Close() = 0;
  // Writes one file of the part; the SHA-256 of bytes as 64 lower-case hex digits.
  virtual std::string WriteFile(std::string_view path, std::string_view bytes) = 0;
};

// A part folder: fails with "<dir> exists and is not empty" when the folder lists at least one
// entry, else makes it (and its parents) 0755. Files are written whole, 0644, parents made as
// needed. Close and Abort do nothing: an aborted folder keeps what was written.
std::unique_ptr<partWriter> newDirPartWriter(const std::filesystem::path& dir);

// A zip part: fails with "<path> exists" when anything is at the path, else makes the parents
// (0755) and creates the file exclusively (0644). Writes go through a 4096-byte buffer. Close
// finishes the zip, flushes it to stable storage and closes it (a failed Close leaves the file);
// Abort, or dropping the writer unfinished, closes and removes the file.
std::unique_ptr<partWriter> newZipPartWriter(const std::filesystem::path& path);

// Largest file a source reads whole.
inline constexpr std::uint64_t kMaxReadFile = std::uint64_t{1} << 31;

// A file of a part larger than its reader takes, refused before anything of it is read. Its
// text names the file and the part: "<file>: <size> bytes is too large for one file of an
// export" above kMaxReadFile, else "<file>: <size> bytes, more than the <limit> it may hold".
class FileTooLarge : public base::Error {
 public:
  FileTooLarge(std::string_view file, std::uint64_t size, std::uint64_t limit);
  std::uint64_t size() const noexcept { return m_size; }

 private:
  std::uint64_t m_size;
};

// Reads the files of one part. Open and ReadFile may be called from several tasks at once;
// Close comes after the last reader is gone. A missing path fails with base::FileError
// ("open <file>: ...", the file named with its part) whose code() is ENOENT. ReadFile refuses a
// file of more than limit (or kMaxReadFile) bytes with FileTooLarge before it allocates.
class partSource {
 public:
  virtual ~partSource() = default;
  virtual void Close() = 0;
  virtual std::unique_ptr<Reader> Open(std::string_view path) const = 0;
  virtual std::string ReadFile(std::string_view path,
                               std::uint64_t limit = kMaxReadFile) const = 0;
};

// A part folder, read with a fresh file for every call. The folder may hold anything whoever
// wrote the media put there: each step below it is opened relative to the one above without
// following a link, and only a regular file is read (a link, a FIFO, a device or a folder fails
// at once with "open <file>: not a regular file"). The operating system's other errors are
// thrown unchanged.
class dirSource : public partSource {
 public:
  explicit dirSource(std::filesystem::path dir) : m_dir(std::move(dir)) {}
  void Close() override {}
  std::unique_ptr<Reader> Open(std::string_view path) const override;
  std::string ReadFile(std::string_view path, std::uint64_t limit = kMaxReadFile) const override;

 private:
  std::filesystem::path m_dir;
};

// A zip part, read in place. A file that is no zip, or whose structure does not fit the file,
// fails with "<path> is not a readable zip file: <cause>". Entry names lose one leading "./";
// of two entries of one name the later one counts. Stored entries are read straight from the
// file without a CRC check (the part's sums serve); deflated ones are inflated and their CRC-32
// checked. Errors name the entry as "<name> in <zip>". ReadFile compares the size the central
// directory gives with its limit before it allocates; a stored entry cut short by the end of
// the file reads with its missing tail as zeros, which the part's checksums then catch.
std::unique_ptr<partSource> openZipSource(const std::filesystem::path& path);

// Whether path is an existing regular file (links not followed) whose name ends in ".zip" in
// any case.
bool IsZipPart(const std::filesystem::path& path);

// Whether the source holds velx-export.json.
bool holdsManifest(const partSource& source);

}  // namespace velx::exports
