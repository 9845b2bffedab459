// An opened export: the parts given (folders and zip files, in any order, some perhaps
// missing) gathered into one bundle, verified against their checksums and read block by block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"  // IWYU pragma: keep
#include "exports/format.h"
#include "exports/s3backer.h"
#include "exports/source.h"

namespace velx::exports {

// The largest block a reader takes: the decoder's own bound.
inline constexpr std::int64_t kMaxBlockBytes = kDecodeLimitDefault;

// The most a stored block of blockBytes may take on media: its compression's worst growth, its
// padding and sealing overhead, with room to spare.
constexpr std::int64_t MaxStoredBlock(std::int64_t blockBytes) {
  return blockBytes + blockBytes / 64 + (std::int64_t{64} << 10);
}

// One opened part.
struct Part {
  std::int64_t N = 0;                 // its part number (its manifest's part)
  std::filesystem::path Dir;          // the path it was opened by
  exports::Manifest Manifest;         // its own manifest
  std::vector<IndexEntry> Entries;    // its index, in file order
  std::unique_ptr<partSource> src;
};

// What the verify command prints.
struct VerifyReport {
  std::int64_t parts = 0;
  std::vector<std::int64_t> missing_parts;  // left out of the JSON when empty
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> bad;  // left out of the JSON when empty

  base::OrderedJson ToJson() const;
};

// Called with (files so far, bytes so far) after each file hashed.
using VerifyProgress = std::function<void(std::int64_t files, std::int64_t bytes)>;

struct BlockRead {
  std::string bytes;  // the plain block, exactly block_bytes long
  bool found = false;
};

class Bundle {
 public:
  Bundle() = default;
  Bundle(Bundle&&) = default;
  Bundle& operator=(Bundle&&) = default;
  ~Bundle() { Close(); }

  exports::Manifest Manifest;           // the first part's manifest, for the whole export
  std::map<std::int64_t, Part> Parts;   // by part number
  std::vector<std::int64_t> Missing;    // numbers the manifest lists and nobody gave, ascending

  // Closes every part's source, ignoring their errors. The bundle reads nothing afterwards.
  void Close() noexcept;

  // Hashes every file each part's SHA256SUMS lists. Throws only when a part's checksum list
  // cannot be read; every other problem is a line of the report's bad.
  VerifyReport Verify(const VerifyProgress& progress = nullptr) const;

  // The plain bytes of one block, found false (and no bytes) when no opened part indexes it.
  // The stored bytes must have the indexed length and SHA-256. Safe from several tasks at once.
  BlockRead ReadBlock(std::uint32_t block, const Decoder& decoder) const;

  // Every indexed block number, ascending.
  std::vector<std::uint32_t> Blocks() const;

  // The decoder of this export (see exports::NewDecoder).
  Decoder NewDecoder(std::optional<std::string_view> keyFile) const;

 private:
  friend Bundle OpenBundle(const std::vector<std::filesystem::path>& paths);

  struct blockRef {
    const Part* part;
    std::size_t entry;  // index into part->Entries
  };
  std::map<std::uint32_t, blockRef> m_blocks;
};

// Finds the parts among the paths (a zip part, a part folder, or a folder whose entries, one
// level down, are zip parts and part folders), opens and joins them. On any failure every part
// opened so far is closed.
Bundle OpenBundle(const std::vector<std::filesystem::path>& paths);

// Inner steps, open for the tests.
Part openPart(const std::filesystem::path& path);
Part readPart(std::unique_ptr<partSource> src, const std::filesystem::path& path);
// SHA256SUMS of a part: path -> lower-case hex digest.
std::map<std::string, std::string> readSums(const partSource& src);
struct FileSum {
  std::string sha256;
  std::int64_t bytes = 0;
};
// Streams one file of the part through SHA-256, reading into buf (reused between calls).
FileSum sumFile(const partSource& src, std::string_view name, std::string& buf);

}  // namespace velx::exports
