// An opened bundle made usable: written out whole as a raw disk image (a fixed VHD once its
// footer is appended), or read in place through a block device that decodes blocks on demand.
//
// The VHD footer of a fixed disk, 512 bytes appended after the raw image, numbers big-endian:
//   0 cookie "conectix"   8 features 2   12 version 0x00010000   16 data offset all ones
//   24 time stamp (seconds since 2000-01-01 UTC)   28 creator "velx"   32 creator version
//   0x00010000   36 host "Wi2k"   40 original size   48 current size   56 cylinders (2)
//   58 heads   59 sectors per track   60 disk type 2   64 checksum (one's complement of the
//   byte sum with this field zero)   68 unique id (16 random bytes)   84 saved state 0, zeros.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"  // IWYU pragma: keep
#include "base/reader_at.h"
#include "exports/bundle.h"

namespace velx::exports {

// Reads one block (the bundle's ReadBlock with a decoder, or a test's stand-in).
using BlockReader = std::function<BlockRead(std::uint32_t block)>;
BlockReader ReaderOf(const Bundle& bundle, const Decoder& decoder);

// What the open command prints.
struct ImageReport {
  std::string image;
  std::int64_t size_bytes = 0;
  std::int64_t blocks_written = 0;
  std::int64_t zero_blocks = 0;
  std::vector<std::int64_t> missing_parts;  // left out of the JSON when empty
  std::string key_fingerprint;              // left out of the JSON when empty

  base::OrderedJson ToJson() const;
};

// Called with (blocks done, blocks in all) after each block.
using ImageProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes the volume as a raw image of size_bytes: created or emptied, 0600, sized first so
// blocks never indexed stay holes; all-zero blocks are not written; flushed to stable storage.
// Refuses missing parts unless allowMissing. Blocks starting at or past size_bytes are skipped.
ImageReport WriteImage(const Bundle& bundle, const Decoder& decoder,
                       const std::filesystem::path& image, bool allowMissing,
                       const ImageProgress& progress = nullptr);

// The image writer's loop: the blocks (ascending) are read four at once by four tasks, ahead
// of the writing, and handed to write in block order with (blocks done, total) progress.
struct BlockCounts {
  std::int64_t written = 0;
  std::int64_t zero = 0;
};
BlockCounts writeBlocks(const std::vector<std::uint32_t>& blocks, const BlockReader& read,
                        const std::function<void(std::uint32_t, const std::string&)>& write,
                        const ImageProgress& progress);

struct Geometry {
  std::uint16_t cylinders = 0;
  std::uint8_t heads = 0;
  std::uint8_t sectors = 0;

  bool operator==(const Geometry&) const = default;
};
// The cylinders, heads and sectors per track of a disk of that many bytes.
Geometry vhdGeometry(std::int64_t size);

using Footer = std::array<unsigned char, 512>;
// The footer of a fixed disk of that size, stamped with the time now.
Footer VHDFooter(std::int64_t size, std::chrono::system_clock::time_point now);
// The size of the disk a fixed VHD footer describes for an image of size bytes: the image
// rounded up to whole cylinders of the footer's own geometry, so that readers that size the disk
// by its geometry (qemu, for this footer's creator) and those that take the footer's size
// (Windows) see the same disk. At the largest geometry it is the image's size in whole sectors.
std::int64_t VHDDiskSize(std::int64_t size);
// Pads the image with zeros to VHDDiskSize of its current size and appends the footer for that
// size (now from the system clock).
void AppendVHDFooter(const std::filesystem::path& image,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The volume read in place: blocks decoded on demand, the most recent `limit` kept and dropped
// first in, first out. With `ahead` above zero, a block asked for right after the one before
// it (by any of up to kDeviceStreams readers going forward at once) has the blocks after it
// decoded meanwhile by tasks on half the cores, so a reader that goes forward finds them
// ready: `ahead` of them for one or two such readers, their share of twice that for more, so
// that blocks decoded ahead are not dropped before they are read. A block being decoded ahead
// is waited for, not decoded twice.
// The number of blocks the extract command keeps, and decodes ahead of its reading.
inline constexpr std::size_t kDeviceCacheBlocks = 128;
inline constexpr std::size_t kDeviceReadAhead = 32;
inline constexpr std::size_t kDeviceStreams = 8;

class Device : public base::ReaderAt {
 public:
  Device(BlockReader read, std::int64_t size, std::int64_t blockBytes, std::size_t limit,
         std::size_t ahead = 0);
  Device(const Bundle& bundle, const Decoder& decoder, std::size_t limit, std::size_t ahead = 0);
  // Waits for the decoding ahead at hand to end.
  ~Device() override;

  base::ReadAtResult ReadAt(std::span<char> buf, std::int64_t offset) const override;
  std::int64_t Size() const override { return m_size; }

  // The plain bytes of a block, null for a block no part indexes. A failed read is not cached.
  std::shared_ptr<const std::string> block(std::uint32_t n) const;

 private:
  // Keeps a decoded block, dropping the first in when full. Called with m_mu held.
  void keep(std::uint32_t n, std::shared_ptr<const std::string> bytes) const;
  // How many blocks after n to decode ahead, 0 unless n follows the last block a reader going
  // forward asked for. Called with m_mu held.
  std::size_t aheadOf(std::uint32_t n) const;
  // Asks the tasks for the count blocks from `from` on that are neither kept nor being decoded.
  // Called with m_mu held.
  void decodeAhead(std::uint32_t from, std::size_t count) const;
  // A task's loop: decodes the blocks asked for until the device goes.
  void aheadTask() const;

  BlockReader m_read;
  std::int64_t m_size;
  std::int64_t m_bs;
  std::size_t m_limit;
  mutable std::size_t m_ahead;  // zero once no task could start
  mutable std::mutex m_mu;
  mutable std::map<std::uint32_t, std::shared_ptr<const std::string>> m_cache;
  mutable std::deque<std::uint32_t> m_order;
  mutable std::deque<std::uint32_t> m_wanted;    // blocks for the tasks, in order
  mutable std::set<std::uint32_t> m_decoding;    // asked for or being decoded by a task
  mutable std::condition_variable m_work;        // m_wanted grew, or the device goes
  mutable std::condition_variable m_landed;      // a task finished a block
  // The last block each reader asked for, the most recent first; whether it went forward.
  struct stream {
    std::uint32_t last = 0;
    bool forward = false;
  };
  mutable std::deque<stream> m_streams;
  mutable bool m_stopping = false;
  mutable std::vector<std::thread> m_tasks;      // started at the first block asked for
};

}  // namespace velx::exports
