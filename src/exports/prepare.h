// Preparing an export: a volume's block objects read from its S3 bucket and written as the
// parts of an export (folders for media, zip files for a download link), exactly as stored or
// sealed to a recipient. The volume's geometry comes from block 0's s3backer metadata or its
// volume manifest; the parts are planned before anything is fetched; blocks are fetched a batch
// at a time, each fetch on a short-lived task of its own, and every file is written from the
// caller's task. A failed run leaves the parts finished before it; the part being written is
// aborted (a zip file is removed, a folder keeps what was written).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "exports/format.h"
#include "exports/s3.h"

namespace velx::exports {

// The smallest part size a caller may ask for.
inline constexpr std::int64_t kMinPartSize = std::int64_t{64} << 20;
// What a block costs in a part beyond its own bytes (its index record, its entry in the sums
// and, in a zip, its headers).
inline constexpr std::int64_t kZipBlockOverhead = 448;
inline constexpr std::int64_t kDirBlockOverhead = 256;
// Of each part's size one eighth, at most this much, is kept for the files beside the blocks.
inline constexpr std::int64_t kMaxPartReserve = std::int64_t{4} << 20;
// How much longer a block grows when it is sealed.
inline constexpr std::int64_t kSealOverhead = 16;
// Fetches at once when the caller asks for fewer than one.
inline constexpr int kDefaultParallel = 4;

inline constexpr std::string_view kVolumeManifestKey = ".velx-control/manifest.json";
inline constexpr std::string_view kKeyCheckKey = ".velx-control/keycheck.json";

struct PrepareOptions {
  std::shared_ptr<const exports::S3> S3;  // required
  std::string Bucket;                     // required
  std::string Volume;                     // required
  // Not given: the volume name and "/". Given empty: the bucket's root.
  std::optional<std::string> Prefix;
  std::string SaltPrefix;  // replaces the volume manifest's when not empty
  std::string Out;         // the folder the parts are made in; required
  std::int64_t PartSize = 0;  // the most a part may hold; 0: one part
  std::string Recipient;      // a public key text, for a volume never encrypted
  bool Plain = false;         // export a volume never encrypted as it is
  bool Archive = false;       // zip parts instead of folders
  std::string Label;
  std::string Tool;
  int Parallel = 0;  // fetches at once; below 1: kDefaultParallel
  // After each block written: blocks written in the whole export, its blocks, its bytes.
  std::function<void(std::int64_t done, std::int64_t blocks, std::int64_t bytes)> Progress;
  // Receives each note as one line of text.
  std::function<void(const std::string& line)> Log;
};

struct PrepareResult {
  Manifest manifest;              // as planned; its part is 0
  std::vector<std::string> Dirs;  // the parts written, in part order
};

// Lists, plans, fetches and writes the export; the first failure ends it.
PrepareResult Prepare(const base::Context& ctx, const PrepareOptions& options);

// One block to export: the listed object, its number and its size in the part (the listed
// size, kSealOverhead more when sealed).
struct planned {
  Object obj;
  std::uint32_t block = 0;
  std::int64_t size = 0;
};

// The block bytes a part of partSize may hold: partSize less one eighth of it, at most
// kMaxPartReserve.
std::int64_t partBudget(std::int64_t partSize);
// The blocks (ascending) cut into consecutive parts of at most partBudget(partSize), each block
// costing its size and the container's overhead; partSize 0 gives one part. A block that alone
// exceeds the budget fails with "block %s (%d bytes) does not fit in a part of %d bytes".
std::vector<std::vector<planned>> planParts(const std::vector<planned>& blocks,
                                            std::int64_t partSize, bool archive);

// A number of a decoded JSON value: an integer as it is, a fraction cut toward zero, a text
// read as a base-10 integer (0 when it is not one), anything else 0.
std::int64_t jsonInt(const base::Json& value);

}  // namespace velx::exports
