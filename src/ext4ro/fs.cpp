/*
 * Turns the raw bytes of an ext4 image into inodes, folder entries, link texts and file content.
 * Open reads the superblock and sets the geometry that later calls compute with; FS::Inode goes
 * from a number through the group descriptor to the inode record. Inode::extents flattens the
 * extent tree into a sorted list of runs, and Reader answers reads by searching that list, which
 * folders and longer links use as well. Nothing is cached between calls, so opening a file or
 * listing a folder walks its tree again. Block numbers from descriptors and tree nodes pass
 * inside() before they become byte offsets.
 */
#include "ext4ro/fs.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "base/format.h"

namespace velx::ext4ro {

namespace {

constexpr std::int64_t kSuperblockOffset = 1024;
constexpr std::size_t kSuperblockSize = 1024;
constexpr std::uint16_t kMagic = 0xEF53;
// Allows blocks of up to 1024 << 6 = 65536 bytes.
constexpr std::uint32_t kMaxLogBlockSize = 6;
constexpr std::uint32_t kFeatureExtents = 0x40;
constexpr std::uint32_t kFeature64Bit = 0x80;
constexpr std::int64_t kMinDescSize = 32;
constexpr std::int64_t kBigDescSize = 64;
// The size-high word ends at byte 112 of an inode.
constexpr std::int64_t kMinInodeSize = 112;

constexpr std::uint32_t kFlagEncrypted = 0x800;
constexpr std::uint32_t kFlagExtents = 0x80000;
constexpr std::uint32_t kFlagInlineData = 0x10000000;

constexpr std::uint16_t kExtentMagic = 0xF30A;
constexpr std::size_t kExtentEntry = 12;
constexpr int kMaxExtentDepth = 8;
constexpr std::uint32_t kInitMax = 32768;
// The runs an inode's own block area holds; any file may use them, whatever its size.
constexpr std::int64_t kRootExtents = 4;

constexpr std::size_t kDirHeader = 8;
// A link's text up to this size (exclusive) lives in the inode's block area.
constexpr std::int64_t kFastLinkMax = 60;

// Assembles a little-endian value byte by byte, whatever the host's order or the alignment: bytes
// 53 EF give 0xEF53. It checks no bounds, so the caller must make sure that at + sizeof(T) fits in
// the span.
template <class T>
T le(std::span<const unsigned char> b, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[at + i]) << (8 * i));
  return v;
}

// Unsigned bytes matter to le: a plain char of 0x80 or more could be sign-extended and spoil the
// higher bits.
std::span<const unsigned char> bytes(std::span<const char> s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

// The state of one extent walk: the runs so far and the index blocks already read.
struct FS::walk {
  // Applied separately to the runs in out and to the index blocks read.
  std::int64_t limit = 0;
  std::int64_t indexBlocks = 0;
  std::unordered_set<std::uint64_t> seen;
  std::vector<extent> out;
};

std::unique_ptr<FS> Open(const base::ReaderAt& source, std::int64_t size, Limits limits) {
  // The constructor is private and Open is a friend, which std::make_unique is not.
  std::unique_ptr<FS> fs(new FS(source, size, limits));
  std::string sb(kSuperblockSize, '\0');
  try {
    fs->readFull(sb, kSuperblockOffset);
  } catch (...) {
    throw base::Errorf("reading the superblock: %w", std::current_exception());
  }
  const auto s = bytes(sb);
  if (le<std::uint16_t>(s, 56) != kMagic) {
    throw base::Error("not an ext2/3/4 filesystem (bad superblock magic)");
  }
  fs->m_inodeCount = le<std::uint32_t>(s, 0);
  fs->m_firstDataBlock = le<std::uint32_t>(s, 20);
  const auto logBlock = le<std::uint32_t>(s, 24);
  if (logBlock > kMaxLogBlockSize) throw base::Errorf("unreasonable block size (log %d)", logBlock);
  fs->m_blockSize = std::int64_t{1024} << logBlock;
  fs->m_inodesPerGroup = le<std::uint32_t>(s, 40);
  fs->m_inodeSize = le<std::uint16_t>(s, 88);
  if (fs->m_inodeSize == 0) fs->m_inodeSize = 128;
  fs->m_features = le<std::uint32_t>(s, 96);
  if ((fs->m_features & kFeatureExtents) == 0) {
    throw base::Error("filesystem does not use extents (not made by ext4's mkfs); not supported");
  }
  // The lower bound lets FS::Inode read every field, up to the high size word at byte 108, without
  // further checks.
  if (fs->m_inodeSize < kMinInodeSize || fs->m_inodeSize > fs->m_blockSize) {
    throw base::Errorf("inode size %d is not supported", fs->m_inodeSize);
  }
  fs->m_descSize = kMinDescSize;
  if (fs->m_features & kFeature64Bit) {
    fs->m_descSize = std::max<std::int64_t>(le<std::uint16_t>(s, 254), kMinDescSize);
  }
  // FS::Inode divides by the inodes per group, so zero must not get past here.
  if (fs->m_inodesPerGroup == 0 || fs->m_inodeCount == 0) throw base::Error("superblock has no inodes");
  // The descriptors start in the block after the superblock's. With 1 KiB blocks and first data
  // block 1 that is byte 2048; with 4 KiB blocks and first data block 0 it is byte 4096.
  fs->m_gdtOffset = (std::int64_t{fs->m_firstDataBlock} + 1) * fs->m_blockSize;
  return fs;
}

void FS::readFull(std::span<char> buf, std::int64_t offset) const {
  const base::ReadAtResult r = m_r.ReadAt(buf, offset);
  if (r.error) std::rethrow_exception(r.error);
  if (r.n < buf.size()) throw base::Error(errEndOfFile);
}

// Subtracting instead of adding start and count avoids wraparound on huge values. In a source of
// 100 blocks, start 90 with count 10 passes and count 11 fails. A partial block at the end does
// not count, and a negative size counts as no blocks.
bool FS::inside(std::uint64_t start, std::uint64_t count) const {
  const auto blocks = static_cast<std::uint64_t>(std::max<std::int64_t>(m_size, 0) / m_blockSize);
  return start <= blocks && count <= blocks - start;
}

Inode FS::Inode(std::uint32_t n) const {
  if (n < 1 || n > m_inodeCount) throw base::Errorf("inode %d is out of range", n);
  // Inode numbers start at 1. With 8192 inodes per group, inode 8193 is the first one of group 1.
  const std::uint32_t g = (n - 1) / m_inodesPerGroup;
  std::array<char, 256> desc{};  // descriptors bigger than this keep their fields in the first 64
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(m_descSize, desc.size()));
  try {
    readFull(std::span(desc).first(want), m_gdtOffset + std::int64_t{g} * m_descSize);
  } catch (...) {
    throw base::Errorf("reading group descriptor %d: %w", g, std::current_exception());
  }
  const auto d = bytes(desc);
  std::uint64_t table = le<std::uint32_t>(d, 8);
  if (m_descSize >= kBigDescSize) table |= std::uint64_t{le<std::uint32_t>(d, 40)} << 32;

  std::string raw(static_cast<std::size_t>(m_inodeSize), '\0');
  try {
    // A table block beyond the source would overflow the offset: it cannot be read anyway.
    if (!inside(table, 1)) throw base::Error(errEndOfFile);
    const std::int64_t at = static_cast<std::int64_t>(table) * m_blockSize +
                            std::int64_t{(n - 1) % m_inodesPerGroup} * m_inodeSize;
    readFull(raw, at);
  } catch (...) {
    throw base::Errorf("reading inode %d: %w", n, std::current_exception());
  }
  const auto b = bytes(raw);
  ext4ro::Inode in;
  in.Num = n;
  in.Mode = le<std::uint16_t>(b, 0);
  // A high word with its top bit set makes Size negative, which check() refuses later.
  in.Size = static_cast<std::int64_t>(std::uint64_t{le<std::uint32_t>(b, 4)} |
                                      std::uint64_t{le<std::uint32_t>(b, 108)} << 32);
  in.MTime = le<std::uint32_t>(b, 16);
  in.Links = le<std::uint16_t>(b, 26);
  in.flags = le<std::uint32_t>(b, 32);
  std::memcpy(in.block.data(), raw.data() + 40, in.block.size());
  in.fs = this;
  return in;
}

// Runs when content is asked for, not when the inode is read, so the mode, times and size of an
// unsupported file can still be looked at.
void Inode::check() const {
  if (flags & kFlagInlineData) throw base::Errorf("%w: inline data", base::Error(errUnsupported));
  if (flags & kFlagEncrypted) throw base::Errorf("%w: fscrypt-encrypted", base::Error(errUnsupported));
  // Folders and links are read whole; a size the source cannot hold is corrupt.
  const bool whole = IsDir() || IsSymlink();
  // A regular file may be larger than the source because holes take no space, so only folders and
  // links are held to the source's size.
  if (Size < 0 || (whole && Size > fs->m_size) || (IsSymlink() && Size > fs->m_limits.maxLinkSize)) {
    throw base::Errorf("inode %d: size %d is out of range", Num, Size);
  }
}

std::vector<extent> Inode::extents() const {
  check();
  if ((flags & kFlagExtents) == 0) {
    // An empty file has no blocks to map, so the missing extents flag does no harm.
    if (Size == 0) return {};
    throw base::Errorf("%w: block-mapped file (no extents flag)", base::Error(errUnsupported));
  }
  // Rounds up without adding to Size, which could overflow near the maximum. With 4096-byte
  // blocks, 10000 bytes are 2 full blocks and a rest, so 3; the limit then becomes 4 through
  // kRootExtents, unless maxExtents is lower.
  const std::int64_t blocks = Size / fs->m_blockSize + (Size % fs->m_blockSize != 0);
  FS::walk w;
  w.limit = std::min(std::max(blocks, kRootExtents), fs->m_limits.maxExtents);
  fs->walkExtents(block, 0, w);
  // The binary searches in find and nextAfter, and the merging in DataRanges, depend on this
  // order.
  std::stable_sort(w.out.begin(), w.out.end(),
                   [](const extent& a, const extent& b) { return a.fileBlock < b.fileBlock; });
  return std::move(w.out);
}

// The node is either the 60-byte area in the inode or one whole block. Its own header decides
// between index and leaf, while the depth argument only bounds the recursion. Leaf runs are
// appended to w.out in tree order, and any bad node throws, so no partial list is returned.
void FS::walkExtents(std::span<const unsigned char> node, int depth, walk& w) const {
  if (depth > kMaxExtentDepth) throw base::Error("extent tree too deep");
  if (node.size() < kExtentEntry || le<std::uint16_t>(node, 0) != kExtentMagic) {
    throw base::Error("bad extent header");
  }
  const std::size_t entries = le<std::uint16_t>(node, 2);
  // The header takes the room of one entry, so the 60-byte root holds at most four: 12 * (4 + 1) =
  // 60.
  if (node.size() < kExtentEntry * (entries + 1)) {
    throw base::Error("extent header claims more entries than fit");
  }
  const auto tooLarge = [] { return base::Error("extent tree too large"); };
  if (le<std::uint16_t>(node, 6) != 0) {
    // One buffer serves all children of this node, since each subtree is finished before the next
    // block is read. Every level has its own, so the parent's entries stay intact.
    std::vector<char> child(static_cast<std::size_t>(m_blockSize));
    for (std::size_t i = 0; i < entries; ++i) {
      const auto e = node.subspan(kExtentEntry * (i + 1), kExtentEntry);
      const std::uint64_t at = le<std::uint32_t>(e, 4) | std::uint64_t{le<std::uint16_t>(e, 8)} << 32;
      if (!inside(at, 1)) throw base::Error("extent points outside the filesystem");
      // Each index block is read once: a tree that names one block twice is a loop or a fan-out.
      if (++w.indexBlocks > w.limit || !w.seen.insert(at).second) throw tooLarge();
      try {
        readFull(child, static_cast<std::int64_t>(at) * m_blockSize);
      } catch (...) {
        throw base::Errorf("reading extent index block %d: %w", at, std::current_exception());
      }
      walkExtents(bytes(child), depth + 1, w);
    }
    return;
  }
  for (std::size_t i = 0; i < entries; ++i) {
    const auto e = node.subspan(kExtentEntry * (i + 1), kExtentEntry);
    extent x;
    x.fileBlock = le<std::uint32_t>(e, 0);
    const std::uint32_t len = le<std::uint16_t>(e, 4);
    x.init = len <= kInitMax;
    // A length of 32768 is still a full initialised run; 32769 means one uninitialised block.
    x.count = x.init ? len : len - kInitMax;
    x.start = le<std::uint32_t>(e, 8) | std::uint64_t{le<std::uint16_t>(e, 6)} << 32;
    if (!inside(x.start, x.count)) throw base::Error("extent points outside the filesystem");
    if (static_cast<std::int64_t>(w.out.size()) >= w.limit) throw tooLarge();
    w.out.push_back(x);
  }
}

Reader Inode::Open() const {
  if (!IsRegular()) throw base::Error("not a regular file");
  return Reader(*this, extents());
}

std::vector<Entry> Inode::ReadDir() const {
  if (!IsDir()) throw base::Error("not a directory");
  const Reader r(*this, extents());
  std::vector<Entry> out;
  std::vector<char> buf(static_cast<std::size_t>(fs->m_blockSize));
  for (std::int64_t off = 0; off < Size; off += fs->m_blockSize) {
    const base::ReadAtResult got = r.ReadAt(buf, off);
    if (got.error) std::rethrow_exception(got.error);
    // The last block may be cut short by Size: a folder of 5000 bytes with 4096-byte blocks needs
    // only 904 bytes from its second read.
    if (static_cast<std::int64_t>(got.n) < std::min(fs->m_blockSize, Size - off)) {
      throw base::Error(errEndOfFile);
    }
    const auto b = bytes(std::span(buf).first(got.n));
    // The subtraction cannot wrap, because a record longer than the rest of the block ends the
    // loop before at moves.
    for (std::size_t at = 0; b.size() - at >= kDirHeader;) {
      const std::uint32_t ino = le<std::uint32_t>(b, at);
      const std::size_t recLen = le<std::uint16_t>(b, at + 4);
      const std::size_t nameLen = b[at + 6];
      // A record that cannot be right ends this block; the next block is still read.
      if (recLen < kDirHeader || recLen > b.size() - at) break;
      // An empty slot or a name that does not fit is skipped, but its record is still stepped
      // over, so later entries are found.
      if (ino != 0 && nameLen != 0 && nameLen <= b.size() - at - kDirHeader) {
        std::string name(reinterpret_cast<const char*>(b.data() + at + kDirHeader), nameLen);
        if (name != "." && name != ".." && name.find('\0') == std::string::npos) {
          out.push_back({std::move(name), ino});
        }
      }
      at += recLen;
    }
  }
  return out;
}

std::string Inode::ReadLink() const {
  if (!IsSymlink()) throw base::Error("not a symlink");
  // Called here because the short path below never reaches extents(), which would check too. It
  // also bounds the string allocated for a longer link.
  check();
  // Without the extents flag a text under 60 bytes is stored in the block area itself, and check()
  // has already ruled out a negative size.
  if ((flags & kFlagExtents) == 0 && Size < kFastLinkMax) {
    return std::string(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(Size));
  }
  const Reader r(*this, extents());
  std::string text(static_cast<std::size_t>(Size), '\0');
  const base::ReadAtResult got = r.ReadAt(text, 0);
  if (got.error) std::rethrow_exception(got.error);
  if (got.n < text.size()) throw base::Error(errEndOfFile);
  return text;
}

// Finds the first run that ends after b, then makes sure it has begun. With runs over blocks 0-3
// and 8-9, block 5 lands on the second run, which starts later, so the result is null: a hole. The
// sum is made in 64 bits so that a run near the top of the range cannot wrap.
const extent* Reader::find(std::uint64_t b) const {
  const auto it = std::partition_point(m_ext.begin(), m_ext.end(), [b](const extent& e) {
    return std::uint64_t{e.fileBlock} + e.count <= b;
  });
  if (it == m_ext.end() || it->fileBlock > b) return nullptr;
  return &*it;
}

std::int64_t Reader::nextAfter(std::uint64_t b) const {
  const auto it = std::partition_point(m_ext.begin(), m_ext.end(),
                                       [b](const extent& e) { return e.fileBlock <= b; });
  if (it == m_ext.end()) return m_in.Size;
  // A run may begin past the end of the file, so the hole is cut at Size.
  return std::min(static_cast<std::int64_t>(it->fileBlock) * m_in.fs->m_blockSize, m_in.Size);
}

// Fills the buffer piece by piece, each piece staying within one run or one hole, so a single call
// can cross several of them.
base::ReadAtResult Reader::ReadAt(std::span<char> buf, std::int64_t offset) const {
  base::ReadAtResult r;
  if (offset < 0) {
    r.error = std::make_exception_ptr(base::Error("negative offset"));
    return r;
  }
  const std::int64_t bs = m_in.fs->m_blockSize;
  std::int64_t pos = offset;
  while (r.n < buf.size()) {
    // Sets end only if bytes are still wanted at this point; a read that stops exactly at Size
    // returns from the bottom of the loop instead.
    if (pos >= m_in.Size) {
      r.end = true;
      return r;
    }
    auto chunk = std::min<std::int64_t>(m_in.Size - pos, static_cast<std::int64_t>(buf.size() - r.n));
    const auto b = static_cast<std::uint64_t>(pos / bs);
    const std::int64_t within = pos % bs;
    char* dst = buf.data() + r.n;
    if (const extent* e = find(b)) {
      const auto end = static_cast<std::int64_t>(std::uint64_t{e->fileBlock} + e->count) * bs;
      chunk = std::min(chunk, end - pos);
      if (e->init) {
        // For a run at file block 8 stored from block 500, byte 100 of file block 9 with 4096-byte
        // blocks is at (500 + 1) * 4096 + 100 = 2052196.
        const auto at = static_cast<std::int64_t>(e->start + (b - e->fileBlock)) * bs + within;
        const base::ReadAtResult got = m_in.fs->m_r.ReadAt({dst, static_cast<std::size_t>(chunk)}, at);
        // A piece that fails or comes back short is not added to r.n, even if some of its bytes
        // reached the buffer. A short read without an error is reported as the end, and callers
        // compare n with what they needed.
        if (got.error || got.n < static_cast<std::size_t>(chunk)) {
          r.error = got.error;
          r.end = !got.error;
          return r;
        }
      } else {
        // The blocks of an uninitialised run are allocated but may hold old data, so they are not
        // read.
        std::memset(dst, 0, static_cast<std::size_t>(chunk));
      }
    } else {
      chunk = std::min(chunk, nextAfter(b) - pos);
      std::memset(dst, 0, static_cast<std::size_t>(chunk));
    }
    r.n += static_cast<std::size_t>(chunk);
    pos += chunk;
  }
  return r;
}

std::vector<Range> Reader::DataRanges() const {
  const std::int64_t bs = m_in.fs->m_blockSize;
  std::vector<Range> out;
  for (const extent& e : m_ext) {
    if (!e.init || e.count == 0) continue;
    const std::int64_t from = static_cast<std::int64_t>(e.fileBlock) * bs;
    const std::int64_t to = std::min(static_cast<std::int64_t>(std::uint64_t{e.fileBlock} + e.count) * bs, m_in.Size);
    // Drops a run that starts at or after the end of the file.
    if (from >= to) continue;
    // Runs that touch in the file are joined even if they are stored far apart. With 4096-byte
    // blocks and a size of 10000, runs over blocks 0-1 and 2-3 give 0 to 8192 and 8192 to 10000,
    // merged into one range of length 10000.
    if (!out.empty() && from <= out.back().offset + out.back().length) {
      out.back().length = std::max(out.back().length, to - out.back().offset);
      continue;
    }
    out.push_back({from, to - from});
  }
  return out;
}

}  // namespace velx::ext4ro
