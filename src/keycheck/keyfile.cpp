#include "keycheck/keyfile.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace velx::keycheck {
namespace {

namespace fs = std::filesystem;

// A key file read is cut off above this, which no key with its final newlines reaches.
constexpr std::size_t kKeyFileLimit = 64 * 1024;
// How many numbered set-aside names are tried when the plain one is taken.
constexpr int kSetAsideTries = 1000;

const RE2& fileNamePattern() {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9._-]{0,200}");
  return re;
}

// "YYYYMMDD-HHMMSS" of t in UTC.
std::string setAsideStamp(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return base::Sprintf("%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Renames from to to unless something is at to already; false then. A file system without
// renames that refuse to replace gets a hard link and an unlink, which refuse the same way.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw base::FileError("rename", from, errno);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw base::FileError("rename", from, errno);
  }
  if (::unlink(from.c_str()) != 0) throw base::FileError("rename", from, errno);
  return true;
}

}  // namespace

fs::path keyFilePath(std::string_view name) {
  if (!RE2::FullMatch(name, fileNamePattern())) return {};
  const std::string dir = edition::KeyDir();
  if (dir.empty()) return {};
  return fs::path(dir) / std::string(name);
}

bool keyFilePresent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> readKeyFile(const fs::path& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buf[8192];
  while (data.size() <= kKeyFileLimit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void privateKeyFolder(const fs::path& dir) {
  base::MkdirAll(dir, 0700);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), 0700) != 0) {
    throw base::FileError("chmod", dir, errno);
  }
}

void writeKeyFile(const fs::path& path, std::string_view bytes) {
  privateKeyFolder(path.parent_path());
  base::WriteFileAtomic(path, bytes, 0600);
}

fs::path setAside(const fs::path& path, base::TimePoint now) {
  const std::string stem = path.string() + ".replaced-" + setAsideStamp(now);
  for (int n = 0; n < kSetAsideTries; ++n) {
    fs::path to = n == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
    if (renameNoReplace(path, to)) return to;
  }
  throw base::FileError("rename", path, EEXIST);
}

std::string tildePath(const fs::path& path) {
  const std::string home = platform::HomeDir().string();
  const std::string text = path.string();
  if (home.empty() || !base::HasPrefix(text, home)) return text;
  // Only the home folder itself or what lies inside it: "/home/ann2" is not inside "/home/ann".
  if (text.size() > home.size() && text[home.size()] != '/' && home.back() != '/') return text;
  return "~" + text.substr(home.size());
}

}  // namespace velx::keycheck
