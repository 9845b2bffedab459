#include "exports/extract.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/format.h"

namespace velx::exports {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCopyBuffer = 1 << 20;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kPlainMode = 0644;
constexpr std::uint32_t kRootInode = 2;

// A descriptor closed when it goes out of scope.
class fd {
 public:
  explicit fd(int n = -1) : m_n(n) {}
  fd(fd&& o) noexcept : m_n(std::exchange(o.m_n, -1)) {}
  fd& operator=(fd&& o) noexcept {
    std::swap(m_n, o.m_n);
    return *this;
  }
  ~fd() {
    if (m_n >= 0) ::close(m_n);
  }
  int get() const { return m_n; }
  // Closes it now; the close's errno value, or 0.
  int close() {
    const int n = std::exchange(m_n, -1);
    return n >= 0 && ::close(n) != 0 ? errno : 0;
  }

 private:
  int m_n;
};

void writeAll(int f, std::span<const char> data, std::int64_t at, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(f, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw DestinationError("write", name, errno);
    data = data.subspan(static_cast<std::size_t>(n));
    at += n;
  }
}

// A new file named name in dir, replacing any non-folder of that name without following it.
fd createFile(int dir, const std::string& name, mode_t mode) {
  ::unlinkat(dir, name.c_str(), 0);
  fd f(::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
  if (f.get() < 0) throw DestinationError("open", name, errno);
  if (::fchmod(f.get(), mode) != 0) throw DestinationError("chmod", name, errno);
  return f;
}

void closeFile(fd& f, const std::string& name) {
  if (const int err = f.close()) throw DestinationError("close", name, err);
}

// Whether a failure of the destination is one of the destination as a whole (it is full, out
// of quota or failing), which no later entry would escape.
bool destinationFailing(int code) {
  return code == ENOSPC || code == EDQUOT || code == EFBIG || code == EIO || code == EROFS;
}

// The deepest folder level the descriptors left to this process allow: one is held per open
// folder, kSpareDescriptors are kept for the files and parts read and written meanwhile.
int depthWithinDescriptors(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  std::int64_t open = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  const std::int64_t room = static_cast<std::int64_t>(limit.rlim_cur) - open - kSpareDescriptors;
  return static_cast<int>(std::clamp<std::int64_t>(room, 0, wanted));
}

std::array<timespec, 2> times(std::int64_t mtime) {
  const timespec t{static_cast<time_t>(mtime), 0};
  return {t, t};
}

bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

int symlinkAt(const std::string& text, int dir, const std::string& name) {
  return ::symlinkat(text.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
}

// One folder being walked: its descriptor, its entries and where the walk is in them.
struct level {
  fd dir;
  std::string path;  // "/" for the root
  std::string name;  // its name in the folder above; empty for the root
  std::int64_t mtime = 0;
  std::vector<ext4ro::Entry> entries;
  std::size_t next = 0;
  std::unordered_set<std::string> names;  // the names met so far in this folder
};

class walker {
 public:
  walker(const ext4ro::FS& fsys, std::string dest, ExtractReport& report,
         const ExtractProgress& progress, const ExtractNotice& notice, const ExtractSettings& settings)
      : m_fs(fsys), m_dest(std::move(dest)), m_report(report), m_progress(progress),
        m_notice(notice), m_settings(settings),
        m_maxDepth(depthWithinDescriptors(settings.maxDepth)) {}

  // Walks depth first without recursion: one level, and one descriptor, per open folder.
  void run(const ext4ro::Inode& root, fd rootDir) {
    m_visited.insert(root.Num);
    enter(root, std::move(rootDir), "/", "");
    while (!m_stack.empty()) {
      level& top = m_stack.back();
      if (top.next == top.entries.size()) {
        leave();
        continue;
      }
      const ext4ro::Entry entry = std::move(top.entries[top.next++]);
      visit(top, entry);
    }
  }

 private:
  void enter(const ext4ro::Inode& in, fd dir, std::string path, std::string name) {
    level l;
    l.dir = std::move(dir);
    l.path = std::move(path);
    l.name = std::move(name);
    l.mtime = in.MTime;
    try {
      l.entries = in.ReadDir();
    } catch (const std::exception& e) {
      skip(l.path, std::string("cannot list: ") + e.what());
    }
    m_stack.push_back(std::move(l));
  }

  // Closes the folder and then sets its times, so that writing its contents cannot change them.
  void leave() {
    level done = std::move(m_stack.back());
    m_stack.pop_back();
    done.dir.close();
    if (m_stack.empty()) return;  // the destination keeps its own times
    const auto t = times(done.mtime);
    ::utimensat(m_stack.back().dir.get(), done.name.c_str(), t.data(), AT_SYMLINK_NOFOLLOW);
  }

  void visit(level& at, const ext4ro::Entry& entry) {
    const std::string path = (at.path == "/" ? "/" : at.path + "/") + entry.Name;
    if (!validName(entry.Name)) return skip(path, "not a valid file name here");
    // A second entry of a name must not lead into what the first made (a link, then a folder).
    if (!at.names.insert(entry.Name).second) return skip(path, "duplicate name");
    ext4ro::Inode in;
    try {
      in = m_fs.Inode(entry.Inode);
    } catch (const std::exception& e) {
      return skip(path, e.what());
    }
    if (in.IsDir()) return folder(at, in, path, entry.Name);
    if (in.IsSymlink()) return link(at, in, path, entry.Name);
    if (in.IsRegular()) return file(at, in, path, entry.Name);
    skip(path, "not a file, directory or symlink");
  }

  void folder(level& at, const ext4ro::Inode& in, const std::string& path, const std::string& name) {
    if (m_visited.count(in.Num)) return skip(path, "directory loop");
    if (m_stack.size() > static_cast<std::size_t>(m_maxDepth)) return skip(path, "too deep");
    m_visited.insert(in.Num);
    const bool made = ::mkdirat(at.dir.get(), name.c_str(), kDirMode) == 0;
    if (!made && errno != EEXIST) throw base::FileError("mkdir", target(path), errno);
    // A link or a file where the folder must go is never followed: it ends the extraction.
    fd dir(::openat(at.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) throw base::FileError("open", target(path), errno);
    if (made && ::fchmod(dir.get(), kDirMode) != 0) throw base::FileError("chmod", target(path), errno);
    ++m_report.dirs;
    enter(in, std::move(dir), path, name);  // at is not used after this: the stack may move
  }

  void link(level& at, const ext4ro::Inode& in, const std::string& path, const std::string& name) {
    std::string text;
    try {
      text = in.ReadLink();
    } catch (const std::exception& e) {
      return skip(path, std::string("cannot read symlink: ") + e.what());
    }
    ::unlinkat(at.dir.get(), name.c_str(), 0);
    const int refused = m_settings.makeLink ? m_settings.makeLink(text, at.dir.get(), name)
                                            : symlinkAt(text, at.dir.get(), name);
    if (destinationFailing(refused)) throw base::FileError("symlink", target(path), refused);
    if (refused) {
      const std::string file = name + ".symlink";
      fd f = createFile(at.dir.get(), file, kPlainMode);
      const std::string body = text + "\n";
      writeAll(f.get(), body, 0, file);
      closeFile(f, file);
      say(base::Sprintf("%s: symlinks are not supported here; wrote %s.symlink naming %s", path,
                        target(path), text));
    }
    ++m_report.symlinks;
  }

  void file(level& at, const ext4ro::Inode& in, const std::string& path, const std::string& name) {
    std::int64_t n = 0;
    try {
      n = copyFile(in, at.dir.get(), name);
    } catch (const DestinationError& e) {
      if (destinationFailing(e.code())) {
        throw base::Error(base::Sprintf("%s: %s", target(path), base::ErrnoText(e.code())),
                          std::current_exception());
      }
      return skip(path, std::string("cannot copy: ") + e.what());
    } catch (const std::exception& e) {
      return skip(path, std::string("cannot copy: ") + e.what());
    }
    ++m_report.files;
    m_report.bytes += n;
    if (m_progress) m_progress(m_report.files, m_report.bytes);
  }

  std::string target(const std::string& path) const { return m_dest + path; }

  void skip(const std::string& path, const std::string& reason) {
    std::string line = path + ": " + reason;
    m_report.skipped.push_back(line);
    say(line);
  }

  void say(const std::string& text) {
    if (m_notice) m_notice(text);
  }

  const ext4ro::FS& m_fs;
  const std::string m_dest;
  ExtractReport& m_report;
  const ExtractProgress& m_progress;
  const ExtractNotice& m_notice;
  const ExtractSettings& m_settings;
  const int m_maxDepth;
  std::unordered_set<std::uint32_t> m_visited;
  std::vector<level> m_stack;
};

}  // namespace

base::OrderedJson ExtractReport::ToJson() const {
  base::OrderedJson j;
  j["dest"] = dest;
  j["files"] = files;
  j["dirs"] = dirs;
  j["symlinks"] = symlinks;
  j["bytes"] = bytes;
  if (!skipped.empty()) j["skipped"] = skipped;
  return j;
}

ExtractError::ExtractError(std::exception_ptr cause, ExtractReport report)
    : base::Error(base::Message(cause), cause), m_report(std::move(report)) {}

std::int64_t copyFile(const ext4ro::Inode& in, int dir, const std::string& name) {
  const ext4ro::Reader r = in.Open();
  const std::vector<ext4ro::Range> ranges = r.DataRanges();
  const mode_t mode = in.Perm() == 0 ? kPlainMode : (in.Perm() | 0200);
  fd f = createFile(dir, name, mode);
  try {
    std::int64_t longest = 0;
    for (const ext4ro::Range& g : ranges) longest = std::max(longest, g.length);
    const auto bufSize = static_cast<std::size_t>(std::min(longest, kCopyBuffer));
    const auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
    for (const ext4ro::Range& g : ranges) {
      for (std::int64_t off = g.offset; off < g.offset + g.length;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(bufSize), g.offset + g.length - off));
        const base::ReadAtResult got = r.ReadAt({buf.get(), want}, off);
        if (got.error) std::rethrow_exception(got.error);
        if (got.n < want) throw base::Error("short read");
        writeAll(f.get(), {buf.get(), want}, off, name);
        off += static_cast<std::int64_t>(want);
      }
    }
    // The holes between and after the ranges stay holes.
    if (::ftruncate(f.get(), in.Size) != 0) throw DestinationError("truncate", name, errno);
    const auto t = times(in.MTime);
    ::futimens(f.get(), t.data());
    closeFile(f, name);
  } catch (...) {
    // Never a part of a file under its name: whoever reads the copy takes it for the whole.
    f.close();
    ::unlinkat(dir, name.c_str(), 0);
    throw;
  }
  return in.Size;
}

ExtractReport Extract(const base::ReaderAt& source, std::int64_t size, const fs::path& dest,
                      const ExtractProgress& progress, const ExtractNotice& notice,
                      const ExtractSettings& settings) {
  ExtractReport report;
  report.dest = dest.string();
  try {
    std::unique_ptr<ext4ro::FS> fsys;
    try {
      fsys = ext4ro::Open(source, size);
    } catch (...) {
      throw base::Errorf("the image does not hold a readable ext4 filesystem: %w",
                         std::current_exception());
    }
    base::MkdirAll(dest, kDirMode);
    fd top(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) throw base::FileError("open", dest, errno);
    ext4ro::Inode root;
    try {
      root = fsys->Inode(kRootInode);
    } catch (...) {
      throw base::Errorf("reading the root directory: %w", std::current_exception());
    }
    std::string shown = dest.string();
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    walker(*fsys, shown, report, progress, notice, settings).run(root, std::move(top));
  } catch (...) {
    throw ExtractError(std::current_exception(), std::move(report));
  }
  return report;
}

}  // namespace velx::exports
