/*
 * Moves a folder tree by copying it, checking each regular file copied, and removing the source
 * last. MoveEngineDir settles all refusals first, then writes a move record and a marker file,
 * lets treeCopy fill the target, restricts it to its owner, removes the marker, switches the
 * engine record and deletes the old folder. That order matters: until the switch the old folder is
 * still the one in use, so an error can simply delete the target. The move record names the target
 * and the marker shows that it was still being filled, which is how RemoveLeftEngineCopy
 * recognises what a killed process left behind.
 */
#include "paths/move.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace velx::paths {
namespace {

namespace fs = std::filesystem;

// A descriptor closed on scope exit unless closed before.
class fileHandle {
 public:
  // O_NOFOLLOW makes the open fail when the last path element is a link, so an entry swapped for a
  // link after its lstat is not followed. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile. The mode counts only together with O_CREAT.
  fileHandle(const fs::path& path, int flags, mode_t mode = 0) : m_path(path) {
    m_fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (m_fd < 0) throw base::FileError("open", path, errno);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  const fs::path& path() const { return m_path; }
  // Reports the close errors that the destructor drops, so a written file should be closed through
  // here. The member is cleared first, so the destructor does not close the same number again when
  // this throws. Call it once: a second call would close -1 and throw.
  void close() {
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) throw base::FileError("close", m_path, errno);
  }

 private:
  fs::path m_path;
  int m_fd = -1;
};

// Reads until buf is full or the file ends; answers the bytes read.
std::size_t readFull(const fileHandle& f, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(f.get(), buf + got, size - got);
    // An interrupted read has transferred nothing, so the same position is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::FileError("read", f.path(), errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Takes the position explicitly, so a caller can leave gaps in the file without seeking. After a
// short write the rest follows: if 4096 of 10000 bytes are taken, the next round writes 5904 bytes
// at offset + 4096.
void writeAt(const fileHandle& f, const char* buf, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(f.get(), buf, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::FileError("write", f.path(), errno);
    buf += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A digest for one use: add may be called any number of times, hex once at the end, because it
// finalises the context. The context is freed even when the constructor throws, as the member is
// already built by then.
class sha256 {
 public:
  sha256() : m_md(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!m_md || EVP_DigestInit_ex(m_md.get(), EVP_sha256(), nullptr) != 1) {
      throw base::Error("cannot start a SHA-256 digest");
    }
  }
  void add(const char* data, std::size_t size) { EVP_DigestUpdate(m_md.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_md.get(), digest, &len);
    return base::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(digest), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_md;
};

// The path as Go's Clean leaves it: lexically normal, no trailing separator but for the root.
std::string clean(const fs::path& p) {
  // For example "/a/b/../c/" normalises to "/a/c/" and ends as "/a/c". The size test below keeps
  // "/" from becoming empty.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path with every link of its existing part resolved; the part that does not exist yet is
// kept as written.
fs::path resolved(const fs::path& p) {
  // When the links cannot be resolved the path is used as written, so the comparison then rests on
  // its text alone.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p : real;
}

// Asked for regular files only: a folder with such a name is still copied with its contents.
bool skippedName(std::string_view name) {
  return name.ends_with(".pid") || name.ends_with(".sock");
}

// The default folder is stored as no record at all: the empty path makes SetEngineDir remove it,
// and EngineDirChosen then answers false.
void recordEngineDir(const fs::path& dir) {
  try {
    SetEngineDir(SameDir(dir, DefaultEngineDir()) ? fs::path() : dir);
  } catch (const std::exception&) {
    throw base::Wrap("cannot record the engine folder", std::current_exception());
  }
}

// While this file exists, a move is running or ended without tidying up.
fs::path moveRecordFile() { return ConfigDir() / "engine-move"; }

// Marks a target while the copy fills it, so that only a folder this program filled is ever
// removed as a left copy.
constexpr std::string_view kCopyMarker = ".velx-move-partial";

// The result of unlink is ignored, so calling this without a record does no harm.
void forgetMove() {
  base::RemoveLeftTemporaries(moveRecordFile());
  ::unlink(moveRecordFile().c_str());
}

void makeDir(const fs::path& dir) {
  try {
    base::MkdirAll(dir, 0700);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("cannot create %s: %s", dir.string(), e.what()),
                      std::current_exception());
  }
}

// Walks one folder of the tree in byte order of the names, folders before their contents.
struct treeCopy {
  // The reference members belong to copyTree and its caller, so a treeCopy must not outlive that
  // call.
  const base::Context& ctx;
  const fs::path& src;
  const fs::path& dst;
  // Only handed on to progress. It counts allocated blocks while copied counts bytes written, so
  // the two need not meet at the end.
  std::int64_t total;
  const MoveProgress& progress;
  const base::Clock& clock;
  const CopyFile& copyFile;
  std::int64_t copied = 0;
  std::chrono::steady_clock::time_point last{};

  // Calls itself for each entry of a folder. An empty rel stands for the root, whose target the
  // caller has already made. Only the file and link branch sits inside the try, so the relative
  // path is put before an error once and not again at every folder on the way up.
  void entry(const fs::path& rel) {
    ctx.Check();
    const fs::path from = rel.empty() ? src : src / rel;
    const fs::path to = rel.empty() ? dst : dst / rel;
    struct stat info {};
    // lstat describes a link itself, which lets the link branch below make it again instead of
    // copying what it points to.
    if (::lstat(from.c_str(), &info) != 0) throw base::FileError("lstat", from, errno);
    const mode_t perm = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
      // The owner's bits are added because entries must still be created inside: a folder with
      // 0550 becomes 0750. Set-id and sticky bits are dropped.
      if (!rel.empty()) base::MkdirAll(to, (perm & 0777) | 0700);
      // The names are gathered first, so the directory is closed again before the descent and deep
      // trees do not hold one open descriptor per level.
      std::vector<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
      if (ec) throw base::FileError("open", from, ec.value());
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) entry(rel / name);
      return;
    }
    try {
      if (S_ISREG(info.st_mode)) {
        if (skippedName(from.filename().string())) return;
        copied += copyFile(from, to, perm);
        report();
      } else if (S_ISLNK(info.st_mode)) {
        std::error_code ec;
        fs::path text = fs::read_symlink(from, ec);
        if (ec) throw base::FileError("readlink", from, ec.value());
        if (::symlink(text.c_str(), to.c_str()) != 0) throw base::FileError("symlink", to, errno);
      } else if (!S_ISSOCK(info.st_mode)) {
        throw base::Error("cannot be copied (not a file, folder or link)");
      }
    } catch (const std::exception&) {
      throw base::Wrap(rel.string(), std::current_exception());
    }
  }

  // The interval must be exceeded: exactly 2 seconds after the last report nothing is sent yet.
  void report() {
    if (!progress) return;
    auto now = clock.Steady();
    if (now - last <= kMoveProgressInterval) return;
    last = now;
    progress(copied, total);
  }
};

void copyTree(const base::Context& ctx, const fs::path& src, const fs::path& dst,
              std::int64_t total, const MoveProgress& progress, const MoveSeams& seams) {
  // Kept in a local because treeCopy holds only a reference to it.
  const CopyFile copyFile = seams.copyFile ? seams.copyFile : CopyFile(copySparse);
  treeCopy walk{ctx, src, dst, total, progress, *seams.clock, copyFile};
  // Counting from the start of the copy delays the first report by one interval; the default time
  // point would let it through at once on most clocks.
  if (progress) walk.last = seams.clock->Steady();
  walk.entry(fs::path());
}

// Must be called from a catch block, as it takes the reason from the current exception. Errors in
// removing the partial copy are ignored so that this reason is the one reported.
[[noreturn]] void rollBack(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  forgetMove();
  throw base::Error(base::Sprintf("the move failed and nothing was changed (%s)",
                                  base::Message(std::current_exception())),
                    std::current_exception());
}

}  // namespace

fs::path MoveEngineDir(const base::Context& ctx, const fs::path& target, bool fresh,
                       const MoveProgress& progress, const MoveSeams& seams) {
  const fs::path wanted = target.empty() ? DefaultEngineDir() : target;
  if (!wanted.is_absolute()) throw base::Error("the engine folder must be an absolute path");
  const fs::path next = clean(wanted);
  const fs::path cur = clean(EngineDir());
  // Has to come before the test for an empty target, which would refuse a current folder that has
  // contents.
  if (SameDir(cur, next)) return cur;
  // Compared as written and with links resolved: a target reached through a link into the
  // current folder would otherwise be copied into itself without end.
  const fs::path realNext = resolved(next), realCur = resolved(cur);
  // Both directions matter. A target inside the current folder would be copied into itself, and a
  // target around it would take the current folder along when rollBack removes the target.
  if (Within(next, cur) || Within(cur, next) || Within(realNext, realCur) ||
      Within(realCur, realNext)) {
    throw base::Error(base::Sprintf(
        "the new engine folder cannot be inside the current one (%s) or contain it",
        cur.string()));
  }
  CheckEngineDirTarget(next);
  // Done before the target is examined: a copy left in this same folder would otherwise make it
  // count as not empty. It also has to read the old move record before this move overwrites it.
  RemoveLeftEngineCopy();

  std::error_code ec;
  const fs::file_status status = fs::status(next, ec);
  // A target whose status cannot be read counts as not existing here and goes on to makeDir.
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw base::Error(base::Sprintf("%s is a file, not a folder", next.string()));
    }
    fs::directory_iterator it(next, ec);
    if (!ec && it != fs::directory_iterator()) {
      throw base::Error(
          base::Sprintf("%s is not empty: choose an empty folder, or a new one", next.string()));
    }
  }

  // Only a definite "not found" counts as missing. With any other error the copy is attempted, so
  // an unreadable folder is not quietly replaced by an empty one.
  const bool curMissing = fs::status(cur, ec).type() == fs::file_type::not_found;
  if (curMissing || fresh) {
    makeDir(next);
    recordEngineDir(next);
    return next;
  }

  const std::int64_t total = DirAllocated(cur);
  // Written before the target is made, so a process killed from here on leaves a trace. Process
  // 4711 moving to /data/engine writes "4711 /data/engine" and a line feed.
  base::WriteKeptFile(moveRecordFile(), std::to_string(::getpid()) + " " + next.string() + "\n");
  makeDir(next);
  try {
    // The marker goes in before any copied file; without it a killed copy would be taken for a
    // folder of the user's and kept.
    base::WriteFileAtomic(next / kCopyMarker, "", 0600);
    copyTree(ctx, cur, next, total, progress, seams);
    // Restricted before it is recorded, so the folder is private by the time EngineDir answers it.
    ProtectEngineDir(next);
    // From here the copy is complete and no longer removable as a leftover. A failure still rolls
    // back, so the marker does not stay in a folder that goes into use.
    if (::unlink((next / kCopyMarker).c_str()) != 0) {
      throw base::FileError("remove", next / kCopyMarker, errno);
    }
  } catch (const std::exception&) {
    rollBack(next);
  }
  try {
    // This is the switch. If it fails the copy is deleted as in rollBack, but the error passes on
    // with its own wording.
    recordEngineDir(next);
  } catch (const std::exception&) {
    fs::remove_all(next, ec);
    forgetMove();
    throw;
  }
  forgetMove();
  // The new folder is already in use, so an old folder that cannot be fully removed does not fail
  // the move.
  fs::remove_all(cur, ec);
  return next;
}

// Deletes only when every sign agrees: a readable record, a process that is gone, an absolute path
// that is not the engine folder, and the marker as a regular file. A malformed record ends the
// call with nothing touched.
void RemoveLeftEngineCopy() {
  std::optional<std::string> text;
  try {
    text = base::ReadKeptFileIfExists(moveRecordFile(), 64 << 10);
  } catch (const std::exception&) {
    return;
  }
  if (!text) return;
  const std::string_view record = base::TrimSpace(*text);
  // Split at the first space only, so a target path may contain spaces itself.
  const std::size_t space = record.find(' ');
  pid_t pid = 0;
  for (char c : record.substr(0, space)) {
    // The bound is tested before the multiplication: from 99999999 one more digit gives at most
    // 999999999, which fits a 32-bit pid_t, and a further digit is refused.
    if (c < '0' || c > '9' || pid > 99999999) return;
    pid = pid * 10 + (c - '0');
  }
  if (space == std::string_view::npos || !base::ProcessGone(pid)) return;
  const fs::path copy(record.substr(space + 1));
  std::error_code ec;
  struct stat marker {};
  if (copy.is_absolute() && !SameDir(copy, EngineDir()) &&
      ::lstat((copy / kCopyMarker).c_str(), &marker) == 0 && S_ISREG(marker.st_mode)) {
    fs::remove_all(copy, ec);
  }
  // The record goes even when no folder was removed, since its process has ended.
  forgetMove();
}

// Compares text only, without resolving links: "/Data/Lima/" and "/data/lima" are the same folder
// here.
bool SameDir(const fs::path& a, const fs::path& b) { return base::EqualFold(clean(a), clean(b)); }

// Goes element by element, because a plain prefix test would put "/a/bc" inside "/a/b". Cleaning
// matters too: a trailing separator would add an empty last element.
bool Within(const fs::path& a, const fs::path& b) {
  const fs::path inner(clean(a));
  const fs::path outer(clean(b));
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || !base::EqualFold(i->string(), o->string())) return false;
  }
  // The outer path is used up here; equal paths end together and answer false.
  return i != inner.end();
}

// st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
// bytes.
std::int64_t AllocatedBytes(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_blocks) * 512;
}

// Links to folders are not entered. An error in the walk ends it with the sum so far, and a
// missing folder gives 0.
std::int64_t DirAllocated(const fs::path& dir) {
  std::int64_t sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      sum += AllocatedBytes(info);
    }
  }
  return sum;
}

std::string FileSHA256(const fs::path& path) {
  fileHandle f(path, O_RDONLY);
  sha256 digest;
  std::vector<char> buf(kMoveChunk);
  while (std::size_t n = readFull(f, buf.data(), buf.size())) digest.add(buf.data(), n);
  return digest.hex();
}

std::int64_t copySparse(const fs::path& src, const fs::path& dst, mode_t perm) {
  fileHandle in(src, O_RDONLY);
  // O_EXCL refuses a target that already exists, so nothing is overwritten.
  fileHandle out(dst, O_WRONLY | O_CREAT | O_EXCL, (perm | 0600) & 07777);
  // The mode given to open is cut by the umask: 0644 under umask 077 would arrive as 0600. Setting
  // it on the descriptor restores the full value.
  if (::fchmod(out.get(), (perm | 0600) & 07777) != 0) throw base::FileError("chmod", dst, errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) throw base::FileError("stat", src, errno);
  // The length is fixed once: bytes appended later are not copied, and a file that shrinks fails
  // below.
  const off_t length = info.st_size;
  sha256 digest;
  std::vector<char> buf(kMoveChunk);
  static const std::vector<char> zeros(kMoveChunk, 0);
  std::int64_t written = 0;
  // The file is read as the file system reports its data: a hole is skipped whole (its zeros
  // still go into the digest), and within the data, chunks of zeros are skipped too. Where no
  // ranges are reported, the whole file counts as data.
  off_t at = 0;
  // Adds zeros to the digest and moves at along with them. A hole of 2.5 MiB goes in as 1, 1 and
  // 0.5 MiB.
  auto hashZeros = [&](off_t until) {
    while (at < until) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(until - at, kMoveChunk));
      digest.add(zeros.data(), n);
      at += static_cast<off_t>(n);
    }
  };
  // At the top of each round the digest covers exactly the bytes before at, whether read or
  // skipped.
  while (at < length) {
    off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) data = length;  // only a hole is left
    if (data < 0 && errno != EINVAL) throw base::FileError("seek", src, errno);
    if (data < 0) data = at;  // no data ranges here: read everything
    hashZeros(std::min(data, length));
    if (at >= length) break;
    off_t hole = ::lseek(in.get(), at, SEEK_HOLE);
    if (hole < 0 || hole > length) hole = length;
    // The searches for data and holes move the file offset, so it is put back to at before
    // reading.
    if (::lseek(in.get(), at, SEEK_SET) < 0) throw base::FileError("seek", src, errno);
    while (at < hole) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, kMoveChunk));
      const std::size_t n = readFull(in, buf.data(), want);
      if (n == 0) throw base::FileError("read", src, "the file became shorter during the copy");
      digest.add(buf.data(), n);
      // One non-zero byte is enough for the whole chunk to be written. A 3 MiB file whose middle
      // MiB is zero writes and answers 2 MiB.
      if (std::memcmp(buf.data(), zeros.data(), n) != 0) {
        writeAt(out, buf.data(), n, at);
        written += static_cast<std::int64_t>(n);
      }
      at += static_cast<off_t>(n);
    }
  }
  // Skipped zeros at the end have written nothing, so the length must be set: a file of 5 MiB of
  // zeros answers 0 but still gets its 5 MiB.
  if (::ftruncate(out.get(), length) != 0) throw base::FileError("truncate", dst, errno);
  out.close();
  if (digest.hex() != FileSHA256(dst)) {
    throw base::Error("the copy reads back differently from the original");
  }
  return written;
}

}  // namespace velx::paths
