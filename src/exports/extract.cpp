#include "exports/extract.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::exports {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCopyBuffer = 1 << 20;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kPlainMode = 0644;
constexpr std::uint32_t kRootInode = 2;
// Files holding this many bytes of data or more are written by tasks of their own while the walk
// goes on; smaller ones are written by the walk itself, where handing them over costs more than
// writing them.
constexpr std::int64_t kOwnTaskBytes = 256 << 10;
// The tasks writing files, and the files handed to them at once: each holds a descriptor, out
// of the kSpareDescriptors kept.
constexpr std::size_t kWriteTasks = 4;
constexpr std::size_t kFilesWriting = 8;
// Files the walk has finished but not yet counted (they wait for an earlier one still being
// written), and entries made meanwhile: beyond this many, the walk waits for the earlier file.
constexpr std::size_t kWalkAhead = 4096;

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

int openNew(int dir, const std::string& name, mode_t mode) {
  return ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
}

// A new file named name in dir, replacing any non-folder of that name without following it;
// before anything is replaced, inTheWay is called (when given).
fd createFile(int dir, const std::string& name, mode_t mode,
              const std::function<void()>& inTheWay = nullptr) {
  fd f(openNew(dir, name, mode));
  if (f.get() < 0 && errno == EEXIST) {
    if (inTheWay) inTheWay();
    ::unlinkat(dir, name.c_str(), 0);
    f = fd(openNew(dir, name, mode));
  }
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

mode_t fileMode(const ext4ro::Inode& in) {
  return in.Perm() == 0 ? kPlainMode : (in.Perm() | 0200);
}

// Writes a file's data ranges into the new file f named name in dir through buf, leaves the
// rest as holes and sets its times, then closes it. Whatever fails, the file is closed and
// removed before the failure is thrown: whoever reads the copy takes it for the whole.
void fillFile(const ext4ro::Inode& in, const ext4ro::Reader& r,
              const std::vector<ext4ro::Range>& ranges, fd& f, int dir, const std::string& name,
              std::span<char> buf) {
  try {
    for (const ext4ro::Range& g : ranges) {
      for (std::int64_t off = g.offset; off < g.offset + g.length;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(buf.size()), g.offset + g.length - off));
        const base::ReadAtResult got = r.ReadAt(buf.first(want), off);
        if (got.error) std::rethrow_exception(got.error);
        if (got.n < want) throw base::Error("short read");
        writeAll(f.get(), buf.first(want), off, name);
        off += static_cast<std::int64_t>(want);
      }
    }
    // The new file ends where its last range does; the holes after it stay holes.
    const std::int64_t written = ranges.empty() ? 0 : ranges.back().offset + ranges.back().length;
    if (written != in.Size && ::ftruncate(f.get(), in.Size) != 0) {
      throw DestinationError("truncate", name, errno);
    }
    const auto t = times(in.MTime);
    ::futimens(f.get(), t.data());
    closeFile(f, name);
  } catch (...) {
    f.close();
    ::unlinkat(dir, name.c_str(), 0);
    throw;
  }
}

// fillFile through a buffer no longer than the file's longest range.
void copyInto(const ext4ro::Inode& in, const ext4ro::Reader& r,
              const std::vector<ext4ro::Range>& ranges, fd& f, int dir, const std::string& name) {
  std::int64_t longest = 0;
  for (const ext4ro::Range& g : ranges) longest = std::max(longest, g.length);
  const auto size = static_cast<std::size_t>(std::min(longest, kCopyBuffer));
  const auto buf = std::make_unique_for_overwrite<char[]>(size);
  fillFile(in, r, ranges, f, dir, name, {buf.get(), size});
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
  std::size_t firstJob = 0;               // the files handed over before it was entered
};

// One regular file of the walk: made by the walk, its data written by the walk or by a writing
// task, then counted (or skipped) by the walk in walk order.
struct fileJob {
  ext4ro::Inode in;
  std::optional<ext4ro::Reader> reader;
  std::vector<ext4ro::Range> ranges;
  fd file;
  int dir = -1;  // the folder it is in, open until the job is done
  std::string name;
  std::string path;
  bool onTask = false;  // handed to the writing tasks
  bool done = false;    // guarded by the writers' mutex while the job is theirs
  std::exception_ptr error;
};

// A few tasks writing the data of the files handed to them, each through a copy buffer of its
// own; started on the first file, ended (after the file at hand) when it goes, and the files
// not yet begun then are removed.
class writers {
 public:
  writers() = default;
  writers(const writers&) = delete;
  writers& operator=(const writers&) = delete;
  ~writers() {
    {
      std::lock_guard lock(m_mu);
      dropQueued();
      m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_tasks) t.join();
  }

  // Hands the job over; false when no task could start (the caller writes it then).
  bool Start(fileJob& job) {
    std::lock_guard lock(m_mu);
    if (m_tasks.empty()) {
      try {
        for (std::size_t t = 0; t < kWriteTasks; ++t) m_tasks.emplace_back([this] { task(); });
      } catch (const std::system_error&) {
        if (m_tasks.empty()) return false;
      }
    }
    m_queue.push_back(&job);
    m_work.notify_one();
    return true;
  }

  bool Done(const fileJob& job) const {
    std::lock_guard lock(m_mu);
    return job.done;
  }

  void Wait(const fileJob& job) const {
    std::unique_lock lock(m_mu);
    m_landed.wait(lock, [&] { return job.done; });
  }

  // Drops the jobs not yet begun, their files closed and removed, and waits for those at hand.
  void Cancel(const std::vector<fileJob*>& jobs) {
    std::unique_lock lock(m_mu);
    dropQueued();
    m_landed.wait(lock, [&] {
      return std::all_of(jobs.begin(), jobs.end(), [](fileJob* j) { return j->done; });
    });
  }

 private:
  // Closes and removes the files not yet begun. Called with m_mu held.
  void dropQueued() {
    for (fileJob* j : m_queue) {
      j->file.close();
      ::unlinkat(j->dir, j->name.c_str(), 0);
      j->done = true;
    }
    m_queue.clear();
  }

  void task() {
    const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    std::unique_lock lock(m_mu);
    for (;;) {
      m_work.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) return;
      fileJob& job = *m_queue.front();
      m_queue.pop_front();
      lock.unlock();
      try {
        fillFile(job.in, *job.reader, job.ranges, job.file, job.dir, job.name,
                 {buf.get(), static_cast<std::size_t>(kCopyBuffer)});
      } catch (...) {
        job.error = std::current_exception();
      }
      lock.lock();
      job.done = true;
      m_landed.notify_all();
    }
  }

  mutable std::mutex m_mu;
  std::condition_variable m_work;
  mutable std::condition_variable m_landed;
  std::deque<fileJob*> m_queue;
  bool m_stopping = false;
  std::vector<std::thread> m_tasks;
};

class walker {
 public:
  walker(const ext4ro::FS& fsys, std::string dest, ExtractReport& report,
         const ExtractProgress& progress, const ExtractNotice& notice, const ExtractSettings& settings)
      : m_fs(fsys), m_dest(std::move(dest)), m_report(report), m_progress(progress),
        m_notice(notice), m_settings(settings),
        m_maxDepth(depthWithinDescriptors(settings.maxDepth)) {}

  // Walks depth first without recursion: one level, and one descriptor, per open folder. A
  // failure of the walk itself comes after the files before it are counted, as it would had
  // they been written one after another.
  void run(const ext4ro::Inode& root, fd rootDir) {
    try {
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
    } catch (...) {
      settle(m_jobs.size());
      throw;
    }
  }

 private:
  // A folder or file made while an earlier file was still being written: removed again should
  // that file meet a failing destination, which ends the walk where the file was.
  struct made {
    std::size_t after = 0;  // the files handed over before it
    std::string path;
    bool folder = false;
  };

  void enter(const ext4ro::Inode& in, fd dir, std::string path, std::string name) {
    level l;
    l.dir = std::move(dir);
    l.path = std::move(path);
    l.name = std::move(name);
    l.mtime = in.MTime;
    l.firstJob = m_handed;
    try {
      l.entries = in.ReadDir();
    } catch (const std::exception& e) {
      skip(l.path, std::string("cannot list: ") + e.what());
    }
    m_stack.push_back(std::move(l));
  }

  // Closes the folder and then sets its times, so that writing its contents cannot change them:
  // the files in it are written first.
  void leave() {
    if (m_stack.size() == 1) {
      settle(m_jobs.size());
    } else {
      for (auto it = m_jobs.rbegin(); it != m_jobs.rend() && it->seq >= m_stack.back().firstJob;
           ++it) {
        m_writers.Wait(*it->job);
      }
    }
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
    const bool fresh = ::mkdirat(at.dir.get(), name.c_str(), kDirMode) == 0;
    if (!fresh && errno != EEXIST) throw base::FileError("mkdir", target(path), errno);
    // A folder that was there before is never entered while files are written: removing what
    // was made in it would change it.
    if (fresh) {
      record(path, true);
    } else {
      settle(m_jobs.size());
    }
    // A link or a file where the folder must go is never followed: it ends the extraction.
    fd dir(::openat(at.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) throw base::FileError("open", target(path), errno);
    if (fresh && ::fchmod(dir.get(), kDirMode) != 0)
      throw base::FileError("chmod", target(path), errno);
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
    // A link replaces what is there: the files before it are written first.
    settle(m_jobs.size());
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

  // Makes the file and writes it, here or (when large) on a writing task; it is counted once
  // the files before it are.
  void file(level& at, const ext4ro::Inode& in, const std::string& path, const std::string& name) {
    auto job = std::make_unique<fileJob>();
    job->in = in;
    job->dir = at.dir.get();
    job->name = name;
    job->path = path;
    try {
      job->reader.emplace(in.Open());
      job->ranges = job->reader->DataRanges();
      job->file = createFile(at.dir.get(), name, fileMode(in), [this] { settle(m_jobs.size()); });
    } catch (...) {
      job->error = std::current_exception();
      job->done = true;
      return hand(std::move(job));
    }
    record(path, false);
    std::int64_t data = 0;
    for (const ext4ro::Range& g : job->ranges) data += g.length;
    job->onTask = data >= kOwnTaskBytes && m_writers.Start(*job);
    if (job->onTask) {
      ++m_onTask;
    } else {
      try {
        copyInto(job->in, *job->reader, job->ranges, job->file, job->dir, job->name);
      } catch (...) {
        job->error = std::current_exception();
      }
      job->done = true;
    }
    hand(std::move(job));
  }

  // Queues the file behind those not yet counted, and counts what is done at the front; while
  // too many files are written or waiting, waits for the first.
  void hand(std::unique_ptr<fileJob> job) {
    m_jobs.push_back({m_handed++, std::move(job)});
    for (;;) {
      while (!m_jobs.empty() && m_writers.Done(*m_jobs.front().job)) settle(1);
      if (m_jobs.empty() ||
          (m_onTask < kFilesWriting && m_jobs.size() < kWalkAhead && m_made.size() < kWalkAhead)) {
        return;
      }
      settle(1);
    }
  }

  // Counts the first n files queued, in order, waiting for each to be written: a file counted
  // goes to the progress, a file that failed is skipped, and one the destination failed for
  // ends the extraction. Whatever ends it here (that, or a callback's failure) removes again
  // what was made after the file, as though nothing had been made past it.
  void settle(std::size_t n) {
    for (; n > 0 && !m_jobs.empty() && !m_ended; --n) {
      fileJob& job = *m_jobs.front().job;
      const std::size_t seq = m_jobs.front().seq;
      m_writers.Wait(job);
      std::exception_ptr error = job.error;
      const std::string path = job.path;
      const std::int64_t size = job.in.Size;
      m_onTask -= job.onTask;
      try {
        if (error && destinationFailed(error)) undo(seq);
        m_jobs.pop_front();
        if (error) {
          counted(path, error);
        } else {
          ++m_report.files;
          m_report.bytes += size;
          if (m_progress) m_progress(m_report.files, m_report.bytes);
        }
      } catch (...) {
        if (!m_ended) undo(seq);
        throw;
      }
      // What was made after this file needs no undoing once the files before it are counted.
      while (!m_made.empty() && m_made.front().after <= seq + 1) m_made.pop_front();
    }
  }

  // Whether the failure is one of the destination as a whole.
  static bool destinationFailed(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const DestinationError& e) {
      return destinationFailing(e.code());
    } catch (...) {
      return false;
    }
  }

  // A file that could not be copied: skipped, or the end of the extraction.
  void counted(const std::string& path, const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const DestinationError& e) {
      if (destinationFailing(e.code())) {
        throw base::Error(base::Sprintf("%s: %s", target(path), base::ErrnoText(e.code())),
                          std::current_exception());
      }
      return skipped(path + ": cannot copy: " + e.what());
    } catch (const std::exception& e) {
      return skipped(path + ": cannot copy: " + e.what());
    }
  }

  void record(const std::string& path, bool folder) {
    if (!m_jobs.empty()) m_made.push_back({m_handed, path, folder});
  }

  // Removes what was made after file seq was handed over, last first, once the files being
  // written have stopped: the destination is left as it was when that file failed.
  void undo(std::size_t seq) {
    m_ended = true;
    std::vector<fileJob*> later;
    for (const queued& q : m_jobs) later.push_back(q.job.get());
    m_writers.Cancel(later);
    for (const queued& q : m_jobs) q.job->file.close();
    for (auto it = m_made.rbegin(); it != m_made.rend() && it->after > seq; ++it) {
      removeMade(*it);
      if (it->folder) --m_report.dirs;
    }
    m_made.clear();
  }

  // Removes one entry made, by its path from the destination, each folder on the way opened
  // without following a link.
  void removeMade(const made& m) {
    const std::vector<std::string> parts = base::Split(m.path.substr(1), "/");
    if (m_stack.empty()) return;
    fd dir;
    int at = m_stack.front().dir.get();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      dir = fd(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0) return;
      at = dir.get();
    }
    ::unlinkat(at, parts.back().c_str(), m.folder ? AT_REMOVEDIR : 0);
  }

  std::string target(const std::string& path) const { return m_dest + path; }

  // Skip lines and notices come in walk order: the files before them are counted first.
  void skip(const std::string& path, const std::string& reason) {
    settle(m_jobs.size());
    skipped(path + ": " + reason);
  }

  void skipped(const std::string& line) {
    m_report.skipped.push_back(line);
    if (m_notice) m_notice(line);
  }

  void say(const std::string& text) {
    settle(m_jobs.size());
    if (m_notice) m_notice(text);
  }

  struct queued {
    std::size_t seq = 0;
    std::unique_ptr<fileJob> job;
  };

  const ext4ro::FS& m_fs;
  const std::string m_dest;
  ExtractReport& m_report;
  const ExtractProgress& m_progress;
  const ExtractNotice& m_notice;
  const ExtractSettings& m_settings;
  const int m_maxDepth;
  std::unordered_set<std::uint32_t> m_visited;
  std::vector<level> m_stack;
  std::deque<queued> m_jobs;  // files handed over and not yet counted, in walk order
  std::size_t m_handed = 0;   // files handed over so far
  std::size_t m_onTask = 0;   // of those not yet counted, the ones handed to the tasks
  bool m_ended = false;       // the destination failed: nothing more is counted
  std::deque<made> m_made;
  // Declared last, so its tasks end before the folders their files are in close.
  writers m_writers;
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
  fd f = createFile(dir, name, fileMode(in));
  copyInto(in, r, ranges, f, dir, name);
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
