// Making a file or folder private to the user who runs the program.
#pragma once

#include <filesystem>

namespace velx::platform {

// Leaves access to path to its owner alone: a folder gets mode 0700, anything else 0600, so
// nothing below a folder is reachable by other users either. A symbolic link is followed.
// Failure: base::FileError "chmod <path>: <message>" (code() is the errno value).
void RestrictToOwner(const std::filesystem::path& path);

}  // namespace velx::platform
