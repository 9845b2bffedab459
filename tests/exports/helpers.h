// Helpers of the exports tests: errors and streams as texts, parts written through our zip
// writer, and Debian's zip tools run on them.
#pragma once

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
