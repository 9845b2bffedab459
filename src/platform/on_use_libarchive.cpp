// libarchive's functions that the self-update calls to read a release archive, loaded with the
// library on the first call (see library.h): libarchive brings its own half a dozen libraries.
#include <archive.h>
#include <archive_entry.h>

#include "platform/library.h"

namespace {
constexpr const char* kArchive = "libarchive.so.13";
}  // namespace

VELX_ON_USE(kArchive, struct archive*, archive_read_new, (void), ())
VELX_ON_USE(kArchive, int, archive_read_free, (struct archive * a), (a))
VELX_ON_USE(kArchive, int, archive_read_support_filter_gzip, (struct archive * a), (a))
VELX_ON_USE(kArchive, int, archive_read_support_format_tar, (struct archive * a), (a))
VELX_ON_USE(kArchive, int, archive_read_support_format_zip, (struct archive * a), (a))
VELX_ON_USE(kArchive, int, archive_read_open_memory,
            (struct archive * a, const void* buffer, size_t size), (a, buffer, size))
VELX_ON_USE(kArchive, int, archive_read_next_header,
            (struct archive * a, struct archive_entry** entry), (a, entry))
VELX_ON_USE(kArchive, la_ssize_t, archive_read_data,
            (struct archive * a, void* buffer, size_t size), (a, buffer, size))
VELX_ON_USE(kArchive, int, archive_filter_code, (struct archive * a, int n), (a, n))
VELX_ON_USE(kArchive, const char*, archive_error_string, (struct archive * a), (a))
VELX_ON_USE(kArchive, const char*, archive_entry_pathname, (struct archive_entry * e), (e))
VELX_ON_USE(kArchive, __LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
VELX_ON_USE(kArchive, la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
VELX_ON_USE(kArchive, int, archive_entry_size_is_set, (struct archive_entry * e), (e))
