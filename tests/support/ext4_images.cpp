/*
 * Builds small ext4 images for tests and lets a test look up and change what is in them. A Tree is
 * filled on disk first and closed with Finish; MakeImage then runs mke2fs over that folder, and
 * Debugfs edits the result by command. InodeOffset turns debugfs output into a byte position that
 * PatchBytes and PatchLE can write to, while PatchUnique finds its position by content. Both
 * programs run through one helper that fixes their search path, clock and time limit, and failures
 * surface as std::runtime_error. Describe turns an extracted folder into a map that a test can
 * compare.
 */
#include "support/ext4_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/files.h"
#include "support/run_program.h"

namespace velx::testing {

namespace {

namespace fs = std::filesystem;

// The sbin folders come first because mke2fs and debugfs usually live there, and an ordinary
// user's PATH often leaves them out.
constexpr const char* kToolPath = "/usr/sbin:/sbin:/usr/bin:/bin";
// Serves as both the filesystem UUID and the directory hash seed; mke2fs would otherwise draw both
// at random and the image bytes would differ from run to run.
constexpr const char* kFixedUUID = "0e4f1d2c-3b4a-4596-8877-665544332211";

std::runtime_error failure(const std::string& what) { return std::runtime_error(what); }

void setTime(const std::string& path, std::int64_t mtime) {
  // The first entry is the access time and the second the modification time. AT_SYMLINK_NOFOLLOW
  // stamps a link itself, so a link whose target does not exist can be stamped too.
  const timespec t[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0) {
    throw failure("utimensat " + path + ": " + std::strerror(errno));
  }
}

ProgramResult tool(const std::string& name, const std::vector<std::string>& args) {
  ProgramOptions o;
  o.path = kToolPath;
  // mke2fs and debugfs stamp their own times on what they write: fixed for stable bytes.
  o.env["E2FSPROGS_FAKE_TIME"] = std::to_string(kTreeTime);
  o.timeLimit = std::chrono::minutes(2);
  return RunProgram(name, args, o);
}

// The lines of standard error that are more than debugfs's banner.
std::string complaints(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("debugfs ", 0) == 0 || line.empty()) continue;
    out += line + "\n";
  }
  return out;
}

// Returns the number that follows the first occurrence of key, skipping spaces between them. The
// digits are taken as hexadecimal characters and the caller picks the base, so "Inode: 12" with
// key "Inode:" gives "12".
std::string field(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) throw failure("no " + key + " in: " + text);
  std::size_t end = at + key.size();
  while (end < text.size() && text[end] == ' ') ++end;
  std::size_t stop = end;
  while (stop < text.size() && std::isxdigit(static_cast<unsigned char>(text[stop])) != 0) ++stop;
  // For "0x0b00" the loop above stops at the x, having taken only "0"; this restarts after the
  // prefix and returns the whole "0x0b00", which std::stoll accepts in base 16.
  if (text.compare(end, 2, "0x") == 0) {
    stop = end + 2;
    while (stop < text.size() && std::isxdigit(static_cast<unsigned char>(text[stop])) != 0) ++stop;
  }
  return text.substr(end, stop - end);
}

}  // namespace

std::string Noise(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  // The xor with a constant lets seed 0 work: xorshift needs a nonzero state, because a zero state
  // stays zero.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what is left: n = 20 is filled by 8, 8 and 4 bytes.
    s.replace(i, std::min<std::size_t>(8, n - i), reinterpret_cast<const char*>(&x),
              std::min<std::size_t>(8, n - i));
  }
  return s;
}

Tree::Tree(std::string root) : m_root(std::move(root)) { base::MkdirAll(m_root, 0755); }

Tree& Tree::File(const std::string& rel, std::string_view content, unsigned mode, std::int64_t mtime) {
  const std::string path = m_root + "/" + rel;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(),
                                                                static_cast<std::streamsize>(content.size()));
  // chmod sets the exact mode whatever the umask was when the stream created the file. The time
  // comes last, since writing the content would move it.
  if (::chmod(path.c_str(), mode) != 0) throw failure("chmod " + path);
  setTime(path, mtime);
  return *this;
}

Tree& Tree::Sparse(const std::string& rel, std::int64_t size,
                   const std::vector<std::pair<std::int64_t, std::string>>& pieces, std::int64_t mtime) {
  const std::string path = m_root + "/" + rel;
  const int f = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (f < 0) throw failure("open " + path);
  // ftruncate gives the file its length without allocating data, so the ranges that no piece
  // covers stay holes.
  bool ok = ::ftruncate(f, size) == 0;
  for (const auto& [at, bytes] : pieces) {
    // After the first failure ok stays false and the remaining pieces are skipped, but control
    // still reaches the close before the throw.
    ok = ok && ::pwrite(f, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  }
  ::close(f);
  if (!ok) throw failure("writing " + path);
  setTime(path, mtime);
  return *this;
}

Tree& Tree::Dir(const std::string& rel, std::int64_t mtime) {
  base::MkdirAll(m_root + "/" + rel, 0755);
  // The time is only noted here: each entry created inside the folder later would overwrite it.
  // Finish applies it.
  m_dirs.emplace_back(rel, mtime);
  return *this;
}

Tree& Tree::Link(const std::string& rel, const std::string& text) {
  const std::string path = m_root + "/" + rel;
  if (::symlink(text.c_str(), path.c_str()) != 0) throw failure("symlink " + path);
  setTime(path, kTreeTime);
  return *this;
}

void Tree::Finish() {
  auto dirs = m_dirs;
  // Depth is the number of slashes in the relative path, so "a/b/c" (2) comes before "a/b" (1) and
  // "a" (0).
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return std::count(a.first.begin(), a.first.end(), '/') > std::count(b.first.begin(), b.first.end(), '/');
  });
  for (const auto& [rel, mtime] : dirs) setTime(m_root + "/" + rel, mtime);
  // Call Finish after the last File, Sparse, Dir or Link, because adding an entry changes its
  // folder's modification time. Besides the root, only folders named in a Dir call are stamped.
  setTime(m_root, kTreeTime);
}

void MakeImage(const std::string& tree, const std::string& image, const ImageOptions& o) {
  std::vector<std::string> args = {"-q", "-F", "-t", o.type, "-b", std::to_string(o.blockSize),
                                   "-I", std::to_string(o.inodeSize), "-U", kFixedUUID,
                                   "-E", std::string("hash_seed=") + kFixedUUID};
  if (!o.features.empty()) args.insert(args.end(), {"-O", o.features});
  // Without a tree mke2fs makes a filesystem with no files of the test's own.
  if (!tree.empty()) args.insert(args.end(), {"-d", tree});
  // The image and its size are positional arguments, so they follow all the options.
  args.insert(args.end(), {image, o.size});
  const ProgramResult r = tool("mke2fs", args);
  if (r.exitCode != 0) throw failure("mke2fs failed: " + r.err);
  if (!o.lostFound) Debugfs(image, {"rmdir /lost+found"});
}

void Debugfs(const std::string& image, const std::vector<std::string>& commands) {
  for (const std::string& c : commands) {
    const ProgramResult r = tool("debugfs", {"-n", "-w", "-R", c, image});
    const std::string bad = complaints(r.err);
    // debugfs can exit with 0 although its command failed, so any line on standard error beyond
    // the banner counts as a failure too. Commands before the failing one have already changed the
    // image.
    if (r.exitCode != 0 || !bad.empty()) throw failure("debugfs " + c + ": " + bad);
  }
}

std::string DebugfsRead(const std::string& image, const std::string& command) {
  const ProgramResult r = tool("debugfs", {"-n", "-R", command, image});
  const std::string bad = complaints(r.err);
  if (r.exitCode != 0 || !bad.empty()) throw failure("debugfs " + command + ": " + bad);
  return r.out;
}

std::uint32_t InodeNumber(const std::string& image, const std::string& path) {
  return static_cast<std::uint32_t>(std::stoul(field(DebugfsRead(image, "stat " + path), "Inode:")));
}

std::int64_t InodeOffset(const std::string& image, const std::string& path) {
  // "located at block 34, offset 0x0b00"
  const std::string out = DebugfsRead(image, "imap " + path);
  const auto block = std::stoll(field(out, "located at block"));
  const auto offset = std::stoll(field(out, ", offset"), nullptr, 16);
  const std::string stats = DebugfsRead(image, "stats");
  const auto blockSize = std::stoll(field(stats, "Block size:"));
  // With block 34, offset 0x0b00 and a block size of 4096, this is 34 * 4096 + 2816 = 142080.
  return block * blockSize + offset;
}

std::uint64_t PhysicalBlock(const std::string& image, const std::string& path, std::uint64_t n) {
  return std::stoull(field(DebugfsRead(image, "bmap " + path + " " + std::to_string(n)), ""));
}

void PatchBytes(const std::string& image, std::int64_t offset, std::string_view bytes) {
  const int f = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (f < 0) throw failure("open " + image);
  // A short write counts as a failure as well. The file is opened without O_CREAT or O_TRUNC, so
  // it must exist and the bytes around the patch stay.
  const bool ok = ::pwrite(f, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  ::close(f);
  if (!ok) throw failure("patching " + image);
}

void PatchLE(const std::string& image, std::int64_t offset, std::uint64_t value, int width) {
  std::string b(static_cast<std::size_t>(width), '\0');
  // The lowest byte goes first: value 0x1234 with width 2 writes 34 12. The width may be at most
  // 8, because shifting a 64-bit value by 64 or more is undefined.
  for (int i = 0; i < width; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  PatchBytes(image, offset, b);
}

void PatchUnique(const std::string& image, std::string_view find, std::string_view replace) {
  const std::string data = base::ReadFile(image);
  const auto at = data.find(find);
  // The second search starts one byte after the first match, so an overlapping match also counts
  // as a second one.
  if (at == std::string::npos || data.find(find, at + 1) != std::string::npos) {
    throw failure("the image does not hold " + std::string(find) + " exactly once");
  }
  // The replacement is written over the match and nothing moves: a shorter one leaves the tail of
  // the old text, and a longer one runs into the bytes after it.
  PatchBytes(image, static_cast<std::int64_t>(at), replace);
}

std::map<std::string, std::string> Describe(const std::string& root, bool meta) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    // What remains starts with the slash, as in "/a/b", provided root is given without a trailing
    // slash.
    const std::string rel = path.substr(root.size());
    struct stat st;
    // lstat looks at a link itself, so a link is described by its text even when its target is
    // missing.
    if (::lstat(path.c_str(), &st) != 0) throw failure("lstat " + path);
    char octal[8];
    // The mask keeps the permission, setuid, setgid and sticky bits: four octal digits and the
    // terminator, which fit the 8 bytes.
    std::snprintf(octal, sizeof octal, "%04o", st.st_mode & 07777);
    const std::string mode = octal;
    const std::string time = " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir" + (meta ? time : "");
    } else if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = "file " + (meta ? mode + time + " " : "") + base::ReadFile(path);
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

}  // namespace velx::testing
