// Reading a file of a part at an offset, shared by the folder and the zip readers. Internal to
// the exports package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace velx::exports {

// Reads up to n bytes at off, fewer only at the end of the file; file names it in errors.
std::size_t preadFull(int fd, const std::filesystem::path& file, char* buf, std::size_t n,
                      std::uint64_t off);

}  // namespace velx::exports
