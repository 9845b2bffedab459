// Helpers of the exports tests: errors and streams as texts, parts written through our zip
// writer, and Debian's zip tools run on them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "exports/format.h"
#include "support/run_program.h"

namespace velx::exports::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

// The text of what f throws; "no error" when it returns.
std::string ErrorOf(const std::function<void()>& f);

// Everything a reader gives, read in small pieces.
std::string ReadAll(Reader& in);

// Files in the shape of a part: blocks (one larger than the write buffer, one empty), the index,
// a control copy, the manifest, the README and the sums.
Files PartFiles();

// Writes files, in order, through a zip part writer and closes it.
void WriteZip(const std::string& path, const Files& files);

// Runs one of Debian's programs (looked up in /usr/bin) and waits for it.
velx::testing::ProgramResult Peer(const std::string& program, const std::vector<std::string>& args);

// Expects unzip -t, python3 -m zipfile -t and bsdtar -tvf to accept the zip.
void ExpectPeersAccept(const std::string& zip);

}  // namespace velx::exports::testing

namespace velx::exports::testing {

// One block of a test export: its number and stored bytes (plain for the "none" scheme).
struct StoredBlock {
  std::uint32_t block;
  std::string stored;
  std::string contentEncoding;
  std::string hmac = "";
};

// A manifest of a "none" export of the given geometry and parts 1..parts.
Manifest TestManifest(std::string exportID, std::int64_t blockBytes, std::int64_t sizeBytes,
                      int parts);

// Writes part n of the manifest (a folder, or a zip when the path ends in ".zip") holding the
// blocks, with its index, manifest and sums as our writers make them.
void WriteTestPart(const std::string& path, Manifest manifest, int n,
                   const std::vector<StoredBlock>& blocks);

// The number of open descriptors of this process.
int OpenDescriptors();

// Runs limit, then f, in a forked child, and answers the text of what f threw ("no error" when it
// returned), or how the child ended when it could not say (a failed allocation, a signal).
std::string ErrorInChild(const std::function<void()>& f, const std::function<void()>& limit);
// The same in a child whose address space may grow by at most extra bytes past what it had when
// forked: a `ulimit -v` that the sanitizers' own reservations leave room for.
std::string ErrorInBoundedChild(const std::function<void()>& f, std::size_t extra);

// Sets the sizes the central directory of the zip at path gives for its entry name.
void SetZipEntrySize(const std::string& path, const std::string& name, std::uint32_t size);

}  // namespace velx::exports::testing
