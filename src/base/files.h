// Files and folders with explicit modes. Settings, keys and records are 0600 files in 0700
// folders; every mode given here is set as given, whatever the umask.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/errors.h"

namespace velx::base {

// The operating system's text for an errno value in the form Go's errors print it: strerror's
// text with a lower-case first letter ("no such file or directory", "connection refused").
std::string ErrnoText(int code);

// A failed operating-system call on a path. The text is Go's form, "<op> <path>: <message>",
// such as "open /x/y: no such file or directory"; code() is the errno value.
class FileError : public Error {
 public:
  FileError(std::string_view op, const std::filesystem::path& path, int code);
  FileError(std::string_view op, const std::filesystem::path& path, std::string_view message);
  int code() const noexcept { return m_code; }
  // The reason alone, for a sentence that names the file itself: "no such file" for a missing
  // one, else the system's text ("permission denied") or the message given.
  const std::string& Reason() const noexcept { return m_reason; }

 private:
  int m_code = 0;
  std::string m_reason;
};

// Creates the folder and every missing parent with mode (set explicitly, not filtered by the
// umask). Existing folders are left as they are; a non-folder in the way is an error.
void MkdirAll(const std::filesystem::path& path, mode_t mode = 0700);

// Replaces path with data in one step: writes a temporary file next to it (a name unique to
// this writer, created exclusively without following links), sets mode, flushes it to disk and
// renames it over path. On failure the temporary file is removed and path is untouched; the
// error names path ("write <path>: <message>"). With Sync::No the file and the rename are not
// flushed to disk: still never a half-written file, but a crash may leave the old content.
enum class Sync { Yes, No };
void WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600,
                     Sync sync = Sync::Yes);

// Writes data to path with ".tmp" added (replacing a file left there), with mode, flushes it to
// disk, renames it over path and flushes the folder. A failure removes the temporary file and is
// thrown; path is then unchanged.
void WriteFileThroughTmp(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = 0600);

// Rewrites path in place (truncating it). A file it creates gets mode, whatever the umask;
// an existing file keeps its mode.
void WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// The file's content; nullopt only when it does not exist. Other failures throw FileError.
std::optional<std::string> ReadFileIfExists(const std::filesystem::path& path);

// The file's content; a file larger than limit bytes is an error.
std::string ReadFileLimit(const std::filesystem::path& path, std::size_t limit);

std::string ReadFile(const std::filesystem::path& path);

// Reads a file the programs keep (a profile, a token, a record, a definition), whose folder
// someone else may have put anything into: the name is opened without following a link and
// without blocking, only a regular file is read (a link, a FIFO, a device or a folder is an
// error at once, "read <path>: not a regular file"), and one larger than limit is an error.
std::string ReadKeptFile(const std::filesystem::path& path, std::size_t limit);

// The same; nullopt only when nothing is at the name.
std::optional<std::string> ReadKeptFileIfExists(const std::filesystem::path& path,
                                                std::size_t limit);

// Who may have put a kept file where it is. Any: the user or root owns it; a file of another
// user is refused ("<path> is owned by another user: ..."), as his file could stand in for the
// user's own. Private: only the user's own file that no group or other user can write (a saved
// sign-in, which decides whose account the program acts for).
enum class KeptOwner { Any, Private };
std::optional<std::string> ReadKeptFileIfExists(const std::filesystem::path& path,
                                                std::size_t limit, KeptOwner owner);

// Removes what writers of path that stopped before their rename left beside it: the temporary
// files ".<name>.tmp-<pid>-<hex>" whose writing process is gone. WriteFileAtomic does this
// before each write; a caller removing the name itself calls it too. Failures are ignored.
void RemoveLeftTemporaries(const std::filesystem::path& path);

// Whether process pid is gone: no process of that number exists any more.
bool ProcessGone(pid_t pid);

// Removes, with all they hold, the files and folders of dir named "<prefix><pid>-<rest>" whose
// process pid is gone: work a process that was killed left behind. Failures are ignored.
void RemoveLeftovers(const std::filesystem::path& dir, std::string_view prefix);

// Checks a folder the programs keep state in, at each use (one stat): a missing folder is made
// 0700 (parents too) when create is set, else left missing; one the user owns that group or
// other users can write is tightened to 0700 and notice is given one line saying so (the
// default writes it to standard error), so the line comes once; one another user owns (root
// excepted) is refused with base::Error "<dir> is owned by another user: ...". A non-folder at
// the name is FileError.
using FolderNotice = std::function<void(std::string_view line)>;
void CheckKeptFolder(const std::filesystem::path& dir, bool create,
                     const FolderNotice& notice = nullptr);

// Writes a kept file: CheckKeptFolder(path's folder, create) and then WriteFileAtomic.
void WriteKeptFile(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

}  // namespace velx::base
