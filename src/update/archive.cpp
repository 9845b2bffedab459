#include "update/archive.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/constants.h"

namespace velx::update {
namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// The ELF header's class and machine of the programs this build makes. The identification,
// type and machine lie at the same offsets in both classes, so the 64-bit layout reads either.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr std::uint16_t kElfMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#elif defined(__powerpc64__)
    EM_PPC64;
#elif defined(__s390x__)
    EM_S390;
#else
#error "unknown processor: add its ELF machine to kElfMachine"
#endif

// The reader's failure, naming the archive: "cannot read the archive <name>: <reason>".
[[noreturn]] void fail(struct archive* a, std::string_view archiveName) {
  const char* text = archive_error_string(a);
  if (text == nullptr || *text == '\0') {
    throw base::Error(base::Sprintf("cannot read the archive %s", archiveName));
  }
  throw base::Error(base::Sprintf("cannot read the archive %s: %s", archiveName, text));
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
    if (n < 0) fail(a, archiveName);
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxProgramBytes) {
      tooLarge(archiveName, exe);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Refuses a program file that could not run here: an empty one, or one that is not an ELF
// executable of this build's machine (class, byte order, type and machine of its header).
void checkProgram(std::string_view program, std::string_view archiveName, std::string_view exe) {
  if (program.empty()) {
    throw base::Error(base::Sprintf("%s: %s is empty; not installing it", archiveName, exe));
  }
  Elf64_Ehdr header{};
  bool ours = program.size() >= sizeof header;
  if (ours) {
    std::memcpy(&header, program.data(), sizeof header);
    const bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    const std::uint16_t type = littleEndian ? header.e_type : __builtin_bswap16(header.e_type);
    const std::uint16_t machine =
        littleEndian ? header.e_machine : __builtin_bswap16(header.e_machine);
    ours = std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == kElfClass &&
           header.e_ident[EI_DATA] == (littleEndian ? ELFDATA2LSB : ELFDATA2MSB) &&
           (type == ET_EXEC || type == ET_DYN) && machine == kElfMachine;
  }
  if (!ours) {
    throw base::Error(base::Sprintf("%s: %s is not a program for %s; not installing it",
                                    archiveName, exe, platform::PlatformText()));
  }
}

}  // namespace

std::string extractBinary(std::string_view archive, std::string_view archiveName) {
  const std::string exe = edition::ExeName();
  const bool zip = base::HasSuffix(archiveName, ".zip");
  Reader reader(archive_read_new(), archive_read_free);
  struct archive* a = reader.get();
  if (a == nullptr) {
    throw base::Error(base::Sprintf("cannot read the archive %s: out of memory", archiveName));
  }
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, archive.data(), archive.size()) != ARCHIVE_OK) {
    fail(a, archiveName);
  }
  // Without a filter that recognises the data, the reader would take it as it is.
  if (!zip && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    throw base::Error(
        base::Sprintf("cannot read the archive %s: gzip: invalid header", archiveName));
  }
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail(a, archiveName);
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || baseName(name) != exe) {
      continue;
    }
    if (archive_entry_size_is_set(entry) != 0 &&
        archive_entry_size(entry) > static_cast<la_int64_t>(kMaxProgramBytes)) {
      tooLarge(archiveName, exe);
    }
    std::string program = readEntry(a, archiveName, exe);
    checkProgram(program, archiveName, exe);
    return program;
  }
  throw base::Error(base::Sprintf("%s has no %s inside", archiveName, exe));
}

}  // namespace velx::update
