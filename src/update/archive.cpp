#include "update/archive.h"

#include <memory>

#include <archive.h>
#include <archive_entry.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"

namespace velx::update {
namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

[[noreturn]] void fail(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  throw base::Error(text != nullptr ? std::string(text) : std::string(what));
}

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void tooLarge(std::string_view archiveName, std::string_view exe) {
  throw base::Error(
      base::Sprintf("%s: %s is larger than 256 MiB; not installing it", archiveName, exe));
}

// The entry's data, refused once it grows past the limit: a size in the header only lets a
// longer entry be refused sooner, it is not trusted.
std::string readEntry(struct archive* a, std::string_view archiveName, std::string_view exe) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) fail(a, "cannot read the archive");
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxProgramBytes) {
      tooLarge(archiveName, exe);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string extractBinary(std::string_view archive, std::string_view archiveName) {
  const std::string exe = edition::ExeName();
  const bool zip = base::HasSuffix(archiveName, ".zip");
  Reader reader(archive_read_new(), archive_read_free);
  struct archive* a = reader.get();
  if (a == nullptr) throw base::Error("cannot read the archive: out of memory");
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, archive.data(), archive.size()) != ARCHIVE_OK) {
    fail(a, "cannot open the archive");
  }
  // Without a filter that recognises the data, the reader would take it as it is.
  if (!zip && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    throw base::Error("gzip: invalid header");
  }
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail(a, "cannot read the archive");
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || baseName(name) != exe) {
      continue;
    }
    if (archive_entry_size_is_set(entry) != 0 &&
        archive_entry_size(entry) > static_cast<la_int64_t>(kMaxProgramBytes)) {
      tooLarge(archiveName, exe);
    }
    return readEntry(a, archiveName, exe);
  }
  throw base::Error(base::Sprintf("%s has no %s inside", archiveName, exe));
}

}  // namespace velx::update
