// Copying the files of an ext4 file system out into a folder of this computer: folders, regular
// files (holes kept) and symbolic links with their modes and modification times. Entries that
// cannot be copied are reported and skipped. Everything is made relative to the descriptor of
// its parent folder, never through a path text, so no name or link inside the image and no link
// already in the destination leads outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/reader_at.h"
#include "ext4ro/fs.h"

namespace velx::exports {

struct ExtractReport {
  std::string dest;
  std::int64_t files = 0;     // regular files copied
  std::int64_t dirs = 0;      // folders made, the destination not counted
  std::int64_t symlinks = 0;  // links made, or written as a ".symlink" file
  std::int64_t bytes = 0;     // bytes of file content
  std::vector<std::string> skipped;  // "<path>: <reason>"; left out of the JSON when empty

  base::OrderedJson ToJson() const;
};

// A failure that ended an extraction; report() holds what was done until then. Its text is the
// cause's, which it keeps.
class ExtractError : public base::Error {
 public:
  ExtractError(std::exception_ptr cause, ExtractReport report);
  const ExtractReport& report() const noexcept { return m_report; }

 private:
  ExtractReport m_report;
};

// A failure of the destination while a file was written (its open, a write, its size or its
// close); code() is the errno value. The file is never left half-written under its name.
class DestinationError : public base::FileError {
 public:
  using base::FileError::FileError;
};

// Called with (files so far, bytes so far) after each file copied.
using ExtractProgress = std::function<void(std::int64_t files, std::int64_t bytes)>;
// Called with each skip line and link fallback the moment it happens.
using ExtractNotice = std::function<void(const std::string& text)>;
// Makes a symbolic link named name in the folder dir holding text; 0 or an errno value.
using LinkMaker = std::function<int(const std::string& text, int dir, const std::string& name)>;

struct ExtractSettings {
  LinkMaker makeLink;   // empty: symlinkat
  // Folders deeper than this are skipped ("too deep"), and deeper than the descriptors this
  // process has left allow, less kSpareDescriptors: one is held per open folder.
  int maxDepth = 4096;
};
inline constexpr int kSpareDescriptors = 32;

// Copies the tree of the file system in source (size bytes) into dest, made with its missing
// parents (0755). Throws ExtractError when the file system, its root, the destination or a
// folder or link file in it cannot be opened or made, and when the destination fails while a
// file is written (ENOSPC, EDQUOT, EFBIG, EIO, EROFS), naming the file: a full disk is no
// entry to skip. A file that could not be copied whole is removed, whatever the reason.
// Large files are written by a few tasks of its own while the walk goes on (source must allow
// reads from several tasks at once); the callbacks are called on the caller's task, in walk
// order, and an extraction that ends leaves nothing the walk made past where it ended.
ExtractReport Extract(const base::ReaderAt& source, std::int64_t size, const std::filesystem::path& dest,
                      const ExtractProgress& progress, const ExtractNotice& notice,
                      const ExtractSettings& settings = {});

// Copies a regular file into a new file named name in the folder dir (anything but a folder of
// that name is replaced first): its data ranges are written and the rest left as holes. Mode:
// its permissions with owner write added, 0644 when it has none. Returns its size; throws when
// the file cannot be read whole, DestinationError when it cannot be written (what was written
// is left for the caller to remove).
std::int64_t copyFile(const ext4ro::Inode& in, int dir, const std::string& name);

}  // namespace velx::exports
