// Volume key files as every program of this computer keeps them: one small file per volume
// whose data is encrypted with a key only its customer holds, in the user's key folder
// (edition::KeyDir()), under the bare file name the control plane gives. The command line, the
// agent and the desktop app read and write the same files; nothing coordinates the writers, and
// each write replaces a whole file.
//
// A key file holds the key with blanks at both ends removed and no final newline, mode 0600, in
// a 0700 folder, written under a temporary name and renamed into place. It is read only when it
// is a regular file, opened without following links. A file that gives way to another key keeps
// its content under "<path>.replaced-YYYYMMDD-HHMMSS" (UTC), never over an earlier such file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace velx::keycheck {

// The key file of a file name the control plane gives: the key folder joined with the name.
// Empty when there is no home folder, or the name is not a plain file name (it must match
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$), so a name can never reach outside the key folder.
std::filesystem::path keyFilePath(std::string_view name);

// Whether anything, a link included, is at path.
bool keyFilePresent(const std::filesystem::path& path);

// The content of the regular file at path (a link is not followed), at most 64 KiB and one more
// byte; nothing when it cannot be read.
std::optional<std::string> readKeyFile(const std::filesystem::path& path);

// Makes the key folder with its parents, 0700, narrowing an existing one that others may
// reach. File-system failures are thrown (base::FileError).
void privateKeyFolder(const std::filesystem::path& dir);

// Writes the key file whole (privateKeyFolder of its folder first): a temporary name, 0600,
// flushed, renamed over path, so a wider older file is replaced by a private one.
void writeKeyFile(const std::filesystem::path& path, std::string_view bytes);

// Moves the key file at path to its set-aside name for the time now, with "-1", "-2", ... added
// when that is taken; answers the new path. Failures are thrown (base::FileError).
std::filesystem::path setAside(const std::filesystem::path& path, base::TimePoint now);

// The path with the home folder shown as "~" when the path is the home folder or lies inside it.
std::string tildePath(const std::filesystem::path& path);

}  // namespace velx::keycheck
