/*
 * Sets an owner-only mode with chmod, chosen by a stat of the path.
 */
#include "platform/protect_dir.h"

#include <cerrno>

#include <sys/stat.h>

#include "base/files.h"

namespace velx::platform {

void RestrictToOwner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw base::FileError("chmod", path, errno);
  // A folder needs the execute bit for its owner to enter it.
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) throw base::FileError("chmod", path, errno);
}

}  // namespace velx::platform
