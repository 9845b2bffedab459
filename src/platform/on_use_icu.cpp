// ICU's function that the operator commands' name matching calls, loaded with ICU's common
// library on the first call (see library.h): ICU's data library alone is some 30 MB to map.
#include <unicode/uchar.h>

#include "platform/library.h"

namespace {
constexpr const char* kCommon = "libicuuc.so." U_ICU_VERSION_SHORT;
}  // namespace

VELX_ON_USE(kCommon, UChar32, u_foldCase, (UChar32 c, uint32_t options), (c, options))
