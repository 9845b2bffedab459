/*
 * Works out where the configuration, data and engine folders lie, and keeps the chosen engine
 * folder and size as two short record files in the configuration folder. Nothing is cached: each
 * call reads the environment and records again, so a change counts from the next call. Reading is
 * lenient, since readRecord turns failures into "no record" and EngineDir then falls back to the
 * default, while writing and removing throw. A new engine folder goes through CheckEngineDirTarget
 * before it is filled and ProtectEngineDir afterwards.
 */
#include "paths/paths.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <sys/stat.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/disk.h"
#include "platform/errno_text.h"
#include "platform/folders.h"
#include "platform/protect_dir.h"

namespace velx::paths {
namespace fs = std::filesystem;

namespace {

// A record is one short line; anything longer is not a record of ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The file systems whose owner-only modes keep the engine's key file private.
constexpr std::array<std::string_view, 7> kPrivateFileSystems = {"ext2",  "ext3",  "ext4", "xfs",
                                                                 "btrfs", "tmpfs", "zfs"};

// An unset variable and an empty one both give "", so the callers treat an empty setting as
// absent.
std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path engineDirFile() { return ConfigDir() / "engine-dir"; }
fs::path engineSizeFile() { return ConfigDir() / "engine-size"; }

// The record's content without white space at both ends; nullopt when it cannot be read.
std::optional<std::string> readRecord(const fs::path& file) {
  try {
    // Inside the try, so a folder that fails this check gives no record, just as an unreadable
    // file does.
    base::CheckKeptFolder(ConfigDir(), false);
    std::optional<std::string> text = base::ReadKeptFileIfExists(file, kMaxRecordBytes);
    if (!text) return std::nullopt;
    return std::string(base::TrimSpace(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A record that is already missing is fine. Other errors are thrown, because the old choice would
// otherwise stay in force unnoticed.
void removeRecord(const fs::path& file) {
  base::RemoveLeftTemporaries(file);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw base::FileError("remove", file, ec.value());
  }
}

void writeRecord(const fs::path& file, std::string_view content) {
  base::WriteKeptFile(file, content, 0600);
}

// Reads an optionally signed decimal integer at the front of text and moves past it.
std::optional<std::int64_t> scanInt(std::string_view& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a minus sign but no plus sign, so the plus is passed over by hand. "+4 8"
  // gives 4 and leaves " 8"; without digits, or on overflow, the text stays as it was.
  if (begin != end && *begin == '+') ++begin;
  std::int64_t value = 0;
  auto [next, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(next - text.data()));
  return value;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The nearest folder of path (path itself included) that can be examined.
fs::path existingAncestor(const fs::path& path) {
  // Climbs until stat succeeds: for /data/new/engine with only /data present, the answer is /data.
  // This lets a folder be judged before it is made.
  fs::path p = path.lexically_normal();
  if (p.empty()) p = ".";
  // A trailing "/" leaves an empty file name, and taking the parent only strips it. The root has
  // no relative part and is left alone.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // a trailing "/"
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    fs::path parent = p.parent_path();
    // The parent of a single relative name is empty, which means the working directory.
    if (parent.empty()) parent = ".";
    // "/" and "." are their own parents here, so the climb ends with them even if stat keeps
    // failing.
    if (parent == p) return p;
    p = parent;
  }
}

// The type name of the file system that holds path or would hold it.
std::string volumeFS(const fs::path& path) {
  return platform::FileSystemType(existingAncestor(path));
}

// Without trailing slashes and backslashes; a value of only slashes keeps one "/".
std::string_view trimTrailingSeparators(std::string_view text) {
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  // A text of backslashes alone shrinks to one backslash and then counts as empty, unlike "/",
  // which is a real folder.
  if (text == "\\") return {};
  return text;
}

// Rewords only base::FileError, keeping it as the cause; other exceptions pass through unchanged.
void protect(const fs::path& path) {
  try {
    platform::RestrictToOwner(path);
  } catch (const base::FileError& e) {
    throw base::Error(base::Sprintf("cannot make %s private (chmod): %s", path.native(),
                                    platform::ErrnoText(e.code())),
                      std::current_exception());
  }
}

}  // namespace

fs::path ConfigDir() {
  // The variable is taken as given, with no subfolder added.
  if (std::string dir = envText("VELLUMIX_CONFIG_DIR"); !dir.empty()) return dir;
  return platform::ConfigHomeDir() / edition::AgentSocketDir();
}

fs::path DataDir() { return platform::AgentDataDir(edition::AgentSocketDir()); }

fs::path DefaultEngineDir() {
  // LIMA_HOME is the variable Lima itself reads, so both agree on the folder when no choice is
  // recorded.
  if (std::string dir = envText("LIMA_HOME"); !dir.empty()) return dir;
  return platform::HomeDir() / ".lima";
}

fs::path EngineDir() {
  std::optional<std::string> recorded = readRecord(engineDirFile());
  // A relative path in the record is ignored, since its meaning would change with the working
  // directory.
  if (recorded && !recorded->empty() && fs::path(*recorded).is_absolute()) return *recorded;
  return DefaultEngineDir();
}

bool EngineDirChosen() {
  std::optional<std::string> recorded = readRecord(engineDirFile());
  return recorded && !recorded->empty();
}

// An empty path means the default and removes the record. The line feed added to a written path is
// trimmed again by readRecord.
void SetEngineDir(const fs::path& dir) {
  if (dir.empty()) {
    removeRecord(engineDirFile());
    return;
  }
  writeRecord(engineDirFile(), dir.native() + "\n");
}

fs::path InstanceDir() { return EngineDir() / "velx"; }

// Cleans a typed value; an empty result stands for the default, as SetEngineDir expects. White
// space is trimmed again once the quotes are gone: "' /data/lima/ '" loses its quotes, then its
// spaces, then the last slash, giving /data/lima.
std::string CleanEngineDir(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  v = trimTrailingSeparators(base::TrimSpace(v));
  if (v.empty() || v == "default") return {};
  // Needs to be a named string, because the trimmed view below points into it. Typing the default
  // path in any letter case gives the same empty result as "default".
  const std::string defaultDir = DefaultEngineDir().native();
  if (base::EqualFold(v, trimTrailingSeparators(defaultDir))) return {};
  return std::string(v);
}

// A record "4 8" reads as 4 cores, then the blank, then 8 GiB. A missing number, no blank between
// the two, or a value of zero or less gives no record; text after the second number is ignored.
std::optional<EngineSizeRecord> EngineSize() {
  std::optional<std::string> recorded = readRecord(engineSizeFile());
  if (!recorded) return std::nullopt;
  std::string_view text = *recorded;
  std::optional<std::int64_t> cores = scanInt(text);
  if (!cores || text.empty() || !isBlank(text.front())) return std::nullopt;
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  std::optional<std::int64_t> gib = scanInt(text);
  if (!gib || *cores <= 0 || *gib <= 0) return std::nullopt;
  return EngineSizeRecord{*cores, *gib};
}

void SetEngineSize(std::int64_t cores, std::int64_t gib) {
  // The record is removed only when both values are zero or less.
  if (cores <= 0 && gib <= 0) {
    removeRecord(engineSizeFile());
    return;
  }
  writeRecord(engineSizeFile(), base::Sprintf("%d %d\n", cores, gib));
}

std::vector<std::string> LimaEnv() {
  const fs::path dir = EngineDir();
  std::vector<std::string> env = {"LIMA_HOME=" + dir.native()};
  // The cache is placed within the engine folder only when a folder was chosen; with the default
  // no cache variable is set here.
  if (EngineDirChosen()) env.push_back("LIMA_CACHE_DIR=" + (dir / "_cache").native());
  return env;
}

std::vector<std::string> WithLimaEnv(const std::vector<std::string>& environment) {
  const std::vector<std::string> lima = LimaEnv();
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    bool replaced = false;
    for (const std::string& set : lima) {
      // The name keeps its "=", so "LIMA_HOME=" does not match an entry such as
      // "LIMA_HOME_OLD=/x". Matching entries are dropped and the new ones appended, so each of
      // these names appears once. A cache variable already in the environment stays when LimaEnv
      // sets none.
      const std::string_view name = std::string_view(set).substr(0, set.find('=') + 1);
      if (base::HasPrefix(entry, name)) replaced = true;
    }
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), lima.begin(), lima.end());
  return out;
}

// Asks about the nearest existing folder, so the room for a target can be read before it is made.
DiskFreeSpace DiskFree(const fs::path& path) {
  const platform::DiskSpace space = platform::DiskSpaceOf(existingAncestor(path));
  return DiskFreeSpace{space.available, space.total};
}

// Refuses only a file system that is identified and not listed: "vfat" throws, "EXT4" passes after
// lowering. When the type cannot be found out, the folder is accepted.
void CheckEngineDirTarget(const fs::path& dir) {
  if (dir.empty()) return;
  std::string name;
  try {
    name = volumeFS(dir);
  } catch (const std::exception&) {
    return;
  }
  const std::string lower = base::ToLower(name);
  for (std::string_view ok : kPrivateFileSystems) {
    if (lower == ok) return;
  }
  throw base::Error(base::Sprintf(
      "the drive of %s is %s, which cannot keep the engine's key file private (Windows refuses "
      "an unprotected key): choose a drive formatted NTFS",
      dir.native(), name));
}

// The folder is restricted first, which shuts others out before the key file is handled. Without a
// key file, restricting the folder is all there is to do.
void ProtectEngineDir(const fs::path& dir) {
  protect(dir);
  const fs::path key = dir / "_config" / "user";
  std::error_code ec;
  if (!fs::exists(key, ec)) return;
  protect(key);
}

}  // namespace velx::paths
