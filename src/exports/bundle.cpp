/*
 * Opens the parts of an export, directories or zip files, as one Bundle, then checks their files
 * or reads single blocks from them. OpenBundle expands the given paths with findParts, loads each
 * part's manifest and index through openPart and readPart, and enters each block in m_blocks,
 * which points into the parts held in Parts. Verify and ReadBlock go back through those parts'
 * sources, so both must run before Close, which releases them. Verify reads whole files on several
 * threads and collects damage in a report, whereas ReadBlock throws on the first disagreement.
 */
#include "exports/bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"

namespace velx::exports {

namespace fs = std::filesystem;

namespace {

bool isDir(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The manifest merely has to exist here; readPart judges its content.
bool isPartDir(const fs::path& path) {
  struct stat st;
  return isDir(path) && ::stat((path / kManifestFile).c_str(), &st) == 0;
}

// The part paths a given path stands for.
void findParts(const fs::path& path, std::vector<fs::path>& out) {
  if (IsZipPart(path) || isPartDir(path)) {
    out.push_back(path);
    return;
  }
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path());
  }
  // Covers both a directory that cannot be opened and a listing that breaks off midway, so a
  // partial list is not taken for the whole.
  if (ec) throw base::FileError("open", path, ec.value());
  // Directory order is unspecified; sorting makes the order of opening, and with it the error
  // reported first, repeatable.
  std::sort(names.begin(), names.end());
  std::size_t found = 0;
  for (const fs::path& name : names) {
    if (IsZipPart(name) || isPartDir(name)) {
      out.push_back(name);
      ++found;
    }
  }
  if (found == 0) {
    throw base::Errorf("%s is not an export part and holds none (no %s)", path.string(),
                       kManifestFile);
  }
}

// Closes a source when the step that owns it fails.
struct closeOnFailure {
  partSource* src;
  ~closeOnFailure() {
    if (src) {
      try {
        src->Close();
      } catch (...) {
      }
    }
  }
};

}  // namespace

Part readPart(std::unique_ptr<partSource> src, const fs::path& path) {
  closeOnFailure guard{src.get()};
  Part part;
  part.Dir = path;
  const std::string text = src->ReadFile(kManifestFile, kManifestMax);
  try {
    part.Manifest = ParseManifest(text);
  } catch (const std::exception& e) {
    throw base::Errorf("%s: %s is not readable: %w", path.string(), kManifestFile, e);
  }
  const exports::Manifest& m = part.Manifest;
  // Compared before the other fields, so that a manifest of another format gets the advice to
  // update and is not called incomplete.
  if (m.VelxExport != kFormat) {
    throw base::Errorf(edition::CommandText("%s was written as export format %d; this velx reads "
                                            "format %d -- run `velx update`"),
                       path.string(), m.VelxExport, kFormat);
  }
  if (m.Blocks.BlockBytes <= 0 || m.Blocks.SizeBytes <= 0 || m.ExportID.empty()) {
    throw base::Errorf("%s: %s is incomplete", path.string(), kManifestFile);
  }
  // Every block read allocates a whole block; a hostile manifest must not choose how much.
  if (m.Blocks.BlockBytes > kMaxBlockBytes) {
    throw base::Errorf(edition::CommandText("%s: %s names blocks of %d bytes; velx reads blocks "
                                            "of at most 64 MiB"),
                       path.string(), kManifestFile, m.Blocks.BlockBytes);
  }
  // Declared after guard, so on failure the reader is gone before the source is closed.
  std::unique_ptr<Reader> index = src->Open(kIndexFile);
  try {
    ReadLines(*index, kIndexLineMax, [&](std::size_t number, std::string_view line) {
      // Blank lines are passed over, but the numbers in messages come from ReadLines.
      if (base::TrimSpace(line).empty()) return;
      IndexEntry entry;
      try {
        entry = ParseIndexEntry(line);
      } catch (const std::exception& e) {
        throw base::Errorf("%s: %s line %d: %w", path.string(), kIndexFile, number, e);
      }
      if (!KeyAgrees(entry)) {
        throw base::Errorf("%s: %s line %d: key %q and block %d disagree", path.string(),
                           kIndexFile, number, entry.Key, entry.Block);
      }
      part.Entries.push_back(std::move(entry));
    });
  } catch (const LineTooLong& e) {
    throw base::Errorf("%s: %s %w", path.string(), kIndexFile, e);
  }
  part.N = m.Part;
  // Nothing between disarming the guard and the move can throw, so the source is not left without
  // an owner to close it.
  guard.src = nullptr;
  part.src = std::move(src);
  return part;
}

Part openPart(const fs::path& path) {
  if (IsZipPart(path)) {
    std::unique_ptr<partSource> src = openZipSource(path);
    // findParts accepts a zip on IsZipPart alone, while a directory has already shown its
    // manifest; this check gives such a zip a clear message. It is closed by hand because the
    // guard lives in readPart.
    if (!holdsManifest(*src)) {
      src->Close();
      throw base::Errorf("%s is not an export part (no %s inside)", path.string(), kManifestFile);
    }
    return readPart(std::move(src), path);
  }
  return readPart(std::make_unique<dirSource>(path), path);
}

Bundle OpenBundle(const std::vector<fs::path>& paths) {
  if (paths.empty()) throw base::Errorf("no export directory or zip file given");
  Bundle b;  // closes whatever it holds when a step throws
  std::vector<fs::path> found;
  for (const fs::path& path : paths) findParts(path, found);
  for (const fs::path& path : found) {
    Part part = openPart(path);
    // Covers the checks below, until b takes over the source.
    closeOnFailure guard{part.src.get()};
    // The first part opened supplies the bundle's manifest; later ones must carry the same
    // ExportID.
    if (b.Parts.empty()) {
      b.Manifest = part.Manifest;
    } else if (part.Manifest.ExportID != b.Manifest.ExportID) {
      const Part& earlier = b.Parts.begin()->second;
      throw base::Errorf("%s belongs to a different export (%s of volume %s) than %s (%s of %s)",
                         path.string(), part.Manifest.ExportID, part.Manifest.Volume.Name,
                         earlier.Dir.string(), b.Manifest.ExportID, b.Manifest.Volume.Name);
    }
    // Happens, for example, when a part is given both as a directory and as its zip file.
    if (auto it = b.Parts.find(part.N); it != b.Parts.end()) {
      throw base::Errorf("part %d given twice: %s and %s", part.N, it->second.Dir.string(),
                         path.string());
    }
    for (const IndexEntry& e : part.Entries) {
      if (b.m_blocks.contains(e.Block)) {
        throw base::Errorf("block %s appears in two parts", e.Key);
      }
    }
    const std::int64_t n = part.N;
    // m_blocks keeps a pointer to this stored Part and an index into its Entries, so neither may
    // be moved or reordered while the bundle is in use. The checks above come first, so a refused
    // part adds nothing to either table.
    Part& kept = b.Parts.emplace(n, std::move(part)).first->second;
    guard.src = nullptr;
    for (std::size_t i = 0; i < kept.Entries.size(); ++i) {
      b.m_blocks.emplace(kept.Entries[i].Block, Bundle::blockRef{&kept, i});
    }
  }
  // A gap is recorded, not refused: with parts 1, 2 and 3 in the manifest and 1 and 3 given,
  // Missing is {2}. Sorting comes first because unique drops only neighbouring duplicates.
  for (const PartInfo& info : b.Manifest.Parts) {
    if (!b.Parts.contains(info.N)) b.Missing.push_back(info.N);
  }
  std::sort(b.Missing.begin(), b.Missing.end());
  b.Missing.erase(std::unique(b.Missing.begin(), b.Missing.end()), b.Missing.end());
  return b;
}

void Bundle::Close() noexcept {
  for (auto& [n, part] : Parts) {
    if (!part.src) continue;
    try {
      part.src->Close();
    } catch (...) {
    }
    // Makes a second Close skip this part.
    part.src.reset();
  }
}

// Maps each path to its digest. The map sorts by path, which sets the order of a part's files in
// Verify's report; a path listed twice keeps its last digest.
std::map<std::string, std::string> readSums(const partSource& src) {
  std::map<std::string, std::string> sums;
  std::unique_ptr<Reader> in = src.Open(kSumsFile);
  try {
    ReadLines(*in, kSumsLineMax, [&](std::size_t, std::string_view line) {
      std::string_view trimmed = base::TrimSpace(line);
      if (trimmed.empty()) return;
      std::optional<SumsLine> parsed = ParseSumsLine(trimmed);
      if (!parsed) throw base::Errorf("%s: malformed line %q", kSumsFile, trimmed);
      sums[parsed->Path] = std::move(parsed->Digest);
    });
  } catch (const LineTooLong& e) {
    throw base::Errorf("%s %w", kSumsFile, e);
  }
  return sums;
}

// Hashes in pieces, so memory use does not grow with the file. The caller passes the same buf
// again to reuse its 1 MiB; an empty one is allocated on first use.
FileSum sumFile(const partSource& src, std::string_view name, std::string& buf) {
  if (buf.empty()) buf.resize(1 << 20);
  std::unique_ptr<Reader> in = src.Open(name);
  SHA256Stream sha;
  FileSum sum;
  for (std::size_t n; (n = in->Read(buf.data(), buf.size())) > 0;) {
    sha.Update(std::string_view(buf.data(), n));
    sum.bytes += static_cast<std::int64_t>(n);
  }
  sum.sha256 = sha.Hex();
  return sum;
}

VerifyReport Bundle::Verify(const VerifyProgress& progress) const {
  VerifyReport r;
  r.parts = static_cast<std::int64_t>(Parts.size());
  r.missing_parts = Missing;
  // One file to hash; the tasks fill in what follows `digest`.
  struct fileJob {
    std::int64_t part;
    const partSource* src;
    std::string path;
    std::string digest;
    FileSum sum;
    std::string failure;  // the line for the report when the file could not be read
    bool done = false;
  };
  // A part's sums as the index sees them, then its files, in the order the report lists them.
  struct partPlan {
    std::vector<std::string> indexBad;
    std::size_t firstJob = 0;
    std::size_t endJob = 0;
  };
  std::vector<partPlan> plans;
  std::vector<fileJob> jobs;
  // Unreadable sums stop the planning but not the check: the parts planned so far are still hashed
  // and reported through progress, then this is rethrown and no report is returned.
  std::exception_ptr unreadable;  // the sums of the part after the planned ones
  for (const auto& [n, part] : Parts) {
    std::map<std::string, std::string> sums;
    try {
      sums = readSums(*part.src);
    } catch (const std::exception& e) {
      // Thrown and caught at once to get an exception_ptr that carries the part number.
      try {
        throw base::Errorf("part %d: %w", n, e);
      } catch (...) {
        unreadable = std::current_exception();
      }
      break;
    }
    partPlan plan;
    for (const IndexEntry& e : part.Entries) {
      const std::string name = std::string(kBlocksDir) + e.Key;
      auto it = sums.find(name);
      if (it == sums.end()) {
        plan.indexBad.push_back(base::Sprintf("part %d: %s is not in %s", n, name, kSumsFile));
      } else if (it->second != e.SHA256) {
        plan.indexBad.push_back(
            base::Sprintf("part %d: %s: index and %s disagree", n, name, kSumsFile));
      }
    }
    plan.firstJob = jobs.size();
    // The list must be complete before the tasks start: they hold references into jobs, which a
    // growing vector would invalidate. With three sums in the first part and two in the second,
    // the plans cover jobs 0 to 2 and 3 to 4.
    for (auto& [path, digest] : sums) jobs.push_back({n, part.src.get(), path, digest, {}, {}});
    plan.endJob = jobs.size();
    plans.push_back(std::move(plan));
  }

  // The files are hashed by a task per core at once; the report takes them in order.
  std::mutex mu;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  const auto hash = [&] {
    std::string buf;
    // fetch_add hands each index to one task, so a job has a single writer and needs no lock while
    // it is hashed.
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      fileJob& job = jobs[i];
      try {
        job.sum = sumFile(*job.src, job.path, buf);
      } catch (const std::exception& e) {
        job.failure = base::Sprintf("part %d: %s: %v", job.part, job.path, e);
      }
      {
        // The lock does more than guard the flag: once the waiting side sees done under mu, it
        // also sees the sum or failure written before it.
        std::lock_guard lock(mu);
        job.done = true;
      }
      finished.notify_all();
    }
  };
  std::vector<std::jthread> tasks;
  // Declared after the tasks: a failure here lets them run out of files before they are joined.
  struct drain {
    std::atomic<std::size_t>& next;
    // Half the maximum lies beyond the end of jobs and leaves room for the tasks' last increments,
    // which would wrap the maximum itself round to 0 and start the list again. A task in the
    // middle of a file still finishes it.
    ~drain() { next = std::numeric_limits<std::size_t>::max() / 2; }
  } ending{next};
  // hardware_concurrency may return 0, hence the minimum of one. With 8 cores and 3 files there
  // are 3 tasks; without files, none.
  const std::size_t count =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), jobs.size());
  for (std::size_t t = 0; t < count; ++t) tasks.emplace_back(hash);
  for (const partPlan& plan : plans) {
    r.bad.insert(r.bad.end(), plan.indexBad.begin(), plan.indexBad.end());
    for (std::size_t i = plan.firstJob; i < plan.endJob; ++i) {
      fileJob& job = jobs[i];
      {
        std::unique_lock lock(mu);
        // Waits for this job even when later ones are done, so the report's order does not depend
        // on the threads' timing.
        finished.wait(lock, [&] { return job.done; });
      }
      if (!job.failure.empty()) {
        r.bad.push_back(std::move(job.failure));
        // A file that could not be read is left out of files and bytes; one with a wrong checksum
        // is counted in both.
        continue;
      }
      ++r.files;
      r.bytes += job.sum.bytes;
      // Runs on the caller's thread with running totals, so it needs no locking of its own. If it
      // throws, ending stops the tasks before they are joined.
      if (progress) progress(r.files, r.bytes);
      if (job.sum.sha256 != job.digest) {
        r.bad.push_back(
            base::Sprintf("part %d: %s: checksum mismatch (damaged or altered)", job.part, job.path));
      }
    }
  }
  if (unreadable) std::rethrow_exception(unreadable);
  return r;
}

base::OrderedJson VerifyReport::ToJson() const {
  base::OrderedJson j;
  j["parts"] = parts;
  if (!missing_parts.empty()) j["missing_parts"] = missing_parts;
  j["files"] = files;
  j["bytes"] = bytes;
  if (!bad.empty()) j["bad"] = bad;
  return j;
}

BlockRead Bundle::ReadBlock(std::uint32_t block, const Decoder& decoder) const {
  BlockRead r;
  auto it = m_blocks.find(block);
  // Not an error: a block that no opened part lists, perhaps because its part is missing, gives
  // back r as constructed.
  if (it == m_blocks.end()) return r;
  r.found = true;
  const IndexEntry& e = it->second.part->Entries[it->second.entry];
  // A block is read whole: neither the index nor the media may choose how much that allocates.
  const std::int64_t most = MaxStoredBlock(Manifest.Blocks.BlockBytes);
  // Must precede the cast to unsigned below, which would turn a negative size into a huge limit.
  if (e.Size < 0 || e.Size > most) {
    throw base::Errorf("block %s: the index says %d bytes; a block of %d bytes is stored in at most %d",
                       e.Key, e.Size, Manifest.Blocks.BlockBytes, most);
  }
  const auto onMedia = [&e](std::uint64_t length) {
    return base::Errorf("block %s: %d bytes on media, index says %d", e.Key, length, e.Size);
  };
  std::string stored;
  try {
    stored = it->second.part->src->ReadFile(std::string(kBlocksDir) + e.Key,
                                            static_cast<std::uint64_t>(e.Size));
  } catch (const FileTooLarge& t) {
    throw onMedia(t.size());
  }
  if (static_cast<std::int64_t>(stored.size()) != e.Size) throw onMedia(stored.size());
  // A zip part cut short reads its tail as zeros and a changed block may still decode: neither
  // may reach the image unnoticed.
  if (SHA256Hex(stored) != e.SHA256) {
    throw base::Errorf("block %s: checksum mismatch (damaged or altered)", e.Key);
  }
  // The checksum covers the stored bytes, so the decoder sees a block only after it has matched
  // the index.
  r.bytes = decoder.Decode(stored, e);
  const auto bs = static_cast<std::size_t>(Manifest.Blocks.BlockBytes);
  // Short results are filled with zeros up to the block size: with 4 MiB blocks, 1 MiB of decoded
  // data gains 3 MiB of zeros.
  if (r.bytes.size() < bs) r.bytes.resize(bs, '\0');
  return r;
}

// Covers the opened parts only; blocks of the parts in Missing do not appear.
std::vector<std::uint32_t> Bundle::Blocks() const {
  std::vector<std::uint32_t> out;
  out.reserve(m_blocks.size());
  for (const auto& [n, ref] : m_blocks) out.push_back(n);
  return out;
}

Decoder Bundle::NewDecoder(std::optional<std::string_view> keyFile) const {
  // The qualifier is needed: inside the class the plain name would find this member, which takes
  // other arguments.
  return exports::NewDecoder(Manifest, keyFile);
}

}  // namespace velx::exports
