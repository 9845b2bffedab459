/*
 * Checks the read-only ext4 reader against images built from small folder trees, both intact and
 * with single fields damaged. A test fills the fixture's tree, finishes it, turns it into one or
 * more images and then patches bytes or runs debugfs on them. An opened is built over the result,
 * and its inodes are read as files, folders or links. Patches come before the opened that is meant
 * to see them. Failures are compared by their whole text, and the reads that reach the image are
 * counted where the amount of work matters.
 */
#include "ext4ro/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "support/ext4_images.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::ext4ro {
namespace {

using testing::Debugfs;
using testing::ImageOptions;
using testing::InodeNumber;
using testing::InodeOffset;
using testing::MakeImage;
using testing::PatchLE;
using testing::PatchUnique;
using testing::TempDir;
using testing::Tree;

// Counts the reads that reach the image, to show how much work an inode costs.
class countingReader : public base::ReaderAt {
 public:
  explicit countingReader(const std::string& path) : m_file(path) {}
  base::ReadAtResult ReadAt(std::span<char> buf, std::int64_t offset) const override {
    // Counts calls, not bytes: one long read costs the same as a short one. The counter is mutable
    // because ReadAt is const.
    ++reads;
    return m_file.ReadAt(buf, offset);
  }
  std::int64_t Size() const override { return m_file.Size(); }
  mutable std::atomic<int> reads{0};

 private:
  base::FileReaderAt m_file;
};

// An image and the file system opened over it.
struct opened {
  explicit opened(const std::string& path) : source(path), fs(Open(source, source.Size())) {}
  // Must stay declared before fs: members are built in this order, and Open reads through source
  // while fs is being built. On destruction fs goes first, while its source still exists.
  countingReader source;
  std::unique_ptr<FS> fs;

  // The number comes from a helper that is given the image's path, not from the file system under
  // test, so finding it adds nothing to source.reads.
  ext4ro::Inode At(const std::string& image, const std::string& path) const {
    return fs->Inode(InodeNumber(image, path));
  }
};

ImageOptions opts(int blockSize, const char* size = "8M", const char* features = "",
                  const char* type = "ext4") {
  ImageOptions o;
  o.blockSize = blockSize;
  o.size = size;
  o.features = features;
  o.type = type;
  return o;
}

// Success becomes the text "no error", so the one comparison of strings covers both outcomes and a
// call that wrongly succeeds shows up as a plain mismatch.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string readAll(const Reader& r) {
  std::string out(static_cast<std::size_t>(r.Size()), '\0');
  const base::ReadAtResult got = r.ReadAt(out, 0);
  EXPECT_FALSE(got.error) << base::Message(got.error);
  EXPECT_EQ(got.n, out.size());
  return out;
}

// Repeatable noise from a xorshift generator, so that bytes read from a wrong place do not match
// by chance. Adding 1 keeps seed 0 from starting at 0, a state that xorshift never leaves. Seed 2
// starts x at 1013904227.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class FSTest : public ::testing::Test {
 protected:
  // Numbers each image, img1, img2 and so on, so a test can make several from the one tree with
  // different options. Call tree.Finish() first, as the tests here do.
  std::string image(const ImageOptions& o = {}) {
    const std::string path = tmp / ("img" + std::to_string(++m_images));
    MakeImage(tree.root(), path, o);
    return path;
  }

  TempDir tmp;
  // Built from tmp, so it has to be declared after it.
  Tree tree{tmp / "tree"};

 private:
  int m_images = 0;
};

TEST_F(FSTest, OpeningRefusesWhatItCannotReadAndReadsEveryBlockSize) {
  tree.File("a", "alpha\n");
  tree.Finish();
  const std::string base = image(opts(1024));
  const std::string big = image(opts(65536, "16M"));
  const std::string ext3 = image(opts(4096, "4M", "", "ext3"));
  struct Case {
    const char* label;
    std::string image;
    std::function<void(const std::string&)> patch;
    std::string want;
  };
  // Offsets count from the superblock at byte 1024: 24 is the log block size, 40 the inodes per
  // group, 56 the magic (1080 in the file) and 88 the inode size. The superblock fills bytes 1024
  // to 2047, so a source of 2047 bytes is one short. Block size is 1024 << log, so log 7 would
  // mean 131072 bytes, twice the largest size ext4 has.
  const Case cases[] = {
      {"short source", base, [](const std::string& p) { std::filesystem::resize_file(p, 2047); },
       "reading the superblock: unexpected end of file"},
      {"bad magic", base, [](const std::string& p) { PatchLE(p, 1080, 0xEF54, 2); },
       "not an ext2/3/4 filesystem (bad superblock magic)"},
      {"log block size 7", base, [](const std::string& p) { PatchLE(p, 1024 + 24, 7, 4); },
       "unreasonable block size (log 7)"},
      {"ext3", ext3, nullptr,
       "filesystem does not use extents (not made by ext4's mkfs); not supported"},
      {"inode size 64", base, [](const std::string& p) { PatchLE(p, 1024 + 88, 64, 2); },
       "inode size 64 is not supported"},
      {"inode size above the block", base, [](const std::string& p) { PatchLE(p, 1024 + 88, 2048, 2); },
       "inode size 2048 is not supported"},
      {"no inodes per group", base, [](const std::string& p) { PatchLE(p, 1024 + 40, 0, 4); },
       "superblock has no inodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string copy = tmp / "copy";
    // Each case damages a fresh copy, so no patch carries over into the next. The name is reused,
    // hence the overwrite option.
    std::filesystem::copy_file(c.image, copy, std::filesystem::copy_options::overwrite_existing);
    if (c.patch) c.patch(copy);
    base::FileReaderAt r(copy);
    EXPECT_EQ(errorOf([&] { Open(r, r.Size()); }), c.want);
  }
  // Log block size 6: 65,536-byte blocks, and the file reads.
  opened o(big);
  EXPECT_EQ(o.fs->BlockSize(), 65536);
  EXPECT_EQ(readAll(o.At(big, "/a").Open()), "alpha\n");
}

TEST_F(FSTest, GroupDescriptorsOf64BitFileSystems) {
  tree.File("a", "alpha\n");
  tree.Finish();
  const std::string img = image(opts(4096, "4M", "64bit"));
  const std::uint32_t a = InodeNumber(img, "/a");
  const std::int64_t table = 4096;  // the descriptor table is block 1
  // With 64-byte descriptors the inode table's high half counts: pointing it far away fails.
  PatchLE(img, table + 40, 1, 4);
  {
    opened o(img);
    // A high half of 1 adds 2^32 blocks, which is 2^44 bytes at 4096 each, far past a 4 MiB image.
    // Opening still succeeds; the error comes with the first inode read.
    EXPECT_EQ(errorOf([&] { o.fs->Inode(2); }), "reading inode 2: unexpected end of file");
  }
  // A descriptor size of 16 is read as 32, so the high half is not read at all.
  PatchLE(img, 1024 + 254, 16, 2);
  // The high half on disk is still 1 from the patch above, so this file can be read only if those
  // bytes are ignored.
  opened o(img);
  EXPECT_EQ(readAll(o.fs->Inode(a).Open()), "alpha\n");
}

TEST_F(FSTest, InodeNumbersFromOneToTheInodeCount) {
  tree.Finish();
  const std::string img = image(opts(4096, "4M"));
  opened o(img);
  base::FileReaderAt raw(img);
  std::string sb(4, '\0');
  raw.ReadAt(sb, 1024);
  // The inode count is the superblock's first field, little-endian. Going through unsigned char
  // stops bytes above 127 from turning negative, and the top byte is widened before its shift so
  // that it cannot overflow int.
  const std::uint32_t count = static_cast<unsigned char>(sb[0]) | static_cast<unsigned char>(sb[1]) << 8 |
                              static_cast<unsigned char>(sb[2]) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(sb[3])) << 24;
  EXPECT_EQ(errorOf([&] { o.fs->Inode(0); }), "inode 0 is out of range");
  EXPECT_EQ(errorOf([&] { o.fs->Inode(count); }), "no error");
  EXPECT_EQ(errorOf([&] { o.fs->Inode(count + 1); }), base::Sprintf("inode %d is out of range", count + 1));
  const ext4ro::Inode root = o.fs->Inode(2);
  EXPECT_TRUE(root.IsDir());
  EXPECT_FALSE(root.IsRegular());
  EXPECT_EQ(root.Perm(), 0755u);
  // A first data block far past the end puts the descriptor table outside the image.
  PatchLE(img, 1024 + 20, 0x00ffffff, 4);
  // The descriptor table is in the block after the first data block: 0x1000000 * 4096 is 64 GiB.
  // Opening does not notice; the descriptor is read when an inode is asked for.
  opened moved(img);
  EXPECT_EQ(errorOf([&] { moved.fs->Inode(2); }), "reading group descriptor 0: unexpected end of file");
}

TEST_F(FSTest, ExtentLengthsAtTheInitialisedLimit) {
  tree.File("run", std::string(1024, 'r')).File("one", std::string(1024, 'x'));
  tree.Finish();
  // 40M gives 40,960 blocks of 1024 bytes. The run stretched to 32,768 blocks below has to end
  // inside the image, or it would be refused as pointing outside.
  const std::string img = image(opts(1024, "40M"));
  // run's one block made a run of 32,768 blocks and its size 32 MiB: all of them are data.
  const std::int64_t run = InodeOffset(img, "/run");
  PatchLE(img, run + 4, 32768 * 1024, 4);
  // Byte 40 of the inode starts the extent header, 12 bytes long, and the length is at byte 4 of
  // the extent after it. Up to 32,768 the length is plain; above that the run is uninitialised and
  // 32,768 is taken off, so 32,769 means one block.
  PatchLE(img, run + 40 + 12 + 4, 32768, 2);
  const std::uint64_t start = testing::PhysicalBlock(img, "/run", 0);
  // one's block patched to 32,769: an uninitialised run of one block, read as zeros.
  PatchLE(img, InodeOffset(img, "/one") + 40 + 12 + 4, 32769, 2);
  opened o(img);
  const Reader whole = o.At(img, "/run").Open();
  std::string raw(32768 * 1024, '\0');
  o.source.ReadAt(raw, static_cast<std::int64_t>(start) * 1024);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 32 MiB.
  EXPECT_TRUE(readAll(whole) == raw);
  ASSERT_EQ(whole.DataRanges().size(), 1u);
  EXPECT_EQ(whole.DataRanges()[0].length, 32768 * 1024);
  const Reader one = o.At(img, "/one").Open();
  EXPECT_EQ(readAll(one), std::string(1024, '\0'));
  EXPECT_TRUE(one.DataRanges().empty());
}

TEST_F(FSTest, SparseFilesReadZerosInTheirHolesAndStopAtTheirSize) {
  const std::vector<std::pair<std::int64_t, std::string>> pieces = {
      {0, "head"}, {3 * 4096 + 100, pattern(5000, 2)}, {20 * 4096, "tail"}};
  const std::int64_t size = 40 * 4096 + 17;
  tree.Sparse("sparse", size, pieces);
  tree.Finish();
  const std::string img = image();
  std::string want(static_cast<std::size_t>(size), '\0');
  for (const auto& [at, bytes] : pieces) want.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
  opened o(img);
  const Reader r = o.At(img, "/sparse").Open();
  EXPECT_EQ(r.Size(), size);
  EXPECT_EQ(readAll(r), want);
  // Ranges come in whole blocks. The second piece covers bytes 12388 to 17387, which touches
  // blocks 3 and 4, so its range starts at 3 * 4096 and is two blocks long. The tail's four bytes
  // fill out block 20, ending at 21 * 4096.
  const std::vector<Range> ranges = r.DataRanges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].offset, 0);
  EXPECT_EQ(ranges[1].offset, 3 * 4096);
  EXPECT_EQ(ranges[1].length, 2 * 4096);
  EXPECT_EQ(ranges[2].offset + ranges[2].length, 21 * 4096);

  struct Case {
    std::int64_t offset;
    std::size_t length;
    std::size_t wantN;
    bool wantEnd;
  };
  // The end flag is set when a read reaches past the size: 10 bytes from size - 5 give 5 and the
  // flag. The two reads of 8 and 4 bytes cross from data into a hole and must come back full,
  // without it. An empty read at 0 is not the end.
  for (const Case& c : {Case{size, 10, 0, true}, Case{size - 5, 10, 5, true}, Case{size + 4096, 1, 0, true},
                        Case{4096 - 2, 8, 8, false}, Case{21 * 4096 - 2, 4, 4, false}, Case{0, 0, 0, false}}) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.length, '?');
    const base::ReadAtResult got = r.ReadAt(buf, c.offset);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.n, c.wantN);
    EXPECT_EQ(got.end, c.wantEnd);
    // substr throws when its start is past the string, as size + 4096 is, so the start is capped
    // at the size.
    EXPECT_EQ(buf.substr(0, got.n), want.substr(std::min<std::size_t>(want.size(), c.offset), got.n));
  }
  std::string one(1, '\0');
  EXPECT_EQ(base::Message(r.ReadAt(one, -1).error), "negative offset");
  // Holes cost no read of the source.
  const int before = o.source.reads;
  std::string hole(8 * 4096, '?');
  r.ReadAt(hole, 22 * 4096);
  EXPECT_EQ(o.source.reads, before);
  EXPECT_EQ(hole, std::string(hole.size(), '\0'));
}

TEST_F(FSTest, LinksShortAndLong) {
  // A target under 60 bytes sits in the inode's 60-byte block area; from 60 on it has a block of
  // its own. The two lengths are either side of that limit.
  const std::string t59(59, 'x'), t60(60, 'y');
  tree.Link("l59", t59).Link("l60", t60).Dir("d").File("f", "");
  tree.Finish();
  const std::string img = image();
  opened o(img);
  EXPECT_EQ(o.At(img, "/l59").ReadLink(), t59);
  EXPECT_EQ(o.At(img, "/l60").ReadLink(), t60);
  EXPECT_EQ(errorOf([&] { o.At(img, "/f").ReadLink(); }), "not a symlink");
  EXPECT_EQ(errorOf([&] { o.At(img, "/f").ReadDir(); }), "not a directory");
  EXPECT_EQ(errorOf([&] { o.At(img, "/d").Open(); }), "not a regular file");
}

TEST_F(FSTest, HashIndexedFoldersListEveryNameOnce) {
  tree.Dir("big");
  std::set<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    names.insert("name-" + std::to_string(i));
    tree.File("big/name-" + std::to_string(i), "");
  }
  tree.Finish();
  const std::string img = image();
  // -D rebuilds the folders with hash indexes, -f checks even a clean image and -y answers every
  // question. Exit status 1 means that changes were made, so it counts as success.
  const auto fsck = testing::RunProgram("/usr/sbin/e2fsck", {"-fyD", img});
  ASSERT_LE(fsck.exitCode, 1) << fsck;
  // 0x80000 marks extents and 0x1000 the hash index. Without the index the test would pass while
  // checking only a plain folder.
  ASSERT_NE(testing::DebugfsRead(img, "stat /big").find("Flags: 0x81000"), std::string::npos);
  opened o(img);
  const std::vector<Entry> list = o.At(img, "/big").ReadDir();
  // The multiset keeps duplicates, so a name listed twice makes the size differ; the set
  // comparison after it finds missing or foreign names.
  std::multiset<std::string> got;
  for (const Entry& e : list) got.insert(e.Name);
  EXPECT_EQ(got.size(), names.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), names);
}

TEST_F(FSTest, ACorruptRecordEndsOnlyItsBlockAndOddNamesAreLeftOut) {
  tree.Dir("d");
  for (int i = 0; i < 120; ++i) tree.File("d/entry-number-" + std::to_string(i), "");
  // A NUL cannot be part of a name given to the system, so a name of the same nine bytes is stored
  // first and its X is patched to NUL in the image. That entry is then left out, which leaves the
  // 120 others.
  tree.File("d/zeroXname", "");
  tree.Finish();
  const std::string img = image(opts(1024));
  PatchUnique(img, "zeroXname", std::string("zero\0name", 9));
  opened before(img);
  const std::vector<Entry> all = before.At(img, "/d").ReadDir();
  for (const Entry& e : all) {
    EXPECT_NE(e.Name, ".");
    EXPECT_NE(e.Name, "..");
    EXPECT_EQ(e.Name.find('\0'), std::string::npos);
  }
  EXPECT_EQ(all.size(), 120u);
  // The "." record's length set to 4 ends the first block's scan; later blocks still list.
  const std::uint64_t first = testing::PhysicalBlock(img, "/d", 0);
  // A record has 8 fixed bytes before its name, so a length of 4 is impossible and the scan cannot
  // step past it.
  PatchLE(img, static_cast<std::int64_t>(first) * 1024 + 4, 4, 2);
  opened after(img);
  const std::vector<Entry> rest = after.At(img, "/d").ReadDir();
  EXPECT_FALSE(rest.empty());
  EXPECT_LT(rest.size(), all.size());
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), all.end() - static_cast<std::ptrdiff_t>(rest.size()),
                         [](const Entry& a, const Entry& b) { return a.Name == b.Name && a.Inode == b.Inode; }));
}

TEST_F(FSTest, InlineDataAndEncryptionAreRefusedForFilesFoldersAndLinks) {
  tree.Dir("d").File("d/g", "in\n").File("f", "small\n").Link("l", std::string(70, 'y'));
  tree.Finish();
  const std::string inlined = image(opts(4096, "4M", "inline_data"));
  const std::string plain = image(opts(4096, "4M"));
  for (const char* p : {"/d", "/f", "/l"}) {
    // 0x80800 is the extents flag 0x80000 with the encryption flag 0x800. Keeping the extents flag
    // means encryption alone is the reason for the refusal.
    Debugfs(plain, {base::Sprintf("sif %s flags 0x80800", p)});
  }
  struct Case {
    std::string image;
    const char* why;
  };
  for (const Case& c : {Case{inlined, "inline data"}, Case{plain, "fscrypt-encrypted"}}) {
    SCOPED_TRACE(c.why);
    opened o(c.image);
    const std::string want = std::string("unsupported: ") + c.why;
    const std::vector<std::function<void()>> uses = {[&] { o.At(c.image, "/f").Open(); },
                                                     [&] { o.At(c.image, "/d").ReadDir(); },
                                                     [&] { o.At(c.image, "/l").ReadLink(); }};
    for (const auto& use : uses) {
      EXPECT_EQ(errorOf(use), want);
      try {
        // Runs a second time because errorOf keeps only the text, and the kind of the error needs
        // the exception itself.
        use();
      } catch (const std::exception& e) {
        EXPECT_TRUE(base::Is(e, errUnsupported));
      }
    }
  }
}

TEST_F(FSTest, BlockMappedFilesOnlyWhenEmpty) {
  tree.File("empty", "").File("full", "x");
  tree.Finish();
  const std::string img = image(opts(4096, "4M"));
  // Clearing all flags removes the extents flag. The empty file has no block to look up and still
  // opens; the full one would need the old block map.
  Debugfs(img, {"sif /empty flags 0", "sif /full flags 0"});
  opened o(img);
  EXPECT_EQ(readAll(o.At(img, "/empty").Open()), "");
  EXPECT_EQ(errorOf([&] { o.At(img, "/full").Open(); }), "unsupported: block-mapped file (no extents flag)");
}

TEST_F(FSTest, HostileInodesAreRefusedWithBoundedWork) {
  tree.Dir("d").Link("l", std::string(100, 'z')).File("neg", "n").File("far", "far");
  tree.File("magic", "m").File("many", "m").File("deep", "d");
  std::vector<std::pair<std::int64_t, std::string>> pieces;
  // Eight runs 64 KiB apart are more than the four extents that fit in the inode, so fan and self
  // each get an index entry in the inode and a leaf block. The patches below rely on that.
  for (int i = 0; i < 8; ++i) pieces.emplace_back(i * 65536, "x");
  tree.Sparse("fan", 1 << 20, pieces).Sparse("self", 1 << 20, pieces);
  tree.Finish();
  const std::string img = image(opts(4096, "4M"));
  Debugfs(img, {"sif /d size 0x10000000000", "sif /l size 5000", "sif /neg size 0x8000000000000000"});
  // far's only run starts past the end of the image.
  PatchLE(img, InodeOffset(img, "/far") + 40 + 12 + 8, 0x7fffffff, 4);
  // fan: the root's four index entries all name the one leaf block.
  const std::int64_t fan = InodeOffset(img, "/fan") + 40;
  PatchLE(img, fan + 2, 4, 2);
  std::string entry(12, '\0');
  // The first index entry is read back and copied over the next three slots, so all four lead to
  // the same leaf.
  base::FileReaderAt(img).ReadAt(entry, fan + 12);
  for (int i = 1; i < 4; ++i) testing::PatchBytes(img, fan + 12 + 12 * i, entry);
  // self: its leaf block is made an index node whose one entry names itself.
  const std::int64_t self = InodeOffset(img, "/self") + 40;
  std::string selfEntry(12, '\0');
  base::FileReaderAt(img).ReadAt(selfEntry, self + 12);
  // Bytes 4 to 7 of an index entry hold the low part of the block number it points to.
  const std::uint32_t leaf = static_cast<unsigned char>(selfEntry[4]) | static_cast<unsigned char>(selfEntry[5]) << 8 |
                             static_cast<unsigned char>(selfEntry[6]) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(selfEntry[7])) << 24;
  PatchLE(img, std::int64_t{leaf} * 4096 + 2, 1, 2);       // one entry
  PatchLE(img, std::int64_t{leaf} * 4096 + 6, 1, 2);       // depth 1
  testing::PatchBytes(img, std::int64_t{leaf} * 4096 + 12, selfEntry);

  // magic: a root whose magic is wrong; many: a root claiming five entries where four fit.
  PatchLE(img, InodeOffset(img, "/magic") + 40, 0xF30B, 2);
  PatchLE(img, InodeOffset(img, "/many") + 40 + 2, 5, 2);
  // deep: a chain of nine index blocks, each naming the next, in blocks nothing uses; its size
  // of 1 GiB lets its tree hold that many (a one-block file may have four index blocks at most).
  std::vector<std::uint64_t> chain;
  {
    // ffb lists free blocks after a heading whose first 18 characters are cut off; the numbers are
    // then read until the text ends.
    std::istringstream free(velx::testing::DebugfsRead(img, "ffb 10 100").substr(18));
    for (std::uint64_t b; free >> b;) chain.push_back(b);
  }
  ASSERT_EQ(chain.size(), 10u);
  // Twelve bytes of header, with magic 0xF30A, one entry, room for four and depth 1, then one
  // index entry whose child is at byte 16. Every node claims depth 1, so the headers never show
  // how long the chain is.
  const auto indexNode = [](std::uint64_t child) {
    std::string n(24, '\0');
    n[0] = '\x0a', n[1] = '\xf3', n[2] = 1, n[4] = 4, n[6] = 1;
    for (int i = 0; i < 4; ++i) n[16 + i] = static_cast<char>(child >> (8 * i));
    return n;
  };
  PatchLE(img, InodeOffset(img, "/deep") + 4, 1 << 30, 4);
  testing::PatchBytes(img, InodeOffset(img, "/deep") + 40, indexNode(chain[0]));
  // Ten blocks make nine nodes: the last block is only named by the ninth and never written, as
  // the reader must stop before it.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    testing::PatchBytes(img, static_cast<std::int64_t>(chain[i]) * 4096, indexNode(chain[i + 1]));
  }

  opened o(img);
  const auto number = [&](const char* p) { return InodeNumber(img, p); };
  struct Case {
    const char* label;
    std::function<void()> use;
    std::string want;
  };
  const Case cases[] = {
      {"folder of 2^40 bytes", [&] { o.At(img, "/d").ReadDir(); },
       base::Sprintf("inode %d: size 1099511627776 is out of range", number("/d"))},
      {"link of 5000 bytes", [&] { o.At(img, "/l").ReadLink(); },
       base::Sprintf("inode %d: size 5000 is out of range", number("/l"))},
      {"negative size", [&] { o.At(img, "/neg").Open(); },
       base::Sprintf("inode %d: size -9223372036854775808 is out of range", number("/neg"))},
      {"run outside the image", [&] { o.At(img, "/far").Open(); }, "extent points outside the filesystem"},
      {"fan-out onto one block", [&] { o.At(img, "/fan").Open(); }, "extent tree too large"},
      {"index block naming itself", [&] { o.At(img, "/self").Open(); }, "extent tree too large"},
      {"bad magic", [&] { o.At(img, "/magic").Open(); }, "bad extent header"},
      {"five entries in the inode", [&] { o.At(img, "/many").Open(); },
       "extent header claims more entries than fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Reset for each case, so the limit below applies to one use alone.
    o.source.reads = 0;
    EXPECT_EQ(errorOf(c.use), c.want);
    // The inode and its descriptor, and at most one index block.
    EXPECT_LE(o.source.reads, 3);
  }
  // Nine levels of index blocks below the inode are one too many.
  o.source.reads = 0;
  EXPECT_EQ(errorOf([&] { o.At(img, "/deep").Open(); }), "extent tree too deep");
  // Two reads for the descriptor and the inode, then one for each of the nine index blocks.
  EXPECT_EQ(o.source.reads, 2 + 9);
}

}  // namespace
}  // namespace velx::ext4ro
