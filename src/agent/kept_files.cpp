/*
 * Reads, replaces and removes small state files through the helpers of base/files.h. The two
 * readers and writeKeptQuietly turn standard exceptions into an empty or false result, while
 * writeKept and removeKept let them reach the caller.
 */
#include "agent/kept_files.h"

#include <cerrno>
#include <exception>

#include <unistd.h>

#include "base/files.h"

namespace velx::agent {

std::optional<std::string> readKeptText(const std::filesystem::path& path, std::size_t limit) {
  try {
    return base::ReadKeptFileIfExists(path, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<base::Json> readKeptJSON(const std::filesystem::path& path, std::size_t limit) {
  const std::optional<std::string> text = readKeptText(path, limit);
  if (!text) return std::nullopt;
  try {
    return base::ParseJSON(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeKept(const std::filesystem::path& path, std::string_view text) {
  base::WriteKeptFile(path, text, 0600);
}

bool writeKeptQuietly(const std::filesystem::path& path, std::string_view text) {
  try {
    writeKept(path, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void removeKept(const std::filesystem::path& path) {
  // Temporaries go first, so they are cleared even when the record itself is missing or cannot be
  // unlinked.
  base::RemoveLeftTemporaries(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw base::FileError("remove", path, errno);
  }
}

}  // namespace velx::agent
