// The zip part reader. Opening a zip finds the end record, searching back from the file's end,
// and reads the whole central directory once; opening an entry reads its local header, then its
// data in place. Every integer is little-endian (offset in the record | field (bytes)), and
// every offset, size and count is checked against the file before it is used:
//   end record (22 bytes + comment; the last signature in the final 22 + 65535 bytes whose
//   comment fits in the file)
//     0 signature 0x06054b50 | 10 entry count (2) | 12 directory size (4) | 16 directory
//     offset (4) | 20 comment length (2)
//   ZIP64 locator (20 bytes, right before the end record; read when the count is 0xFFFF or the
//   size or offset 0xFFFFFFFF, and used when its signature matches)
//     0 signature 0x07064b50 | 8 offset of the ZIP64 end record (8)
//   ZIP64 end record (56 bytes)
//     0 signature 0x06064b50 | 32 entry count (8) | 40 directory size (8) | 48 directory offset (8)
//   central directory, one header per entry (46 bytes, then name, extra field, comment)
//     0 signature 0x02014b50 | 10 method (2: 0 stored, 8 deflated) | 16 CRC-32 (4) |
//     20 compressed size (4) | 24 size (4) | 28 name length (2) | 30 extra length (2) |
//     32 comment length (2) | 42 local header offset (4)
//     a 0xFFFFFFFF size, compressed size or offset is taken, in that order, from the ZIP64
//     extra (tag 0x0001, 8 bytes each); other extras are skipped
//   local header (30 bytes, then name and extra field, then the data)
//     0 signature 0x04034b50 | 26 name length (2) | 28 extra length (2)
// The local header's own sizes, CRC-32 and any data descriptor are not read: the central
// directory gives them.
#include "exports/source.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "exports/part_io.h"
#include "exports/zip_fields.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using namespace zip;

// The end record and the longest comment it may carry.
constexpr std::size_t kEndSearch = kEndLen + 0xFFFF;
constexpr std::size_t kReadChunk = 1 << 20;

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
    if (n > m_end - m_pos) throw base::Error(std::string(what));
    if (n > m_buf.size() - m_used) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(n, kReadChunk), m_end - m_pos));
      m_buf.resize(want);
      if (preadFull(m_fd, m_file, m_buf.data(), want, m_pos) != want) {
        throw base::Error("the file ends inside its central directory");
      }
      m_used = 0;
    }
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
  std::size_t p = tailLen - kEndLen + 1;
  for (;;) {
    if (p-- == 0) throw base::Error("no end of central directory record");
    if (get32(tail, p) == kEndSig && p + kEndLen + get16(tail, p + 20) <= tailLen) break;
  }
  directoryEnd d{get16(tail, p + 10), get32(tail, p + 12), get32(tail, p + 16)};
  std::uint64_t endAt = tailStart + p;
  if ((d.count == kMax16 || d.size == kMax32 || d.offset == kMax32) && endAt >= kLocator64Len) {
    std::string loc = readAt(fd, file, endAt - kLocator64Len, kLocator64Len, "damaged ZIP64 locator");
    if (get32(loc, 0) == kLocator64Sig) {
      std::uint64_t at = get64(loc, 8);
      if (at > endAt - kLocator64Len || endAt - kLocator64Len - at < kEnd64Len) {
        throw base::Error("the ZIP64 end record lies outside the file");
      }
      std::string rec = readAt(fd, file, at, kEnd64Len, "damaged ZIP64 end record");
      if (get32(rec, 0) != kEnd64Sig) throw base::Error("damaged ZIP64 end record");
      d = {get64(rec, 32), get64(rec, 40), get64(rec, 48)};
    }
  }
  if (d.offset > endAt || d.size > endAt - d.offset) {
    throw base::Error("the central directory lies outside the file");
  }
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
      std::size_t len = std::min<std::size_t>(get16(extra, 2), extra.size() - 4);
      std::string_view field = extra.substr(4, len);
      extra.remove_prefix(4 + len);
      if (tag != kZip64Extra) continue;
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
    if (needSize || needCompressed || needOffset) {
      throw base::Errorf("entry %q lacks its ZIP64 sizes", e.name);
    }
    cd.take(commentLen, kCut);
    std::string name(base::TrimPrefix(e.name, "./"));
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
  inflateReader(int fd, const fs::path& file, std::uint64_t at, const zipEntry& e)
      : m_fd(fd), m_file(file), m_at(at), m_left(e.compressed), m_entry(e), m_in(64 << 10, '\0') {
    if (inflateInit2(&m_z, -MAX_WBITS) != Z_OK) throw base::Error("zlib cannot start inflating");
  }
  ~inflateReader() override { inflateEnd(&m_z); }
  inflateReader(const inflateReader&) = delete;
  inflateReader& operator=(const inflateReader&) = delete;

  std::size_t Read(char* buf, std::size_t n) override {
    if (m_done || n == 0) return 0;
    auto room = static_cast<uInt>(std::min<std::size_t>(n, 1 << 30));
    m_z.next_out = reinterpret_cast<Bytef*>(buf);
    m_z.avail_out = room;
    bool ended = false;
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
    if (m_produced > m_entry.size) throw base::Error("it inflates to more than its size");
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
    int r = ::close(m_fd);
    m_fd = -1;
    if (r != 0) throw base::FileError("close", m_path, errno);
  }

  std::unique_ptr<Reader> Open(std::string_view path) const override {
    const zipEntry& e = find(path);
    std::string what = entryText(e);
    try {
      return std::make_unique<entryReader>(openEntry(e), what);
    } catch (const std::exception& x) {
      throw base::Wrap(what, x);
    }
  }

  std::string ReadFile(std::string_view path, std::uint64_t limit = kMaxReadFile) const override {
    const zipEntry& e = find(path);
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
    if (e.compressed > m_size - start) throw base::Error("its compressed data lies outside the file");
    return std::make_unique<inflateReader>(m_fd, m_path, start, e);
  }

  fs::path m_path;
  int m_fd;
  std::uint64_t m_size;
  std::map<std::string, zipEntry, std::less<>> m_entries;
};

}  // namespace

std::unique_ptr<partSource> openZipSource(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::FileError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw base::FileError("stat", path, err);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  try {
    return std::make_unique<zipSource>(path, fd, size, readDirectory(fd, path, size));
  } catch (const std::exception& e) {
    ::close(fd);
    throw base::Errorf("%s is not a readable zip file: %w", path.string(), e);
  }
}

}  // namespace velx::exports
