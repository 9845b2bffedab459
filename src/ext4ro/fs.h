// A read-only reader of an ext4 file system read in place from a source at offsets (a disk
// image, or a volume decoded from its export). It never writes, replays no journal, verifies no
// checksum and reads only extent-mapped files; whatever else it meets is refused with an error.
//
// What it reads (little-endian; offsets in bytes within each structure):
//   superblock, 1024 bytes at byte 1024: inode count @0 (u32), first data block @20 (u32), log
//     block size @24 (u32; the block size is 1024 << it, at most 6), inodes per group @40 (u32),
//     magic 0xEF53 @56 (u16), inode size @88 (u16; 0 means 128), incompatible features @96
//     (u32; 0x40 extents, required; 0x80 64-bit), descriptor size @254 (u16, only with 64-bit;
//     below 32 counts as 32).
//   group descriptors, one after another from block (first data block + 1): inode table block,
//     low half @8 (u32), high half @40 (u32, only when descriptors are 64 bytes or more).
//   inode, inode size bytes at table block x block size + ((n - 1) mod inodes per group) x
//     inode size in group (n - 1) / inodes per group: mode @0 (u16), size low @4 (u32), mtime
//     @16 (u32 seconds), links @26 (u16), flags @32 (u32; 0x800 encrypted, 0x80000 extents,
//     0x10000000 inline data), block area @40 (60 bytes: the extent tree's root or a short link's
//     text), size high @108 (u32).
//   extent node: a 12-byte header (magic 0xF30A @0, entries @2, depth @6, all u16) and 12-byte
//     entries: an index entry (child block low @4 u32, high 16 bits @8 u16) where the depth is
//     above 0, else a leaf (file block @0 u32, length @4 u16 (above 32768: an uninitialised run
//     of length - 32768 blocks, reading as zeros), start high 16 bits @6 u16, start low @8 u32).
//   directory block: records of inode @0 (u32; 0 is an empty slot), record length @4 (u16),
//     name length @6 (u8) and the name @8; hash-indexed folders read the same way.
//
// Everything read is untrusted: sizes, counts and block numbers are checked against the source
// and the bounds of Limits before they are used, and no walk is unbounded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/reader_at.h"

namespace velx::ext4ro {

// The cause of every refusal of a feature this reader does not read ("unsupported: inline
// data"); test it with base::Is.
inline constexpr base::Sentinel errUnsupported{"unsupported"};
// The source ended before a structure the reader needed.
inline constexpr base::Sentinel errEndOfFile{"unexpected end of file"};

// Bounds on what one hostile inode can make the reader do.
struct Limits {
  std::int64_t maxLinkSize = 4096;     // a link's text
  std::int64_t maxExtents = 4194304;   // extents (and index blocks) of one file
};

// One directory entry: the stored name bytes, unchanged, and its inode number.
struct Entry {
  std::string Name;
  std::uint32_t Inode = 0;
};

// One leaf run of a file: count blocks from fileBlock stored from block start; an
// uninitialised run (init false) reads as zeros.
struct extent {
  std::uint32_t fileBlock = 0;
  std::uint32_t count = 0;
  std::uint64_t start = 0;
  bool init = false;
};

// Bytes of a file that hold data; everything outside its ranges reads as zeros.
struct Range {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

class FS;
class Reader;

// One inode as read; a value that holds nothing open. It refers to its FS, which must outlive it.
class Inode {
 public:
  std::uint32_t Num = 0;
  std::uint16_t Mode = 0;   // type and permission bits as stored
  std::int64_t Size = 0;
  std::int64_t MTime = 0;   // whole seconds since 1970, UTC
  std::uint16_t Links = 0;

  bool IsDir() const { return (Mode & 0xF000) == 0x4000; }
  bool IsRegular() const { return (Mode & 0xF000) == 0x8000; }
  bool IsSymlink() const { return (Mode & 0xF000) == 0xA000; }
  std::uint32_t Perm() const { return Mode & 0777u; }

  // The content of a regular file.
  Reader Open() const;
  // A folder's entries in on-disk order, without "." and ".." and names holding a zero byte.
  std::vector<Entry> ReadDir() const;
  // A symbolic link's text.
  std::string ReadLink() const;

 private:
  friend class FS;
  friend class Reader;
  // Refuses what is not read: inline data, encryption, and sizes out of range.
  void check() const;
  // The leaf runs, sorted by file block.
  std::vector<extent> extents() const;

  std::uint32_t flags = 0;
  std::array<unsigned char, 60> block{};
  const FS* fs = nullptr;
};

// A regular file's content at offsets; holes and uninitialised runs read as zeros.
class Reader : public base::ReaderAt {
 public:
  base::ReadAtResult ReadAt(std::span<char> buf, std::int64_t offset) const override;
  std::int64_t Size() const override { return m_in.Size; }
  // The file's initialised runs within its size, in order and merged: a copy that writes only
  // these and sets the length keeps the holes.
  std::vector<Range> DataRanges() const;

 private:
  friend class Inode;
  Reader(Inode in, std::vector<extent> ext) : m_in(std::move(in)), m_ext(std::move(ext)) {}
  // The run holding file block b, or null.
  const extent* find(std::uint64_t b) const;
  // Where the hole at file block b ends: the next run's first byte, or the size.
  std::int64_t nextAfter(std::uint64_t b) const;

  Inode m_in;
  std::vector<extent> m_ext;
};

class FS {
 public:
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Inode n (the root folder is 2).
  ext4ro::Inode Inode(std::uint32_t n) const;
  std::int64_t BlockSize() const { return m_blockSize; }

 private:
  friend std::unique_ptr<FS> Open(const base::ReaderAt& source, std::int64_t size, Limits limits);
  friend class ext4ro::Inode;
  friend class Reader;
  struct walk;

  FS(const base::ReaderAt& source, std::int64_t size, Limits limits)
      : m_r(source), m_size(size), m_limits(limits) {}
  // Reads the whole buffer; a short source throws errEndOfFile, a failing one its error.
  void readFull(std::span<char> buf, std::int64_t offset) const;
  // Whether count blocks from block start lie inside the source.
  bool inside(std::uint64_t start, std::uint64_t count) const;
  // Adds the leaf runs below one tree node at depth to the walk.
  void walkExtents(std::span<const unsigned char> node, int depth, walk& w) const;

  const base::ReaderAt& m_r;
  std::int64_t m_size = 0;
  Limits m_limits;
  std::int64_t m_blockSize = 0;
  std::int64_t m_inodeSize = 0;
  std::uint32_t m_inodesPerGroup = 0;
  std::uint32_t m_firstDataBlock = 0;
  std::uint32_t m_inodeCount = 0;
  std::int64_t m_descSize = 0;
  std::int64_t m_gdtOffset = 0;
  std::uint32_t m_features = 0;
};

// Opens the file system of source, whose size is given (the reader's bounds are checked
// against it). The source must stay readable while the FS and its inodes are used.
std::unique_ptr<FS> Open(const base::ReaderAt& source, std::int64_t size, Limits limits = {});

}  // namespace velx::ext4ro
