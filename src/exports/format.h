// The layout of an export part: one folder (for media) or one zip file of stored entries (for a
// download link), both holding the same files, paths separated by "/":
//
//   blocks/<block name>    one file per exported block of the part: the stored object as the
//                          bucket held it, or that object sealed to a recipient
//   index.jsonl            one IndexEntry per block, ascending, compact JSON, "\n" after each
//   control/keycheck.json  the volume's key check, byte for byte (only when readable)
//   control/manifest.json  the volume's control manifest, byte for byte (only when readable)
//   velx-export.json       the Manifest, indented by two spaces, "\n" at the end
//   README.txt             the guide for whoever holds the part
//   SHA256SUMS             "<sha256 hex>  <path>\n" for every other file, paths in byte order
//
// A block name is a block number (unsigned 32 bits) as exactly 8 lower-case hex digits
// (block 42 is 0000002a). Files are written in that order: blocks ascending, the index, the
// control copies by name, the manifest, the README, the sums last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace velx::exports {

// The format number this code writes and reads.
inline constexpr int kFormat = 1;

inline constexpr std::string_view kManifestFile = "velx-export.json";
inline constexpr std::string_view kIndexFile = "index.jsonl";
inline constexpr std::string_view kReadmeFile = "README.txt";
inline constexpr std::string_view kSumsFile = "SHA256SUMS";
inline constexpr std::string_view kBlocksDir = "blocks/";
inline constexpr std::string_view kControlKeyCheck = "control/keycheck.json";
inline constexpr std::string_view kControlManifest = "control/manifest.json";

// Longest line a reader takes from index.jsonl and from SHA256SUMS.
inline constexpr std::size_t kIndexLineMax = 1 << 20;
inline constexpr std::size_t kSumsLineMax = 64 << 10;
// Largest velx-export.json a reader takes, and largest control file of a volume an export
// embeds (two of them fit in a manifest many times over).
inline constexpr std::uint64_t kManifestMax = 16 << 20;
inline constexpr std::size_t kControlFileMax = 1 << 20;

// Lower-case hex of bytes, and bytes of hex in either case (nullopt for an odd length or a
// character that is no hex digit).
std::string Hex(std::string_view bytes);
std::optional<std::string> ParseHex(std::string_view text);

// Base64 with the URL-safe alphabet and no padding, the encoding of every encoded value of the
// format. Decoding is strict: padding, characters of another alphabet, white space, unused bits
// that are not zero and a length no encoding has give nullopt.
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

// A new export id: 8 bytes of the secure random source as 16 lower-case hex digits.
std::string NewExportID();

// "VELX-EXPORT-<volume>-<first 8 characters of the id>-partNNofMM", numbers of at least two
// digits. A zip part's file is this name with ".zip".
std::string PartDirName(std::string_view volume, std::string_view exportID, int part, int parts);

// Whether a file name is a zip part's name (the whole name matches; case counts).
bool IsZipPartName(std::string_view fileName);

std::string BlockName(std::uint32_t block);
// The number of a block name: exactly 8 lower-case hex digits, nothing else.
std::optional<std::uint32_t> ParseBlockName(std::string_view name);

struct VolumeInfo {
  std::string Name;               // name
  std::string Bucket;             // bucket
  std::string Prefix;             // prefix (written even when empty)
  std::string EncryptSaltPrefix;  // encrypt_salt_prefix, when not empty
  std::string PresentationType;   // presentation_type, when not empty
  std::int64_t SizeBytes = 0;     // size_bytes, when not 0
  std::int64_t DeviceSizeBytes = 0;  // device_size_bytes, when not 0
  // volume_manifest: the JSON text of the volume's control manifest, when not empty. It is
  // written compact inside the indented document, members and number texts as they stand (its
  // bytes are kept under control/ as they were); a reader takes it as the file holds it, so
  // manifests that embedded it indented read the same.
  std::string VolumeManifest;

  bool operator==(const VolumeInfo&) const = default;
};

struct BlockInfo {
  std::int64_t BlockBytes = 0;  // block_bytes
  std::int64_t SizeBytes = 0;   // size_bytes
  std::int64_t NumBlocks = 0;   // num_blocks
  std::int64_t Exported = 0;    // exported
  std::int64_t Bytes = 0;       // bytes

  bool operator==(const BlockInfo&) const = default;
};

struct EncryptionInfo {
  std::string Scheme;          // scheme: "none", "volume-key" or "recipient"
  std::string Cipher;          // cipher, when not empty
  std::string KeyCheck;        // keycheck: JSON text, when not empty (written as VolumeManifest)
  std::string KeyFingerprint;  // key_fingerprint, when not empty
  std::string Recipient;       // recipient, when not empty
  std::string WrappedKey;      // wrapped_key, when not empty
  std::string Salt;            // salt, when not empty

  bool operator==(const EncryptionInfo&) const = default;
};

struct PartInfo {
  std::int64_t N = 0;            // n
  std::string Dir;               // dir
  std::string Container;         // container, when not empty ("zip")
  std::string File;              // file, when not empty
  std::int64_t Blocks = 0;       // blocks
  std::int64_t Bytes = 0;        // bytes
  std::uint32_t FirstBlock = 0;  // first_block
  std::uint32_t LastBlock = 0;   // last_block

  // Where the part is: its zip file's name when set, else its folder's name.
  const std::string& Where() const { return File.empty() ? Dir : File; }

  bool operator==(const PartInfo&) const = default;
};

// The export manifest, velx-export.json.
struct Manifest {
  std::int64_t VelxExport = kFormat;  // velx_export
  std::string ExportID;               // export_id
  std::string CreatedAt;              // created_at
  std::string Tool;                   // tool
  std::string Label;                  // label, when not empty
  VolumeInfo Volume;                  // volume
  BlockInfo Blocks;                   // blocks
  EncryptionInfo Encryption;          // encryption
  std::vector<PartInfo> Parts;        // parts
  std::int64_t Part = 0;              // part
  std::int64_t SkippedObjects = 0;    // skipped_objects

  // Whether any part is a zip part.
  bool Packed() const;

  bool operator==(const Manifest&) const = default;
};

// One record of index.jsonl.
struct IndexEntry {
  std::string Key;                      // key
  std::uint32_t Block = 0;              // block
  std::int64_t Size = 0;                // size
  std::string ContentEncoding;          // content_encoding, when not empty
  std::string HMAC;                     // hmac, when not empty
  std::string ETag;                     // etag, when not empty
  std::string SHA256;                   // sha256
  std::string InnerEncoding;            // inner_encoding, when not empty
  std::int64_t S3BackerFilesize = 0;    // s3backer_filesize, when not 0
  std::int64_t S3BackerBlocksize = 0;   // s3backer_blocksize, when not 0

  bool operator==(const IndexEntry&) const = default;
};

// A volume's key check object (control/keycheck.json, the manifest's encryption.keycheck).
struct KeyCheck {
  std::int64_t V = 0;    // v
  std::string Salt;      // salt: hex
  std::string Verifier;  // verifier: hex, 64 lower-case digits as the service writes it
};
// Decodes a key check object as ParseManifest decodes (types only).
KeyCheck ParseKeyCheck(std::string_view text);

// The bytes of velx-export.json. Throws base::Error when an embedded JSON text is not JSON.
std::string WriteManifest(const Manifest& manifest);
// Decodes velx-export.json. Keys are matched exactly, unknown keys ignored, null and missing
// values read as empty; a value of the wrong type or range throws base::Error. The embedded
// JSON values come back as the text that stands in the file. Nothing is checked beyond types:
// the format number and the required values are the reader's to judge.
Manifest ParseManifest(std::string_view text);

// One line of index.jsonl, "\n" included.
std::string WriteIndexEntry(const IndexEntry& entry);
// Decodes one line of index.jsonl (as ParseManifest decodes, the line being one JSON object).
IndexEntry ParseIndexEntry(std::string_view line);
// Whether the entry's key is the block name of its block.
bool KeyAgrees(const IndexEntry& entry);

// The bytes of SHA256SUMS from path -> hex SHA-256; a map keeps the paths in byte order.
std::string WriteSums(const std::map<std::string, std::string>& sums);

struct SumsLine {
  std::string Digest;  // the 64 characters in front of the blanks, in lower case
  std::string Path;    // what follows the blanks, one leading "*" removed
};
// One line of SHA256SUMS, trimmed of white space and not empty; nullopt when it is malformed
// (its first two consecutive blanks do not stand right after the 64th character).
std::optional<SumsLine> ParseSumsLine(std::string_view line);

// A stream of a part's file. Read gives at most n bytes, 0 only at the end; failures throw.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

// A line longer than its reader takes: "line <n>: longer than <max> bytes".
class LineTooLong : public base::Error {
 public:
  using base::Error::Error;
};

// Calls line for each line of the stream (split at "\n", a "\r" in front of it dropped, a last
// line without "\n" included), from line 1. A line longer than maxLine throws LineTooLong.
void ReadLines(Reader& in, std::size_t maxLine,
               const std::function<void(std::size_t number, std::string_view line)>& line);

// SHA-256 as 64 lower-case hex digits, all at once or by parts.
std::string SHA256Hex(std::string_view bytes);
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view bytes);
  // The digest of everything given; the stream is done after it.
  std::string Hex();

 private:
  void* m_ctx;
};

}  // namespace velx::exports
