#include "update/install.h"

#include <cstdlib>
#include <set>
#include <system_error>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/constants.h"
#include "platform/fd.h"
#include "platform/self.h"

namespace velx::update {
namespace {

namespace fs = std::filesystem;

fs::path oldPath(const fs::path& exe) { return exe.string() + std::string(kOldSuffix); }

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Writes data to a new file at path: exclusively, never through a link, with mode set as
// given whatever the umask, flushed to disk before it is closed.
void writeNew(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw base::FileError("open", path, errno);
  platform::Fd file(fd);
  if (::fchmod(fd, mode) != 0) throw base::FileError("chmod", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::FileError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) throw base::FileError("sync", path, errno);
}

// writeNew that removes what it made when it fails after making it.
void writeNewOnce(const fs::path& path, std::string_view data, mode_t mode) {
  try {
    writeNew(path, data, mode);
  } catch (const base::FileError& e) {
    if (e.code() != EEXIST) removeQuietly(path);
    throw;
  }
}

// Gives the program at exe the name old too: a hard link, or a copy with its mode where the
// file system refuses links. What the copy left when it failed is removed.
void keepOld(const fs::path& exe, const fs::path& old,
             const std::function<void(ReplaceStep)>& at) {
  try {
    at(ReplaceStep::LinkOld);
    if (::link(exe.c_str(), old.c_str()) != 0) throw base::FileError("link", old, errno);
    return;
  } catch (const std::exception&) {
  }
  at(ReplaceStep::CopyOld);
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) throw base::FileError("stat", exe, errno);
  writeNewOnce(old, base::ReadFile(exe), st.st_mode & 07777);
}

// Flushes a folder's entries to disk; a failure only weakens what a power loss keeps.
void syncFolder(const fs::path& dir) {
  platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::string Channel::UpdateAdvice() const {
  if (Name == "homebrew") return "brew update && brew upgrade velx";
  if (Name == "scoop") return "scoop update velx";
  if (Name == "Vellumix app") {
    return "install the latest Vellumix app (it carries this command): " +
           std::string(edition::HostedDownloadBase()) + "/desktop/macos/latest/Vellumix-arm64.pkg";
  }
  return "";
}

std::string Channel::UninstallAdvice() const {
  if (Name == "homebrew") return "brew uninstall velx";
  if (Name == "scoop") return "scoop uninstall velx";
  if (Name == "Vellumix app") {
    return "remove the Vellumix app (drag it to the Bin); the command goes with it";
  }
  return "";
}

Channel DetectChannel(std::string_view programPath) {
  std::string path = base::ReplaceAll(programPath, "\\", "/");
  if (base::Contains(path, "/Vellumix.app/Contents/")) return {"Vellumix app"};
  if (base::Contains(path, "/Cellar/velx/") || base::Contains(path, "/homebrew/Cellar/")) {
    return {"homebrew"};
  }
  if (base::Contains(base::ToLower(path), "/scoop/apps/velx/")) return {"scoop"};
  return {"standalone"};
}

fs::path ExePath() {
  fs::path self = platform::SelfPath();
  std::error_code ec;
  fs::path resolved = fs::canonical(self, ec);
  return ec ? self : resolved;
}

void CleanupOld() {
  try {
    removeQuietly(oldPath(ExePath()));
  } catch (const std::exception&) {
  }
}

void CheckWritable(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  const fs::path probe = dir / kProbeName;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int code = errno;
    if (code == EACCES || code == EPERM) {
      throw base::Error(base::Sprintf(
          "cannot replace %s: %s is not writable by you (run: sudo velx update)", exe, dir));
    }
    throw base::Errorf("cannot replace %s: %v", exe, base::FileError("open", probe, code));
  }
  ::close(fd);
  removeQuietly(probe);
}

std::vector<std::string> OthersOnPath(const fs::path& exe) {
  const std::string name = edition::ExeName();
  std::set<std::string> seen{exe.string()};
  std::vector<std::string> others;
  const char* path = std::getenv("PATH");
  for (const std::string& entry :
       base::Split(path ? path : "", std::string(1, platform::kPathListSeparator))) {
    if (entry.empty()) continue;
    fs::path candidate = fs::path(entry) / name;
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    fs::path resolved = fs::canonical(candidate, ec);
    std::string found = ec ? candidate.string() : resolved.string();
    if (seen.insert(found).second) others.push_back(found);
  }
  return others;
}

void osRename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw base::Error(base::Sprintf("rename %s %s: %s", from, to, base::ErrnoText(errno)));
  }
}

void Replace(const fs::path& exe, std::string_view program, const ReplaceHook& before) {
  auto at = [&before](ReplaceStep step) {
    if (before) before(step);
  };
  const fs::path dir = exe.parent_path();
  const fs::path fresh = dir / kNewName;
  try {
    at(ReplaceStep::WriteNew);
    // A leftover from an interrupted update is ours to replace; unlink never follows a link.
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) {
      throw base::FileError("remove", fresh, errno);
    }
    writeNewOnce(fresh, program, 0755);
  } catch (const std::exception& e) {
    throw base::Errorf(
        "cannot write into %s (try with sudo, or see `velx update --help` for the "
        "package-manager path): %w",
        dir, e);
  }
  const fs::path old = oldPath(exe);
  try {
    at(ReplaceStep::RemoveOld);
    removeQuietly(old);
  } catch (const std::exception&) {
    // A stale ".old" that stays only makes keeping the old program fail below.
  }
  // The old program gets its second name before the new one takes the first, so the program's
  // name is never empty, whenever the update stops.
  try {
    keepOld(exe, old, at);
  } catch (const std::exception& e) {
    removeQuietly(fresh);
    throw base::Errorf("cannot keep the old program as %s: %w", old, e);
  }
  at(ReplaceStep::Swap);
  osRename(fresh, exe);
  syncFolder(dir);
  at(ReplaceStep::Done);
}

}  // namespace velx::update
