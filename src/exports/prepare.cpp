/*
 * Turns the objects listed under a volume's prefix into finished export parts. Prepare fills one
 * Manifest step by step, through listing, geometry, protection and part plan, and opens the first
 * writer only after that, because each part's own manifest names all the parts. writePart then
 * moves blocks in batches: short-lived threads run fetch to fill slots, and the calling thread
 * seals, writes, hashes and indexes them in block order. exportState carries the sealer, the
 * control files and the progress count from part to part. The plan must stay sorted by block
 * number, since the duplicate check, the range check and planParts rely on it.
 */
#include "exports/prepare.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "edition/edition.h"
#include "exports/readme.h"
#include "exports/s3backer.h"
#include "exports/source.h"
#include "exports/wrap.h"

namespace velx::exports {

namespace {

// How every part's folder or zip file is named (PartDirName).
constexpr std::string_view kPartNamePrefix = "VELX-EXPORT-";

// A metadata value as a number; 0 when missing or unreadable.
std::int64_t metaInt(const std::map<std::string, std::string>& meta, const std::string& name) {
  const auto it = meta.find(name);
  return it == meta.end() ? 0 : parseInt(it->second).value_or(0);
}

// One block read from the store, or why it could not be.
struct fetched {
  std::string data;
  std::string contentEncoding;
  std::string hmac;
  std::string etag;
  std::int64_t fileSize = 0;
  std::int64_t blockSize = 0;
  // Set by the task that failed to fill this slot. The other fields then still hold their
  // defaults, so writePart tests this one first.
  std::exception_ptr err;
};

// Downloads one block and copies out the metadata its index entry will need. Failures leave here
// as exceptions; the task in writePart that calls this stores them in err.
fetched fetch(const base::Context& ctx, const S3& store, const std::string& bucket,
              const std::string& prefix, const planned& p) {
  fetched f;
  const std::string name = BlockName(p.block);
  // No more than the listed size is read, so a store that serves more holds no memory for it.
  std::pair<GetResult, std::string> answer;
  try {
    answer = store.GetBytes(ctx, bucket, prefix + name, p.obj.Size);
  } catch (const std::exception& e) {
    // Only the size error is reworded, with the block's name and listed size; other errors go up
    // unchanged.
    if (!base::Is(e, errObjectTooLarge)) throw;
    throw base::Errorf("block %s: listed as %d bytes, the store sends more", name, p.obj.Size);
  }
  auto& [got, bytes] = answer;
  // A short answer must fail as well, because the part plan and the progress total were computed
  // from the listed size. An object listed at 4,096 bytes that reads as 4,000 ends the export
  // here.
  if (static_cast<std::int64_t>(bytes.size()) != p.obj.Size) {
    throw base::Errorf("block %s: listed as %d bytes, read %d", name, p.obj.Size, bytes.size());
  }
  f.data = std::move(bytes);
  f.contentEncoding = got.ContentEncoding;
  f.etag = got.ETag;
  const auto hmac = got.Meta.find("s3backer-hmac");
  if (hmac != got.Meta.end()) f.hmac = hmac->second;
  f.fileSize = metaInt(got.Meta, "s3backer-filesize");
  f.blockSize = metaInt(got.Meta, "s3backer-blocksize");
  if (f.blockSize > INT32_MAX || f.blockSize < INT32_MIN) f.blockSize = 0;  // an int, as stored
  return f;
}

// What every part of one export shares while it is written.
struct exportState {
  // The three references point at locals of Prepare, which are declared before the state and so
  // outlive it. Only the calling thread changes the count below them, so it needs no lock.
  const PrepareOptions& options;
  const std::optional<Sealer>& sealer;
  const std::map<std::string, std::string>& controlFiles;  // name -> stored bytes
  std::int64_t written = 0;                                 // blocks, the whole export
  std::int64_t blocks = 0;                                  // of the whole export
  std::int64_t bytes = 0;                                   // of the whole export
};

// Writes one complete part: its blocks, then the index, the control files, the manifest, the
// README and the checksum list. It neither closes nor aborts the writer; Prepare does that,
// depending on whether this returns or throws.
void writePart(const base::Context& ctx, const Manifest& manifest, std::size_t partIndex,
               const std::vector<planned>& blocks, const std::string& prefix,
               exportState& state, partWriter& writer) {
  const PrepareOptions& o = state.options;
  const std::size_t batch = static_cast<std::size_t>(o.Parallel);
  std::map<std::string, std::string> sums;
  std::string index;
  auto writeBatch = [&](std::size_t start, std::vector<fetched>& batchSlots) {
    // Slot i belongs to blocks[start + i], so files and index records come out in ascending block
    // order whichever fetch ended first. If several fetches failed, the lowest block's error is
    // the one thrown, after the blocks before it in the batch have been written.
    for (std::size_t i = 0; i < batchSlots.size(); ++i) {
      fetched& f = batchSlots[i];
      if (f.err) std::rethrow_exception(f.err);
      const planned& p = blocks[start + i];
      IndexEntry entry;
      entry.Key = BlockName(p.block);
      entry.Block = p.block;
      entry.ContentEncoding = f.contentEncoding;
      entry.HMAC = StripQuotes(f.hmac);
      entry.ETag = f.etag;
      entry.S3BackerFilesize = f.fileSize;
      entry.S3BackerBlocksize = f.blockSize;
      // Once sealed, the file's bytes are no longer what the stored encoding and HMAC describe.
      // The encoding is kept as InnerEncoding, copied before it is cleared, and the HMAC is
      // dropped. The block number goes into Seal along with the data.
      if (state.sealer) {
        entry.InnerEncoding = entry.ContentEncoding;
        entry.ContentEncoding.clear();
        entry.HMAC.clear();
        f.data = state.sealer->Seal(p.block, f.data);
      }
      // Size and checksum are taken after sealing, so both describe the file as it lies in the
      // part, not the object in the store.
      entry.Size = static_cast<std::int64_t>(f.data.size());
      const std::string path = std::string(kBlocksDir) + entry.Key;
      entry.SHA256 = writer.WriteFile(path, f.data);
      sums[path] = entry.SHA256;
      f.data = std::string();  // the batch's memory goes as it is written
      index += WriteIndexEntry(entry);
      ++state.written;
      if (o.Progress) o.Progress(state.written, state.blocks, state.bytes);
    }
  };
  // One batch at a time: its fetches end before it is written, so no more than one batch of
  // blocks is ever held.
  std::vector<fetched> slots;
  // With Parallel at 4, ten blocks go in batches of 4, 4 and 2. A slow fetch holds up the rest of
  // its batch, which is the price of the memory bound.
  for (std::size_t start = 0; start < blocks.size(); start += batch) {
    const std::size_t n = std::min(batch, blocks.size() - start);
    // Fresh slots keep the data and errors of the last batch out of this one. The vector reaches
    // its size before any thread starts, so the references the threads use stay valid.
    slots.assign(n, fetched{});
    {
      // This inner scope is what makes the batch wait: the jthread destructors join at its end.
      // Writing the batch inside it would read slots that threads are still filling.
      std::vector<std::jthread> tasks;
      tasks.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        // i is captured by value because the loop changes it while the threads run. Each thread
        // writes to its own slot only, so the slots need no lock.
        tasks.emplace_back([&, start, i] {
          try {
            slots[i] = fetch(ctx, *o.S3, o.Bucket, prefix, blocks[start + i]);
          } catch (...) {
            // An exception that left the thread's function would end the process through
            // std::terminate, so it is parked in the slot and rethrown on the calling thread.
            slots[i].err = std::current_exception();
          }
        });
      }
    }  // joins: every task of the batch has ended
    writeBatch(start, slots);
  }
  // The index can only be written now, since it collects a record for each block as that block is
  // written.
  sums[std::string(kIndexFile)] = writer.WriteFile(kIndexFile, index);
  for (const auto& [name, bytes] : state.controlFiles) {  // a map: names in sorted order
    const std::string path = "control/" + name;
    sums[path] = writer.WriteFile(path, bytes);
  }
  // The manifest is shared by all the parts and differs between them only in Part, which counts
  // from 1: partIndex 0 becomes part 1. The README is made from the same copy, so both name the
  // same part.
  Manifest copy = manifest;
  copy.Part = static_cast<std::int64_t>(partIndex) + 1;
  sums[std::string(kManifestFile)] = writer.WriteFile(kManifestFile, WriteManifest(copy));
  sums[std::string(kReadmeFile)] = writer.WriteFile(kReadmeFile, Readme(copy));
  // Must come last: it lists the checksum of every file written before it, and cannot list its
  // own.
  writer.WriteFile(kSumsFile, WriteSums(sums));
}

// Refuses an output folder that already holds parts of an export (a finished one, or what a run
// that was killed left), naming them: the new export's parts would lie beside them and pass for
// one export with them. Every export has an id of its own, so no such part is this run's.
void refuseOtherParts(const std::string& out) {
  // An output folder that does not exist yet sets ec and yields no entries, so it passes as one
  // without parts.
  std::error_code ec;
  std::vector<std::string> found;
  for (std::filesystem::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (base::HasPrefix(name, kPartNamePrefix)) found.push_back(base::EscapeControls(name));
  }
  if (found.empty()) return;
  // Directory order is unspecified; sorting gives the same message for the same folder.
  std::sort(found.begin(), found.end());
  throw base::Errorf("%s already holds parts of another export (%s); prepare into a folder "
                     "without them",
                     out, base::Join(found, ", "));
}

}  // namespace

// Lets a manifest give its sizes as numbers or as text: 4096 and "4096" both read as 4096. Callers
// take 0 to mean that the size is not known.
std::int64_t jsonInt(const base::Json& value) {
  if (value.is_number()) return base::JsonInt(value);
  if (value.is_string()) return parseInt(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// At the 64 MiB minimum an eighth would be 8 MiB, so the 4 MiB cap applies and 60 MiB remain for
// blocks. The eighth only decides for parts under 32 MiB, which Prepare refuses.
std::int64_t partBudget(std::int64_t partSize) {
  return partSize - std::min(partSize / 8, kMaxPartReserve);
}

// Fills parts greedily in order and never goes back to an earlier one, so each part covers one
// ascending run of blocks. For 64 MiB zip parts the budget is 62,914,560 bytes and a 1 MiB block
// costs 1,049,024, so 59 blocks fit and the 60th opens a new part.
std::vector<std::vector<planned>> planParts(const std::vector<planned>& blocks,
                                            std::int64_t partSize, bool archive) {
  if (partSize == 0) return {blocks};
  const std::int64_t budget = partBudget(partSize);
  const std::int64_t overhead = archive ? kZipBlockOverhead : kDirBlockOverhead;
  std::vector<std::vector<planned>> parts;
  std::int64_t used = 0;
  for (const planned& p : blocks) {
    const std::int64_t cost = p.size + overhead;
    // Checked before a part is opened, because a new part would not help a block that exceeds the
    // whole budget.
    if (cost > budget) {
      throw base::Errorf("block %s (%d bytes) does not fit in a part of %d bytes",
                         BlockName(p.block), p.size, partSize);
    }
    if (parts.empty() || (!parts.back().empty() && used + cost > budget)) {
      parts.emplace_back();
      used = 0;
    }
    parts.back().push_back(p);
    used += cost;
  }
  return parts;
}

// The order of the steps matters: whatever can be refused from the options, the listing or the
// metadata is refused before a part is created. Only a failure while writing can leave an
// unfinished part behind.
PrepareResult Prepare(const base::Context& ctx, const PrepareOptions& given) {
  if (!given.S3 || given.Bucket.empty() || given.Out.empty()) {
    throw base::Error("store, bucket and output directory are required");
  }
  if (given.Volume.empty()) throw base::Error("volume name is required");
  if (given.PartSize != 0 && given.PartSize < kMinPartSize) {
    throw base::Errorf("part size must be at least %d MiB", kMinPartSize >> 20);
  }
  // A copy, so that defaults can be filled in without touching the caller's options. Log gets an
  // empty function and can be called freely below; Progress stays as given and is tested before
  // each call.
  PrepareOptions o = given;
  if (o.Parallel < 1) o.Parallel = kDefaultParallel;
  if (!o.Log) o.Log = [](const std::string&) {};
  const S3& store = *o.S3;
  const std::string prefix = o.Prefix ? *o.Prefix : o.Volume + "/";

  // What lies under the prefix.
  bool hasVolumeManifest = false;
  bool hasKeyCheck = false;
  std::int64_t skipped = 0;
  std::vector<planned> plan;
  store.List(ctx, o.Bucket, prefix,
             [&](const std::string& key, std::int64_t size, const std::string& etag) {
               // Names are compared relative to the prefix. Whatever is neither a control file nor
               // a block name is only counted, and the count is recorded in the manifest as
               // SkippedObjects.
               const std::string_view rest =
                   base::HasPrefix(key, prefix) ? std::string_view(key).substr(prefix.size())
                                                : std::string_view(key);
               if (rest == kVolumeManifestKey) {
                 hasVolumeManifest = true;
               } else if (rest == kKeyCheckKey) {
                 hasKeyCheck = true;
               } else if (const std::optional<std::uint32_t> n = ParseBlockName(rest)) {
                 // Bounded before any sum is taken: the plan adds the sizes up.
                 if (size < 0 || size > kMaxObjectBytes) {
                   throw base::Errorf("the store lists %s at %d bytes; a block object holds 0 "
                                      "to %d bytes",
                                      key, size, kMaxObjectBytes);
                 }
                 plan.push_back({{key, size, etag}, *n, size});
               } else {
                 ++skipped;
               }
             });
  if (plan.empty()) {
    throw base::Errorf("no blocks under %s/%s: not a volume, or an empty one", o.Bucket, prefix);
  }
  // Sorting puts equal block numbers side by side, so one pass over neighbours finds duplicates.
  // Two objects for one block would be written to the same path in a part.
  std::sort(plan.begin(), plan.end(),
            [](const planned& a, const planned& b) { return a.block < b.block; });
  for (std::size_t i = 1; i < plan.size(); ++i) {
    if (plan[i].block == plan[i - 1].block) {
      throw base::Errorf("block %s listed twice", BlockName(plan[i].block));
    }
  }

  Manifest m;
  m.VelxExport = kFormat;
  m.ExportID = NewExportID();
  m.CreatedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  m.Tool = o.Tool;
  m.Label = o.Label;
  m.Volume.Name = o.Volume;
  m.Volume.Bucket = o.Bucket;
  m.Volume.Prefix = prefix;
  m.SkippedObjects = skipped;

  std::map<std::string, std::string> controlFiles;
  std::optional<base::Json> volumeManifest;  // the readable one
  if (hasVolumeManifest) {
    std::string bytes = store.GetBytes(ctx, o.Bucket, prefix + std::string(kVolumeManifestKey)).second;
    // Only the parsing is forgiven: a manifest that is too large, malformed or without its marker
    // is ignored with a note. The download above stands outside the try, so a store error still
    // ends the export.
    try {
      // Larger than any volume manifest: it would make every part's manifest unreadable.
      if (bytes.size() > kControlFileMax) throw base::Error("too large");
      base::Json doc = base::ParseJSON(bytes);
      if (doc.is_object() && doc.contains("velx_volume_manifest") &&
          !doc["velx_volume_manifest"].is_null()) {
        volumeManifest = std::move(doc);
      }
    } catch (const std::exception&) {
    }
    if (volumeManifest) {
      const base::Json& v = *volumeManifest;
      // The raw text is copied into the export's manifest first, because bytes is moved into
      // controlFiles at the end of this branch.
      m.Volume.VolumeManifest = bytes;
      if (v.contains("presentation_type") && v.at("presentation_type").is_string()) {
        m.Volume.PresentationType = v.at("presentation_type").get<std::string>();
      }
      if (v.contains("encryption_salt_prefix") && v.at("encryption_salt_prefix").is_string()) {
        m.Volume.EncryptSaltPrefix = v.at("encryption_salt_prefix").get<std::string>();
      }
      m.Volume.SizeBytes = v.contains("size_bytes") ? jsonInt(v.at("size_bytes")) : 0;
      m.Volume.DeviceSizeBytes =
          v.contains("device_size_bytes") ? jsonInt(v.at("device_size_bytes")) : 0;
      controlFiles["manifest.json"] = std::move(bytes);
    } else {
      o.Log(base::Sprintf("note: %s is not a readable volume manifest; ignored",
                          kVolumeManifestKey));
    }
  }
  // Applied after the volume manifest has been read so that the caller's value wins, and also when
  // there was no readable manifest.
  if (!o.SaltPrefix.empty()) m.Volume.EncryptSaltPrefix = o.SaltPrefix;

  bool keyCheckTaken = false;
  if (hasKeyCheck) {
    std::string bytes = store.GetBytes(ctx, o.Bucket, prefix + std::string(kKeyCheckKey)).second;
    std::optional<KeyCheck> check;
    try {
      if (bytes.size() > kControlFileMax) throw base::Error("too large");
      check = ParseKeyCheck(bytes);
    } catch (const std::exception&) {
    }
    // A key check without a verifier cannot give a fingerprint, so it counts as unreadable. One
    // that is taken also marks the volume as encrypted further down.
    if (!check || check->Verifier.empty()) {
      o.Log(base::Sprintf("note: %s is not a readable key check; ignored", kKeyCheckKey));
    } else {
      m.Encryption.KeyCheck = bytes;
      m.Encryption.KeyFingerprint = KeyFingerprint(check->Verifier);
      controlFiles["keycheck.json"] = std::move(bytes);
      keyCheckTaken = true;
    }
  }

  // Geometry.
  std::int64_t blockSize = 0;
  std::int64_t deviceSize = 0;
  bool encryptLayer = false;
  // The plan is sorted, so block 0 can only be at the front. It may be absent, since blocks of
  // zeros are not stored; the sizes then have to come from the volume manifest.
  if (plan.front().block == 0) {
    // Its headers are what counts; no more than its listed size of the body is read.
    const GetResult zero =
        store.GetBytes(ctx, o.Bucket, prefix + BlockName(0), plan.front().obj.Size).first;
    blockSize = metaInt(zero.Meta, "s3backer-blocksize");
    if (blockSize > INT32_MAX || blockSize < INT32_MIN) blockSize = 0;
    deviceSize = metaInt(zero.Meta, "s3backer-filesize");
    for (const std::string& layer : layers(zero.ContentEncoding)) {
      if (base::HasPrefix(base::ToLower(layer), "encrypt-")) encryptLayer = true;
    }
  }
  // Each size falls back on its own, so the block size may come from block 0 and the device size
  // from the volume manifest.
  if (blockSize == 0 && volumeManifest && volumeManifest->contains("block_bytes")) {
    blockSize = jsonInt(volumeManifest->at("block_bytes"));
  }
  if (deviceSize == 0) deviceSize = m.Volume.DeviceSizeBytes;
  // Both must be positive before the division below.
  if (blockSize < 1 || deviceSize < 1) {
    throw base::Error(
        "cannot tell the volume's geometry: block 0 carries no s3backer metadata and there is "
        "no volume manifest");
  }
  m.Blocks.BlockBytes = blockSize;
  m.Blocks.SizeBytes = deviceSize;
  // Rounds up so that a partial last block counts: 10,000 bytes in blocks of 4,096 give 2 + 1 = 3.
  // Adding the remainder test, rather than blockSize - 1 to deviceSize, cannot overflow.
  m.Blocks.NumBlocks = deviceSize / blockSize + (deviceSize % blockSize != 0 ? 1 : 0);
  // Valid numbers run from 0 to NumBlocks - 1. The last entry is the highest, so this one
  // comparison covers the whole plan.
  if (static_cast<std::int64_t>(plan.back().block) >= m.Blocks.NumBlocks) {
    throw base::Errorf("block %s lies beyond the volume's %d blocks; the geometry is wrong",
                       BlockName(plan.back().block), m.Blocks.NumBlocks);
  }

  // Protection.
  const bool customerEncryption = volumeManifest && volumeManifest->contains("encryption") &&
                                  volumeManifest->at("encryption") == "customer";
  // Any one of the three signs is enough. An encrypted volume is exported as stored, and Plain is
  // not consulted for it.
  const bool encrypted = encryptLayer || keyCheckTaken || customerEncryption;
  std::optional<Sealer> sealer;
  if (encrypted) {
    if (!o.Recipient.empty()) {
      throw base::Error(
          "this volume is encrypted with the customer's own key and leaves the hub as that "
          "ciphertext; --recipient is for a volume that was never encrypted");
    }
    m.Encryption.Scheme = "volume-key";
    m.Encryption.Cipher = "AES-128-CBC";
  } else if (!o.Recipient.empty()) {
    sealer = NewSealer(ParsePublic(o.Recipient));
    m.Encryption.Scheme = "recipient";
    m.Encryption.Recipient = sealer->Recipient();
    m.Encryption.WrappedKey = sealer->WrappedKey();
    m.Encryption.Salt = sealer->SaltText();
    // Must happen before the parts are planned, so that budgets and totals count sealed sizes.
    // obj.Size stays as listed, because fetch compares the download with it.
    for (planned& p : plan) p.size += kSealOverhead;
  } else if (!o.Plain) {
    throw base::Error(edition::CommandText(
        "this volume is not encrypted: whoever holds the media could read it. Give --recipient "
        "<public key> (the customer runs `velx export keygen` and sends the public key), or "
        "--plain to export it readable as it is"));
  } else {
    m.Encryption.Scheme = "none";
  }

  // The parts.
  const std::vector<std::vector<planned>> parts = planParts(plan, o.PartSize, o.Archive);
  // At least 1, as the plan is not empty. Each part's name contains the total, which is why no
  // name can be made before the cut is known.
  const int count = static_cast<int>(parts.size());
  for (int k = 1; k <= count; ++k) {
    const std::vector<planned>& blocks = parts[k - 1];
    PartInfo info;
    info.N = k;
    info.Dir = PartDirName(o.Volume, m.ExportID, k, count);
    info.Blocks = static_cast<std::int64_t>(blocks.size());
    for (const planned& p : blocks) info.Bytes += p.size;
    // Each part holds at least one block, so front and back exist. The numbers between them may
    // have gaps where blocks were not stored.
    info.FirstBlock = blocks.front().block;
    info.LastBlock = blocks.back().block;
    if (o.Archive) {
      info.Container = "zip";
      info.File = info.Dir + ".zip";
    }
    m.Blocks.Exported += info.Blocks;
    m.Blocks.Bytes += info.Bytes;
    m.Parts.push_back(std::move(info));
  }
  // Must run before the first writer is created, or it would find this run's own parts.
  refuseOtherParts(o.Out);
  o.Log(base::Sprintf("%s: %d blocks of %d bytes (%d in the volume), %d bytes, %d part(s), "
                      "scheme %s",
                      o.Volume, m.Blocks.Exported, m.Blocks.BlockBytes, m.Blocks.NumBlocks,
                      m.Blocks.Bytes, count, m.Encryption.Scheme));

  PrepareResult result;
  exportState state{o, sealer, controlFiles, 0, m.Blocks.Exported, m.Blocks.Bytes};
  for (int k = 1; k <= count; ++k) {
    const PartInfo& info = m.Parts[k - 1];
    const std::string path = (std::filesystem::path(o.Out) / info.Where()).string();
    std::unique_ptr<partWriter> writer =
        o.Archive ? newZipPartWriter(path) : newDirPartWriter(path);
    // Whatever stops the part, the writer is told to abort before the error goes on to the caller.
    // Parts closed in earlier rounds are not touched.
    try {
      writePart(ctx, m, k - 1, parts[k - 1], prefix, state, *writer);
    } catch (...) {
      writer->Abort();
      throw;
    }
    writer->Close();
    // Recorded only after Close returns, so Dirs lists finished parts.
    result.Dirs.push_back(path);
    o.Log(base::Sprintf("part %d of %d written: %s (%d blocks)", k, count, path, info.Blocks));
  }
  // Moved out only now, because the loop above reads the part list and the totals from m for each
  // part.
  result.manifest = std::move(m);
  return result;
}

}  // namespace velx::exports
