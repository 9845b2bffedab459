// Moving the engine folder to another folder: the whole tree is copied file by file without
// writing runs of zeros, every copy is checked by SHA-256 against its original, the copy is made
// private and recorded, and only then is the old folder removed. Until the record changes, a
// failure removes the partial copy and leaves the old folder and record as they were.
//
// The callers stop the engine (or refuse while it runs), check the free room on the target and
// start the engine again; nothing here does.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/time.h"

namespace velx::paths {

// Called between files with the bytes written so far and the allocated size of the old folder.
using MoveProgress = std::function<void(std::int64_t copied, std::int64_t total)>;

// Copies one file from src to a new file dst with the permission bits perm | 0600; answers the
// bytes written (chunks of zeros are skipped and not counted).
using CopyFile = std::function<std::int64_t(const std::filesystem::path& src,
                                            const std::filesystem::path& dst, mode_t perm)>;

// What a move measures time with and copies files with; tests replace them.
struct MoveSeams {
  const base::Clock* clock = &base::SystemClock();
  CopyFile copyFile;  // copySparse when empty
};

// Progress is reported at most once per this interval, between files.
inline constexpr std::chrono::seconds kMoveProgressInterval{2};
// The unit of reading, hashing, zero detection and writing.
inline constexpr std::size_t kMoveChunk = 1 << 20;

// Moves the engine folder to target (absolute; empty means DefaultEngineDir) and answers the
// engine folder in use afterwards. A target that names the current folder (letter case and a
// trailing separator aside) changes nothing. With fresh (no engine instance exists), or when
// the current folder does not exist, the target is only made and recorded. Refusals come
// before anything is made: a relative target, one folder inside the other, a target the file
// system check refuses, a target that is a file or a folder that is not empty.
//
// Regular files are copied except those named "*.pid" or "*.sock" (letter case counting),
// which hold no data; links are made again with the same target text, never followed; sockets
// are passed over; any other entry (a device, a FIFO) fails the move, which keeps the old
// folder. ctx is checked before each entry, never inside a file.
//
// While it copies, the record engine-move in the state folder holds "<process id> <target>\n",
// so that a copy a killed move left is removed by RemoveLeftEngineCopy at the next move or start.
std::filesystem::path MoveEngineDir(const base::Context& ctx, const std::filesystem::path& target,
                                    bool fresh, const MoveProgress& progress,
                                    const MoveSeams& seams = {});

// Removes the target a move that was killed while copying left half-filled, and the record of
// it; a move still running, or a target that became the engine folder, is left alone. Failures
// are ignored.
void RemoveLeftEngineCopy();

// Whether a and b name the same folder: equal after cleaning, letter case ignored.
bool SameDir(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a lies strictly inside b, path elements compared without regard to letter case.
bool Within(const std::filesystem::path& a, const std::filesystem::path& b);

// The bytes the regular files below dir occupy on disk; entries that cannot be examined are
// passed over.
std::int64_t DirAllocated(const std::filesystem::path& dir);

// The bytes a file occupies on disk (its allocated blocks), which is less than its length when
// it has holes.
std::int64_t AllocatedBytes(const struct stat& info);

// The SHA-256 of the file's content as 64 lower-case hex digits; failures throw
// base::FileError.
std::string FileSHA256(const std::filesystem::path& path);

// The copy of one file that a move makes: only the data ranges the file system reports are read,
// holes stay holes and zero chunks within the data become holes too (the length set at the end,
// so trailing zeros stay), and the copy is read back from disk and compared with the original's
// SHA-256 ("the copy reads back differently from the original" when it differs).
std::int64_t copySparse(const std::filesystem::path& src, const std::filesystem::path& dst,
                        mode_t perm);

}  // namespace velx::paths
