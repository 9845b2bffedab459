/*
 * Checks how the blocks of an export become a raw disk image, how such an image gets a fixed VHD
 * footer, and how Device serves blocks at byte offsets. Some tests go from a manifest and a
 * written part through OpenBundle and NewDecoder to WriteImage or Device. Others hand a
 * BlockReader straight to writeBlocks or Device, so that they can count, delay or fail single
 * reads. The VHD tests work in 512-byte sectors and compare sizes and geometry with fixed values
 * and with qemu-img, run through Peer.
 */
#include "exports/vhd.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "exports/helpers.h"
#include "support/temp_dir.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::Peer;
using testing::StoredBlock;
using testing::TestManifest;
using testing::WriteTestPart;
using velx::testing::TempDir;

std::string data(std::size_t n, char c) { return std::string(n, c); }

// With 4096-byte blocks the disk of 10,000 bytes ends inside block 2, which starts at 8192 and so
// gives only 1808 bytes. Block 7 would start at 28,672 and is left out altogether.
TEST(ImageTest, WritesBlocksCutAtTheSizeAndSkipsPastIt) {
  TempDir tmp;
  const Manifest m = TestManifest("0123456789abcdef", 4096, 10000, 1);
  // Block 2 reaches past 10,000 bytes; block 7 starts past them (a damaged bundle).
  WriteTestPart(tmp / "p1", m, 1,
                {{0, data(4096, 'a'), ""}, {2, data(4096, 'c'), ""}, {7, data(10, 'x'), ""}});
  // The old content is longer than the disk and all 'z', so any leftover would show in the hole of
  // block 1 or as a longer file.
  base::WriteFile(tmp / "disk.img", data(20000, 'z'), 0644);  // emptied, mode kept as it was
  Bundle b = OpenBundle({tmp / "p1"});
  const Decoder d = b.NewDecoder(std::nullopt);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const ImageReport r = WriteImage(b, d, tmp / "disk.img", false,
                                   [&](std::int64_t done, std::int64_t all) {
                                     progress.emplace_back(done, all);
                                   });
  EXPECT_EQ(r.ToJson().dump(), R"({"image":")" + (tmp / "disk.img") +
                                   R"(","size_bytes":10000,"blocks_written":2,"zero_blocks":0})");
  // The total is 2, not 3: progress counts only blocks that lie on the disk.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
  // Block 1 was never stored and reads as zeros: 4096 + 4096 + 1808 = 10,000 bytes.
  EXPECT_EQ(base::ReadFile(tmp / "disk.img"), data(4096, 'a') + data(4096, '\0') + data(1808, 'c'));

  // A new image is 0600.
  WriteImage(b, d, tmp / "new.img", false);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "new.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ImageTest, ZeroBlocksAreNotWritten) {
  TempDir tmp;
  const std::int64_t size = 1 << 20;
  const Manifest m = TestManifest("0123456789abcdef", 65536, size, 1);
  std::vector<StoredBlock> blocks;
  // Odd blocks hold a full 65,536 zeros and even ones just 3, so a block stored shorter than its
  // size must be seen as zero as well.
  for (std::uint32_t n = 0; n < 16; ++n) blocks.push_back({n, data(n % 2 ? 65536 : 3, '\0'), ""});
  WriteTestPart(tmp / "p1", m, 1, blocks);
  Bundle b = OpenBundle({tmp / "p1"});
  const ImageReport r = WriteImage(b, b.NewDecoder(std::nullopt), tmp / "disk.img", false);
  EXPECT_EQ(r.blocks_written, 0);
  EXPECT_EQ(r.zero_blocks, 16);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // The length is the full 1 MiB while no disk space is allocated, which shows that the zeros were
  // skipped and not written.
  EXPECT_EQ(st.st_blocks, 0);
}

TEST(ImageTest, MissingPartsAreRefusedUnlessAllowed) {
  TempDir tmp;
  const Manifest m = TestManifest("0123456789abcdef", 4096, 3 * 4096, 3);
  // Only part 1 of 3 is given, so parts 2 and 3 are the ones named below.
  WriteTestPart(tmp / "p1", m, 1, {{0, "one", ""}});
  Bundle b = OpenBundle({tmp / "p1"});
  const Decoder d = b.NewDecoder(std::nullopt);
  EXPECT_EQ(ErrorOf([&] { WriteImage(b, d, tmp / "disk.img", false); }),
            "part(s) [2 3] of this export were not given; the image would have holes where their "
            "blocks belong (--allow-missing to write it anyway)");
  // The refusal has to come before the output is created; a half-made image could be taken for a
  // real one.
  EXPECT_FALSE(fs::exists(tmp / "disk.img"));
  const ImageReport r = WriteImage(b, d, tmp / "disk.img", true);
  // Allowed gaps are still reported, so the caller can tell these holes from real zeros. Block 0
  // stores 3 bytes and the rest of the disk reads as zeros.
  EXPECT_EQ(r.missing_parts, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(base::ReadFile(tmp / "disk.img"), "one" + data(3 * 4096 - 3, '\0'));
}

TEST(ImageTest, WritesInBlockOrderWhateverOrderReadsEnd) {
  std::vector<std::uint32_t> blocks;
  // Block numbers are 0, 3, 6 up to 27, so a block's number and its place in the list differ.
  for (std::uint32_t n = 0; n < 10; ++n) blocks.push_back(n * 3);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // The first read of each batch ends last.
  const BlockReader read = [&](std::uint32_t n) {
    const int now = ++running;
    // Raises the highest count seen without a lock. When another thread changes it first,
    // compare_exchange_weak reloads seen and the condition is checked again, so a higher value is
    // never overwritten by a lower one.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // The four reads of a batch sleep 12, 8, 4 and 0 ms, so they end in reverse and the results
    // have to be held back to be written in order.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * (3 - (n / 3) % 4)));
    --running;
    return BlockRead{std::string(8, n == 6 ? '\0' : 'x'), true};
  };
  std::vector<std::uint32_t> written;
  const BlockCounts c = writeBlocks(
      blocks, read, [&](std::uint32_t n, const std::string&) { written.push_back(n); }, nullptr);
  // Block 6 is all zeros: it is counted but never passed to the write function, so 9 written and 1
  // zero make up the 10 blocks.
  EXPECT_EQ(written, (std::vector<std::uint32_t>{0, 3, 9, 12, 15, 18, 21, 24, 27}));
  EXPECT_EQ(c.written, 9);
  EXPECT_EQ(c.zero, 1);
  // No more than four blocks may be read at the same time, which also bounds how many decoded
  // blocks wait in memory.
  EXPECT_LE(most, 4);

  // Fails on the fourth block of the list. The blocks before it must still be written, in order,
  // and none after it, even if their reads have already ended.
  const BlockReader failing = [](std::uint32_t n) -> BlockRead {
    if (n == 9) throw base::Error("block 00000009: bad");
    return {"x", true};
  };
  written.clear();
  EXPECT_EQ(ErrorOf([&] {
              writeBlocks(blocks, failing,
                          [&](std::uint32_t n, const std::string&) { written.push_back(n); }, nullptr);
            }),
            "block 00000009: bad");
  EXPECT_EQ(written, (std::vector<std::uint32_t>{0, 3, 6}));
}

TEST(VHDTest, Geometry) {
  struct Case {
    std::int64_t size;
    Geometry want;
  };
  const std::int64_t MiB = 1 << 20;
  // Cylinders are the disk's sectors divided by heads times sectors per track, rounded down. 4 MiB
  // is 8192 sectors, and 8192 / (4 * 17) = 120.47 gives 120; 100 MiB is 204,800 sectors, and
  // 204,800 / (12 * 17) gives 1003. The 2 TiB disk would need far more cylinders than the 16-bit
  // field holds, so it stops at 65535.
  for (const Case& c : std::vector<Case>{{4 * MiB, {120, 4, 17}},
                                         {100 * MiB, {1003, 12, 17}},
                                         {1024 * MiB, {2080, 16, 63}},
                                         {40 * 1024 * MiB, {20560, 16, 255}},
                                         {2 * 1024 * 1024 * MiB, {65535, 16, 255}}}) {
    EXPECT_EQ(vhdGeometry(c.size), c.want) << c.size;
  }
}

TEST(VHDTest, FooterFieldsAndChecksum) {
  // 946684800 is the Unix time of 2000-01-01 UTC, from which VHD time stamps count, so the footer
  // must hold 1000.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(946684800 + 1000));
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{512}, std::int64_t{10000},
                            std::int64_t{1} << 30, (std::int64_t{1} << 41) + 4096}) {
    const Footer f = VHDFooter(size, now);
    std::uint32_t sum = 0;
    // The checksum is the complement of the sum of all footer bytes, with its own four bytes, 64
    // to 67, taken as zero.
    for (std::size_t i = 0; i < f.size(); ++i) sum += (i >= 64 && i < 68) ? 0 : f[i];
    // Footer numbers are stored with the highest byte first.
    const std::uint32_t stored = std::uint32_t{f[64]} << 24 | std::uint32_t{f[65]} << 16 |
                                 std::uint32_t{f[66]} << 8 | f[67];
    EXPECT_EQ(stored, ~sum) << size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 8), "conectix");
    EXPECT_EQ(f[27], 1000 % 256);
    // 1000 is 3 * 256 + 232, so the two low bytes of the time stamp are 3 and 232.
    EXPECT_EQ(f[26], 1000 / 256);
    // The size ends at byte 55 and is stored as given, not rounded: 10000 is 0x2710, so the byte
    // is 0x10.
    EXPECT_EQ(f[55], static_cast<unsigned char>(size & 0xff));
    // Disk type 2 is a fixed disk.
    EXPECT_EQ(f[63], 2);
  }
  // The unique id is new each time.
  const Footer a = VHDFooter(512, now);
  const Footer b = VHDFooter(512, now);
  // Size and time are the same in both footers, so the 16 id bytes can differ only if they are
  // made anew per call.
  EXPECT_FALSE(std::equal(a.begin() + 68, a.begin() + 84, b.begin() + 68));
}

// The last 512 bytes of a file.
std::string tail512(const std::string& path) {
  base::FileReaderAt in(path);
  std::string out(512, '\0');
  // The file must hold at least 512 bytes, or the offset would be negative.
  EXPECT_EQ(in.ReadAt(out, in.Size() - 512).n, 512u);
  return out;
}

TEST(VHDTest, QemuAgrees) {
  TempDir tmp;
  const std::int64_t MiB = 1 << 20;
  for (std::int64_t size : {4 * MiB, 100 * MiB, 1024 * MiB, 40 * 1024 * MiB}) {
    const std::string file = tmp / "q.vhd";
    // "vpc" is qemu's name for the VHD format.
    auto made = Peer("qemu-img", {"create", "-q", "-f", "vpc", "-o", "subformat=fixed", file,
                                  std::to_string(size)});
    ASSERT_EQ(made.exitCode, 0) << made;
    // qemu rounds the disk up to whole cylinders; at that size our geometry must be its.
    const std::string theirs = tail512(file);
    std::int64_t current = 0;
    // Bytes 48 to 55 hold the disk size, highest byte first. Without the cast, bytes above 0x7f
    // would be sign-extended and spoil the value.
    for (int i = 48; i < 56; ++i) current = current << 8 | static_cast<unsigned char>(theirs[i]);
    EXPECT_GE(current, size);
    const Footer ours = VHDFooter(current, std::chrono::system_clock::now());
    // Bytes 56 to 59 are the geometry: two for cylinders, one for heads, one for sectors per
    // track.
    EXPECT_EQ(theirs.substr(56, 4), std::string(reinterpret_cast<const char*>(ours.data()) + 56, 4))
        << size;
    fs::remove(file);
  }

  // Our image with its footer reads back as the raw image, whether the disk is sized by the
  // footer's geometry (as qemu does for our creator) or by its size (as Windows does): the
  // image is padded to whole cylinders first. 16,789,504 bytes are 482.5 cylinders of 4 heads
  // and 17 sectors; without the padding qemu saw 16,781,312 bytes of them.
  for (std::int64_t size : {3 * MiB + 4096, std::int64_t{16789504}, 16 * MiB}) {
    SCOPED_TRACE(size);
    std::string raw(static_cast<std::size_t>(size), '\0');
    // One marker every 4099 bytes. That is 3 more than eight sectors, so the markers keep moving
    // within their sector and shifted data does not match by chance.
    for (std::size_t i = 0; i < raw.size(); i += 4099) raw[i] = static_cast<char>(i / 4099 + 1);
    // A last byte that is not zero makes a lost tail visible.
    raw.back() = 'z';
    const std::string plain = tmp / "disk.raw";
    const std::string vhd = tmp / "disk.vhd";
    base::WriteFile(plain, raw);
    base::WriteFile(vhd, raw);
    // Only this copy is padded and given a footer; the plain file stays as the reference for the
    // comparison below.
    AppendVHDFooter(vhd);
    const std::int64_t disk = VHDDiskSize(size);
    EXPECT_GE(disk, size);
    EXPECT_EQ(fs::file_size(vhd), static_cast<std::uintmax_t>(disk) + 512);
    auto info = Peer("qemu-img", {"info", "-f", "vpc", "--output=json", vhd});
    ASSERT_EQ(info.exitCode, 0) << info;
    EXPECT_EQ(info.err, "");
    const base::Json facts = base::Json::parse(info.out);
    EXPECT_EQ(facts["format"], "vpc");
    EXPECT_EQ(facts["virtual-size"], disk);
    // qemu-img compare also accepts images of different length when the extra part reads as zeros,
    // as the padding does.
    auto same = Peer("qemu-img", {"compare", "-f", "vpc", "-F", "raw", vhd, plain});
    EXPECT_EQ(same.exitCode, 0) << same;
    for (const char* sizing : {"chs", "current_size"}) {
      auto back = Peer("qemu-img", {"convert", "--image-opts", "-O", "raw",
                                    std::string("driver=vpc,force_size_calc=") + sizing +
                                        ",file.filename=" + vhd,
                                    tmp / "back.raw"});
      ASSERT_EQ(back.exitCode, 0) << back;
      const std::string got = base::ReadFile(tmp / "back.raw");
      // Compared as a bool, because EXPECT_EQ would print megabytes of data on a failure.
      EXPECT_TRUE(got.substr(0, raw.size()) == raw) << sizing;
      EXPECT_EQ(got.size(), static_cast<std::size_t>(disk)) << sizing;
      EXPECT_EQ(got.find_first_not_of('\0', raw.size()), std::string::npos) << sizing;
    }
  }
}

TEST(VHDTest, DiskSizeIsWholeCylinders) {
  const std::int64_t MiB = 1 << 20;
  // The last size is one sector short of 65535 * 16 * 63 sectors, where the geometry changes to
  // 255 sectors per track. Rounding up crosses that point, and the result must still be whole
  // cylinders there.
  for (std::int64_t size : {std::int64_t{1}, std::int64_t{10000}, 4 * MiB, std::int64_t{16789504},
                            100 * MiB + 7, 1024 * MiB - 512, 40 * 1024 * MiB + 3,
                            std::int64_t{66059280} * 512 - 512}) {
    SCOPED_TRACE(size);
    const std::int64_t disk = VHDDiskSize(size);
    const Geometry g = vhdGeometry(disk);
    // The first factor is widened to 64 bits, since the product for large disks does not fit an
    // int.
    EXPECT_EQ(std::int64_t{g.cylinders} * g.heads * g.sectors * 512, disk);
    EXPECT_GE(disk, size);
    // Never more than one cylinder of the largest kind (16 heads of 255 sectors) is added.
    EXPECT_LT(disk - size, 16 * 255 * 512);
  }
  // 483 cylinders of 4 * 17 sectors of 512 bytes, where 482 would fall short.
  EXPECT_EQ(VHDDiskSize(16789504), 16816128);
  EXPECT_EQ(VHDDiskSize(4 * MiB), 121 * 4 * 17 * 512);  // 120.47 cylinders of 4 heads
  // A size that already is whole cylinders stays as it is, so padding twice adds nothing.
  EXPECT_EQ(VHDDiskSize(121 * 4 * 17 * 512), 121 * 4 * 17 * 512);
  // Past the largest geometry the footer's size stands, in whole sectors.
  EXPECT_EQ(VHDDiskSize(std::int64_t{3} << 40), std::int64_t{3} << 40);
  // One byte over takes a whole further sector.
  EXPECT_EQ(VHDDiskSize((std::int64_t{3} << 40) + 1), (std::int64_t{3} << 40) + 512);
}

// A device over a stand-in that counts its reads and fails block 5 once.
struct Counted {
  // Counts per block, kept without a lock, so the reader may run on one thread at a time only.
  std::map<std::uint32_t, int> reads;
  bool failed = false;
  // The returned function holds this object's address, so the object must outlive the Device that
  // uses it.
  BlockReader reader() {
    return [this](std::uint32_t n) -> BlockRead {
      ++reads[n];
      if (n == 5 && !failed) {
        failed = true;
        throw base::Error("block 00000005: media error");
      }
      // An empty BlockRead stands for a block that is not stored; the device has to serve zeros
      // for it.
      if (n == 3) return {};
      return {std::string(16, static_cast<char>('a' + n % 26)), true};
    };
  }
};

std::string text(std::span<const char> s) { return std::string(s.data(), s.size()); }

TEST(DeviceTest, ReadsAcrossBlocksToTheEnd) {
  Counted c;
  // The reader returns 16 bytes for block 4 too, so the device itself must cut it to the 6 that
  // lie on the disk.
  Device dev(c.reader(), 70, 16, kDeviceCacheBlocks);  // block 4 holds bytes 64..69
  EXPECT_EQ(dev.Size(), 70);
  char buf[10];
  base::ReadAtResult r = dev.ReadAt(buf, 69);
  EXPECT_EQ(r.n, 1u);
  EXPECT_TRUE(r.end);
  EXPECT_EQ(buf[0], 'e');
  // Offset 28 is 12 bytes into block 1: four bytes of 'b' are left there, and the next six come
  // from block 2.
  r = dev.ReadAt(buf, 28);
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.end);
  EXPECT_EQ(text(buf), "bbbbcccccc");
  r = dev.ReadAt(buf, 44);  // block 3 is indexed nowhere
  EXPECT_EQ(text(buf), "cccc" + std::string(6, '\0'));
  // All 6 bytes asked for are there, so end stays false; it is set when a read comes up short, as
  // at 69 and 70.
  r = dev.ReadAt(std::span(buf, 6), 64);  // ends exactly at the end
  EXPECT_EQ(r.n, 6u);
  EXPECT_FALSE(r.end);
  EXPECT_TRUE(dev.ReadAt(buf, 70).end);
  // Errors come back inside the result instead of being thrown, so the test rethrows them to see
  // the text.
  EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(dev.ReadAt(buf, -1).error); }), "negative offset");
}

TEST(DeviceTest, CachesFirstInFirstOutAndRetriesFailures) {
  Counted c;
  Device dev(c.reader(), std::int64_t{16} * 1000, 16, 128);
  char buf[1];
  // A failed read keeps what was filled and caches nothing.
  char two[32];
  // The 32 bytes span blocks 4 and 5. Block 4 is delivered and block 5 fails, so n is 16 and the
  // error is set in the same result.
  base::ReadAtResult r = dev.ReadAt(two, 64);
  EXPECT_EQ(r.n, 16u);
  EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(r.error); }), "block 00000005: media error");
  // Counted fails block 5 just once, so this second read works. A remembered failure would leave
  // the count at 1.
  EXPECT_EQ(dev.ReadAt(buf, 5 * 16).n, 1u);
  EXPECT_EQ(c.reads[5], 2);
  // Blocks 4 and 5 are in; 126 more fill the cache, block 4 read again changes nothing.
  for (std::uint32_t n = 10; n < 136; ++n) dev.ReadAt(buf, n * 16);
  // Tells first-in-first-out from least-recently-used: with the latter, this read would save block
  // 4 from the eviction below.
  dev.ReadAt(buf, 4 * 16);
  EXPECT_EQ(c.reads[4], 1);
  dev.ReadAt(buf, 200 * 16);  // the 129th evicts block 4, the first in
  dev.ReadAt(buf, 4 * 16);
  EXPECT_EQ(c.reads[4], 2);
  dev.ReadAt(buf, 10 * 16);  // block 4 came back in place of 5; 10 stayed
  EXPECT_EQ(c.reads[10], 1);
}

TEST(DeviceTest, DecodesAheadOfAForwardReaderOnceEachAndKeepsFailuresForTheReader) {
  // Reading ahead may call the reader from other threads, so the counts need this lock.
  std::mutex mu;
  std::map<std::uint32_t, int> reads;
  const BlockReader read = [&](std::uint32_t n) -> BlockRead {
    {
      // Held for the count only; held through the sleep it would force the reads to run one after
      // another.
      std::lock_guard lock(mu);
      ++reads[n];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Unlike in Counted, this block fails every time. 40 is 0x28, hence the number in the message.
    if (n == 40) throw base::Error("block 00000028: media error");
    return {std::string(16, static_cast<char>('a' + n % 26)), true};
  };
  Device dev(read, std::int64_t{16} * 100, 16, kDeviceCacheBlocks, 8);
  char buf[16];
  for (std::uint32_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const base::ReadAtResult r = dev.ReadAt(buf, n * 16);
    ASSERT_EQ(r.n, 16u);
    EXPECT_EQ(text(buf), std::string(16, static_cast<char>('a' + n % 26)));
  }
  // The failure of a block decoded ahead is the reader's when it gets there, and is not kept.
  const base::ReadAtResult r = dev.ReadAt(buf, 40 * 16);
  EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(r.error); }), "block 00000028: media error");
  // Reads ahead may still be running while the counts are checked. The lock is declared after dev
  // and so is released first, which lets such a read finish while dev is destroyed.
  std::lock_guard lock(mu);
  for (std::uint32_t n = 0; n < 40; ++n) EXPECT_EQ(reads[n], 1) << n;
  // Once or more, because a failure is not cached and the block may be read again when the reader
  // arrives.
  EXPECT_GE(reads[40], 1);
  // Nothing is decoded past the end.
  EXPECT_EQ(reads.count(100), 0u);
}

TEST(DeviceTest, ReadsThroughTheBundle) {
  TempDir tmp;
  const Manifest m = TestManifest("0123456789abcdef", 4096, 10000, 1);
  WriteTestPart(tmp / "p1", m, 1, {{2, "tail", ""}});
  Bundle b = OpenBundle({tmp / "p1"});
  const Decoder d = b.NewDecoder(std::nullopt);
  Device dev(b, d, kDeviceCacheBlocks);
  char buf[8];
  // Block 2 starts at 8192, so the read takes two bytes of the absent block 1, the four stored
  // bytes, and two zeros where the stored data ends before the block does.
  base::ReadAtResult r = dev.ReadAt(buf, 8190);
  EXPECT_EQ(r.n, 8u);
  EXPECT_EQ(text(buf), std::string(2, '\0') + "tail" + std::string(2, '\0'));
}

}  // namespace
}  // namespace velx::exports
