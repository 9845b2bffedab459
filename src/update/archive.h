// Taking the program file out of a release archive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velx::update {

// The longest program file taken from an archive.
inline constexpr std::size_t kMaxProgramBytes = std::size_t{256} << 20;

// The program file (edition::ExeName(), in any folder) of a release archive. A name ending
// ".zip" (exact letter case) is read as a ZIP file, anything else as a gzip-compressed TAR
// file and nothing else; the first regular file whose base name is the program's name exactly
// is taken. Throws base::Error "cannot read the archive %s: %s" (archive, the reader's reason)
// when the archive cannot be read, "%s has no %s inside" (archive, program) without such a
// file, "%s: %s is larger than 256 MiB; not installing it" when it is longer than
// kMaxProgramBytes, and, since a program that cannot start would replace one that can,
// "%s: %s is empty; not installing it" or "%s: %s is not a program for %s; not installing it"
// (with the platform) unless it is an ELF executable of this build's machine.
std::string extractBinary(std::string_view archive, std::string_view archiveName);

}  // namespace velx::update
