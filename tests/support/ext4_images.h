// ext4 images made at test time by Debian's e2fsprogs: a tree the test builds, mke2fs -d over it,
// debugfs edits, and byte patches where debugfs has no command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velx::testing {

// Modification times of the trees, far from the time a test runs.
inline constexpr std::int64_t kTreeTime = 1500000000;

// n bytes that no compressor shrinks (xorshift), the same for the same seed: file contents of
// trees large enough to matter.
std::string Noise(std::size_t n, std::uint64_t seed);

// A folder of files, folders and links with chosen modes and times.
class Tree {
 public:
  explicit Tree(std::string root);

  Tree& File(const std::string& rel, std::string_view content, unsigned mode = 0644,
             std::int64_t mtime = kTreeTime);
  // A file of size bytes holding only the given pieces (offset, bytes); the rest are holes.
  Tree& Sparse(const std::string& rel, std::int64_t size,
               const std::vector<std::pair<std::int64_t, std::string>>& pieces,
               std::int64_t mtime = kTreeTime);
  Tree& Dir(const std::string& rel, std::int64_t mtime = kTreeTime);
  Tree& Link(const std::string& rel, const std::string& text);
  // Sets the folders' times, deepest first, once their contents are written.
  void Finish();

  const std::string& root() const { return m_root; }

 private:
  std::string m_root;
  std::vector<std::pair<std::string, std::int64_t>> m_dirs;
};

struct ImageOptions {
  std::string type = "ext4";  // mke2fs -t
  int blockSize = 4096;       // -b
  int inodeSize = 256;        // -I
  std::string features;       // -O, e.g. "^64bit" or "inline_data"; empty: the defaults
  std::string size = "8M";
  bool lostFound = false;     // keep the lost+found folder mke2fs makes
};

// mke2fs -d tree into image, with a fixed UUID, hash seed and clock for stable bytes.
void MakeImage(const std::string& tree, const std::string& image, const ImageOptions& options = {});

// Runs each command as debugfs -w -R on the image; a command that debugfs refuses fails the test.
// Checksums are not verified, so patched images can still be edited and read.
void Debugfs(const std::string& image, const std::vector<std::string>& commands);
// What debugfs -R prints for a read-only command.
std::string DebugfsRead(const std::string& image, const std::string& command);

std::uint32_t InodeNumber(const std::string& image, const std::string& path);
// The byte offset of a path's inode in the image.
std::int64_t InodeOffset(const std::string& image, const std::string& path);
// The physical block that holds a file's block n.
std::uint64_t PhysicalBlock(const std::string& image, const std::string& path, std::uint64_t n);

void PatchBytes(const std::string& image, std::int64_t offset, std::string_view bytes);
void PatchLE(const std::string& image, std::int64_t offset, std::uint64_t value, int width);
// Replaces the one place the image holds find (a test fails when it is not exactly one).
void PatchUnique(const std::string& image, std::string_view find, std::string_view replace);

// A tree described path by path ("/a/b" -> "file 0644 1500000000 <content>", "dir 1500000000",
// "link <text>", "other"); the root itself is left out. Modes of folders are not described;
// without meta, no mode or time is ("file <content>", "dir").
std::map<std::string, std::string> Describe(const std::string& root, bool meta = true);

}  // namespace velx::testing
