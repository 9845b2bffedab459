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
// is taken. Throws base::Error with the archive reader's text when the archive cannot be read,
// "%s has no %s inside" (archive, program) without such a file, and "%s: %s is larger than
// 256 MiB; not installing it" when it is longer than kMaxProgramBytes.
std::string extractBinary(std::string_view archive, std::string_view archiveName);

}  // namespace velx::update
