/*
 * Builds ext4 images from small source trees, extracts them and compares what lands on disk with a
 * description of the source, held as a map from path to text. A helper folds the report, notices,
 * progress and error of an extraction into one value, and a separate walk of the same image
 * predicts the order in which entries must be reported. The shared fixture supplies a temporary
 * folder, and a second one adds an image altered after it was built. Several tests depend on
 * order: images are complete before they are damaged or cut, and open descriptors are counted
 * before the extraction they judge. The tests that need a full disk mount a small tmpfs and skip
 * themselves when they cannot.
 */
#include "exports/extract.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "exports/helpers.h"
#include "support/ext4_images.h"
#include "support/temp_dir.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using velx::testing::Debugfs;
using velx::testing::Describe;
using velx::testing::ImageOptions;
using velx::testing::MakeImage;
using velx::testing::TempDir;
using velx::testing::Tree;

// What one extraction said and returned.
struct run {
  ExtractReport report;
  std::vector<std::string> notices;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::string error = "no error";
};

// A negative size means the whole image file; a caller passes another value to claim a device
// larger than the file. An ExtractError is turned into text and its partial report is kept, so
// tests can check what was done before the stop. Any other exception escapes and fails the test.
run extract(const std::string& image, const std::string& dest, const ExtractSettings& settings = {},
            std::int64_t size = -1) {
  run r;
  const base::FileReaderAt source(image);
  try {
    r.report = Extract(
        source, size < 0 ? source.Size() : size, dest,
        [&](std::int64_t files, std::int64_t bytes) { r.progress.emplace_back(files, bytes); },
        [&](const std::string& text) { r.notices.push_back(text); }, settings);
  } catch (const ExtractError& e) {
    r.report = e.report();
    r.error = e.what();
  }
  return r;
}

// The first term alone repeats every 256 bytes, which would make all 4096-byte blocks alike. The i
// / 4093 term shifts each block: with seed 1, byte 0 is 7 and byte 4096 is 8. Blocks written in
// the wrong order therefore show up.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xff);
  return s;
}

// The description of an extracted copy of a source tree: files are owner-writable, and a file
// without permissions is 0644.
std::map<std::string, std::string> asExtracted(std::map<std::string, std::string> tree) {
  // The text starts with "file " and four octal digits, which are read from position 5. So 0444
  // becomes 0644, 0000 becomes 0644, and 0600 stays as it is. Folders and links are left alone.
  for (auto& [path, what] : tree) {
    if (what.rfind("file ", 0) != 0) continue;
    unsigned mode = std::stoul(what.substr(5, 4), nullptr, 8);
    mode = mode == 0 ? 0644 : (mode | 0200);
    char octal[16];
    // The mode is printed at a width of four again, so the replacement covers exactly the old
    // digits and the rest of the description keeps its place.
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    what.replace(5, 4, octal);
  }
  return tree;
}

class ExtractTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

// One entry of an image in the order the extraction walks it (depth first, each folder in its
// listing's order).
struct walked {
  std::string path;
  ext4ro::Inode in;
};

// Has no guard against directory loops, so it must not be used on an image that holds one: it
// would recurse without end. The callers use only the kind and size of the returned inodes, as the
// reader and filesystem opened here are gone by then.
std::vector<walked> walkOrder(const std::string& image) {
  const base::FileReaderAt source(image);
  const auto fsys = ext4ro::Open(source, source.Size());
  std::vector<walked> out;
  const std::function<void(const ext4ro::Inode&, const std::string&)> walk =
      [&](const ext4ro::Inode& dir, const std::string& at) {
        for (const ext4ro::Entry& e : dir.ReadDir()) {
          const ext4ro::Inode in = fsys->Inode(e.Inode);
          out.push_back({at + "/" + e.Name, in});
          if (in.IsDir()) walk(in, at + "/" + e.Name);
        }
      };
  // Inode 2 is the root directory of an ext2, ext3 or ext4 filesystem. Starting from an empty path
  // gives each entry a leading slash, the form that Describe and the skip lines use too.
  walk(fsys->Inode(2), "");
  return out;
}

TEST_F(ExtractTest, ImagesComeOutAsTheirSourceTree) {
  Tree tree(tmp / "tree");
  tree.Dir("etc", 1400000000).Dir("etc/deep", 1300000000).Dir("empty", 1200000000).Dir("usr").Dir("usr/bin");
  tree.File("etc/hosts", "127.0.0.1 localhost\n", 0644, 1100000000)
      .File("etc/deep/secret", "s3cret", 0600)
      .File("etc/locked", "read me\n", 0444)
      .File("etc/nothing", "no bits", 0000)
      .File("usr/bin/tool", pattern(300000, 1), 0755)
      .File("zero", "")
      .Sparse("usr/sparse", 5 << 20, {{4096 * 3, "middle"}, {(5 << 20) - 3, "end"}});
  tree.Link("bin", "usr/bin").Link("long", std::string(200, 'L')).Link("usr/up", "../etc/hosts");
  tree.Finish();
  const auto want = asExtracted(Describe(tree.root()));

  struct Case {
    const char* label;
    int blockSize;
    const char* features;
  };
  for (const Case& c : {Case{"1 KiB blocks", 1024, ""}, Case{"4 KiB blocks", 4096, ""},
                        Case{"without 64-bit", 4096, "^64bit"}}) {
    SCOPED_TRACE(c.label);
    ImageOptions o;
    o.blockSize = c.blockSize;
    o.features = c.features;
    const std::string image = tmp / (std::string("img-") + std::to_string(c.blockSize) + c.features);
    MakeImage(tree.root(), image, o);
    // Neither the out folder nor a exists yet, so this also checks that the extraction creates the
    // missing parents of its destination.
    const std::string dest = tmp / (std::string("out-") + std::to_string(c.blockSize) + c.features) + "/a/b";
    const run r = extract(image, dest);
    ASSERT_EQ(r.error, "no error");
    EXPECT_EQ(Describe(dest), want);
    EXPECT_EQ(r.report.dest, dest);
    EXPECT_EQ(r.report.files, 7);
    // The five are etc, etc/deep, empty, usr and usr/bin; the destination itself is not counted.
    EXPECT_EQ(r.report.dirs, 5);
    EXPECT_EQ(r.report.symlinks, 3);
    // The terms are the lengths of hosts, secret, locked, nothing, tool and the sparse file. The
    // sparse file counts with its full 5 MiB although only nine bytes of it were written, and zero
    // adds nothing.
    EXPECT_EQ(r.report.bytes, 20 + 6 + 8 + 7 + 300000 + (5 << 20));
    EXPECT_TRUE(r.notices.empty());
    EXPECT_FALSE(r.report.ToJson().contains("skipped"));
    ASSERT_EQ(r.progress.size(), 7u);
    EXPECT_EQ(r.progress.back(), std::make_pair(r.report.files, r.report.bytes));

    // The same contents as debugfs's own copy of the image.
    const std::string rdump = tmp / (std::string("rdump-") + std::to_string(c.blockSize) + c.features);
    // The folder has to exist first, since debugfs's rdump copies into a directory that is already
    // there. The comparison then leaves out the details that Describe omits when given false.
    base::MkdirAll(rdump, 0755);
    velx::testing::DebugfsRead(image, "rdump / " + rdump);
    EXPECT_EQ(Describe(dest, false), Describe(rdump, false));
  }
}

// Large files are written alongside the walk; what the walk says still comes in its order: the
// progress after each file, and a skip line where the skipped entry is.
TEST_F(ExtractTest, FilesWrittenAlongsideAreCountedInWalkOrder) {
  Tree tree(tmp / "tree");
  tree.Dir("sub");
  for (int i = 0; i < 6; ++i) {
    tree.File("big" + std::to_string(i), velx::testing::Noise(300000 + i * 100000, i))
        .File("small" + std::to_string(i), std::string(10 + i, 's'))
        .File("sub/f" + std::to_string(i), velx::testing::Noise(i % 2 ? 500000 : 100, 10 + i));
  }
  tree.Finish();
  const std::string image = tmp / "img";
  ImageOptions o;
  o.size = "16M";
  MakeImage(tree.root(), image, o);
  // The device and the pipe are put into the finished image with debugfs, so the test needs no
  // right to create a device node on the host. They are missing from the source tree, which
  // matters for the comparisons below.
  Debugfs(image, {"mknod cdev c 1 3", "cd sub", "mknod pipe p"});

  std::vector<std::string> want;
  std::int64_t files = 0, bytes = 0;
  for (const walked& w : walkOrder(image)) {
    if (w.in.IsRegular()) {
      // Both counters change inside one argument list, where the order of evaluation is open. That
      // is harmless because they are separate variables and neither expression reads the other.
      want.push_back(base::Sprintf("progress %d %d", ++files, bytes += w.in.Size));
    } else if (!w.in.IsDir()) {
      want.push_back(w.path + ": not a file, directory or symlink");
    }
  }
  // Three files for each of six rounds make 18. The check makes sure the expected list was built
  // from the full image before anything is compared with it.
  ASSERT_EQ(files, 18);
  // Both callbacks append to one list, so the comparison covers how progress and skip lines
  // interleave and not just each kind by itself.
  std::vector<std::string> said;
  const base::FileReaderAt source(image);
  const ExtractReport report = Extract(
      source, source.Size(), tmp / "out",
      [&](std::int64_t f, std::int64_t b) {
        said.push_back(base::Sprintf("progress %d %d", f, b));
      },
      [&](const std::string& text) { said.push_back(text); });
  EXPECT_EQ(said, want);
  EXPECT_EQ(report.skipped.size(), 2u);
  EXPECT_EQ(asExtracted(Describe(tree.root())), Describe(tmp / "out"));

  // A progress that fails at the fifth file ends the extraction there: what the walk made
  // after that file, alongside the files being written, is gone again.
  std::map<std::string, std::string> before;
  const auto described = Describe(tree.root(), false);
  int regular = 0;
  for (const walked& w : walkOrder(image)) {
    // The test for five comes before the entry is looked at, so the fifth file is still included
    // and whatever follows it, even a folder, is not. The count on the next lines leaves out the
    // device and the pipe, which the source tree does not have.
    if (regular == 5) break;
    if (w.in.IsRegular()) ++regular;
    if (described.count(w.path)) before[w.path] = described.at(w.path);
  }
  try {
    Extract(
        source, source.Size(), tmp / "stopped",
        [](std::int64_t f, std::int64_t) {
          if (f == 5) throw base::Error("stop here");
        },
        nullptr);
    ADD_FAILURE() << "the extraction went on";
  } catch (const ExtractError& e) {
    EXPECT_STREQ(e.what(), "stop here");
    EXPECT_EQ(e.report().files, 5);
  }
  EXPECT_EQ(Describe(tmp / "stopped", false), before);
}

TEST_F(ExtractTest, AnEmptyFileSystemGivesTheDestinationOnly) {
  Tree tree(tmp / "tree");
  tree.Finish();
  MakeImage(tree.root(), tmp / "img");
  const run r = extract(tmp / "img", tmp / "out");
  ASSERT_EQ(r.error, "no error");
  EXPECT_TRUE(Describe(tmp / "out").empty());
  // The whole text is compared, which fixes the order of the keys and shows that skipped is absent
  // when nothing was skipped. In expressions like this one the slash binds tighter than the plus,
  // so the path is joined first and then placed in the text.
  EXPECT_EQ(r.report.ToJson().dump(),
            R"({"dest":")" + tmp / "out" + R"(","files":0,"dirs":0,"symlinks":0,"bytes":0})");
}

// One image holding a loop, a device, names that cannot stand here and a name listed twice.
class HostileImageTest : public ExtractTest {
 protected:
  void SetUp() override {
    Tree tree(tmp / "tree");
    tree.Dir("a").Dir("a/b").Dir("dup").Dir("other").Dir("etc");
    tree.File("a/b/kept", "kept\n").File("back\\slash", "b").File("slashXname", "s").File("hosts", "mine\n");
    tree.File("etc/passwd", "root:x:0:0\n").File("other/inside", "i");
    tree.Link("dup/twin", "usr/bin");
    tree.Finish();
    MakeImage(tree.root(), image);
    // The first ln gives folder a second entry below itself, which makes the loop. The last one
    // puts a folder beside the link twin under a name that differs by one letter, to be renamed
    // next.
    Debugfs(image, {"ln /a /a/b/back", "mknod cdev c 1 3", "ln /other /dup/twiX"});
    // These names are patched as bytes because a slash or a repeated name cannot be created
    // through ordinary file calls. Each replacement has the length of the original, so the
    // directory entries keep their layout. The second patch needs the entry that debugfs has just
    // added.
    velx::testing::PatchUnique(image, "slashXname", "slash/name");
    velx::testing::PatchUnique(image, "twiX", "twin");
    // Outside the destination: a canary folder that no extraction may touch.
    base::MkdirAll(tmp / "canary", 0755);
    velx::testing::WriteFile(tmp / "canary/victim", "untouched");
    before = Describe(tmp / "canary");
  }

  const std::string image = tmp / "img";
  std::map<std::string, std::string> before;
};

TEST_F(HostileImageTest, EntriesThatCannotBeCopiedAreSkippedAndTheRestComesOut) {
  const run r = extract(image, tmp / "out");
  ASSERT_EQ(r.error, "no error");
  EXPECT_EQ(r.notices, r.report.skipped);
  // A set is compared so that the test does not depend on the order of entries within the image;
  // the line before has already shown that notices and report agree in order.
  std::set<std::string> skipped(r.report.skipped.begin(), r.report.skipped.end());
  EXPECT_EQ(skipped, (std::set<std::string>{
                         "/a/b/back: directory loop",
                         "/cdev: not a file, directory or symlink",
                         "/back\\slash: not a valid file name here",
                         "/slash/name: not a valid file name here",
                         "/dup/twin: duplicate name",
                     }));
  const auto got = Describe(tmp / "out", false);
  EXPECT_EQ(got.at("/a/b/kept"), "file kept\n");
  // The second twin is the folder other. Had it been opened by name after the link was made, its
  // content would have gone wherever the link leads.
  EXPECT_EQ(got.at("/dup/twin"), "link usr/bin");  // the first entry of the name
  EXPECT_EQ(got.at("/other/inside"), "file i");
  EXPECT_EQ(got.count("/a/b/back"), 0u);
  EXPECT_EQ(r.report.ToJson()["skipped"].size(), 5u);
  EXPECT_EQ(Describe(tmp / "canary"), before);
}

TEST_F(HostileImageTest, LinksAlreadyInTheDestinationAreNeverFollowed) {
  const int descriptors = testing::OpenDescriptors();
  // A link where the image has a folder ends the extraction.
  base::MkdirAll(tmp / "one", 0755);
  // The image has a folder etc holding passwd. If the link were followed, passwd would be created
  // inside the canary folder, and the description taken in SetUp would no longer match.
  ASSERT_EQ(::symlink((tmp / "canary").c_str(), (tmp / "one/etc").c_str()), 0);
  const run stopped = extract(image, tmp / "one");
  EXPECT_EQ(stopped.error, "open " + tmp / "one/etc" + ": not a directory");
  EXPECT_EQ(Describe(tmp / "canary"), before);
  // A stopped extraction must also close the folders it had open, so the count has to return to
  // its value from before.
  EXPECT_EQ(testing::OpenDescriptors(), descriptors);

  // A link where a file will be written is replaced by the file.
  base::MkdirAll(tmp / "two", 0755);
  ASSERT_EQ(::symlink((tmp / "canary/victim").c_str(), (tmp / "two/hosts").c_str()), 0);
  const run done = extract(image, tmp / "two");
  EXPECT_EQ(done.error, "no error");
  EXPECT_EQ(Describe(tmp / "two", false).at("/hosts"), "file mine\n");
  EXPECT_EQ(Describe(tmp / "canary"), before);
}

TEST_F(ExtractTest, AFileCutShortIsSkipped) {
  Tree tree(tmp / "tree");
  tree.File("small", "small\n").File("zbig", pattern(256 << 10, 2));
  tree.Finish();
  const std::string image = tmp / "img";
  MakeImage(tree.root(), image);
  // The size is taken while the image is still whole, because it is later passed as the claimed
  // device size in place of the shortened file's.
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(image));
  // zbig has 256 KiB, that is 64 blocks of 4096 bytes, so its last block is number 63. The next
  // check makes sure this block lies behind the one of small; otherwise the cut would damage both
  // files and prove nothing about the second.
  const std::uint64_t last = velx::testing::PhysicalBlock(image, "/zbig", 63);
  ASSERT_GT(last, velx::testing::PhysicalBlock(image, "/small", 0));
  // The source ends inside the big file's last block, though the device claims its whole size.
  fs::resize_file(image, last * 4096 + 100);
  const run r = extract(image, tmp / "out", {}, size);
  ASSERT_EQ(r.error, "no error");
  EXPECT_EQ(r.report.skipped, std::vector<std::string>{"/zbig: cannot copy: short read"});
  EXPECT_EQ(r.report.files, 1);
  EXPECT_EQ(velx::testing::ReadFile(tmp / "out/small"), "small\n");
}

TEST_F(ExtractTest, ALinkTheHostRefusesIsWrittenAsALinkFile) {
  Tree tree(tmp / "tree");
  tree.Dir("usr").Dir("usr/bin").Link("bin", "usr/bin");
  tree.Finish();
  MakeImage(tree.root(), tmp / "img");
  ExtractSettings settings;
  // Stands in for a host that forbids symlinks: the callback returns the errno EPERM and creates
  // nothing. The link must then become a text file with its target, which still counts as a
  // symlink and not as skipped.
  settings.makeLink = [](const std::string&, int, const std::string&) { return EPERM; };
  const run r = extract(tmp / "img", tmp / "out", settings);
  ASSERT_EQ(r.error, "no error");
  EXPECT_EQ(r.notices, std::vector<std::string>{"/bin: symlinks are not supported here; wrote " + tmp / "out/bin" +
                                                ".symlink naming usr/bin"});
  EXPECT_TRUE(r.report.skipped.empty());
  EXPECT_EQ(r.report.symlinks, 1);
  const auto got = Describe(tmp / "out", false);
  EXPECT_EQ(got.at("/bin.symlink"), "file usr/bin\n");
  EXPECT_EQ(got.count("/bin"), 0u);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "out/bin.symlink").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ExtractTest, ATerabyteSparseFileStaysSparse) {
  constexpr std::int64_t kSize = std::int64_t{1} << 40;
  Tree tree(tmp / "tree");
  tree.Sparse("huge", kSize, {{1 << 20, "first"}, {kSize - 4, "last"}});
  tree.Finish();
  MakeImage(tree.root(), tmp / "img");
  fs::remove(tree.root() + "/huge");
  const run r = extract(tmp / "img", tmp / "out");
  ASSERT_EQ(r.error, "no error");
  EXPECT_EQ(r.report.bytes, kSize);
  const std::string out = tmp / "out/huge";
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  // st_blocks counts units of 512 bytes, so the file may occupy at most 64 KiB. Writing out the
  // holes would need the full terabyte.
  EXPECT_LE(st.st_blocks * 512, 64 << 10);
  const int f = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  // The buffers start out as question marks, so zeros found in them later must have come from the
  // file.
  std::string head(8, '?'), tail(4, '?'), hole(8, '?');
  // Starting three bytes before the data reads three zeros of the hole and the five letters of
  // first, which covers the edge between them. Reading the whole file for a comparison is out of
  // the question at this size.
  EXPECT_EQ(::pread(f, head.data(), head.size(), (1 << 20) - 3), 8);
  EXPECT_EQ(::pread(f, tail.data(), tail.size(), kSize - 4), 4);
  EXPECT_EQ(::pread(f, hole.data(), hole.size(), kSize / 2), 8);
  ::close(f);
  // The length is given because a string built from the bare literal would end at its first zero
  // byte and be empty.
  EXPECT_EQ(head, std::string("\0\0\0first", 8));
  EXPECT_EQ(tail, "last");
  EXPECT_EQ(hole, std::string(8, '\0'));
}

TEST_F(ExtractTest, FoldersTooDeepAreSkippedWithOneDescriptorPerLevel) {
  Tree tree(tmp / "tree");
  tree.Dir("a").Dir("a/b").Dir("a/b/c").Dir("a/b/c/d").File("a/b/f", "f");
  tree.Finish();
  MakeImage(tree.root(), tmp / "img");
  const int descriptors = testing::OpenDescriptors();
  ExtractSettings settings;
  // Folders a and a/b are levels 1 and 2, so a/b/c is the first one too deep. It is reported once
  // and d below it is not mentioned, while the file f beside c still comes out.
  settings.maxDepth = 2;
  const run r = extract(tmp / "img", tmp / "out", settings);
  ASSERT_EQ(r.error, "no error");
  EXPECT_EQ(r.report.skipped, std::vector<std::string>{"/a/b/c: too deep"});
  EXPECT_EQ(Describe(tmp / "out", false),
            (std::map<std::string, std::string>{{"/a", "dir"}, {"/a/b", "dir"}, {"/a/b/f", "file f"}}));
  EXPECT_EQ(testing::OpenDescriptors(), descriptors);
}

TEST_F(ExtractTest, WhatCannotBeOpenedEndsTheExtraction) {
  Tree tree(tmp / "tree");
  tree.Dir("d").File("d/f", "f");
  tree.Finish();
  MakeImage(tree.root(), tmp / "img");
  // 4096 bytes are enough to cover the superblock, which starts at byte 1024, so the open fails on
  // the magic number and not on a short read.
  velx::testing::WriteFile(tmp / "garbage", std::string(4096, 'g'));
  velx::testing::WriteFile(tmp / "file", "in the way");
  struct Case {
    const char* label;
    std::string image;
    std::string dest;
    std::string want;
  };
  const Case cases[] = {
      {"not ext4", tmp / "garbage", tmp / "o1",
       "the image does not hold a readable ext4 filesystem: not an ext2/3/4 filesystem (bad superblock magic)"},
      {"destination is a file", tmp / "img", tmp / "file/sub", "mkdir " + tmp / "file" + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const run r = extract(c.image, c.dest);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.report.dest, c.dest);
  }
  // A file where a folder goes: the folder counted so far stays in the report.
  base::MkdirAll(tmp / "o3", 0755);
  velx::testing::WriteFile(tmp / "o3/d", "a file");
  const run r = extract(tmp / "img", tmp / "o3");
  EXPECT_EQ(r.error, "open " + tmp / "o3/d" + ": not a directory");
}

// A 1 MiB tmpfs of its own, mounted as root, unmounted when it goes.
struct tinyDestination {
  std::string at;
  std::string unavailable;  // why it is not mounted

  explicit tinyDestination(std::string path) : at(std::move(path)) {
    if (::geteuid() != 0) {
      unavailable = "mounting a tmpfs needs root";
      return;
    }
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
      unavailable = "cannot mount a tmpfs here: " + base::ErrnoText(errno);
    }
  }
  ~tinyDestination() {
    // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree even if something
    // still uses it. As a local of the test, this object goes before the fixture's temporary
    // folder does.
    if (unavailable.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// A destination that fills up ends the extraction naming the file, and leaves no file cut short
// under its name: a script's `extract ... && echo restored` must not believe it.
TEST_F(ExtractTest, AFullDestinationEndsTheExtraction) {
  const tinyDestination mounted(tmp / "tiny");
  if (!mounted.unavailable.empty()) GTEST_SKIP() << mounted.unavailable;
  const std::string& tiny = mounted.at;
  Tree tree(tmp / "tree");
  // The noise is one byte larger than the 1 MiB tmpfs, so random.bin cannot fit whatever else has
  // been written.
  tree.File("a.txt", "alpha\n").File("random.bin", velx::testing::Noise(1048577, 1)).File("z.txt", "zeta\n");
  tree.Finish();
  MakeImage(tree.root(), tmp / "img");
  const run r = extract(tmp / "img", tiny + "/out");
  EXPECT_EQ(r.error, tiny + "/out/random.bin: no space left on device");
  EXPECT_FALSE(fs::exists(tiny + "/out/random.bin"));
  const auto source = Describe(tree.root(), false);
  for (const auto& [path, what] : Describe(tiny + "/out", false)) {
    // Using at also catches a stray file: a path the source does not have throws instead of
    // passing unnoticed.
    EXPECT_EQ(what, source.at(path)) << path;  // whatever came out is whole
  }
}

// A file that meets a full destination while later entries were made alongside it ends the
// extraction as though the entries had been made one after another: what came before it in
// the walk is there and whole, nothing after it is, and the report counts what came before.
TEST_F(ExtractTest, AFullDestinationLeavesOnlyWhatCameBeforeTheFailingFile) {
  const tinyDestination mounted(tmp / "tiny");
  if (!mounted.unavailable.empty()) GTEST_SKIP() << mounted.unavailable;
  const std::string& tiny = mounted.at;
  Tree tree(tmp / "tree");
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    // Each big file needs 98 pages of 4096 bytes and the tmpfs has 256, so two can fit but never
    // three. The extraction is thus certain to run full with entries of other kinds around the
    // failing file.
    tree.File("big" + n, velx::testing::Noise(400000, i)).File("small" + n, "small " + n);
    tree.Dir("dir" + n).File("dir" + n + "/inside", "inside " + n);
  }
  tree.Finish();
  const std::string image = tmp / "img";
  MakeImage(tree.root(), image);
  const run r = extract(image, tiny + "/out");

  const std::vector<walked> order = walkOrder(image);
  // Which big file fails depends on the order of entries in the image, so it is found by matching
  // the error text against each path of the walk. Everything before it forms the expected result.
  auto failed = std::find_if(order.begin(), order.end(), [&](const walked& w) {
    return r.error == tiny + "/out" + w.path + ": no space left on device";
  });
  ASSERT_NE(failed, order.end()) << r.error;
  const auto source = Describe(tree.root(), false);
  std::map<std::string, std::string> want;
  std::int64_t files = 0, dirs = 0;
  for (auto it = order.begin(); it != failed; ++it) {
    want[it->path] = source.at(it->path);
    files += it->in.IsRegular();
    dirs += it->in.IsDir();
  }
  EXPECT_EQ(Describe(tiny + "/out", false), want);
  EXPECT_EQ(r.report.files, files);
  EXPECT_EQ(r.report.dirs, dirs);
}

// A tree deeper than the descriptors allow (one is held per open folder) is cut there, and the
// rest comes out: under `ulimit -n 256`, in a child, 300 levels.
TEST_F(ExtractTest, ATreeDeeperThanTheDescriptorsAllowIsCutThere) {
  Tree tree(tmp / "tree");
  std::string deep = "d";
  tree.Dir(deep);
  for (int level = 2; level <= 300; ++level) {
    deep += "/d";
    tree.Dir(deep);
    if (level == 100) tree.File(deep + "/mid", "mid");
  }
  tree.File(deep + "/bottom", "bottom").File("top", "top");
  tree.Finish();
  MakeImage(tree.root(), tmp / "img");
  const std::string out = tmp / "out";
  const std::string said = testing::ErrorInChild(
      [&] {
        const run r = extract(tmp / "img", out);
        // The child hands its results back as the text of an exception: the error first, then one
        // line for each skipped entry. Exactly two lines therefore mean one skipped folder.
        throw base::Error(r.error + "\n" + base::Join(r.report.skipped, "\n"));
      },
      [] {
        // The limit is set in the child, so the test process keeps its own.
        const rlimit few{256, 256};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) throw base::Error("no limit");
      });
  const std::vector<std::string> lines = base::Split(said, "\n");
  ASSERT_EQ(lines.size(), 2u) << said;
  EXPECT_EQ(lines[0], "no error");
  // Only the end of the line is compared, because the level of the cut depends on how many
  // descriptors the process already has open.
  EXPECT_TRUE(base::HasSuffix(lines[1], "/d/d: too deep")) << lines[1];
  EXPECT_EQ(velx::testing::ReadFile(out + "/top"), "top");
  // A path of n levels has 2n - 1 characters, so the first 199 name level 100, where mid was
  // placed.
  EXPECT_EQ(velx::testing::ReadFile(out + "/" + deep.substr(0, 199) + "/mid"), "mid");
  EXPECT_FALSE(fs::exists(out + "/" + deep + "/bottom"));
}

}  // namespace
}  // namespace velx::exports
