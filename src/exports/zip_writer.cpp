// The zip part writer: stored entries, each followed by its data descriptor, then the central
// directory and the end records (the layout source.h gives).
#include "exports/source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "exports/zip_fields.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using namespace zip;

// Header ID of the extra field that carries a Unix timestamp; appendTimeExtra writes it into both
// the local and the central header.
constexpr std::uint16_t kTimeExtra = 0x5455;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::size_t kWriteBuffer = 4096;

// Bytes to the file through one buffer, counting the offset.
class bufferedFile {
 public:
  // Keeps a reference to the path, not a copy, so the path has to outlive this object.
  bufferedFile(int fd, const fs::path& file) : m_fd(fd), m_file(file) {}
  // The offset grows as soon as bytes are accepted, so it includes those still in the buffer. With
  // 4000 bytes held, a 200-byte write flushes first and then starts the buffer afresh, while a
  // 5000-byte write flushes and goes straight to the file. Flushing first keeps the bytes in
  // order.
  void write(std::string_view data) {
    m_offset += data.size();
    if (m_used + data.size() > kWriteBuffer) {
      flush();
      if (data.size() >= kWriteBuffer) {
        writeAll(data);
        return;
      }
    }
    std::memcpy(m_buf + m_used, data.data(), data.size());
    m_used += data.size();
  }
  void flush() {
    writeAll(std::string_view(m_buf, m_used));
    m_used = 0;
  }
  std::uint64_t offset() const { return m_offset; }

 private:
  // One call to write may take only part of the data, so the view shrinks by what was taken until
  // nothing is left. A call interrupted by a signal is repeated unchanged.
  void writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(m_fd, data.data(), std::min<std::size_t>(data.size(), 1 << 30));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw base::FileError("write", m_file, errno);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int m_fd;
  const fs::path& m_file;
  char m_buf[kWriteBuffer];
  std::size_t m_used = 0;
  std::uint64_t m_offset = 0;
};

struct writtenEntry {
  std::string name;
  std::uint16_t flags;
  std::uint32_t crc;
  std::uint64_t size;
  std::uint64_t offset;
};

// An m_fd of 0 or more means the part is still open. The expected order is any number of WriteFile
// calls and then one Close, which adds the directory that makes the file a readable zip.
class zipPartWriter : public partWriter {
 public:
  zipPartWriter(fs::path path, int fd)
      : m_path(std::move(path)), m_fd(fd), m_zw(fd, m_path) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    m_unixTime = static_cast<std::uint32_t>(now);
    if (utc.tm_year < 80) {  // MS-DOS time starts in 1980
      utc = std::tm{};
      utc.tm_mday = 1;
      utc.tm_year = 80;
    }
    // The year since 1980 sits above bit 9, the month in bits 5 to 8 and the day below. 15 March
    // 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F.
    m_dosDate = static_cast<std::uint16_t>((utc.tm_year - 80) << 9 | (utc.tm_mon + 1) << 5 |
                                           utc.tm_mday);
    // Seconds are stored in steps of two, so 13:45:31 is kept as 13:45:30.
    m_dosTime =
        static_cast<std::uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
  }
  ~zipPartWriter() override {
    // A descriptor still open here means Close never took it over, so the partial file is removed.
    // Once Close has run, m_fd is -1 and the file stays, even if Close threw.
    if (m_fd >= 0) Abort();
  }
  zipPartWriter(const zipPartWriter&) = delete;
  zipPartWriter& operator=(const zipPartWriter&) = delete;

  void Abort() noexcept override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
  }

  // The directory goes through the same buffer as the entries, so it must be written before the
  // flush, and the flush must come before fsync, which covers only bytes already handed to the
  // kernel.
  void Close() override {
    try {
      finish();
      m_zw.flush();
    } catch (...) {
      closeFile();
      throw;
    }
    if (::fsync(m_fd) != 0) {
      // Saved first because the close that follows may overwrite errno.
      int err = errno;
      closeFile();
      throw base::FileError("sync", m_path, err);
    }
    if (closeFile() != 0) throw base::FileError("close", m_path, errno);
  }

  std::string WriteFile(std::string_view path, std::string_view bytes) override {
    if (path.size() > kMax16) throw base::Errorf("%s: name too long for a zip entry", path);
    bool ascii = std::all_of(path.begin(), path.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    writtenEntry e{std::string(path),
                   static_cast<std::uint16_t>(kFlagDescriptor | (ascii ? 0 : kFlagUTF8)),
                   static_cast<std::uint32_t>(crc32_z(
                       0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())),
                   bytes.size(), m_zw.offset()};
    // kMax32 itself marks a size kept in the zip64 extra, so a size equal to it already needs the
    // long form.
    bool big = e.size >= kMax32;

    std::string extra;
    if (big) {  // sizes follow the data, as 8-byte values
      put16(extra, kZip64Extra);
      put16(extra, 16);
      put64(extra, 0);
      put64(extra, 0);
    }
    appendTimeExtra(extra);
    std::string h;
    put32(h, kLocalSig);
    put16(h, big ? 45 : 20);
    put16(h, e.flags);
    put16(h, kStored);
    put16(h, m_dosTime);
    put16(h, m_dosDate);
    // CRC and sizes are left out here because kFlagDescriptor tells readers to take them from the
    // descriptor after the data.
    put32(h, 0);
    put32(h, big ? kMax32 : 0);
    put32(h, big ? kMax32 : 0);
    put16(h, static_cast<std::uint16_t>(path.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    h.append(path).append(extra);
    m_zw.write(h);
    m_zw.write(bytes);

    std::string d;
    put32(d, kDescriptorSig);
    put32(d, e.crc);
    // The descriptor's width has to match the local header: 8-byte sizes only where that header
    // has a zip64 extra. Both sizes are equal because the data is stored uncompressed.
    if (big) {
      put64(d, e.size);
      put64(d, e.size);
    } else {
      put32(d, static_cast<std::uint32_t>(e.size));
      put32(d, static_cast<std::uint32_t>(e.size));
    }
    m_zw.write(d);
    // Recorded only after all its writes returned, so an entry whose write threw does not reach
    // the directory.
    m_entries.push_back(std::move(e));
    return SHA256Hex(bytes);
  }

 private:
  void appendTimeExtra(std::string& extra) const {
    put16(extra, kTimeExtra);
    put16(extra, 5);
    extra.push_back(1);  // the modification time only
    put32(extra, m_unixTime);
  }

  // Writes one central header per entry, in the order they were added, then the end records.
  // Nothing may be written between the entries and this, as start is where the directory begins.
  void finish() {
    std::uint64_t start = m_zw.offset();
    for (const writtenEntry& e : m_entries) {
      bool bigSize = e.size >= kMax32;
      bool bigOffset = e.offset >= kMax32;
      std::string extra;
      if (bigSize || bigOffset) {
        put16(extra, kZip64Extra);
        // Only the values that overflow their 32-bit field are present, sizes before offset. A
        // small entry lying 5 GiB into the file has 8 bytes here, a huge one at the front 16, and
        // one that is both 24.
        put16(extra, static_cast<std::uint16_t>((bigSize ? 16 : 0) + (bigOffset ? 8 : 0)));
        if (bigSize) {
          put64(extra, e.size);
          put64(extra, e.size);
        }
        if (bigOffset) put64(extra, e.offset);
      }
      appendTimeExtra(extra);
      std::uint16_t version = bigSize || bigOffset ? 45 : 20;
      std::string h;
      put32(h, kCentralSig);
      put16(h, kMadeByUnix | version);
      put16(h, version);
      put16(h, e.flags);
      put16(h, kStored);
      put16(h, m_dosTime);
      put16(h, m_dosDate);
      put32(h, e.crc);
      put32(h, bigSize ? kMax32 : static_cast<std::uint32_t>(e.size));
      put32(h, bigSize ? kMax32 : static_cast<std::uint32_t>(e.size));
      put16(h, static_cast<std::uint16_t>(e.name.size()));
      put16(h, static_cast<std::uint16_t>(extra.size()));
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      // The Unix mode goes in the upper half of the external attributes: a regular file,
      // rw-r--r--.
      put32(h, std::uint32_t{0100644} << 16);
      put32(h, bigOffset ? kMax32 : static_cast<std::uint32_t>(e.offset));
      h.append(e.name).append(extra);
      m_zw.write(h);
    }
    std::uint64_t size = m_zw.offset() - start;
    std::uint64_t count = m_entries.size();
    // One overflowing value is enough to add the zip64 records, and all the count, size and start
    // fields of the classic record then hold their maximum.
    bool zip64 = count >= kMax16 || size >= kMax32 || start >= kMax32;
    std::string t;
    if (zip64) {
      // Read while t is still unwritten, so it is where the zip64 end record will start, as the
      // locator needs.
      std::uint64_t end64 = m_zw.offset();
      put32(t, kEnd64Sig);
      put64(t, kEnd64Len - 12);  // the record's size after this field
      put16(t, kMadeByUnix | 45);
      put16(t, 45);
      put32(t, 0);
      put32(t, 0);
      put64(t, count);
      put64(t, count);
      put64(t, size);
      put64(t, start);
      put32(t, kLocator64Sig);
      put32(t, 0);
      put64(t, end64);
      put32(t, 1);
    }
    put32(t, kEndSig);
    put16(t, 0);
    put16(t, 0);
    put16(t, zip64 ? kMax16 : static_cast<std::uint16_t>(count));
    put16(t, zip64 ? kMax16 : static_cast<std::uint16_t>(count));
    put32(t, zip64 ? kMax32 : static_cast<std::uint32_t>(size));
    put32(t, zip64 ? kMax32 : static_cast<std::uint32_t>(start));
    put16(t, 0);
    m_zw.write(t);
  }

  int closeFile() {
    int r = ::close(m_fd);
    // Cleared whatever close returned, so the descriptor is not closed a second time.
    m_fd = -1;
    return r;
  }

  // Must stay declared before m_zw, which is constructed with a reference to it.
  fs::path m_path;
  int m_fd;
  bufferedFile m_zw;
  std::uint32_t m_unixTime = 0;
  std::uint16_t m_dosDate = 0;
  std::uint16_t m_dosTime = 0;
  std::vector<writtenEntry> m_entries;
};

}  // namespace

std::unique_ptr<partWriter> newZipPartWriter(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing too. The check comes
  // before any parent folder is created; O_EXCL below still refuses a file that appears in
  // between.
  if (::lstat(path.c_str(), &st) == 0) throw base::Errorf("%s exists", path.string());
  if (path.has_parent_path()) base::MkdirAll(path.parent_path(), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw base::FileError("open", path, errno);
  return std::make_unique<zipPartWriter>(path, fd);
}

}  // namespace velx::exports
