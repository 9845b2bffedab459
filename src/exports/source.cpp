/*
 * Stores the files of an export part either as a plain folder or as one zip file, and reads them
 * back. A writer takes whole files through WriteFile, which returns their SHA-256 in hex; the zip
 * writer also remembers each entry, and Close turns that list into the central directory. On the
 * reading side openZipSource parses that directory once into a map, and Open and ReadFile look
 * names up there before going to the data through the local header. Data is pulled through Reader
 * objects, where a Read of 0 bytes means the end. Readers of a zip borrow the descriptor, path and
 * entries of their source, so the source must stay open and alive while they are in use.
 */
#include "exports/source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;

// The signatures are written low byte first, so this one appears in the file as the bytes 50 4B 03
// 04, "PK" followed by 3 and 4.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
// The record lengths cover the fixed fields alone; names, extra fields and comments follow them
// and are counted in the records themselves.
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kLocator64Len = 20;
// The end record and the longest comment it may carry.
constexpr std::size_t kEndSearch = kEndLen + 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kTimeExtra = 0x5455;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
// In a 32-bit size or offset field this value is a marker for "see the ZIP64 record", so a real
// value of exactly 0xFFFFFFFF must take the ZIP64 form too. kMax16 plays the same part for the
// entry count.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::size_t kWriteBuffer = 4096;
constexpr std::size_t kReadChunk = 1 << 20;

// --- Little-endian fields. ---

void put16(std::string& b, std::uint16_t v) {
  // The bytes are taken by shifting, so the output is little-endian whatever the byte order of the
  // host.
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
std::uint16_t get16(std::string_view b, std::size_t at) {
  // Needs at + 2 <= b.size(), which callers establish first. The casts through unsigned char keep
  // a byte of 0x80 or more from being sign-extended and setting all the higher bits. The bytes 50
  // 4B give 0x4B50.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(std::string_view b, std::size_t at) {
  // The upper half is widened before the shift; as a promoted int, a half of 0x8000 or more would
  // be shifted into the sign bit.
  return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
std::uint64_t get64(std::string_view b, std::size_t at) {
  return get32(b, at) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

// The folder path of a part's file. Paths come from the part's own lists, so one that would
// leave the part (absolute, or with a ".." or empty step) is refused rather than opened.
fs::path partPath(const fs::path& dir, std::string_view path) {
  bool inside = !path.empty() && path.front() != '/';
  // The check is on the text alone and touches no file. "a/b" passes, while "a//b", "a/" and
  // "a/../b" are refused for an empty or ".." step. Links are a matter for openInPart.
  for (const std::string& step : base::Split(path, "/")) {
    if (step.empty() || step == "..") inside = false;
  }
  if (!inside) throw base::FileError("open", std::string(path), "path leaves the part");
  return dir / fs::path(std::string(path)).make_preferred();
}

// Reads up to n bytes at off, fewer only at the end of the file.
std::size_t preadFull(int fd, const fs::path& file, char* buf, std::size_t n, std::uint64_t off) {
  // pread leaves the descriptor's own position alone, so several readers can share one zip
  // descriptor without disturbing each other. A short read is continued, so a result below n means
  // that the file ended.
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, std::min<std::size_t>(n - done, 1 << 30),
                          static_cast<off_t>(off + done));
    // A call interrupted by a signal has transferred nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw base::FileError("read", file, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

class fdReader : public Reader {
 public:
  // Takes over fd and closes it on destruction, which is why copying is deleted: two copies would
  // close the same number twice.
  fdReader(int fd, fs::path file) : m_fd(fd), m_file(std::move(file)) {}
  ~fdReader() override { ::close(m_fd); }
  fdReader(const fdReader&) = delete;
  fdReader& operator=(const fdReader&) = delete;
  int fd() const { return m_fd; }
  // May return fewer bytes than asked before the end of the file; callers loop until it returns 0.
  // It advances the descriptor's own position, unlike preadFull.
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
  // Built only when needed, so that a link, a folder in place of the file and a FIFO give the same
  // error.
  const auto notAFile = [&file] { return base::FileError("open", file, "not a regular file"); };
  const std::vector<std::string> steps = base::Split(path, "/");
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) throw base::FileError("open", file, errno);
  // Walks all steps but the last, holding one folder descriptor at a time. For "a/b/c" it opens
  // "a", then "b" inside it, and leaves "c" to the open below. Because each step starts from an
  // open descriptor, renaming a folder above it meanwhile cannot redirect the walk.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const int next = ::openat(at, steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(at);
    // A link where a folder goes, or a file: either way the path names no file of the part.
    if (next < 0 && (err == ELOOP || err == ENOTDIR)) throw notAFile();
    if (next < 0) throw base::FileError("open", file, err);
    at = next;
  }
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK lets the open of a FIFO return at once
  // so that the fstat below can reject it. On a regular file O_NONBLOCK does not change how reads
  // behave.
  const int fd = ::openat(at, steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  ::close(at);
  if (fd < 0 && err == ELOOP) throw notAFile();
  if (fd < 0) throw base::FileError("open", file, err);
  struct stat st;
  // The type is asked of the open descriptor rather than of the path, so the file that was checked
  // is the one that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw notAFile();
  }
  return fd;
}

// --- Folder parts. ---

class dirPartWriter : public partWriter {
 public:
  // Files are written in full as they come, so there is nothing for Close to finish, and Abort
  // leaves behind what was already written.
  explicit dirPartWriter(fs::path dir) : m_dir(std::move(dir)) {}
  void Abort() noexcept override {}
  void Close() override {}
  std::string WriteFile(std::string_view path, std::string_view bytes) override {
    fs::path file = partPath(m_dir, path);
    // Entries may lie in subfolders that no earlier call has made, so the parents are created for
    // each file.
    base::MkdirAll(file.parent_path(), 0755);
    base::WriteFile(file, bytes, 0644);
    return SHA256Hex(bytes);
  }

 private:
  fs::path m_dir;
};

// --- Zip parts: writing. ---

// Bytes to the file through one buffer, counting the offset.
class bufferedFile {
 public:
  // Keeps a reference to the path, which must outlive this object, and does not own fd. Nothing
  // flushes on destruction: bytes still in the buffer are lost unless flush is called.
  bufferedFile(int fd, const fs::path& file) : m_fd(fd), m_file(file) {}
  void write(std::string_view data) {
    // Counts bytes accepted, buffered or not, so offset() is the place in the finished file where
    // the next byte will land. Header offsets rely on this.
    m_offset += data.size();
    // With 4000 bytes waiting, a write of 200 would make 4200, so the buffer is flushed first and
    // the 200 bytes then start a new one. Data of 4096 bytes or more that does not fit goes
    // straight to the file after the flush, which keeps the order of bytes intact.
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

// What the central directory must repeat about an entry once its data has been written.
struct writtenEntry {
  std::string name;
  std::uint16_t flags;
  std::uint32_t crc;
  std::uint64_t size;
  // Where the entry's local header starts, counted from the beginning of the file.
  std::uint64_t offset;
};

class zipPartWriter : public partWriter {
 public:
  // Takes over fd, open for writing on a new empty file. The clock is read once here, so all
  // entries of the part carry the same time.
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
    // The date packs years since 1980, month and day: 2024-03-15 gives 44 << 9 | 3 << 5 | 15 =
    // 0x586F. tm_year counts from 1900 and tm_mon from 0, hence the - 80 and + 1.
    m_dosDate = static_cast<std::uint16_t>((utc.tm_year - 80) << 9 | (utc.tm_mon + 1) << 5 |
                                           utc.tm_mday);
    // Seconds have five bits and are halved: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF. The
    // extra field written by appendTimeExtra keeps the full second.
    m_dosTime =
        static_cast<std::uint16_t>(utc.tm_hour << 11 | utc.tm_min << 5 | utc.tm_sec / 2);
  }
  ~zipPartWriter() override {
    // A writer dropped without Close removes its half-written file. After Close, successful or
    // not, m_fd is -1 and the file is left alone.
    if (m_fd >= 0) Abort();
  }
  zipPartWriter(const zipPartWriter&) = delete;
  zipPartWriter& operator=(const zipPartWriter&) = delete;

  void Abort() noexcept override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
  }

  void Close() override {
    try {
      // The order matters: the directory goes through the buffer, the buffer to the file, and only
      // then can fsync cover all of it. No WriteFile may follow, as the descriptor is gone
      // afterwards.
      finish();
      m_zw.flush();
    } catch (...) {
      closeFile();
      throw;
    }
    // fsync makes late write errors surface here instead of being lost, so a Close that returns
    // means the system reported the contents as stored.
    if (::fsync(m_fd) != 0) {
      int err = errno;
      closeFile();
      throw base::FileError("sync", m_path, err);
    }
    if (closeFile() != 0) throw base::FileError("close", m_path, errno);
  }

  std::string WriteFile(std::string_view path, std::string_view bytes) override {
    // The name length has a 16-bit field in both headers; 65535 bytes still fit.
    if (path.size() > kMax16) throw base::Errorf("%s: name too long for a zip entry", path);
    // Names with a byte of 0x80 or more get the flag that declares them UTF-8; without it readers
    // may assume an older character set. Plain ASCII names read the same either way.
    bool ascii = std::all_of(path.begin(), path.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The offset is taken before the header is written, so it points at the header's first byte.
    // The CRC-32 is over the data as given, since entries are stored uncompressed.
    writtenEntry e{std::string(path),
                   static_cast<std::uint16_t>(kFlagDescriptor | (ascii ? 0 : kFlagUTF8)),
                   static_cast<std::uint32_t>(crc32_z(
                       0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())),
                   bytes.size(), m_zw.offset()};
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
    // The version needed to extract: 45 means 4.5, the first with ZIP64, and 20 means 2.0.
    put16(h, big ? 45 : 20);
    put16(h, e.flags);
    put16(h, kStored);
    put16(h, m_dosTime);
    put16(h, m_dosDate);
    // The CRC and sizes are left as zero, or as the ZIP64 marker for the sizes, because
    // kFlagDescriptor announces them in a descriptor behind the data. Readers here take them from
    // the central directory.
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
    // The descriptor's sizes are 8 bytes wide exactly when the local header has a ZIP64 extra
    // field; both choices must hang on the same condition or a streaming reader would misjudge
    // where the next entry starts.
    if (big) {
      put64(d, e.size);
      put64(d, e.size);
    } else {
      put32(d, static_cast<std::uint32_t>(e.size));
      put32(d, static_cast<std::uint32_t>(e.size));
    }
    m_zw.write(d);
    // Recorded only after header, data and descriptor were accepted, so a write that throws adds
    // no entry to the directory.
    m_entries.push_back(std::move(e));
    return SHA256Hex(bytes);
  }

 private:
  void appendTimeExtra(std::string& extra) const {
    put16(extra, kTimeExtra);
    // Five bytes of content follow: one flag byte and the 4-byte time. The whole field takes 9
    // bytes.
    put16(extra, 5);
    extra.push_back(1);  // the modification time only
    put32(extra, m_unixTime);
  }

  void finish() {
    // Everything written before this point is entry data; the directory starts here and its size
    // is measured from here.
    std::uint64_t start = m_zw.offset();
    for (const writtenEntry& e : m_entries) {
      bool bigSize = e.size >= kMax32;
      bool bigOffset = e.offset >= kMax32;
      std::string extra;
      if (bigSize || bigOffset) {
        put16(extra, kZip64Extra);
        // Only the values that overflowed are stored: 16 bytes for the two sizes, 8 for the
        // offset, 24 for both. A small file lying beyond 4 GiB thus has an 8-byte field with its
        // offset alone. The order, sizes then offset, is fixed by the format.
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
      // The high byte names Unix as the system of origin, which tells readers to find a Unix file
      // mode in the external attributes below.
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
      // The upper 16 bits hold the Unix mode in octal: a regular file, readable by everyone and
      // writable by its owner.
      put32(h, std::uint32_t{0100644} << 16);
      put32(h, bigOffset ? kMax32 : static_cast<std::uint32_t>(e.offset));
      h.append(e.name).append(extra);
      m_zw.write(h);
    }
    std::uint64_t size = m_zw.offset() - start;
    std::uint64_t count = m_entries.size();
    // 65535 entries already need ZIP64, since that count is the marker itself. If any of the three
    // values overflows, all of them are written as markers in the old end record and the true
    // values stand in the ZIP64 one.
    bool zip64 = count >= kMax16 || size >= kMax32 || start >= kMax32;
    std::string t;
    if (zip64) {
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
      // The locator sits directly before the end record and points back at the ZIP64 record;
      // findDirectoryEnd relies on that fixed distance.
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
    // The number is forgotten even when close fails, so neither Abort nor the destructor can close
    // a descriptor that the system may have given to someone else.
    m_fd = -1;
    return r;
  }

  // Must stay declared before m_zw, which is built with a reference to it.
  fs::path m_path;
  int m_fd;
  bufferedFile m_zw;
  std::uint32_t m_unixTime = 0;
  std::uint16_t m_dosDate = 0;
  std::uint16_t m_dosTime = 0;
  std::vector<writtenEntry> m_entries;
};

// --- Zip parts: reading. ---

struct zipEntry {
  std::string name;  // as stored, for messages
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header
};

// Reads the range [start, end) of a file front to back through a buffer; asking for bytes
// beyond end throws base::Error(what).
class rangeCursor {
 public:
  rangeCursor(int fd, const fs::path& file, std::uint64_t start, std::uint64_t end)
      : m_fd(fd), m_file(file), m_pos(start), m_end(end) {}
  std::string_view take(std::uint64_t n, std::string_view what) {
    // m_pos never passes m_end, so the subtraction cannot wrap, and n is bounded before it sizes
    // anything.
    if (n > m_end - m_pos) throw base::Error(std::string(what));
    if (n > m_buf.size() - m_used) {
      // Refills from m_pos, the first byte not yet handed out, so unused bytes at the end of the
      // old buffer are read again rather than moved. want is at least n, because n was checked
      // against the same remainder.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(n, kReadChunk), m_end - m_pos));
      m_buf.resize(want);
      if (preadFull(m_fd, m_file, m_buf.data(), want, m_pos) != want) {
        throw base::Error("the file ends inside its central directory");
      }
      m_used = 0;
    }
    // The view points into the buffer and holds only until the next take, which may refill it.
    std::string_view out(m_buf.data() + m_used, static_cast<std::size_t>(n));
    m_used += static_cast<std::size_t>(n);
    m_pos += n;
    return out;
  }

 private:
  int m_fd;
  const fs::path& m_file;
  std::uint64_t m_pos;
  std::uint64_t m_end;
  std::string m_buf;
  std::size_t m_used = 0;
};

std::string readAt(int fd, const fs::path& file, std::uint64_t off, std::size_t n,
                   std::string_view what) {
  std::string out(n, '\0');
  if (preadFull(fd, file, out.data(), n, off) != n) throw base::Error(std::string(what));
  return out;
}

// The central directory's place and entry count, from the end record (and the ZIP64 one).
struct directoryEnd {
  std::uint64_t count;
  std::uint64_t size;
  std::uint64_t offset;
};

directoryEnd findDirectoryEnd(int fd, const fs::path& file, std::uint64_t fileSize) {
  if (fileSize < kEndLen) throw base::Error("no end of central directory record");
  std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSearch));
  std::uint64_t tailStart = fileSize - tailLen;
  std::string tail = readAt(fd, file, tailStart, tailLen, "the file changed while read");
  // One past the last possible place, because the loop lowers p before using it.
  std::size_t p = tailLen - kEndLen + 1;
  for (;;) {
    if (p-- == 0) throw base::Error("no end of central directory record");
    // Searches backwards and accepts a signature only if its comment fits in the file. In a file
    // of 1000 bytes the first place tried is 978; with a 10-byte comment the record is found at
    // 968, as 968 + 22 + 10 = 1000.
    if (get32(tail, p) == kEndSig && p + kEndLen + get16(tail, p + 20) <= tailLen) break;
  }
  directoryEnd d{get16(tail, p + 10), get32(tail, p + 12), get32(tail, p + 16)};
  std::uint64_t endAt = tailStart + p;
  // A marker value alone does not prove ZIP64: when no locator stands before the end record, the
  // plain values are kept and go through the range checks below.
  if ((d.count == kMax16 || d.size == kMax32 || d.offset == kMax32) && endAt >= kLocator64Len) {
    std::string loc = readAt(fd, file, endAt - kLocator64Len, kLocator64Len, "damaged ZIP64 locator");
    if (get32(loc, 0) == kLocator64Sig) {
      std::uint64_t at = get64(loc, 8);
      // Written as subtractions so that a huge offset from the file cannot wrap around. The whole
      // 56-byte record must end at or before the locator.
      if (at > endAt - kLocator64Len || endAt - kLocator64Len - at < kEnd64Len) {
        throw base::Error("the ZIP64 end record lies outside the file");
      }
      std::string rec = readAt(fd, file, at, kEnd64Len, "damaged ZIP64 end record");
      if (get32(rec, 0) != kEnd64Sig) throw base::Error("damaged ZIP64 end record");
      d = {get64(rec, 32), get64(rec, 40), get64(rec, 48)};
    }
  }
  // The directory must lie wholly before the end record. Testing the offset first keeps endAt -
  // d.offset from wrapping.
  if (d.offset > endAt || d.size > endAt - d.offset) {
    throw base::Error("the central directory lies outside the file");
  }
  // An entry takes at least 46 bytes, so a directory of 460 bytes can hold at most 10. This bounds
  // the loop in readDirectory before it starts.
  if (d.count > d.size / kCentralLen) {
    throw base::Errorf("a central directory of %d bytes cannot hold %d entries", d.size, d.count);
  }
  return d;
}

std::map<std::string, zipEntry, std::less<>> readDirectory(int fd, const fs::path& file,
                                                             std::uint64_t fileSize) {
  directoryEnd d = findDirectoryEnd(fd, file, fileSize);
  std::map<std::string, zipEntry, std::less<>> entries;
  rangeCursor cd(fd, file, d.offset, d.offset + d.size);
  constexpr std::string_view kCut = "the central directory ends inside an entry";
  for (std::uint64_t i = 0; i < d.count; ++i) {
    // All fields needed from h are copied out before the next take, which may overwrite the buffer
    // behind it.
    std::string_view h = cd.take(kCentralLen, kCut);
    if (get32(h, 0) != kCentralSig) throw base::Error("damaged central directory");
    zipEntry e;
    e.method = get16(h, 10);
    e.crc = get32(h, 16);
    e.compressed = get32(h, 20);
    e.size = get32(h, 24);
    e.offset = get32(h, 42);
    std::uint16_t nameLen = get16(h, 28);
    std::uint16_t extraLen = get16(h, 30);
    std::uint16_t commentLen = get16(h, 32);
    e.name = std::string(cd.take(nameLen, kCut));
    std::string_view extra = cd.take(extraLen, kCut);
    bool needSize = e.size == kMax32;
    bool needCompressed = e.compressed == kMax32;
    bool needOffset = e.offset == kMax32;
    while (extra.size() >= 4) {
      std::uint16_t tag = get16(extra, 0);
      // A length that runs past the extra field is cut to what is there, so remove_prefix stays
      // within bounds and the loop ends.
      std::size_t len = std::min<std::size_t>(get16(extra, 2), extra.size() - 4);
      std::string_view field = extra.substr(4, len);
      extra.remove_prefix(4 + len);
      if (tag != kZip64Extra) continue;
      // The ZIP64 field holds only the values whose 32-bit form is the marker, packed in the order
      // size, compressed size, offset. A value that is not needed consumes nothing, so with only
      // the offset marked the first 8 bytes go to the offset.
      auto take64 = [&field](bool& need, std::uint64_t& value) {
        if (!need || field.size() < 8) return;
        value = get64(field, 0);
        field.remove_prefix(8);
        need = false;
      };
      take64(needSize, e.size);
      take64(needCompressed, e.compressed);
      take64(needOffset, e.offset);
    }
    // A marker that was never replaced would otherwise be taken for a real size or offset of 4 GiB
    // less one byte.
    if (needSize || needCompressed || needOffset) {
      throw base::Errorf("entry %q lacks its ZIP64 sizes", e.name);
    }
    cd.take(commentLen, kCut);
    // Files are looked up without a leading "./", while e.name keeps the stored spelling for
    // messages. The key must be built before e is moved from.
    std::string name(base::TrimPrefix(e.name, "./"));
    // If a name occurs twice, the later directory entry wins.
    entries.insert_or_assign(std::move(name), std::move(e));
  }
  return entries;
}

// Where an entry's data begins: behind its local header, name and extra field.
std::uint64_t dataStart(int fd, const fs::path& file, std::uint64_t fileSize, const zipEntry& e) {
  if (e.offset > fileSize || fileSize - e.offset < kLocalLen) {
    throw base::Error("its local header lies outside the file");
  }
  std::string h = readAt(fd, file, e.offset, kLocalLen, "its local header lies outside the file");
  if (get32(h, 0) != kLocalSig) throw base::Error("no local header at its offset");
  // The lengths come from the local header because its extra field may differ from the
  // directory's. For a small entry "manifest.json" written here at offset 0, the data starts at 30
  // + 13 + 9 = 52.
  std::uint64_t start = e.offset + kLocalLen + get16(h, 26) + get16(h, 28);
  if (start > fileSize) throw base::Error("its data lies outside the file");
  return start;
}

// A stored entry's bytes, read in place; it ends early where the file does.
class sectionReader : public Reader {
 public:
  sectionReader(int fd, const fs::path& file, std::uint64_t at, std::uint64_t size)
      : m_fd(fd), m_file(file), m_at(at), m_left(size) {}
  std::size_t Read(char* buf, std::size_t n) override {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_left));
    std::size_t got = preadFull(m_fd, m_file, buf, n, m_at);
    m_at += got;
    // A short read means that the file has ended, so nothing more is left and the next Read
    // returns 0.
    m_left = got < n ? 0 : m_left - got;
    return got;
  }

 private:
  int m_fd;
  const fs::path& m_file;
  std::uint64_t m_at;
  std::uint64_t m_left;
};

// A deflated entry, inflated as it is read; at its end the size and the CRC-32 are checked.
class inflateReader : public Reader {
 public:
  // Keeps references to the path and the entry, both owned by the zipSource; map elements do not
  // move, so the entry's reference holds as long as the source does.
  inflateReader(int fd, const fs::path& file, std::uint64_t at, const zipEntry& e)
      : m_fd(fd), m_file(file), m_at(at), m_left(e.compressed), m_entry(e), m_in(64 << 10, '\0') {
    // Negative window bits select raw deflate: zip entries carry no zlib header or trailer, and
    // their checksum is in the directory.
    if (inflateInit2(&m_z, -MAX_WBITS) != Z_OK) throw base::Error("zlib cannot start inflating");
  }
  ~inflateReader() override { inflateEnd(&m_z); }
  // zlib's internal state points back at its z_stream, so the object must not be copied.
  inflateReader(const inflateReader&) = delete;
  inflateReader& operator=(const inflateReader&) = delete;

  std::size_t Read(char* buf, std::size_t n) override {
    if (m_done || n == 0) return 0;
    auto room = static_cast<uInt>(std::min<std::size_t>(n, 1 << 30));
    m_z.next_out = reinterpret_cast<Bytef*>(buf);
    m_z.avail_out = room;
    bool ended = false;
    // Runs until there is at least one byte of output or the stream ends, since returning 0
    // earlier would look like the end to the caller. Input may be consumed without output, for
    // instance while a block's code tables are read.
    while (m_z.avail_out == room && !ended) {
      if (m_z.avail_in == 0 && m_left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_in.size(), m_left));
        std::size_t got = preadFull(m_fd, m_file, m_in.data(), want, m_at);
        if (got == 0) throw base::Error("the file ends inside its compressed data");
        m_at += got;
        m_left -= got;
        m_z.next_in = reinterpret_cast<Bytef*>(m_in.data());
        m_z.avail_in = static_cast<uInt>(got);
      }
      int r = inflate(&m_z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended = true;
      } else if (r == Z_BUF_ERROR && m_z.avail_in == 0 && m_left == 0) {
        throw base::Error("its compressed data ends early");
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        throw base::Error("its compressed data is damaged");
      }
    }
    std::size_t got = room - m_z.avail_out;
    m_crc = crc32_z(m_crc, reinterpret_cast<const Bytef*>(buf), got);
    m_produced += got;
    // Checked on each call, before the bytes are handed over, so data that expands beyond the
    // declared size is stopped early and never piles up in the caller.
    if (m_produced > m_entry.size) throw base::Error("it inflates to more than its size");
    // The final comparison happens when the stream end is seen, which may be a call after the last
    // data byte. Callers must read until 0 to have the size and CRC-32 checked.
    if (ended) {
      m_done = true;
      if (m_produced != m_entry.size) throw base::Error("it inflates to less than its size");
      if (m_crc != m_entry.crc) throw base::Error("checksum error");
    }
    return got;
  }

 private:
  int m_fd;
  const fs::path& m_file;
  std::uint64_t m_at;
  std::uint64_t m_left;
  const zipEntry& m_entry;
  std::string m_in;
  z_stream m_z{};
  uLong m_crc = 0;
  std::uint64_t m_produced = 0;
  bool m_done = false;
};

// Prefixes a reader's failures with the entry and the zip they belong to.
class entryReader : public Reader {
 public:
  entryReader(std::unique_ptr<Reader> in, std::string what) : m_in(std::move(in)), m_what(std::move(what)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    try {
      return m_in->Read(buf, n);
    } catch (const base::FileError&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(m_what, e);
    }
  }

 private:
  std::unique_ptr<Reader> m_in;
  std::string m_what;
};

class zipSource : public partSource {
 public:
  zipSource(fs::path path, int fd, std::uint64_t size,
            std::map<std::string, zipEntry, std::less<>> entries)
      : m_path(std::move(path)), m_fd(fd), m_size(size), m_entries(std::move(entries)) {}
  ~zipSource() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  zipSource(const zipSource&) = delete;
  zipSource& operator=(const zipSource&) = delete;

  void Close() override {
    // The descriptor is marked closed before the throw, so the destructor does not close it again.
    // Call this once, after the readers that share the descriptor are finished.
    int r = ::close(m_fd);
    m_fd = -1;
    if (r != 0) throw base::FileError("close", m_path, errno);
  }

  std::unique_ptr<Reader> Open(std::string_view path) const override {
    const zipEntry& e = find(path);
    std::string what = entryText(e);
    try {
      // Opening checks the local header and the method at once; damage inside the data shows only
      // while reading, where entryReader adds the same prefix.
      return std::make_unique<entryReader>(openEntry(e), what);
    } catch (const std::exception& x) {
      throw base::Wrap(what, x);
    }
  }

  std::string ReadFile(std::string_view path, std::uint64_t limit = kMaxReadFile) const override {
    const zipEntry& e = find(path);
    // Tested before anything is allocated, and outside the try block so that FileTooLarge reaches
    // the caller with its type intact.
    if (e.size > std::min(limit, kMaxReadFile)) throw FileTooLarge(entryText(e), e.size, limit);
    try {
      if (e.method == kStored) {
        std::string out(static_cast<std::size_t>(e.size), '\0');
        preadFull(m_fd, m_path, out.data(), out.size(), dataStart(m_fd, m_path, m_size, e));
        return out;
      }
      std::unique_ptr<Reader> in = openEntry(e);
      std::string out;
      char buf[64 << 10];
      // Reads on to 0, which drives inflateReader to its final size and checksum test. It also
      // refuses output beyond e.size, so out stays within the limit tested above.
      for (std::size_t n; (n = in->Read(buf, sizeof buf)) > 0;) out.append(buf, n);
      return out;
    } catch (const base::FileError&) {
      throw;
    } catch (const std::exception& x) {
      throw base::Wrap(entryText(e), x);
    }
  }

 private:
  const zipEntry& find(std::string_view path) const {
    // The map's transparent comparison finds a string_view without building a string. The match is
    // exact, so case counts and a leading "./" in path finds nothing.
    auto it = m_entries.find(path);
    if (it == m_entries.end()) {
      throw base::FileError("open", base::Sprintf("%s in %s", path, m_path.string()), ENOENT);
    }
    return it->second;
  }

  std::string entryText(const zipEntry& e) const {
    return base::Sprintf("%s in %s", e.name, m_path.string());
  }

  std::unique_ptr<Reader> openEntry(const zipEntry& e) const {
    std::uint64_t start = dataStart(m_fd, m_path, m_size, e);
    if (e.method == kStored) return std::make_unique<sectionReader>(m_fd, m_path, start, e.size);
    if (e.method != kDeflated) throw base::Errorf("compression method %d is not supported", e.method);
    // dataStart ensures start <= m_size, so this difference cannot wrap.
    if (e.compressed > m_size - start) throw base::Error("its compressed data lies outside the file");
    return std::make_unique<inflateReader>(m_fd, m_path, start, e);
  }

  fs::path m_path;
  int m_fd;
  std::uint64_t m_size;
  std::map<std::string, zipEntry, std::less<>> m_entries;
};

}  // namespace

std::unique_ptr<partWriter> newDirPartWriter(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An existing empty folder is accepted. When listing fails, for example because the folder does
  // not exist, the decision is left to MkdirAll.
  if (!ec && it != fs::directory_iterator()) {
    throw base::Errorf("%s exists and is not empty", dir.string());
  }
  base::MkdirAll(dir, 0755);
  return std::make_unique<dirPartWriter>(dir);
}

std::unique_ptr<partWriter> newZipPartWriter(const fs::path& path) {
  struct stat st;
  // lstat also sees a link whose target is missing, so such a name counts as taken.
  if (::lstat(path.c_str(), &st) == 0) throw base::Errorf("%s exists", path.string());
  if (path.has_parent_path()) base::MkdirAll(path.parent_path(), 0755);
  // O_EXCL makes the creation fail if the name has appeared since the lstat above, so an existing
  // file is never truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw base::FileError("open", path, errno);
  return std::make_unique<zipPartWriter>(path, fd);
}

std::unique_ptr<Reader> dirSource::Open(std::string_view path) const {
  fs::path file = partPath(m_dir, path);
  return std::make_unique<fdReader>(openInPart(m_dir, path, file), file);
}

std::string dirSource::ReadFile(std::string_view path, std::uint64_t limit) const {
  const fs::path file = partPath(m_dir, path);
  const fdReader in(openInPart(m_dir, path, file), file);
  struct stat st;
  // The size is taken from the descriptor already open, so it belongs to the very file that is
  // read next.
  if (::fstat(in.fd(), &st) != 0) throw base::FileError("stat", file, errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > std::min(limit, kMaxReadFile)) throw FileTooLarge(file.string(), size, limit);
  std::string out(static_cast<std::size_t>(size), '\0');
  // If the file shrank after fstat, the result is cut to the bytes really read; if it grew, the
  // bytes beyond the first size are not included.
  out.resize(preadFull(in.fd(), file, out.data(), out.size(), 0));
  return out;
}

// The first message is for files over the fixed maximum whatever limit the caller gave; the second
// names the caller's smaller limit.
FileTooLarge::FileTooLarge(std::string_view file, std::uint64_t size, std::uint64_t limit)
    : base::Error(size > kMaxReadFile
                      ? base::Sprintf("%s: %d bytes is too large for one file of an export", file,
                                      size)
                      : base::Sprintf("%s: %d bytes, more than the %d it may hold", file, size,
                                      limit)),
      m_size(size) {}

std::unique_ptr<partSource> openZipSource(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::FileError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw base::FileError("stat", path, err);
  }
  // The size is fixed at opening, and all later range checks of the source are made against it.
  auto size = static_cast<std::uint64_t>(st.st_size);
  try {
    // The source owns fd only once it is constructed; if reading the directory throws first, the
    // handler below closes it.
    return std::make_unique<zipSource>(path, fd, size, readDirectory(fd, path, size));
  } catch (const std::exception& e) {
    ::close(fd);
    throw base::Errorf("%s is not a readable zip file: %w", path.string(), e);
  }
}

bool IsZipPart(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a link to a zip is not taken for one. The name decides the
  // rest, in any case: "A.ZIP" counts, and the content is not looked at.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return base::HasSuffix(base::ToLower(path.filename().string()), ".zip");
}

bool holdsManifest(const partSource& source) {
  try {
    // The reader is dropped at once; being able to open it is the whole test. For a zip this
    // covers the entry and its local header but not the data, and any failure at all, not just a
    // missing file, gives false.
    source.Open(kManifestFile);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velx::exports
