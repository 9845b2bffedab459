/*
 * Writes a bundle's blocks out as a raw disk image, turns such an image into a fixed VHD by
 * padding it and appending a footer, and serves the same blocks through random-access reads.
 * WriteImage sizes the file, then lets writeBlocks read blocks on several tasks while the calling
 * thread writes them in order. AppendVHDFooter works on the finished image, because it derives the
 * disk's size from the file's. Device::ReadAt cuts a request into pieces of blocks and gets each
 * from Device::block, which shares one cache with the tasks decoding ahead. A single mutex guards
 * that cache, the queue and the streams; decoding itself runs outside it.
 */
#include "exports/vhd.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"

namespace velx::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBatch = 4;

// Owns one descriptor. The destructor drops the result of close, which suits paths already
// failing; a path that succeeds calls release, so that a late write error reported by close is not
// lost.
class fileCloser {
 public:
  explicit fileCloser(int fd) : m_fd(fd) {}
  ~fileCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  fileCloser(const fileCloser&) = delete;
  fileCloser& operator=(const fileCloser&) = delete;
  int fd() const { return m_fd; }
  // Closes now; the close's failure is the caller's.
  int release() {
    const int rc = ::close(m_fd);
    // Cleared even when close fails, so the destructor cannot close the same number again after
    // another open has been given it.
    m_fd = -1;
    return rc;
  }

 private:
  int m_fd;
};

// Loops because pwrite may take fewer bytes than offered or be interrupted by a signal. The offset
// is explicit, so the file position plays no part.
void pwriteAll(int fd, const fs::path& path, const char* data, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, data, n, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw base::FileError("write", path, errno);
    }
    data += put;
    n -= static_cast<std::size_t>(put);
    offset += put;
  }
}

// Fills from the last byte backwards, low byte first; bits above the given width are dropped. The
// value 0x0102 in two bytes becomes 01 02.
void putBE(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

// The reader holds references, not copies: the bundle and the decoder must outlive it and any
// Device built on it.
BlockReader ReaderOf(const Bundle& bundle, const Decoder& decoder) {
  return [&bundle, &decoder](std::uint32_t block) { return bundle.ReadBlock(block, decoder); };
}

base::OrderedJson ImageReport::ToJson() const {
  base::OrderedJson j;
  j["image"] = image;
  j["size_bytes"] = size_bytes;
  j["blocks_written"] = blocks_written;
  j["zero_blocks"] = zero_blocks;
  if (!missing_parts.empty()) j["missing_parts"] = missing_parts;
  if (!key_fingerprint.empty()) j["key_fingerprint"] = key_fingerprint;
  return j;
}

namespace {

// Whether every byte is zero.
bool allZero(const std::string& bytes) {
  // Comparing the bytes with themselves shifted by one shows that each equals its neighbour, so a
  // zero first byte makes them all zero. Empty bytes count as zero too, so a read that yields none
  // is never written.
  return bytes.empty() ||
         (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

}  // namespace

// A failed read surfaces at its block's turn, after the blocks before it have been handed to
// write. An exception from read, write or progress leaves through here once the tasks have been
// joined.
BlockCounts writeBlocks(const std::vector<std::uint32_t>& blocks, const BlockReader& read,
                        const std::function<void(std::uint32_t, const std::string&)>& write,
                        const ImageProgress& progress) {
  BlockCounts counts;
  const std::size_t total = blocks.size();
  struct slot {
    BlockRead read;
    std::exception_ptr error;
    bool ready = false;
  };
  // Block i is read into slot i % kBatch once block i - kBatch has been taken out of it, by
  // whichever of the kBatch tasks is free, while the blocks before it are written here: reads
  // overlap the writes and each other, and kBatch blocks and the one being written are held.
  std::array<slot, kBatch> slots;
  // Guards the slots, next, taken and stop. The condition serves both sides: tasks wait for a free
  // slot, the writing loop for a filled one.
  std::mutex mu;
  std::condition_variable changed;
  std::size_t next = 0;     // the next block a task reads
  std::size_t taken = 0;  // blocks taken out of their slots to be written
  bool stop = false;
  const auto task = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      // With taken at 0, tasks may claim blocks 0 to 3; block 4 shares slot 0 and has to wait
      // until block 0 has been taken out.
      changed.wait(lock, [&] { return stop || next >= total || next < taken + kBatch; });
      if (stop || next >= total) return;
      const std::size_t i = next++;
      lock.unlock();
      slot got;
      try {
        got.read = read(blocks[i]);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it travels in the
        // slot to the writing loop.
        got.error = std::current_exception();
      }
      got.ready = true;
      lock.lock();
      slots[i % kBatch] = std::move(got);
      // Waking just one waiter could pick a task that still has no free slot and leave the writing
      // loop asleep.
      changed.notify_all();
    }
  };
  std::vector<std::jthread> tasks;
  // Declared after the tasks, so it ends them (they finish the read at hand) before they are
  // joined, also when a failure leaves the loop.
  struct stopper {
    std::mutex& mu;
    std::condition_variable& changed;
    bool& stop;
    ~stopper() {
      {
        // Set under the lock, so a task that has just checked its condition but is not yet asleep
        // cannot miss the wake-up.
        std::lock_guard lock(mu);
        stop = true;
      }
      changed.notify_all();
    }
  };
  tasks.reserve(kBatch);
  stopper ending{mu, changed, stop};
  for (std::size_t t = 0; t < std::min(kBatch, total); ++t) tasks.emplace_back(task);
  for (std::size_t i = 0; i < total; ++i) {
    slot got;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return slots[i % kBatch].ready; });
      got = std::move(slots[i % kBatch]);
      // Clears ready before taken lets a task reuse the slot; otherwise the loop would take the
      // emptied slot for block i + kBatch.
      slots[i % kBatch] = slot{};
      ++taken;
    }
    changed.notify_all();
    if (got.error) std::rethrow_exception(got.error);
    if (allZero(got.read.bytes)) {
      ++counts.zero;
    } else {
      write(blocks[i], got.read.bytes);
      ++counts.written;
    }
    if (progress) progress(counts.written + counts.zero, static_cast<std::int64_t>(total));
  }
  return counts;
}

ImageReport WriteImage(const Bundle& bundle, const Decoder& decoder, const fs::path& image,
                       bool allowMissing, const ImageProgress& progress) {
  // Checked before the open, which empties an existing file, so a refusal leaves that file as it
  // was.
  if (!bundle.Missing.empty() && !allowMissing) {
    throw base::Errorf(
        "part(s) %v of this export were not given; the image would have holes where their "
        "blocks belong (--allow-missing to write it anyway)",
        bundle.Missing);
  }
  const std::int64_t size = bundle.Manifest.Blocks.SizeBytes;
  const std::int64_t bs = bundle.Manifest.Blocks.BlockBytes;
  fileCloser file(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.fd() < 0) throw base::FileError("open", image, errno);
  // The emptied file becomes one hole of the full size, which reads as zeros. That is why all-zero
  // blocks can be counted and skipped.
  if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) {
    throw base::Errorf("cannot size the image to %d bytes: %w", size,
                       base::FileError("truncate", image, errno));
  }
  ImageReport report;
  report.image = image.string();
  report.size_bytes = size;
  report.missing_parts = bundle.Missing;
  report.key_fingerprint = decoder.Fingerprint;

  // A block of a damaged bundle that starts past the end would grow the image: skipped.
  std::vector<std::uint32_t> blocks = bundle.Blocks();
  std::erase_if(blocks, [&](std::uint32_t b) { return static_cast<std::int64_t>(b) * bs >= size; });
  const BlockCounts counts = writeBlocks(
      blocks, ReaderOf(bundle, decoder),
      [&](std::uint32_t block, const std::string& bytes) {
        const std::int64_t offset = static_cast<std::int64_t>(block) * bs;
        // Clips the last block to the volume: with 10000 bytes in blocks of 4096, block 2 starts
        // at 8192 and only 1808 of its bytes are written.
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), size - offset));
        pwriteAll(file.fd(), image, bytes.data(), n, static_cast<off_t>(offset));
      },
      progress);
  report.blocks_written = counts.written;
  report.zero_blocks = counts.zero;
  if (::fsync(file.fd()) != 0) throw base::FileError("sync", image, errno);
  if (file.release() != 0) throw base::FileError("close", image, errno);
  return report;
}

// Tries 17, 31 and then 63 sectors per track until the cylinders stay below 1024 or 63 is reached.
// For 1 GiB, 2097152 sectors, 17 would need 121 heads and 31 gives too many cylinders; 63 gives
// 33288 tracks, so 2080 cylinders of 16 heads. The divisions round down, so the geometry may cover
// less than the size.
Geometry vhdGeometry(std::int64_t size) {
  // The cap keeps the cylinder count within its 16 bits.
  std::int64_t total = std::min<std::int64_t>(size / 512, std::int64_t{65535} * 16 * 255);
  std::int64_t sectors = 0;
  std::int64_t heads = 0;
  std::int64_t cylTimesHeads = 0;
  if (total >= std::int64_t{65535} * 16 * 63) {
    sectors = 255;
    heads = 16;
    cylTimesHeads = total / sectors;
  } else {
    sectors = 17;
    cylTimesHeads = total / sectors;
    // Rounded up to keep the cylinders near 1024 at most, with a floor of 4 heads: 10 MiB has 1204
    // tracks, which would need 2 heads and gets 4, so 301 cylinders.
    heads = std::max<std::int64_t>((cylTimesHeads + 1023) / 1024, 4);
    if (cylTimesHeads >= heads * 1024 || heads > 16) {
      sectors = 31;
      heads = 16;
      cylTimesHeads = total / sectors;
    }
    if (cylTimesHeads >= heads * 1024) {
      sectors = 63;
      heads = 16;
      cylTimesHeads = total / sectors;
    }
  }
  return {static_cast<std::uint16_t>(cylTimesHeads / heads), static_cast<std::uint8_t>(heads),
          static_cast<std::uint8_t>(sectors)};
}

Footer VHDFooter(std::int64_t size, std::chrono::system_clock::time_point now) {
  Footer f{};
  unsigned char* p = f.data();
  std::memcpy(p, "conectix", 8);
  putBE(p + 8, 2, 4);
  putBE(p + 12, 0x00010000, 4);
  putBE(p + 16, ~std::uint64_t{0}, 8);
  // 2000-01-01 00:00:00 UTC in Unix seconds.
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
      946684800;
  // A clock before 2000 is stamped as 0 instead of wrapping to a large unsigned value.
  putBE(p + 24, static_cast<std::uint32_t>(std::max<std::int64_t>(seconds, 0)), 4);
  std::memcpy(p + 28, "velx", 4);
  putBE(p + 32, 0x00010000, 4);
  std::memcpy(p + 36, "Wi2k", 4);
  putBE(p + 40, static_cast<std::uint64_t>(size), 8);
  putBE(p + 48, static_cast<std::uint64_t>(size), 8);
  const Geometry g = vhdGeometry(size);
  putBE(p + 56, g.cylinders, 2);
  p[58] = g.heads;
  p[59] = g.sectors;
  putBE(p + 60, 2, 4);
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw base::Error("the secure random source is not available");
  randombytes_buf(p + 68, 16);
  // Summed after every other field, the random id included, is in place and while the checksum
  // field is still zero. A sum of 0x1234 is stored as FF FF ED CB.
  std::uint32_t sum = 0;
  for (unsigned char c : f) sum += c;
  putBE(p + 64, ~sum, 4);
  return f;
}

// For 1 GiB the first geometry has cylinders of 516096 bytes, and 2080 of them fall short;
// rounding up gives 2081 cylinders, 1073995776 bytes, which the next round finds covered. The
// result is never below size, and a negative size counts as 0.
std::int64_t VHDDiskSize(std::int64_t size) {
  constexpr Geometry kLargest{65535, 16, 255};
  std::int64_t disk = (std::max<std::int64_t>(size, 0) + 511) / 512 * 512;
  // Rounding up to a whole cylinder can move the disk into the next geometry's range; a few
  // rounds settle it.
  for (int round = 0; round < 8; ++round) {
    const Geometry g = vhdGeometry(disk);
    if (g == kLargest) return disk;  // readers take the footer's size at the largest geometry
    const std::int64_t cylinder = std::int64_t{g.heads} * g.sectors * 512;
    if (cylinder == 0 || std::int64_t{g.cylinders} * cylinder >= disk) return disk;
    disk = (disk + cylinder - 1) / cylinder * cylinder;
  }
  return disk;
}

// The image must exist and hold only the volume: its present size is taken as the disk's, so a
// second call would count the first footer as data.
void AppendVHDFooter(const fs::path& image, std::chrono::system_clock::time_point now) {
  fileCloser file(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.fd() < 0) throw base::FileError("open", image, errno);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) throw base::FileError("stat", image, errno);
  // The zeros that pad the image to whole cylinders lie past the volume's file system.
  const std::int64_t disk = VHDDiskSize(st.st_size);
  if (disk != st.st_size && ::ftruncate(file.fd(), disk) != 0) {
    throw base::FileError("truncate", image, errno);
  }
  const Footer footer = VHDFooter(disk, now);
  pwriteAll(file.fd(), image, reinterpret_cast<const char*>(footer.data()), footer.size(), disk);
  if (file.release() != 0) throw base::FileError("close", image, errno);
}

// The limit is at least 1, so keep has an entry to drop when the cache is full. A limit of 10 with
// 32 ahead decodes only 5 ahead; a limit of 1 turns decoding ahead off.
Device::Device(BlockReader read, std::int64_t size, std::int64_t blockBytes, std::size_t limit,
               std::size_t ahead)
    : m_read(std::move(read)),
      m_size(size),
      m_bs(blockBytes),
      m_limit(std::max<std::size_t>(limit, 1)),
      // Blocks decoded ahead must not push out the ones being read.
      m_ahead(std::min(ahead, m_limit / 2)) {}

Device::Device(const Bundle& bundle, const Decoder& decoder, std::size_t limit, std::size_t ahead)
    : Device(ReaderOf(bundle, decoder), bundle.Manifest.Blocks.SizeBytes,
             bundle.Manifest.Blocks.BlockBytes, limit, ahead) {}

// Blocks still queued are dropped. The joins come before any member is destroyed, since the tasks
// use the reader, the cache and the mutex.
Device::~Device() {
  {
    std::lock_guard lock(m_mu);
    m_stopping = true;
  }
  m_work.notify_all();
  for (std::thread& t : m_tasks) t.join();
}

// The caller must have checked, under the same lock, that n is not kept: a duplicate would enter
// m_order twice and put it out of step with the cache. Null is kept as well, so an unindexed block
// is looked up once while it stays cached. Readers still holding a dropped block keep its bytes
// alive.
void Device::keep(std::uint32_t n, std::shared_ptr<const std::string> bytes) const {
  if (m_cache.size() >= m_limit) {
    m_cache.erase(m_order.front());
    m_order.pop_front();
  }
  m_cache.emplace(n, std::move(bytes));
  m_order.push_back(n);
}

// Asking for 7 starts a stream and returns 0; asking for 8 then matches it, marks it forward and
// returns the read-ahead. When no stream matches and the list is full, the one longest without a
// step is forgotten.
std::size_t Device::aheadOf(std::uint32_t n) const {
  auto it = std::find_if(m_streams.begin(), m_streams.end(), [n](const stream& s) {
    // Widened before adding, so a last block of 0xFFFFFFFF does not wrap round and match block 0.
    return s.last == n || std::uint64_t{s.last} + 1 == n;
  });
  if (it != m_streams.end() && it->last == n) return 0;  // the block at hand, asked again
  stream s{n, it != m_streams.end()};
  if (it != m_streams.end()) m_streams.erase(it);
  if (m_streams.size() == kDeviceStreams) m_streams.pop_back();
  m_streams.push_front(s);
  if (!s.forward) return 0;
  const auto forward = static_cast<std::size_t>(
      std::count_if(m_streams.begin(), m_streams.end(), [](const stream& x) { return x.forward; }));
  // With 32 ahead, one or two forward streams get 32 each, three get 21 and eight get 8.
  return forward <= 2 ? m_ahead : std::max<std::size_t>(1, 2 * m_ahead / forward);
}

void Device::decodeAhead(std::uint32_t from, std::size_t count) const {
  const auto blocks = static_cast<std::uint64_t>((m_size + m_bs - 1) / m_bs);
  bool asked = false;
  for (std::uint64_t n = from; n < std::min<std::uint64_t>(blocks, std::uint64_t{from} + count);
       ++n) {
    const auto b = static_cast<std::uint32_t>(n);
    // The cache is checked first: a kept block must not enter m_decoding, where no task would take
    // it out and its readers would wait.
    if (m_cache.count(b) != 0 || !m_decoding.insert(b).second) continue;
    m_wanted.push_back(b);
    m_work.notify_one();
    asked = true;
  }
  if (!asked) return;
  // Started by the first forward read, so a device read only at scattered blocks has no threads.
  // The new tasks block on m_mu until the caller lets go of it.
  if (m_tasks.empty()) {
    // Half the cores: the other half is left to the readers, which write out what they read.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency() / 2);
    try {
      for (unsigned t = 0; t < std::min<std::size_t>(cores, m_ahead); ++t) {
        m_tasks.emplace_back([this] { aheadTask(); });
      }
    } catch (const std::system_error&) {
      // No task could start: the blocks are decoded when asked for, as without decoding ahead.
      if (m_tasks.empty()) {
        // Readers wait until their block leaves m_decoding; with no task to remove these entries,
        // they would wait forever.
        for (std::uint32_t b : m_wanted) m_decoding.erase(b);
        m_wanted.clear();
        m_ahead = 0;
        return;
      }
    }
  }
}

void Device::aheadTask() const {
  std::unique_lock lock(m_mu);
  for (;;) {
    m_work.wait(lock, [&] { return m_stopping || !m_wanted.empty(); });
    if (m_stopping) return;
    const std::uint32_t n = m_wanted.front();
    m_wanted.pop_front();
    lock.unlock();
    std::shared_ptr<const std::string> bytes;
    bool read = false;
    try {
      BlockRead r = m_read(n);
      if (r.found) bytes = std::make_shared<const std::string>(std::move(r.bytes));
      read = true;
    } catch (...) {
      // A failed read is not kept: the reader that asks for the block reads it again and
      // gets the failure itself.
    }
    lock.lock();
    // A reader that missed this block before it was queued may have decoded and kept it meanwhile.
    if (read && m_cache.count(n) == 0) keep(n, std::move(bytes));
    // Done after a failed read too, or readers would wait forever. It shares one hold of the lock
    // with keep, so a woken reader finds the block kept.
    m_decoding.erase(n);
    m_landed.notify_all();
  }
}

std::shared_ptr<const std::string> Device::block(std::uint32_t n) const {
  {
    std::unique_lock lock(m_mu);
    if (m_ahead > 0) {
      // Queued before the wait below, so the tasks can work on the following blocks while this one
      // is still being decoded.
      if (const std::size_t count = aheadOf(n)) decodeAhead(n + 1, count);
      // Ending the wait does not promise a cached block: the task's read may have failed, or the
      // block may have been dropped again. The code below then decodes it here.
      m_landed.wait(lock, [&] { return m_decoding.count(n) == 0; });
    }
    if (auto it = m_cache.find(n); it != m_cache.end()) return it->second;
  }
  // Decoding runs unlocked: two misses of one block may both decode it; one copy is kept.
  BlockRead r = m_read(n);
  std::shared_ptr<const std::string> bytes;
  if (r.found) bytes = std::make_shared<const std::string>(std::move(r.bytes));
  std::lock_guard lock(m_mu);
  if (auto it = m_cache.find(n); it != m_cache.end()) return it->second;
  keep(n, bytes);
  return bytes;
}

// Failures are returned in error, with n counting the bytes filled before them. A read that fills
// the buffer exactly up to the volume's end does not set end; the next one does.
base::ReadAtResult Device::ReadAt(std::span<char> buf, std::int64_t offset) const {
  base::ReadAtResult r;
  if (offset < 0) {
    r.error = std::make_exception_ptr(base::Error("negative offset"));
    return r;
  }
  if (offset >= m_size) {
    r.end = true;
    return r;
  }
  while (r.n < buf.size()) {
    if (offset >= m_size) {
      r.end = true;
      return r;
    }
    const auto n = static_cast<std::uint32_t>(offset / m_bs);
    const std::int64_t at = offset % m_bs;
    std::shared_ptr<const std::string> bytes;
    try {
      bytes = block(n);
    } catch (...) {
      r.error = std::current_exception();
      return r;
    }
    // Stops at whichever ends first: the block, the buffer or the volume. With blocks of 4096, 200
    // bytes from offset 4000 come as 96 from block 0 and 104 from block 1.
    const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(
        {m_bs - at, static_cast<std::int64_t>(buf.size() - r.n), m_size - offset}));
    // A block holds exactly the block size; anything it lacks reads as zeros.
    const std::size_t have =
        bytes ? std::min(piece, bytes->size() - std::min(bytes->size(), static_cast<std::size_t>(at)))
              : 0;
    // A block of only 100 bytes read from 60 for 80 gives 40 bytes and 40 zeros; a null block, or
    // one ending before the start, gives zeros alone.
    if (have > 0) std::memcpy(buf.data() + r.n, bytes->data() + at, have);
    std::memset(buf.data() + r.n + have, 0, piece - have);
    r.n += piece;
    offset += static_cast<std::int64_t>(piece);
  }
  return r;
}

}  // namespace velx::exports
