// Memory given to a large buffer before it is filled.
#pragma once

#include <cstddef>

namespace velx::base {

// Maps in the pages of a buffer about to be written (size bytes at data) in one call, rather
// than one fault per page as the writes reach them. Only a buffer of at least kPrefaultFrom
// bytes is worth it; a smaller one, or a system that cannot, is left as it is.
inline constexpr std::size_t kPrefaultFrom = std::size_t{256} << 10;
void Prefault(void* data, std::size_t size) noexcept;

}  // namespace velx::base
